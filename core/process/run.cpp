#include "core/process/run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace process {
namespace {

using fsutil::Fd;
using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A descriptor that becomes readable when the child ends; empty where the kernel has none.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

// One captured stream: keeps up to `cap` bytes. Beyond it, either reads and throws the rest
// away (marking the stream cut) or stops reading at one byte over and closes its end.
struct Sink {
  Fd fd;
  std::size_t cap;
  bool stop_over_cap;
  std::string* kept;
  bool* cut;
  bool over = false;

  // Reads what is available. False once the stream has ended (or failed, or gone over its cap
  // when that stops it).
  bool drain() {
    char buf[16384];
    for (;;) {
      std::size_t want = sizeof buf;
      if (stop_over_cap) {
        std::size_t limit = cap == std::numeric_limits<std::size_t>::max() ? cap : cap + 1;
        want = std::min(want, limit - kept->size());
      }
      ssize_t n = ::read(fd.get(), buf, want);
      if (n > 0) {
        std::size_t room = cap - std::min(cap, kept->size());
        std::size_t take = stop_over_cap ? static_cast<std::size_t>(n) : std::min(room, static_cast<std::size_t>(n));
        kept->append(buf, take);
        if (take < static_cast<std::size_t>(n) || kept->size() > cap) *cut = true;
        if (stop_over_cap && kept->size() > cap) {
          // The child meets a closed pipe if it writes on; its output is of no use now.
          over = true;
          fd.reset();
          return false;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

std::unexpected<Failure> fail(Failure::Kind kind, std::error_code code = {}) {
  return std::unexpected(Failure{kind, code});
}

// The child is tested without being reaped until its output is done, so its group id stays
// reserved and the group can be killed at the deadline even after the child itself ended.
// Reaps it and gives the result, or why the run failed.
std::expected<Output, Failure> finish(Child& child, Output& result, const Sink& out, const Sink& err,
                                      const RunOptions& options) {
  auto status = child.wait();
  if (!status) return fail(Failure::Kind::io, status.error());
  result.status = *status;
  if (out.over || err.over) return fail(Failure::Kind::over_cap);
  if (options.check && !status->success()) {
    auto kind = status->signaled() ? Failure::Kind::signaled : Failure::Kind::exited;
    return std::unexpected(Failure{kind, {}, std::move(result)});
  }
  return std::move(result);
}

// Writes what it can of the pending input.
void feed(Fd& in, std::string_view& pending) {
  ssize_t n = fsutil::write_nosignal(in.get(), pending.data(), pending.size());
  if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
  // The child closed its input or the write failed: it gets no more.
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
}

// Waits up to `wait` for output, room for input or the child's end, and serves what is ready;
// an interrupted wait serves nothing.
std::expected<void, Failure> serve(Sink& out, Sink& err, Fd& in, const Fd& pidfd, std::string_view& pending,
                                   std::chrono::milliseconds wait) {
  pollfd fds[4];
  nfds_t count = 0;
  auto watch = [&](const Fd& fd, short events) {
    if (fd) fds[count++] = pollfd{fd.get(), events, 0};
  };
  watch(out.fd, POLLIN);
  watch(err.fd, POLLIN);
  watch(in, POLLOUT);
  watch(pidfd, POLLIN);
  int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(wait.count(), 1)));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return fail(Failure::Kind::io, fsutil::last_error());
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    if (out.fd && fds[i].fd == out.fd.get()) {
      out.drain();
    } else if (err.fd && fds[i].fd == err.fd.get()) {
      err.drain();
    } else if (in && fds[i].fd == in.get()) {
      feed(in, pending);
    }
  }
  return {};
}

}  // namespace

fault::Kind Failure::fault_kind() const {
  switch (kind) {
    case Kind::not_started: return fault::Kind::not_installed;
    case Kind::timed_out: return fault::Kind::timeout;
    case Kind::signaled:
    case Kind::exited:
    case Kind::over_cap:
    case Kind::io: break;
  }
  return fault::Kind::tool_failed;
}

std::string Failure::message() const {
  switch (kind) {
    case Kind::timed_out:
      return "timed out";
    case Kind::over_cap:
      return "output too large";
    case Kind::signaled:
    case Kind::exited:
      return output ? output->status.to_string() : std::string();
    case Kind::not_started:
    case Kind::io:
      break;
  }
  return code.message();
}

std::expected<Output, Failure> run(Command command, const RunOptions& options) {
  command.in = options.in_fd >= 0 ? Stdio::from_fd(options.in_fd) : options.input ? Stdio::pipe() : Stdio::null();
  command.out = options.out_fd >= 0 ? Stdio::from_fd(options.out_fd) : options.out;
  command.err = options.err;
  // Its own group, so that the deadline ends the child's descendants too.
  command.new_process_group = true;
  const auto deadline = Clock::now() + options.timeout;

  auto spawned = Child::spawn(command);
  if (!spawned) return fail(Failure::Kind::not_started, spawned.error());
  Child& child = *spawned;

  const bool stop_over_cap = options.over_cap == RunOptions::OverCap::fail;
  Output result;
  Sink out{child.take_stdout(), options.out_cap, stop_over_cap, &result.out, &result.out_cut};
  Sink err{child.take_stderr(), options.err_cap, stop_over_cap, &result.err, &result.err_cut};
  Fd in = child.take_stdin();
  std::string_view pending =
      options.input && options.in_fd < 0 ? std::string_view(*options.input) : std::string_view();
  if (in && pending.empty()) in.reset();
  for (int fd : {out.fd.get(), err.fd.get(), in.get()})
    if (fd >= 0) set_nonblocking(fd);
  Fd pidfd = open_pidfd(child.pid());

  bool ended = false;
  for (;;) {
    if (!ended) {
      auto status = child.has_ended();
      if (!status) {
        // The child can no longer be tested (someone else reaped it): give it up rather than
        // signal a process id that may have been reused.
        child.release();
        return fail(Failure::Kind::io, status.error());
      }
      if (*status) {
        ended = true;
        pidfd.reset();
        // A child that has ended reads no more input.
        in.reset();
      }
    }
    if (ended && !out.fd && !err.fd) return finish(child, result, out, err, options);

    auto now = Clock::now();
    if (now >= deadline) {
      child.kill_group(SIGKILL);
      if (!ended) {
        child.kill_and_reap();
        return fail(Failure::Kind::timed_out);
      }
      // A descendant held the output open: what is in the pipes now is the result.
      if (out.fd) out.drain();
      if (err.fd) err.drain();
      return finish(child, result, out, err, options);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Without a process descriptor the child's end is looked for every 20 ms.
    if (!ended && !pidfd) wait = std::min(wait, std::chrono::milliseconds(20));

    if (auto served = serve(out, err, in, pidfd, pending, wait); !served) return std::unexpected(served.error());
  }
}


}  // namespace process
