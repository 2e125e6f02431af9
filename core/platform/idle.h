// How long the user of this machine has not touched keyboard or mouse. On Linux the X11
// screen-saver extension answers where a display is reachable (the libraries are loaded when
// first asked, so a machine without them simply has no answer); anywhere else there is none.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

namespace platform::idle {

// Whole seconds since the last input; none when it cannot be read.
std::optional<std::uint64_t> seconds();

// Replaces the probe for the rest of the process (tests); an empty function restores the real one.
using Probe = std::function<std::optional<std::uint64_t>()>;
void set_probe(Probe probe);

}  // namespace platform::idle
