// Running one child of this area to its end: standard input fed from a buffer (or the null
// device), standard output and standard error captured, a deadline after which the child is
// killed, and a cap on what is kept of each output.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "machine/errors.h"
#include "process/child.h"

namespace machine::child_io {

struct Output {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

// Bounds of the children of this area. SSH children are bounded by their connection options
// as well; these limits catch a peer or a tool that never finishes.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{10};
inline constexpr std::chrono::seconds SSH_TIMEOUT{60};
inline constexpr std::size_t OUTPUT_CAP = 16 * 1024 * 1024;

// Runs `command` (its standard streams are replaced) to its end. A child that cannot be started
// gives the conversion of the start error; one still running at the deadline is killed and gives
// "{program} timed out"; output beyond the cap is dropped, and the result says so.
std::expected<Output, mulvo::Error> run(process::Command command, std::optional<std::string_view> input,
                                        std::chrono::seconds timeout = SSH_TIMEOUT,
                                        std::size_t cap = OUTPUT_CAP);

// The last non-blank line of a standard error text (CR before LF dropped, trimmed), or empty.
std::string last_line(std::string_view err_text);

}  // namespace machine::child_io
