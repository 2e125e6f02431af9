/*
 * Works on raw descriptors: it closes owned ones, makes close-on-exec duplicates and pipes, and
 * moves whole buffers in and out. The functions returning std::expected wrap errno through
 * last_error right after the failing call, before anything else can change it. write_nosignal
 * keeps the plain write(2) contract of a return value plus errno.
 */
#include "core/fsutil/fd.h"

#include <algorithm>
#include <cerrno>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace fsutil {

void Fd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<Fd, std::error_code> duplicate(int fd, int lowest) {
  int dup = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (dup < 0) return std::unexpected(last_error());
  return Fd(dup);
}

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair<Fd, Fd>{Fd(ends[0]), Fd(ends[1])};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // One byte beyond the limit is enough to tell that there is more.
    std::size_t left = limit - out.size();
    // With a limit of 10 and 4 bytes held, left is 6 and up to 7 are asked for; an 11th byte ends
    // the loop. Comparing before adding keeps left + 1 from wrapping when the limit is huge.
    std::size_t want = left >= sizeof buf ? sizeof buf : left + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

ssize_t write_nosignal(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours to consume. Pending instances of it merge into
  // one, so it must then be left alone.
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller reads errno after a failed write, and sigtimedwait may have overwritten it.
  errno = saved;
  return n;
}

}  // namespace fsutil
