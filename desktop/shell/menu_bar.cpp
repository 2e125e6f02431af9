#include "shell/menu_bar.h"

#include "jsonio.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <numbers>

namespace menu {
namespace {

// Anti-aliased rendering: a shape is a coverage function over the plane, sampled 4 x 4 per
// pixel.
using Coverage = std::function<double(double x, double y)>;

std::vector<std::uint8_t> render(const Coverage& shape) {
  std::vector<std::uint8_t> px(kGlyphSize * kGlyphSize * 4);
  for (int y = 0; y < kGlyphSize; ++y)
    for (int x = 0; x < kGlyphSize; ++x) {
      double sum = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) sum += shape(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
      auto* p = &px[(y * kGlyphSize + x) * 4];
      p[0] = 142, p[1] = 142, p[2] = 147;
      p[3] = static_cast<std::uint8_t>(std::lround(std::clamp(sum / 16, 0.0, 1.0) * 255));
    }
  return px;
}

double gear(double x, double y) {
  const double cx = 18, cy = 18, dx = x - cx, dy = y - cy;
  const double r = std::hypot(dx, dy);
  if (r < 2) return 0;              // hole
  if (r < 5) return 142.0 / 255;    // hub
  if (r < 6.5) return 0;            // gap between hub and ring
  const double a = std::atan2(dy, dx);
  // Eight rounded teeth between radius 10.5 and 14: a smooth bump in angle.
  const double tooth = std::cos(8 * a);
  const double outer = 11.5 + 2.5 * std::clamp(tooth * 1.6, -1.0, 1.0);
  return r <= outer ? 1 : 0;
}

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double px = x - ax, py = y - ay, ux = bx - ax, uy = by - ay;
  const double t = std::clamp((px * ux + py * uy) / (ux * ux + uy * uy), 0.0, 1.0);
  return std::hypot(px - t * ux, py - t * uy);
}

double hook(double x, double y) {
  // Left stroke, arch, right stroke down to y 16, and the hanging rounded rectangle.
  if (segment_distance(x, y, 12.5, 31, 12.5, 12) <= 1.5) return 1;
  if (segment_distance(x, y, 23.5, 12, 23.5, 16) <= 1.5) return 1;
  const double cx = 18, cy = 12, r = std::hypot(x - cx, y - cy);
  if (y <= cy && std::abs(r - 5.5) <= 1.5) return 1;
  if (x >= 21 && x <= 26.5 && y >= 18 && y <= 25.5) {
    const double rx = std::clamp(x, 22.5, 25.0), ry = std::clamp(y, 19.5, 24.0);
    return std::hypot(x - rx, y - ry) <= 1.5 ? 1 : 0;
  }
  return 0;
}

double power(double x, double y) {
  const double cx = 18, cy = 19, r = std::hypot(x - cx, y - cy);
  const double a = std::atan2(x - cx, cy - y);  // 0 at the top
  const bool in_gap = std::abs(a) < std::numbers::pi / 4;
  if (!in_gap && std::abs(r - 11.5) <= 1.5) return 1;
  if (segment_distance(x, y, 18, 6.5, 18, 16.5) <= 1.5) return 1;
  return 0;
}

const std::vector<std::string_view> kForwarded = {"about", "settings", "insights",
                                                  "toggle-sidebar"};

}  // namespace

Glyph glyph_for(std::string_view id) {
  if (id == "settings") return Glyph::settings;
  if (id == "open") return Glyph::open;
  return Glyph::power;
}

const std::vector<std::uint8_t>& glyph_pixels(Glyph glyph) {
  static const std::vector<std::uint8_t> settings = render(gear);
  static const std::vector<std::uint8_t> open = render(hook);
  static const std::vector<std::uint8_t> pow = render(power);
  switch (glyph) {
    case Glyph::settings: return settings;
    case Glyph::open: return open;
    case Glyph::power: return pow;
  }
  return pow;
}

