// Window geometry that the shell applies: where the tray window opens under the menu-bar icon.
// Pure arithmetic; the shell moves the window.
#pragma once
#include <cstdint>
#include <optional>

namespace window {

// The tray window's logical width; placement uses it, never the window's current size.
inline constexpr double kTrayWidth = 320;

struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool logical = false;  // position and size in logical units rather than physical pixels
};

struct Point {
  std::int32_t x = 0, y = 0;
};

// The tray window's top-left corner in physical pixels: centred under the icon, its top edge on
// the icon's bottom edge. An unknown scale factor counts as 2.
Point tray_position(const IconRect& icon, std::optional<double> scale);

}  // namespace window
