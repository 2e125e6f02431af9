// How long the user of this machine has not touched keyboard or mouse. On Linux the X display
// answers through its screen-saver extension, asked over a connection of this module's own so
// that every step is bounded: a display that accepts and never answers costs the deadline, never
// a hung caller. Anywhere without a reachable display there is no answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform::idle {

// How long one probe of the display may take, connecting included.
inline constexpr std::chrono::milliseconds DEADLINE{8000};

// Whole seconds since the last input; none when it cannot be read within DEADLINE.
std::optional<std::uint64_t> seconds();

// The display's answer within `deadline`: the display named by DISPLAY (":N", "unix:N",
// "HOST:N" with HOST a numeric address or "localhost", or the path of its socket), authorised
// with the MIT-MAGIC-COOKIE-1 entry of XAUTHORITY (else ~/.Xauthority) that fits it, if any.
// None when DISPLAY is unset or names a host that would have to be looked up, when the display
// refuses the connection or lacks the extension, or when the answer has not come by the deadline.
std::optional<std::uint64_t> display_seconds(std::chrono::milliseconds deadline);

// Replaces the probe for the rest of the process (tests); an empty function restores the real one.
using Probe = std::function<std::optional<std::uint64_t>()>;
void set_probe(Probe probe);

}  // namespace platform::idle
