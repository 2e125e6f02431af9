/*
 * Takes exclusive flock locks, either by polling until a deadline or in a single attempt. The path
 * forms open the file and pass its descriptor to the Fd forms, which build a FileLock only once
 * flock has succeeded. On failure the Fd parameter goes out of scope and closes the file. Every
 * flock call here is non-blocking, so the waiting happens in the sleep inside lock.
 */
#include "core/fsutil/lock.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include "core/fsutil/read.h"

namespace fsutil {
namespace {

// One flock call; EINTR is retried so that it never counts as a failure.
int flock_retrying(int fd, int op) {
  for (;;) {
    int rc = ::flock(fd, op);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

std::expected<Fd, std::error_code> FileLock::open(const std::filesystem::path& file, mode_t mode) {
  return open_regular(file, Links::follow, mode);
}

bool FileLock::busy(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

std::expected<FileLock, std::error_code> FileLock::lock(Fd file, LockRetry retry) {
  // The steady clock keeps a change of the wall time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + retry.limit;
  for (;;) {
    if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(file));
    std::error_code ec = last_error();
    // The deadline is looked at after an attempt, so a limit of zero still tries once. With the
    // defaults, a sleep begun at 2990 ms ends at about 3040 ms and is followed by the last
    // attempt.
    if (!busy(ec) || std::chrono::steady_clock::now() >= deadline) return std::unexpected(ec);
    // sleep_for resumes after a signal until the whole step has passed.
    std::this_thread::sleep_for(retry.step);
  }
}

std::expected<FileLock, std::error_code> FileLock::lock(const std::filesystem::path& file,
                                                        mode_t mode, LockRetry retry) {
  auto fd = open(file, mode);
  if (!fd) return std::unexpected(fd.error());
  return lock(std::move(*fd), retry);
}

std::expected<FileLock, std::error_code> FileLock::try_lock(Fd file) {
  if (flock_retrying(file.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(last_error());
  return FileLock(std::move(file));
}

std::expected<FileLock, std::error_code> FileLock::try_lock(const std::filesystem::path& file,
                                                            mode_t mode) {
  auto fd = open(file, mode);
  if (!fd) return std::unexpected(fd.error());
  return try_lock(std::move(*fd));
}

}  // namespace fsutil
