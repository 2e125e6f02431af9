#include "quota/proc.h"

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace quota::proc {
namespace {

using Clock = std::chrono::steady_clock;

// What the reader thread hands back: the bytes, or the read error; an exception inside the
// reader becomes "reader panicked".
struct ReadOutcome {
  std::expected<std::string, std::error_code> bytes;
  bool panicked = false;
};

}  // namespace

std::expected<Output, std::string> run(process::Command command, std::uint64_t timeout_secs,
                                       std::uint64_t cap, bool capture_stderr) {
  command.in = process::Stdio::null();
  command.out = capture_stderr ? process::Stdio::null() : process::Stdio::pipe();
  command.err = capture_stderr ? process::Stdio::pipe() : process::Stdio::null();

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
    reader = std::jthread([fd = std::move(pipe), limit, promise = std::move(promise)]() mutable {
      try {
        // The read end is closed when this thread ends; a child still writing then gets EPIPE.
        auto bytes = fsutil::read_to_end(fd.get(), limit);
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

  const auto start = Clock::now();
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      // The child can no longer be tested (someone else reaped it): give it up rather than
      // signal a process id that may have been reused.
      child.release();
      // Detached on purpose: it ends by itself at end of file of the pipe.
      reader.detach();
      return std::unexpected(ended.error().message());
    }
    if (*ended) break;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (static_cast<std::uint64_t>(elapsed) >= timeout_secs) {
      child.kill_and_reap();
      // Detached on purpose: the child is dead, so the pipe reaches end of file once any
      // descendant holding it lets go, and the reader ends by itself.
      reader.detach();
      return std::unexpected("timed out");
    }
    // sleep_for resumes after a signal until the whole interval has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  reader.join();
  ReadOutcome read = outcome.get();
  if (read.panicked) return std::unexpected("reader panicked");
  if (!read.bytes) return std::unexpected(read.bytes.error().message());
  if (read.bytes->size() > limit) return std::unexpected("output too large");
  return Output{*child.status(), std::move(*read.bytes)};
}

}  // namespace quota::proc
