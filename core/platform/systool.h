// The system's network and naming tools, asked the way the system asks them on a Mac:
// `scutil --get ComputerName|LocalHostName`, `route -n get default`, `ipconfig getifaddr|
// getoption|getsummary`, `networksetup -listallhardwareports`, and any other program by name.
// Where a tool does not exist (Linux), its answer is built from the system's own sources in the
// same textual form, so the readers above this layer see one format. Every child process run here
// has a deadline and an output cap.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::systool {

// Standard output of the tool when it "exits with status 0", else nothing.
std::optional<std::string> run(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::systool
