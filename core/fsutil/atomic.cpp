#include "core/fsutil/atomic.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/text.h"

namespace fsutil {
namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Whether `text` is a non-empty run of decimal digits short enough for a process or thread id.
bool is_id(std::string_view text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes the temporary files of this naming in `folder` whose writing process is gone: a write
// killed before its rename leaves one behind, and it may hold a complete login. Files of live
// processes (this one included) are left alone.
void remove_stale_temps(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() < 8 || name.front() != '.' || !name.ends_with(".tmp")) continue;
    std::string_view body = name.substr(0, name.size() - 4);  // ".<file>.<pid>.<tid>"
    auto tid_dot = body.rfind('.');
    if (tid_dot == std::string_view::npos || tid_dot == 0) continue;
    auto pid_dot = body.rfind('.', tid_dot - 1);
    if (pid_dot == std::string_view::npos || pid_dot == 0) continue;
    std::string_view pid = body.substr(pid_dot + 1, tid_dot - pid_dot - 1);
    if (!is_id(pid) || !is_id(body.substr(tid_dot + 1))) continue;
    if (!process_ended(static_cast<pid_t>(std::stol(std::string(pid))))) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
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
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name)) name = "file";
  return folder_of(path) / ("." + name + "." + std::to_string(getpid()) + "." +
                            std::to_string(gettid()) + ".tmp");
}

namespace {

// How the written temporary file takes the target's place.
enum class Commit { rename, exchange };

// The steps of `atomic_write`; with `Commit::exchange`, the replaced file (left at the temporary
// name by the exchange) is read into `replaced` and removed, or traded back when `whole` refuses it.
std::expected<void, std::error_code> replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                             Commit commit, std::size_t cap,
                                             const std::function<bool(std::string_view)>& whole,
                                             std::optional<std::string>* replaced) {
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
  bool exchanged = false;
  // Only a regular file trades places: a folder or anything else in the way makes the plain
  // rename fail as it always does.
  struct stat target {};
  if (commit == Commit::exchange && ::lstat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    exchanged = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
    // Gone meanwhile, or a file system that cannot trade places: the plain rename below.
    if (!exchanged && errno != ENOENT && errno != EINVAL && errno != ENOSYS) return fail(last_error());
  }
  if (!exchanged && ::rename(tmp.c_str(), path.c_str()) != 0) return fail(last_error());
  fd.reset();
  if (exchanged) {
    auto old = read_regular(tmp, cap, Links::refuse);
    // A file caught halfway through another program's in-place write goes back where that
    // program's descriptor still writes, or the rest of its write would land in a removed file.
    if (old && whole && !whole(*old) &&
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(tmp.c_str());
      return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
    if (old) *replaced = std::move(*old);
    ::unlink(tmp.c_str());
  }

  // The rename is durable once the folder's entry is; a failure here loses nothing that the
  // caller could act on, so it is not reported.
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) full_sync(dir.get());
  remove_stale_temps(folder_of(path));
  return {};
}

}  // namespace

std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode) {
  return replace(path, bytes, mode, Commit::rename, 0, {}, nullptr);
}

std::expected<std::optional<std::string>, std::error_code> atomic_exchange(
    const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::size_t cap,
    const std::function<bool(std::string_view)>& whole) {
  std::optional<std::string> replaced;
  if (auto done = replace(path, bytes, mode, Commit::exchange, cap, whole, &replaced); !done)
    return std::unexpected(done.error());
  return replaced;
}

}  // namespace fsutil
