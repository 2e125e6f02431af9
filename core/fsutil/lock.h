// Lock files: an exclusive advisory lock (flock) on a file that exists only to carry it
// (accounts.lock, quota-cache.lock, devices.lock, notify/watch.lock, ...). A held lock is an open
// descriptor of the lock file; destroying the FileLock closes it, which releases the lock, and a
// process that dies releases its locks with it. Each FileLock opens its own descriptor, so two
// threads of one process exclude each other just as two processes do.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

#include "core/fsutil/fd.h"

namespace fsutil {

// How long `FileLock::lock` keeps trying: a non-blocking attempt every `step` until `limit` has
// passed, then one last attempt.
struct LockRetry {
  std::chrono::milliseconds step{50};
  std::chrono::milliseconds limit{3000};
};

class FileLock {
 public:
  // Opens the lock file for appending, close-on-exec, creating it with `mode` (less the umask)
  // when missing and never truncating it. The folder must exist. Anything but a regular file in
  // its place (a FIFO, a socket, a link to a device) is refused at once with
  // fsutil::Refusal::not_regular (fsutil/read.h), never waited on; a folder gives EISDIR.
  static std::expected<Fd, std::error_code> open(const std::filesystem::path& file,
                                                 mode_t mode = 0600);

  // Opens `file` and takes the lock, retrying as `retry` says. While another holder keeps it
  // past the limit the error is the would-block error (see `busy`); any other error is the
  // operating system's error of the open or the flock.
  static std::expected<FileLock, std::error_code> lock(const std::filesystem::path& file,
                                                       mode_t mode = 0600, LockRetry retry = {});
  // As above on a lock file already open; the descriptor is taken over (and closed on failure).
  static std::expected<FileLock, std::error_code> lock(Fd file, LockRetry retry = {});

  // One attempt, no waiting: the would-block error when the lock is held elsewhere.
  static std::expected<FileLock, std::error_code> try_lock(const std::filesystem::path& file,
                                                           mode_t mode = 0600);
  static std::expected<FileLock, std::error_code> try_lock(Fd file);

  // Whether a lock error means "held by someone else" rather than a failure.
  static bool busy(const std::error_code& ec);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  int fd() const { return fd_.get(); }
  // Releases the lock now by closing the file.
  void unlock() { fd_.reset(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace fsutil
