// Seconds since the user last touched the keyboard or mouse of this computer, from the X screen
// saver extension of the display in `DISPLAY`. None without a display or the extension.
#pragma once
#include <cstdint>
#include <optional>

namespace platform::idle {

std::optional<std::uint64_t> seconds();

}  // namespace platform::idle
