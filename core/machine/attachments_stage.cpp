// Staging dropped files for the machine where a pane runs, and saving pasted images.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/codec.h"
#include "core/saturating.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/machine/attachments.h"
#include "core/machine/child_io.h"
#include "core/machine/ssh.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace machine::attachments {

namespace {

namespace fs = std::filesystem;
using fault::Kind;

constexpr std::size_t MAX_PATHS = 16;
constexpr std::size_t MAX_ENTRIES = 1000;
constexpr std::uint64_t MAX_BYTES = 104'857'600;
// 101 MiB, one MiB above MAX_BYTES: tar adds a 512-byte header and under 512 bytes of padding to a
// plain file, so 1000 entries add roughly 1,024,000 bytes.
constexpr std::uint64_t MAX_ARCHIVE = 105'906'176;
constexpr std::size_t MAX_IMAGE = 10'485'760;

// Packing and transfer end on their own; these deadlines only catch a tool or a peer that never
// finishes. The transfer of 101 MB over a slow link gets a generous one.
constexpr std::chrono::minutes TAR_TIMEOUT{5};
constexpr std::chrono::minutes TRANSFER_TIMEOUT{30};

const std::string BAD_PATHS = "Attachment paths must be absolute and contain no control characters";

std::string io(int code) { return text::os_error(code); }

std::string fresh_uuid() {
  auto id = codec::random_uuid();
  // The entropy source does not fail on this system; a zero UUID still collides safely, as
  // every name that uses it is created exclusively.
  return codec::format_uuid(id.value_or(codec::Uuid{}));
}

// The system's temporary folder: TMPDIR when set, else /tmp.
fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the archive would get a path relative to the
  // working folder.
  if (t && *t) return t;
  return "/tmp";
}

// A file created exclusively with mode 0600, deleted when this goes away.
class TempArchive {
 public:
  static std::expected<TempArchive, fault::Error> create() {
    TempArchive a;
    a.path_ = temp_dir() / ("quillmore-" + fresh_uuid());
    a.fd_ = fsutil::Fd(::open(a.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!a.fd_) return fault::fail(Kind::storage_failed, io(errno));
    // Set only once the exclusive open has succeeded, so a failed create never unlinks a file that
    // was already there under that name.
    a.owned_ = true;
    return a;
  }
  // The source gives up ownership, otherwise its destructor would delete the archive while the new
  // object still uses it.
  TempArchive(TempArchive&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)), owned_(o.owned_) {
    o.owned_ = false;
  }
  TempArchive& operator=(TempArchive&&) = delete;
  ~TempArchive() {
    if (owned_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  TempArchive() = default;
  fs::path path_;
  fsutil::Fd fd_;
  bool owned_ = false;
};

// Creates the remote folder, refuses one that exists, unpacks standard input there and prints
// the new folder's physical path. $1 is the folder's name.
constexpr std::string_view UNPACK_SCRIPT =
    "umask 077; base=\"$HOME/.local/share/quillmore/attachments\"; mkdir -p -m 700 \"$base\" && chmod 700 "
    "\"$base\" || exit; dir=\"$base/$1\"; mkdir -m 700 \"$dir\" || exit; tar -xf - -C \"$dir\" || exit; (cd "
    "\"$dir\" && pwd -P)";

}  // namespace

// Walks the selection with an explicit stack instead of recursion: each round takes one path,
// checks it and, for a folder, pushes its entries. The first entry that breaks a rule ends the
// whole check.
std::expected<void, fault::Error> validate(const std::vector<std::string>& paths) {
  std::vector<std::string> stack(paths.begin(), paths.end());
  std::size_t examined = 0;
  std::uint64_t total = 0;
  // Counts the entries done, the one in hand and those still waiting. For one dropped folder the
  // folder itself is 1, so 999 files inside give 1000 and pass, while the 1000th gives 1001 and
  // fails.
  auto too_many = [&] { return examined + 1 + stack.size() > MAX_ENTRIES; };
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    if (invalid_path(path)) return fault::fail(Kind::invalid_input, BAD_PATHS);
    struct stat st {};
    // stat would follow a symbolic link and let its target pass as a plain file or folder.
    if (::lstat(path.c_str(), &st) != 0)
      return fault::fail(errno == ENOENT ? Kind::not_found : Kind::invalid_input, "Read " + path + ": " + io(errno));
    if (S_ISDIR(st.st_mode)) {
      if (too_many()) return fault::fail(Kind::invalid_input, "Attachment has too many files");
      DIR* dir = ::opendir(path.c_str());
      if (!dir) return fault::fail(Kind::invalid_input, "Read " + path + ": " + io(errno));
      // Closes the folder on every way out of this branch, the early returns included.
      std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
      for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
          if (errno != 0) return fault::fail(Kind::invalid_input, io(errno));
          break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        stack.push_back((fs::path(path) / name).string());
        // Tested after each push, so a huge folder is given up at the limit instead of being
        // listed into memory first.
        if (too_many()) return fault::fail(Kind::invalid_input, "Attachment has too many files");
      }
    } else if (S_ISREG(st.st_mode)) {
      if (too_many()) return fault::fail(Kind::invalid_input, "Attachment has too many files");
      total = saturating::plus(total, static_cast<std::uint64_t>(st.st_size));
      // Exactly 104,857,600 bytes still pass. Only the sizes of regular files count, not folders.
      if (total > MAX_BYTES) return fault::fail(Kind::invalid_input, "Attachment exceeds 100 MB");
    } else {
      return fault::fail(Kind::invalid_input, "Symlinks and special files cannot be attached: " + path);
    }
    ++examined;
  }
  return {};
}

