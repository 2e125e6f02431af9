/*
 * Checks that the tray window is centred under its icon at several scales, with rounding and
 * overflow.
 */
#include "desktop/shell/window.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(TrayPosition, CentredUnderTheIcon) {
  struct Case {
    window::IconRect icon;
    std::optional<double> scale;
    std::int32_t x, y;
  };
  // The window's half width is 160 times the scale: 2000 + 22 - 320 = 1702. With the flag true,
  // the icon's numbers are scaled first: (1000 + 11) * 2 - 320 = 1702. Results too large for the
  // integer stop at its maximum.
  for (const auto& c : std::vector<Case>{
           {{2000, 0, 44, 48, false}, 2.0, 1702, 48},
           {{1000, 0, 22, 24, false}, 1.0, 851, 24},
           {{1000, 0, 22, 24, true}, 2.0, 1702, 48},
           {{2000, 0, 44, 48, false}, std::nullopt, 1702, 48},   // unknown scale counts as 2
           {{1010.5, 0, 0, 0, false}, 1.0, 851, 0},              // 850.5 rounds away from zero
           {{159.5, 0, 0, 0, false}, 1.0, -1, 0},                // -0.5 too
           {{1e12, 1e12, 0, 0, false}, 1.0, std::numeric_limits<std::int32_t>::max(),
            std::numeric_limits<std::int32_t>::max()},
       }) {
    const auto p = window::tray_position(c.icon, c.scale);
    EXPECT_EQ(p.x, c.x) << c.icon.x;
    EXPECT_EQ(p.y, c.y) << c.icon.x;
  }
}

}  // namespace