std::vector<Submenu> build_with(const std::vector<Group>& groups) {
  using K = Entry::Kind;
  auto make = [](K kind, std::string id = {}, std::string label = {},
                 std::optional<std::string> accel = {}) {
    Entry e;
    e.kind = kind;
    e.id = std::move(id);
    e.label = std::move(label);
    e.accel = std::move(accel);
    return e;
  };
  auto plain = [&](std::string id, std::string label, std::optional<std::string> accel = {}) {
    return make(K::item, std::move(id), std::move(label), std::move(accel));
  };
  auto glyph = [&](std::string id, std::string label, std::optional<std::string> accel) {
    Entry e = make(K::glyph_item, id, std::move(label), std::move(accel));
    e.glyph = glyph_for(id);
    return e;
  };
  auto sep = [&] { return make(K::separator); };
  auto pre = [&](Predefined p) {
    Entry e = make(K::predefined);
    e.predefined = p;
    return e;
  };
  std::vector<Submenu> bar;
  bar.push_back({"Quillmore",
                 {plain("about", "About Quillmore"), sep(),
                  glyph("settings", "Settings\u2026", "CmdOrCtrl+,"), sep(),
                  pre(Predefined::services), sep(), pre(Predefined::hide),
                  pre(Predefined::hide_others), pre(Predefined::show_all), sep(),
                  glyph("quit", "Quit Quillmore", "CmdOrCtrl+Q")}});
  bar.push_back({"Edit",
                 {pre(Predefined::undo), pre(Predefined::redo), sep(), pre(Predefined::cut),
                  pre(Predefined::copy), pre(Predefined::paste), pre(Predefined::select_all)}});
  bar.push_back(
      {"View", {plain("toggle-sidebar", "Toggle Sidebar"), sep(), pre(Predefined::fullscreen)}});
  for (const auto& g : groups) {
    Submenu sub{g.title, {}};
    for (const auto& it : g.items) {
      if (it.id == "-") {
        sub.entries.push_back(sep());
        continue;
      }
      Entry e = plain(it.id, it.label, it.accel);
      e.enabled = it.enabled;
      sub.entries.push_back(std::move(e));
    }
    bar.push_back(std::move(sub));
  }
  bar.push_back({"Window",
                 {pre(Predefined::minimize), pre(Predefined::maximize), sep(),
                  plain("insights", "Insights", "CmdOrCtrl+Shift+I"), sep(),
                  pre(Predefined::bring_all_to_front)},
                 true});
  return bar;
}

std::optional<std::string> gtk_accelerator(std::string_view accel) {
  std::string mods;
  std::string_view rest = accel;
  std::optional<std::string> key;
  while (true) {
    const auto plus = rest.find('+', 1);  // "+" itself may be the key
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::nullopt;
      key = std::string(part);
      break;
    }
    std::string lower;
    for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
        lower == "control" || lower == "cmd" || lower == "command")
      mods += "<Control>";
    else if (lower == "shift")
      mods += "<Shift>";
    else if (lower == "alt" || lower == "option")
      mods += "<Alt>";
    else if (lower == "super" || lower == "meta")
      mods += "<Super>";
    else
      return std::nullopt;
    rest = rest.substr(plus + 1);
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> named = {
      {",", "comma"},     {".", "period"},   {"/", "slash"},        {";", "semicolon"},
      {"=", "equal"},     {"-", "minus"},    {"+", "plus"},         {"[", "bracketleft"},
      {"]", "bracketright"}, {"\\", "backslash"}, {"'", "apostrophe"}, {"`", "grave"},
      {"Space", "space"}, {"Enter", "Return"}, {"Return", "Return"}, {"Tab", "Tab"},
      {"Escape", "Escape"}, {"Esc", "Escape"}, {"Backspace", "BackSpace"},
      {"Delete", "Delete"}, {"Up", "Up"},     {"Down", "Down"},      {"Left", "Left"},
      {"Right", "Right"}, {"Home", "Home"},   {"End", "End"},        {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"}};
  for (auto [from, to] : named)
    if (*key == from) return mods + std::string(to);
  if (key->size() == 1 && std::isalnum(static_cast<unsigned char>((*key)[0])))
    return mods + static_cast<char>(std::tolower(static_cast<unsigned char>((*key)[0])));
  if (key->size() >= 2 && key->size() <= 3 && ((*key)[0] == 'F' || (*key)[0] == 'f')) {
    const std::string n = key->substr(1);
    if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const int v = std::stoi(n);
      if (v >= 1 && v <= 24) return mods + "F" + n;
    }
  }
  return std::nullopt;
}

Route route(std::string_view id) {
  if (id == "quit") return Route::quit;
  if (std::find(kForwarded.begin(), kForwarded.end(), id) != kForwarded.end())
    return Route::forward;
  if (id.starts_with("cmd:")) return Route::forward;
  return Route::none;
}

std::string tray_action_payload(std::string_view id) {
  return jsonio::compact(jsonio::Json{{"id", std::string(id)}});
}

}  // namespace menu