// Works in the order archive, size check, transfer, reply check. Each step returns at its first
// failure, and the archive's destructor then deletes the temporary file.
std::expected<std::string, fault::Error> stage_one(std::string_view target, const std::string& path) {
  // The last component, as a folder dropped as "/a/b/" or "/a/b/." names "b".
  std::string trimmed_path = path;
  // "/a/b/./" becomes "/a/b/.", then "/a/b/", then "/a/b". The size test keeps "/" itself, which
  // has no last component and is refused below.
  while (trimmed_path.size() > 1 && (trimmed_path.ends_with("/") || trimmed_path.ends_with("/.")))
    trimmed_path.erase(trimmed_path.size() - (trimmed_path.ends_with("/") ? 1 : 2));
  fs::path p(trimmed_path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name))
    return fault::fail(Kind::invalid_input, "Attachment name is not UTF-8");
  auto archive = TempArchive::create();
  if (!archive) return std::unexpected(archive.error());
  fs::path parent = p.parent_path();
  if (parent.empty()) return fault::fail(Kind::invalid_input, "Attachment has no parent");

  // Packing from the parent makes every entry start with `name` rather than the full local path,
  // which the returned remote path relies on. The "--" keeps a name such as "-x" from being read
  // as an option.
  process::Command tar("tar", {"-cf", "-", "-C", parent.string(), "--", name});
  // Keeps the macOS tar from adding "._" companion files for extended attributes.
  tar.set_env("COPYFILE_DISABLE", "1");
  process::RunOptions packing;
  packing.timeout = TAR_TIMEOUT;
  // tar writes straight into the archive file, so its output need not be held in memory.
  packing.out_fd = archive->fd();
  auto packed = process::run(std::move(tar), packing);
  if (!packed) {
    if (packed.error().kind == process::Failure::Kind::not_started)
      return fault::fail(Kind::not_installed, "Create attachment archive: " + io(packed.error().code.value()));
    return fault::fail(packed.error().fault_kind(), "Archive attachment: " + packed.error().message());
  }
  if (!packed->status.success())
    return fault::fail(Kind::tool_failed, "Archive attachment: " + child_io::trimmed(packed->err));

  struct stat st {};
  // Measured again because validate summed file contents only, and the files may have changed
  // since then.
  if (::stat(archive->path().c_str(), &st) != 0) return fault::fail(Kind::storage_failed, io(errno));
  if (static_cast<std::uint64_t>(st.st_size) > MAX_ARCHIVE)
    return fault::fail(Kind::invalid_input, "Attachment archive exceeds 101 MB");

  std::string folder = fresh_uuid();
  // Opened anew because the archive's own descriptor is write-only and its offset stands at the
  // end of what tar wrote.
  fsutil::Fd reading(::open(archive->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!reading) return fault::fail(Kind::storage_failed, io(errno));
  auto remote = ssh::sh(target, UNPACK_SCRIPT, {folder});
  if (!remote) return std::unexpected(remote.error().fault());
  process::RunOptions transfer;
  transfer.timeout = TRANSFER_TIMEOUT;
  // Only the number is handed over, so `reading` has to stay open until the run has ended.
  transfer.in_fd = reading.get();
  auto sent = process::run(std::move(*remote), transfer);
  if (!sent) {
    if (sent.error().kind == process::Failure::Kind::not_started)
      return fault::fail(Kind::not_installed, "Transfer attachment: " + io(sent.error().code.value()));
    return fault::fail(sent.error().fault_kind(), "Transfer attachment: " + sent.error().message());
  }
  if (!sent->status.success())
    return fault::fail(Kind::tool_failed, "Transfer attachment: " + child_io::trimmed(sent->err));
  if (!text::valid_utf8(sent->out)) return fault::fail(Kind::invalid_reply, "Remote attachment path is not UTF-8");
  // The script's last command prints the new folder followed by a line feed. An empty reply, or
  // one with a second line such as a login message, is refused below.
  std::string dir = sent->out;
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  if (dir.find('\n') != std::string::npos || invalid_path(dir))
    return fault::fail(Kind::invalid_reply, "Remote attachment path is invalid");
  return dir + "/" + name;
}

