// Bounded child processes for short-lived outside commands whose output is parsed: SSH commands
// to paired machines, the agents' own tools, small system queries. A hung child never blocks the
// caller past its deadline and a child that floods its output never exhausts memory.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "process/child.h"

namespace quota::proc {

struct Output {
  process::ExitStatus status;  // a non-zero exit is for the caller to judge
  std::string bytes;           // at most the cap
};

// Runs `command` with standard input from the null device and one captured stream: standard
// output (standard error discarded) or, with `capture_stderr`, standard error (standard output
// discarded). Whatever the command set for its streams is replaced.
//
// The child leads its own process group. A reader thread keeps up to `cap` + 1 bytes; the
// calling thread tests for the child's end every 20 ms. Once `timeout_secs` whole seconds have
// passed the child's group is killed with SIGKILL: a child still running is reaped and the error
// is "timed out"; a child that has ended while a descendant held the captured stream open gives
// its status and the bytes read until then. No call outlives its deadline by more than a poll.
// Other errors: "output too large" (more than `cap` bytes, reported once the child has ended),
// "no stdout" / "no stderr", "reader panicked", and the operating system's message when the child
// cannot be started or the captured stream cannot be read.
std::expected<Output, std::string> run(process::Command command, std::uint64_t timeout_secs,
                                       std::uint64_t cap, bool capture_stderr = false);

}  // namespace quota::proc
