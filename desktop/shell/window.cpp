#include "shell/window.h"

#include <cmath>
#include <limits>

namespace window {
namespace {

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

Point tray_position(const IconRect& icon, std::optional<double> scale) {
  const double s = scale.value_or(2.0);
  const double k = icon.logical ? s : 1.0;
  const double x = icon.x * k, y = icon.y * k, w = icon.width * k, h = icon.height * k;
  return {to_i32(x + w * 0.5 - kTrayWidth * s * 0.5), to_i32(y + h)};
}

std::optional<Lights> place_lights(double height, const Lights& current) {
  if (!current.close || !current.minimise) return std::nullopt;
  const double spacing = current.minimise->x - current.close->x;
  Lights out;
  auto place = [&](const std::optional<Frame>& button, int n) -> std::optional<Frame> {
    if (!button) return std::nullopt;
    return Frame{kLightsLeft + n * spacing, height - kLightsTop - button->height, button->width,
                 button->height};
  };
  out.close = place(current.close, 0);
  out.minimise = place(current.minimise, 1);
  out.zoom = place(current.zoom, 2);
  return out;
}

void IslandPanel::set_event_handler(std::optional<int> handler) {
  if (handler) {
    if (!saved_delegate_ && !handler_) saved_delegate_ = delegate_;
    handler_ = handler;
    delegate_ = handler;
    return;
  }
  if (!saved_delegate_) return;
  handler_.reset();
  delegate_ = saved_delegate_;
}

void PanelRegistry::add(std::shared_ptr<IslandPanel> panel) {
  std::lock_guard lock(mutex_);
  panels_[panel->label()] = std::move(panel);
}

std::shared_ptr<IslandPanel> PanelRegistry::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = panels_.find(label);
  return it == panels_.end() ? nullptr : it->second;
}

std::shared_ptr<IslandPanel> PanelRegistry::to_window(const std::string& label) {
  std::shared_ptr<IslandPanel> panel;
  {
    std::lock_guard lock(mutex_);
    auto it = panels_.find(label);
    if (it == panels_.end()) return nullptr;
    panel = std::move(it->second);
    panels_.erase(it);
  }
  panel->set_event_handler(std::nullopt);
  return panel;
}

}  // namespace window
