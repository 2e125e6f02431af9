#include "desktop/shell/tray_icon.h"

#include <gtest/gtest.h>

#include "desktop/commands/app.h"

namespace {

// How many of the pixels a figure covers show on a panel of this grey (0 black, 1 white): their
// colour, laid over the panel, differs from it by a third of the range or more.
int showing(const std::uint8_t* rgba, int n, double panel) {
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const auto* p = rgba + i * 4;
    const double a = p[3] / 255.0;
    const double lum = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255;
    count += std::abs(lum * a + panel * (1 - a) - panel) >= 1.0 / 3;
  }
  return count;
}

int covered(const std::uint8_t* rgba, int n) {
  int count = 0;
  for (int i = 0; i < n; ++i) count += rgba[i * 4 + 3] >= 128;
  return count;
}

TEST(TrayIcon, TemplateFacesReadOnDarkAndLightPanels) {
  constexpr int n = 44 * 36;
  for (auto face : {app::Face::rest, app::Face::working, app::Face::done, app::Face::offline}) {
    const std::uint8_t* raw = commands::face_image(face);
    // Drawn in black alone, the figure is lost on a dark panel.
    EXPECT_EQ(showing(raw, n, 0.0), 0) << static_cast<int>(face);
    const auto form = tray_icon::outlined(raw, 44, 36);
    const int figure = covered(form.data(), n);
    ASSERT_GT(figure, 200) << static_cast<int>(face);
    EXPECT_GE(showing(form.data(), n, 0.0), figure / 5) << static_cast<int>(face);
    EXPECT_GE(showing(form.data(), n, 1.0), figure / 5) << static_cast<int>(face);
  }
  // The face keeps its eyes: inside the opening there is ink again.
  const auto rest = tray_icon::outlined(commands::face_image(app::Face::rest), 44, 36);
  EXPECT_GT(rest[(20 * 44 + 17) * 4 + 3], 200);
  EXPECT_LT(rest[(20 * 44 + 17) * 4], 60);
}

TEST(TrayIcon, EmptyStaysEmpty) {
  std::vector<std::uint8_t> clear(4 * 4 * 4, 0);
  const auto form = tray_icon::outlined(clear.data(), 4, 4);
  for (size_t i = 3; i < form.size(); i += 4) EXPECT_EQ(form[i], 0);
}

}  // namespace
