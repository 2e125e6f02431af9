// Running a command to completion with a deadline and a cap on the output kept. Output beyond a
// cap is read and thrown away, so a chatty child never blocks on a full pipe and never costs
// more memory than the caps; a child still running at the deadline is killed and reaped.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "process/child.h"

namespace process {

struct CaptureOptions {
  std::chrono::milliseconds timeout{10000};
  std::size_t out_cap = 1 << 20;
  std::size_t err_cap = 1 << 16;
  // Written to the child's standard input, which is then closed; without it the child reads
  // the null device. A child that stops reading early does not make the run fail.
  std::optional<std::string> input{};
  // Instead of `input`: the child's standard input is this open descriptor (a file, say).
  int in_fd = -1;
  // The child's standard output goes to this open descriptor instead of being captured.
  int out_fd = -1;
};

struct Captured {
  ExitStatus status;
  std::string out, err;            // at most out_cap / err_cap bytes each
  bool out_cut = false, err_cut = false;  // whether more was written than kept
};

struct CaptureError {
  enum class Kind { start, io, timed_out };
  Kind kind;
  std::error_code code;  // the operating system's error for `start` and `io`
  // "timed out", or the operating system's message.
  std::string message() const;
};

// Runs `command` with its standard streams replaced: input as `options.input` says, output and
// error captured. A non-zero exit is not an error; callers judge the status. The child leads its
// own process group, which is killed at the deadline: when the child has ended but a descendant
// still holds its output open, the run returns at the deadline with what was read.
std::expected<Captured, CaptureError> capture(Command command, const CaptureOptions& options);

}  // namespace process
