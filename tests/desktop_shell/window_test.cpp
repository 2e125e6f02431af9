/*
 * Checks where the tray panel and the title bar buttons are placed, and how a panel's delegate is
 * swapped and given back. The placement tests pass plain numbers in and compare coordinates. The
 * panel tests follow one delegate value through handler changes and through the registry, whose
 * conversion to a window ends the panel's registration.
 */
#include "shell/window.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(TrayPosition, CentredUnderTheIcon) {
  struct Case {
    window::IconRect icon;
    std::optional<double> scale;
    std::int32_t x, y;
  };
  // At scale 1 the x is the icon's centre less 160: 1000 + 11 - 160 = 851. At scale 2 it is 2000 +
  // 22 - 320 = 1702. The flag marks an icon given in unscaled units, so its 1000 and 22 are
  // doubled first. Values too large for 32 bits stop at the maximum.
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

TEST(Lights, PlacedAtTheInsetWithTheSystemSpacing) {
  window::Lights now{window::Frame{7, 500, 14, 16}, window::Frame{27, 500, 14, 16},
                     window::Frame{47, 500, 14, 16}};
  // The gap is taken from the buttons themselves, 27 - 7 = 20, giving 26, 46 and 66.
  const auto placed = window::place_lights(800, now);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->close->x, 26);
  EXPECT_EQ(placed->minimise->x, 46);
  EXPECT_EQ(placed->zoom->x, 66);
  EXPECT_EQ(placed->close->y, 800 - 29 - 16);
  // Placing again gives the same result.
  const auto again = window::place_lights(800, *placed);
  EXPECT_EQ(again->zoom->x, 66);

  window::Lights no_zoom = now;
  no_zoom.zoom.reset();
  EXPECT_FALSE(window::place_lights(800, no_zoom)->zoom);
  // Without the middle button there is no gap to measure, so nothing is placed; a missing zoom
  // button is merely left out.
  window::Lights no_minimise = now;
  no_minimise.minimise.reset();
  EXPECT_FALSE(window::place_lights(800, no_minimise));
}

TEST(IslandPanel, EventHandlerKeepsTheWindowsOwnDelegate) {
  window::IslandPanel bare("island", std::nullopt);
  bare.set_event_handler(std::nullopt);  // nothing installed yet: untouched
  EXPECT_FALSE(bare.delegate());

  window::IslandPanel panel("island", 7);
  panel.set_event_handler(1);
  EXPECT_EQ(panel.delegate(), 1);
  panel.set_event_handler(2);
  EXPECT_EQ(panel.delegate(), 2);
  // Clearing brings back the delegate from construction, 7, not the earlier handler 1.
  panel.set_event_handler(std::nullopt);
  EXPECT_EQ(panel.delegate(), 7);
  static_assert(!window::IslandPanel::can_become_key_window());
  static_assert(window::IslandPanel::is_key_window());

  window::PanelRegistry registry;
  auto p = std::make_shared<window::IslandPanel>("island", 5);
  p->set_event_handler(9);
  registry.add(p);
  EXPECT_EQ(registry.get("island"), p);
  EXPECT_EQ(registry.to_window("tray"), nullptr);
  // Converting hands back the same object, restores its delegate 5 and removes it from the
  // registry; the unknown "tray" before it changed nothing.
  EXPECT_EQ(registry.to_window("island"), p);
  EXPECT_EQ(p->delegate(), 5);
  EXPECT_EQ(registry.get("island"), nullptr);
}

}  // namespace
