// Reading the start of a file on this machine or a paired one: the shared reader and the image
// and text readers over it.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/fsutil/fd.h"
#include "core/machine/attachments.h"
#include "core/machine/child_io.h"
#include "core/machine/ssh.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace machine::attachments {

namespace {

constexpr std::uint64_t IMAGE_LIMIT = 41943040;
constexpr std::uint64_t TEXT_LIMIT = 524288;
constexpr std::size_t BINARY_PROBE = 8192;
constexpr std::size_t SVG_PROBE = 1024;

// A remote read has no deadline of its own in the protocol; this one only keeps a hung
// connection from holding a worker forever. The SSH options end a dead link well before it.
constexpr std::chrono::seconds REMOTE_DEADLINE{300};

// READ_SCRIPT's exit status for a missing file; ssh itself ends with 255 and head with 1.
constexpr int MISSING_STATUS = 3;

using fault::Kind;

fault::Error os_failure(int code) {
  return fault::Error(text::os_error(code), code == ENOENT || code == ENOTDIR ? Kind::not_found : Kind::other);
}

bool remote_path_ok(std::string_view path) {
  if (!path.starts_with('/') && !path.starts_with("~/")) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::expected<std::string, fault::Error> read_local(std::string_view path, std::uint64_t limit) {
  std::string expanded = paths::expand_home(path).native();
  if (invalid_path(expanded)) return fault::fail(Kind::invalid_input, "Path must be absolute");
  struct stat st {};
  if (::stat(expanded.c_str(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return fault::fail(Kind::invalid_input, "Not a file");
  // Opened without blocking and checked again once open, so a FIFO swapped in after the check
  // can never hang the reader.
  fsutil::Fd file(::open(expanded.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(os_failure(errno));
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_failure(errno));
  if (!S_ISREG(st.st_mode)) return fault::fail(Kind::invalid_input, "Not a file");
  std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
  auto bytes = fsutil::read_to_end(file.get(), cap);
  if (!bytes) return std::unexpected(os_failure(bytes.error().value()));
  // read_to_end may take one byte past the limit to tell "more"; the limit is the limit here.
  if (bytes->size() > cap) bytes->resize(cap);
  return std::move(*bytes);
}

std::expected<std::string, fault::Error> read_remote(const Transport& transport, std::string_view path,
                                                     std::uint64_t limit) {
  if (!remote_path_ok(path)) return fault::fail(Kind::invalid_input, "Path must be absolute");
  auto command = ssh::sh(transport.target(), READ_SCRIPT, {std::string(path), std::to_string(limit)});
  if (!command) return fault::fail(fault::from_code(command.error().code()), command.error().message());
  process::RunOptions options;
  options.timeout = REMOTE_DEADLINE;
  options.out_cap = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1));
  auto ran = process::run(std::move(*command), options);
  if (!ran) return fault::fail(ran.error().fault_kind(), ran.error().message());
  if (!ran->status.success()) {
    const bool missing = ran->status.exited() && ran->status.code() == MISSING_STATUS;
    return fault::fail(missing ? Kind::not_found : Kind::tool_failed, child_io::trimmed(ran->err));
  }
  return std::move(ran->out);
}

std::optional<std::string_view> image_type(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  std::string head = text::lossy_utf8(b.substr(0, SVG_PROBE));
  std::string_view rest = head;
  // Leading white space as Unicode counts it; the replacement character is not white space.
  while (!rest.empty()) {
    auto c = static_cast<unsigned char>(rest.front());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xc2\x85") || rest.starts_with("\xc2\xa0")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("\xe1\x9a\x80") || rest.starts_with("\xe2\x80\xa8") ||
               rest.starts_with("\xe2\x80\xa9") || rest.starts_with("\xe2\x80\xaf") ||
               rest.starts_with("\xe2\x81\x9f") || rest.starts_with("\xe3\x80\x80") ||
               (rest.size() >= 3 && rest.starts_with("\xe2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
                static_cast<unsigned char>(rest[2]) <= 0x8a)) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  if (rest.starts_with('<') && head.find("<svg") != std::string::npos) return "image/svg+xml";
  return std::nullopt;
}

}  // namespace

// A path is missing when the deepest part of it that exists is a searchable folder (a name in it
// is absent) or no folder at all (the path goes on below a file), as the local reader's ENOENT and
// ENOTDIR; a folder that cannot be searched, or a path that exists but is no readable file, is not.
const std::string_view READ_SCRIPT =
    "f=$1; case $f in \"~/\"*) f=\"$HOME/${f#??}\";; esac; "
    "[ -f \"$f\" ] && [ -r \"$f\" ] && exec head -c \"$2\" -- \"$f\"; "
    "a=$f; while [ ! -e \"$a\" ]; do a=$(dirname -- \"$a\"); done; "
    "[ \"$a\" != \"$f\" ] && { [ ! -d \"$a\" ] || [ -x \"$a\" ]; } && "
    "{ echo \"No such file or directory\" >&2; exit 3; }; "
    "echo \"Not a readable file\" >&2; exit 2";

std::expected<std::string, fault::Error> read_head(const Transport& transport, std::string_view path,
                                                   std::uint64_t limit) {
  if (transport.is_local()) return read_local(path, limit);
  return read_remote(transport, path, limit);
}

std::expected<Image, fault::Error> read_image(const Transport& transport, std::string_view path) {
  auto bytes = read_head(transport, path, IMAGE_LIMIT + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > IMAGE_LIMIT) return fault::fail(Kind::invalid_input, "Image exceeds 40 MB");
  auto mime = image_type(*bytes);
  if (!mime) return fault::fail(Kind::invalid_input, "Not a PNG, JPEG, GIF, WebP, BMP or SVG image");
  return Image{std::move(*bytes), std::string(*mime)};
}

std::expected<std::string, fault::Error> read_text(const Transport& transport, std::string_view path) {
  auto bytes = read_head(transport, path, TEXT_LIMIT);
  if (!bytes) return std::unexpected(bytes.error());
  std::string_view probe = std::string_view(*bytes).substr(0, BINARY_PROBE);
  if (probe.find('\0') != std::string_view::npos) return fault::fail(Kind::invalid_input, "Binary file");
  if (bytes->size() == TEXT_LIMIT) {
    auto lf = bytes->rfind('\n');
    bytes->resize(lf == std::string::npos ? 0 : lf + 1);
  }
  return text::lossy_utf8(*bytes);
}

}  // namespace machine::attachments
