#include "process/capture.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace process {
namespace {

using fsutil::Fd;
using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One captured stream: keeps up to `cap` bytes and discards the rest.
struct Sink {
  Fd fd;
  std::size_t cap;
  std::string* kept;
  bool* cut;

  // Reads what is available. False once the stream has ended (or failed).
  bool drain() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = cap - std::min(cap, kept->size());
        std::size_t take = std::min(room, static_cast<std::size_t>(n));
        kept->append(buf, take);
        if (take < static_cast<std::size_t>(n)) *cut = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

}  // namespace

std::string CaptureError::message() const {
  return kind == Kind::timed_out ? std::string("timed out") : code.message();
}

std::expected<Captured, CaptureError> capture(Command command, const CaptureOptions& options) {
  command.in = options.in_fd >= 0 ? Stdio::from_fd(options.in_fd) : options.input ? Stdio::pipe() : Stdio::null();
  command.out = options.out_fd >= 0 ? Stdio::from_fd(options.out_fd) : Stdio::pipe();
  command.err = Stdio::pipe();
  // Its own group, so that the deadline ends the child's descendants too.
  command.new_process_group = true;
  const auto deadline = Clock::now() + options.timeout;

  auto spawned = Child::spawn(command);
  if (!spawned) return std::unexpected(CaptureError{CaptureError::Kind::start, spawned.error()});
  Child& child = *spawned;

  Captured result;
  Sink out{child.take_stdout(), options.out_cap, &result.out, &result.out_cut};
  Sink err{child.take_stderr(), options.err_cap, &result.err, &result.err_cut};
  Fd in = child.take_stdin();
  std::string_view pending =
      options.input && options.in_fd < 0 ? std::string_view(*options.input) : std::string_view();
  if (in && pending.empty()) in.reset();
  for (int fd : {out.fd.get(), err.fd.get(), in.get()})
    if (fd >= 0) set_nonblocking(fd);

  // The child is tested without being reaped until its output is done, so its group id stays
  // reserved and the group can be killed at the deadline even after the child itself ended.
  auto finish = [&]() -> std::expected<Captured, CaptureError> {
    auto status = child.wait();
    if (!status) return std::unexpected(CaptureError{CaptureError::Kind::io, status.error()});
    result.status = *status;
    return result;
  };
  bool ended = false;
  for (;;) {
    if (!ended) {
      auto status = child.has_ended();
      if (!status) return std::unexpected(CaptureError{CaptureError::Kind::io, status.error()});
      if (*status) {
        ended = true;
        // A child that has ended reads no more input.
        in.reset();
      }
    }
    if (ended && !out.fd && !err.fd) return finish();

    auto now = Clock::now();
    if (now >= deadline) {
      child.kill_group(SIGKILL);
      if (!ended) {
        child.kill_and_reap();
        return std::unexpected(CaptureError{CaptureError::Kind::timed_out, {}});
      }
      // A descendant held the output open: what is in the pipes now is the result.
      if (out.fd) out.drain();
      if (err.fd) err.drain();
      return finish();
    }
    // While the child runs its end is tested every 20 ms; after that only the pipes matter.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!ended) wait = std::min(wait, std::chrono::milliseconds(20));

    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(out.fd, POLLIN);
    watch(err.fd, POLLIN);
    watch(in, POLLOUT);
    int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(wait.count(), 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CaptureError{CaptureError::Kind::io, fsutil::last_error()});
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (out.fd && fds[i].fd == out.fd.get()) {
        out.drain();
      } else if (err.fd && fds[i].fd == err.fd.get()) {
        err.drain();
      } else if (in && fds[i].fd == in.get()) {
        ssize_t n = fsutil::write_nosignal(in.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        // The child closed its input or the write failed: it gets no more.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
      }
    }
  }
}

}  // namespace process
