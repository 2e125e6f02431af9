#include "quota/proc.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quota::proc {
namespace {

using Clock = std::chrono::steady_clock;

// What the reader thread hands back: the bytes, or the read error; an exception inside the
// reader becomes "reader panicked".
struct ReadOutcome {
  std::expected<std::string, std::error_code> bytes;
  bool panicked = false;
};

// Reads until end of file or `limit` + 1 bytes. Once a stop is requested it takes what the pipe
// already holds and ends, so a descendant that keeps the write end open cannot hold it up.
std::expected<std::string, std::error_code> read_pipe(int fd, std::size_t limit, std::stop_token stop) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::size_t want = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - bytes.size()));
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() >= want) return bytes;
      continue;
    }
    if (n == 0) return bytes;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (stop.stop_requested()) return bytes;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

}  // namespace

std::expected<Output, std::string> run(process::Command command, std::uint64_t timeout_secs,
                                       std::uint64_t cap, bool capture_stderr) {
  command.in = process::Stdio::null();
  command.out = capture_stderr ? process::Stdio::null() : process::Stdio::pipe();
  command.err = capture_stderr ? process::Stdio::pipe() : process::Stdio::null();
  // Its own group, so that the deadline ends the child's descendants too.
  command.new_process_group = true;

  auto spawned = process::Child::spawn(command);
  if (!spawned) return std::unexpected(spawned.error().message());
  process::Child& child = *spawned;

  fsutil::Fd pipe = capture_stderr ? child.take_stderr() : child.take_stdout();
  if (!pipe) return std::unexpected(capture_stderr ? "no stderr" : "no stdout");

  const std::size_t limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
  std::promise<ReadOutcome> promise;
  std::future<ReadOutcome> outcome = promise.get_future();
  std::jthread reader;
  try {
    reader = std::jthread([fd = std::move(pipe), limit, promise = std::move(promise)](std::stop_token stop) mutable {
      try {
        // The read end is closed when this thread ends; a child still writing then gets EPIPE.
        auto bytes = read_pipe(fd.get(), limit, stop);
        fd.reset();
        promise.set_value(ReadOutcome{std::move(bytes)});
      } catch (...) {
        promise.set_value(ReadOutcome{std::string(), true});
      }
    });
  } catch (const std::system_error& e) {
    // No reader: the child is killed and reaped by its handle on the way out.
    return std::unexpected(e.code().message());
  }

  // The child is tested without being reaped, so its group id stays reserved and the group can
  // be killed at the deadline even after the child itself has ended; the wait for its output is
  // bounded by the same deadline.
  const auto start = Clock::now();
  bool ended = false;
  for (;;) {
    if (!ended) {
      auto status = child.has_ended();
      if (!status) {
        // The child can no longer be tested (someone else reaped it): give it up rather than
        // signal a process id that may have been reused.
        child.release();
        reader.request_stop();
        return std::unexpected(status.error().message());
      }
      ended = *status;
    }
    if (ended && outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (static_cast<std::uint64_t>(elapsed) >= timeout_secs) {
      child.kill_group(SIGKILL);
      reader.request_stop();
      if (!ended) {
        child.kill_and_reap();
        return std::unexpected("timed out");
      }
      // The child has ended; a descendant held its output open. What it wrote is the result.
      break;
    }
    // sleep_for resumes after a signal until the whole interval has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  auto status = child.wait();
  reader.join();
  ReadOutcome read = outcome.get();
  if (!status) return std::unexpected(status.error().message());
  if (read.panicked) return std::unexpected("reader panicked");
  if (!read.bytes) return std::unexpected(read.bytes.error().message());
  if (read.bytes->size() > limit) return std::unexpected("output too large");
  return Output{*status, std::move(*read.bytes)};
}

}  // namespace quota::proc
