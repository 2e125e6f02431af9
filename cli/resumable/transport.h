// What a paired phone may run here: only the shipped multiplexer, for the session "quillmore",
// in a few fixed argument shapes; and whether a device may still use the transport at all.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/mulvo/error.h"
#include "core/process/child.h"

namespace resumable {

// The shipped multiplexer's command line for `args`, or a refusal.
std::expected<process::Command, mulvo::Error> transport_command(std::string_view session,
                                                                const std::vector<std::string>& args);
// Whether `args` has one of the allowed shapes.
bool allowed_shape(const std::vector<std::string>& args);
// The session server's command filter: a JSON array "--session", "quillmore", "transport" and
// the arguments; the command gets a clean environment (HOME, PATH and the two multiplexer homes).
std::expected<process::Command, std::string> command_filter(const std::string& command_text);
// Active here and still holding the transport generation it was admitted with.
bool authorized(std::string_view fp, std::string_view generation);

}  // namespace resumable
