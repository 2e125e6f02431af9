// The attach child's output: one JSON frame per line, checked and forwarded to the page's
// channel, ending with exactly one "terminal.closed" message.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "fsutil/fd.h"

namespace terminal::events {

// The longest frame line, its line feed included (45 MiB), and the longest `bytes` of a frame
// (the base64 length of 32 MiB).
inline constexpr size_t MAX_LINE = 47'185'920;
inline constexpr size_t MAX_FRAME_BYTES = 44'739'244;
inline constexpr size_t MAX_CLIPBOARD = 1'048'576;

// Sends one message (compact JSON) on the page's channel; false when the page has gone.
using Channel = std::function<bool(std::string)>;

// Standard base64 of the RFC 4648 alphabet with canonical padding; only the last quartet is
// decoded.
bool valid_base64(std::string_view text);

// Whether a parsed line is a frame of a known kind whose members pass their checks.
bool accepted(const std::string& line_json, std::string* compact_out, bool* closed_out);

// Reads frames from `stream` until it ends, a bad line arrives, the child sends its own
// "terminal.closed" or the channel fails; ends with {"type":"terminal.closed","reason":...}
// ("eof" or "invalid frame") unless the child's own closing message went through.
void relay_frames(Channel channel, fsutil::Fd stream);

// Reads and discards the attach child's standard error until it ends.
void log_stderr(fsutil::Fd stream);

}  // namespace terminal::events
