/*
 * Puts a white halo behind a template image's figure: each pixel takes the strongest alpha near it
 * as the halo's strength, then black ink is laid over that white. Only the input's alpha is read,
 * so its colours do not matter.
 */
#include "desktop/shell/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace tray_icon {

std::vector<std::uint8_t> outlined(const std::uint8_t* rgba, int width, int height) {
  constexpr double kRadius = 1.5;
  const int reach = static_cast<int>(std::ceil(kRadius));
  auto alpha = [&](int x, int y) -> double {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return rgba[(static_cast<size_t>(y) * width + x) * 4 + 3] / 255.0;
  };
  std::vector<std::uint8_t> out(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The halo: the strongest ink within the radius, fading over its last pixel.
      double halo = 0;
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          const double d = std::hypot(dx, dy);
          // Full weight up to distance 1, about 0.59 at a diagonal neighbour (2 - 1.41), and none
          // from distance 2 on.
          const double weight = std::clamp(kRadius + 0.5 - d, 0.0, 1.0);
          halo = std::max(halo, alpha(x + dx, y + dy) * weight);
        }
      const double ink = alpha(x, y);
      const double a = ink + halo * (1 - ink);
      auto* p = &out[(static_cast<size_t>(y) * width + x) * 4];
      // Straight alpha needs the white share divided by the total: ink 0.5 over halo 1 gives a = 1
      // and white = 0.5. A fully clear pixel skips the division by zero.
      const double white = a > 0 ? halo * (1 - ink) / a : 0;
      const auto c = static_cast<std::uint8_t>(std::lround(white * 255));
      p[0] = p[1] = p[2] = c;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  return out;
}

}  // namespace tray_icon
