/*
 * Places the tray window centred below its icon, in whole physical pixels.
 */
#include "desktop/shell/window.h"

#include <cmath>
#include <limits>

namespace window {
namespace {

// NaN becomes 0 and values beyond the range are clamped, because casting an out-of-range double to
// an integer is undefined in C++.
std::int32_t to_i32(double v) {
  const double r = std::round(v);  // halves away from zero
  if (std::isnan(r)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace

// A logical icon rectangle is scaled first; a physical one is used as it is. With scale 2, a
// logical x of 100 and width of 20 put the centre at 200 + 20 = 220, from which half the scaled
// window width is taken. An unknown scale counts as 2.
Point tray_position(const IconRect& icon, std::optional<double> scale) {
  const double s = scale.value_or(2.0);
  const double k = icon.logical ? s : 1.0;
  const double x = icon.x * k, y = icon.y * k, w = icon.width * k, h = icon.height * k;
  return {to_i32(x + w * 0.5 - kTrayWidth * s * 0.5), to_i32(y + h)};
}

}  // namespace window
