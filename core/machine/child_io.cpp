#include "machine/child_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>

#include "machine/utf8.h"

namespace machine::child_io {

namespace {

// Writes to a child that has gone away must fail with EPIPE, not end this process: SIGPIPE is
// blocked for the calling thread while it writes, and a signal raised meanwhile is consumed.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~PipeSignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t old_;
};

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

std::expected<Output, mulvo::Error> run(process::Command command, std::optional<std::string_view> input,
                                        std::chrono::seconds timeout, std::size_t cap) {
  command.in = input ? process::Stdio::pipe() : process::Stdio::null();
  command.out = process::Stdio::pipe();
  command.err = process::Stdio::pipe();
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(io_err(child.error()));

  fsutil::Fd in = child->take_stdin();
  fsutil::Fd out = child->take_stdout();
  fsutil::Fd errfd = child->take_stderr();
  for (int fd : {in.get(), out.get(), errfd.get()})
    if (fd >= 0) set_nonblocking(fd);

  Output result;
  std::string_view pending = input.value_or(std::string_view{});
  if (pending.empty()) in.reset();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];

  // A child that ends never closes a pipe held open by its own children; the loop therefore
  // waits for both outputs to reach their end, bounded by the deadline.
  while (out || errfd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (in) {
      in_at = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (out) {
      out_at = n;
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (errfd) {
      err_at = n;
      fds[n++] = {errfd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 250)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_err());
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      PipeSignalBlock block;
      ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
    }
    auto drain = [&](int at, fsutil::Fd& fd, std::string& into) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(r), cap - std::min(cap, into.size()));
        into.append(buf, keep);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(out_at, out, result.out);
    drain(err_at, errfd, result.err);
  }
  in.reset();

  auto status = child->wait_or_kill(deadline);
  if (!status) return std::unexpected(io_err(status.error()));
  if (!*status || out || errfd) {
    child->kill_and_reap();
    return std::unexpected(err(command.program + " timed out"));
  }
  result.status = **status;
  return result;
}

std::string last_line(std::string_view err_text) {
  std::string text = utf8::lossy(err_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.rfind('\n', rest.size() - 1);
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view t = utf8::trim(line);
    if (!t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

}  // namespace machine::child_io