std::expected<std::vector<std::string>, fault::Error> stage_paths(const Transport& transport,
                                                                  const std::vector<std::string>& paths) {
  // Nothing is copied here, and neither the limit of 16 nor the existence of the files is checked.
  if (transport.is_local()) {
    if (paths.empty()) return fault::fail(Kind::invalid_input, BAD_PATHS);
    for (const auto& p : paths)
      if (invalid_path(p)) return fault::fail(Kind::invalid_input, BAD_PATHS);
    return paths;
  }
  if (paths.empty() || paths.size() > MAX_PATHS)
    return fault::fail(Kind::invalid_input, "Select 1\u201316 files or folders");
  // The whole selection is checked before the first transfer, so a bad last path is refused before
  // anything reaches the other machine.
  if (auto ok = validate(paths); !ok) return std::unexpected(ok.error());
  std::vector<std::string> staged;
  for (const auto& p : paths) {
    auto one = stage_one(transport.target(), p);
    if (!one) return std::unexpected(one.error());
    staged.push_back(std::move(*one));
  }
  return staged;
}

// The MIME type picks the extension, but the leading bytes must agree with it: JPEG bytes
// announced as "image/png" are refused.
std::expected<std::string, fault::Error> save_image(std::string_view bytes, std::string_view mime) {
  std::string_view ext;
  bool signed_right = false;
  if (mime == "image/png") {
    ext = "png";
    signed_right = bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  } else if (mime == "image/jpeg") {
    ext = "jpg";
    signed_right = bytes.starts_with("\xff\xd8\xff");
  } else if (mime == "image/webp") {
    ext = "webp";
    // Bytes 4 to 7 hold the RIFF size, which varies, and are skipped. The length test comes first
    // because substr throws when its start lies past the end.
    signed_right = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  } else {
    return fault::fail(Kind::invalid_input, "Paste a PNG, JPEG, or WebP image");
  }
  if (!signed_right || bytes.size() > MAX_IMAGE)
    return fault::fail(Kind::invalid_input, "Clipboard image is invalid or exceeds 10 MB");
  // Each image gets a folder of its own, so the fixed name "clipboard.png" does not clash with an
  // earlier paste.
  fs::path folder = paths::data_dir() / "attachments" / fresh_uuid();
  if (auto made = fsutil::make_private_dir(folder); !made)
    return fault::fail(Kind::storage_failed, io(made.error().value()));
  fs::path file = folder / ("clipboard." + std::string(ext));
  fsutil::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fault::fail(Kind::storage_failed, io(errno));
  if (auto w = fsutil::write_all(fd.get(), bytes); !w) return fault::fail(Kind::storage_failed, io(w.error().value()));
  return file.string();
}

}  // namespace machine::attachments
