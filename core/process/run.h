// Running a program to completion: the one way the core library runs a child whose end it waits
// for. A run has a deadline, caps on the output it keeps and input from bytes or a descriptor;
// the child leads its own process group, so the deadline ends its descendants too. Its end is
// waited for on a process descriptor (tested every 20 ms where the kernel has none).
//
// A failure has a kind to branch on and the sentence the user reads.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fault.h"
#include "core/process/child.h"

namespace process {

struct RunOptions {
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
  // Where standard output and error go when not captured (Stdio::pipe() captures; `out_fd`
  // wins over `out`). Stdio::inherit() passes a stream through to this process's own.
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // What output beyond a cap does. Cut: it is read and thrown away, the run goes on and the
  // stream is marked cut. Fail: reading stops at one byte over the cap (a child still writing
  // meets a closed pipe) and the run fails with `over_cap` once the child has ended.
  enum class OverCap { cut, fail };
  OverCap over_cap = OverCap::cut;
  // A run whose child did not exit with status 0 fails with `exited` or `signaled`.
  bool check = false;

  // A run whose standard output is parsed: kept up to `cap` bytes, more fails the run with
  // `over_cap`; standard error discarded.
  static RunOptions strict(std::chrono::milliseconds timeout, std::size_t cap) {
    RunOptions options;
    options.timeout = timeout;
    options.out_cap = cap;
    options.err = Stdio::null();
    options.over_cap = OverCap::fail;
    return options;
  }
};

struct Output {
  ExitStatus status;
  std::string out, err;                   // at most out_cap / err_cap bytes each
  bool out_cut = false, err_cut = false;  // whether more was written than kept
};

struct Failure {
  enum class Kind {
    not_started,  // the program could not be found or started
    timed_out,    // still running at the deadline: killed with its group and reaped
    signaled,     // ended by a signal (only with `check`)
    exited,       // exited with a status other than 0 (only with `check`)
    over_cap,     // wrote more than its cap (only with OverCap::fail)
    io,           // a wait or a read failed
  };
  Kind kind;
  std::error_code code{};          // the operating system's error for `not_started` and `io`
  std::optional<Output> output{};  // what the child left, for `signaled` and `exited`
  // "timed out", "output too large", "exit status: 3", "signal: 9 (SIGKILL)", or the operating
  // system's message.
  std::string message() const;
  // What the caller's user is told it was: a program that could not start is not installed, one
  // still running at its deadline timed out, and any other failure is the program's.
  fault::Kind fault_kind() const;
};

// Runs `command` with its standard streams replaced as `options` says. The child's group is
// killed at the deadline: a child still running then is reaped and the run times out; a child
// that has ended while a descendant held its output open gives its status and what was read.
std::expected<Output, Failure> run(Command command, const RunOptions& options);


}  // namespace process
