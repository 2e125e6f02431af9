// Running one child of this area to its end through the process layer's bounded capture, with
// its failures in the area's error type.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/errors.h"
#include "core/process/run.h"

namespace machine::child_io {

using Output = process::Output;

// Bounds of the children of this area. SSH children are bounded by their connection options as
// well; these limits catch a peer or a tool that never finishes.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{10};
inline constexpr std::chrono::seconds SSH_TIMEOUT{60};
inline constexpr std::size_t OUTPUT_CAP = 16 * 1024 * 1024;

// Runs `command` with `input` on its standard input (the null device when none) and both
// outputs captured. A child that cannot be started gives the conversion of the start error; one
// still running at the deadline is killed and gives "{program} timed out".
std::expected<Output, mulvo::Error> run(process::Command command, std::optional<std::string_view> input,
                                        std::chrono::seconds timeout = SSH_TIMEOUT);

// A standard error text as one message: invalid UTF-8 replaced, ASCII white space trimmed at
// both ends.
std::string trimmed(std::string_view err_text);

// The last non-blank line of a standard error text (CR before LF dropped, trimmed), or empty.
std::string last_line(std::string_view err_text);

}  // namespace machine::child_io
