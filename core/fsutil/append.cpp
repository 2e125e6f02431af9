#include "core/fsutil/append.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil/fd.h"
#include "core/fsutil/lock.h"

namespace fsutil {

std::expected<void, std::error_code> append_line(const std::filesystem::path& path, std::string_view line,
                                                 mode_t mode) {
  Fd file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!file) return std::unexpected(last_error());
  auto held = FileLock::lock(std::move(file));
  if (!held) return std::unexpected(held.error());
  const int fd = held->fd();

  // Every writer holds the lock, so the size seen here is where this record starts.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  const off_t before = st.st_size;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) != 1) return std::unexpected(last_error());

  std::string bytes;
  bytes.reserve(line.size() + 1);
  if (last != '\n') bytes += '\n';
  bytes += line;
  if (auto written = write_all(fd, bytes); !written) {
    // Cutting back only shrinks the file, which a size limit allows; should it fail as well, the
    // next append still starts on a line of its own.
    while (::ftruncate(fd, before) != 0 && errno == EINTR) {
    }
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace fsutil
