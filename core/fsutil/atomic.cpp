#include "fsutil/atomic.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/fd.h"

namespace fsutil {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The durable flush of one open file or folder. macOS needs F_FULLFSYNC to reach the medium;
// on Linux fsync already asks the device to flush its cache.
int full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = fcntl(fd, F_FULLFSYNC);
#else
    int rc = fsync(fd);
#endif
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) name = "file";
  return folder_of(path) / ("." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(gettid()) + ".tmp");
}

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes, mode_t mode) {
  const std::filesystem::path tmp = temp_path(path);
  // A leftover of an earlier crash of this same process and thread would block the exclusive
  // create below.
  ::unlink(tmp.c_str());

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };

  while (fchmod(fd.get(), mode) != 0)
    if (errno != EINTR) return fail(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (full_sync(fd.get()) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  fd.reset();

  // The rename is durable once the folder's entry is; a failure here loses nothing that the
  // caller could act on, so it is not reported.
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) full_sync(dir.get());
  return {};
}

}  // namespace fsutil
