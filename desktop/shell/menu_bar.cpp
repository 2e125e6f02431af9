/*
 * Builds the application's menus as Node trees, draws their glyphs in memory and decides what a
 * chosen id leads to. build_with() and icon_menu() put the trees together with small node
 * factories; glyph items get their pixels through glyph_for() and glyph_pixels(). The ids set
 * while building are the ones route() matches later, so the two have to change together. Shortcuts
 * are stored as written, and gtk_accelerator() translates such a text only when it is called.
 */
#include "desktop/shell/menu_bar.h"

#include "core/jsonio.h"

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

// Samples sit at offsets 0.125, 0.375, 0.625 and 0.875 in both directions. The shape decides alpha
// alone; the colour is the same even in transparent pixels.
std::vector<std::uint8_t> render(const Coverage& shape) {
  std::vector<std::uint8_t> px(kGlyphSize * kGlyphSize * 4);
  for (int y = 0; y < kGlyphSize; ++y)
    for (int x = 0; x < kGlyphSize; ++x) {
      double sum = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) sum += shape(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
      auto* p = &px[(y * kGlyphSize + x) * 4];
      p[0] = 142, p[1] = 142, p[2] = 147;
      // Eight of sixteen samples inside give 0.5 * 255 = 127.5, stored as 128.
      p[3] = static_cast<std::uint8_t>(std::lround(std::clamp(sum / 16, 0.0, 1.0) * 255));
    }
  return px;
}

// Tests the radius from the centre outwards, so each return only names the outer edge of its band.
// The hub's 142/255 makes it fainter than the solid ring.
double gear(double x, double y) {
  const double cx = 18, cy = 18, dx = x - cx, dy = y - cy;
  const double r = std::hypot(dx, dy);
  if (r < 2) return 0;              // hole
  if (r < 5) return 142.0 / 255;    // hub
  if (r < 6.5) return 0;            // gap between hub and ring
  const double a = std::atan2(dy, dx);
  // Eight rounded teeth between radius 10.5 and 14: a smooth bump in angle.
  const double tooth = std::cos(8 * a);
  // The clamp flattens tips and valleys: from a cosine of 0.625 up the edge stays at 11.5 + 2.5 =
  // 14, from -0.625 down at 9.
  const double outer = 11.5 + 2.5 * std::clamp(tooth * 1.6, -1.0, 1.0);
  return r <= outer ? 1 : 0;
}

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double px = x - ax, py = y - ay, ux = bx - ax, uy = by - ay;
  // t is the position of the nearest point, 0 at a and 1 at b. Clamping rounds the stroke ends:
  // for (18, 5) and the segment (18, 6.5) to (18, 16.5), t is -15 / 100, becomes 0, and the
  // distance is 1.5. The two ends must differ, or this divides by zero.
  const double t = std::clamp((px * ux + py * uy) / (ux * ux + uy * uy), 0.0, 1.0);
  return std::hypot(px - t * ux, py - t * uy);
}

double hook(double x, double y) {
  // Left stroke, arch, right stroke down to y 16, and the hanging rounded rectangle.
  if (segment_distance(x, y, 12.5, 31, 12.5, 12) <= 1.5) return 1;
  if (segment_distance(x, y, 23.5, 12, 23.5, 16) <= 1.5) return 1;
  // With radius 5.5 around x 18 the arch ends at 12.5 and 23.5, where it meets the two strokes.
  const double cx = 18, cy = 12, r = std::hypot(x - cx, y - cy);
  if (y <= cy && std::abs(r - 5.5) <= 1.5) return 1;
  if (x >= 21 && x <= 26.5 && y >= 18 && y <= 25.5) {
    // Pulling the point into a box inset by 1.5 rounds the corners: (21, 18) goes to (22.5, 19.5),
    // about 2.12 away, and is left out.
    const double rx = std::clamp(x, 22.5, 25.0), ry = std::clamp(y, 19.5, 24.0);
    return std::hypot(x - rx, y - ry) <= 1.5 ? 1 : 0;
  }
  return 0;
}

double power(double x, double y) {
  const double cx = 18, cy = 19, r = std::hypot(x - cx, y - cy);
  // y is flipped because rows grow downwards; the gap is 45 degrees to either side of straight up.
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

// The first call renders all three glyphs, whichever is asked for; later calls return references
// to the same vectors.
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

namespace {

NodePtr node(Kind kind, std::string id = {}, std::string text = {}, std::optional<std::string> accel = {}) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->id = std::move(id);
  n->text = std::move(text);
  n->accelerator = std::move(accel);
  return n;
}

// The id is copied into the node, not moved, because glyph_for() still reads it on the next line.
NodePtr glyph(std::string id, std::string text, std::optional<std::string> accel) {
  auto n = node(Kind::icon, id, std::move(text), std::move(accel));
  n->icon = Image{glyph_pixels(glyph_for(id)), kGlyphSize, kGlyphSize};
  return n;
}

// The id stays empty, so route() answers none for it; `predefined` says what the item is.
NodePtr standard(Predefined p) {
  auto n = node(Kind::predefined, {}, std::string(predefined_label(p)));
  n->predefined = p;
  return n;
}

NodePtr submenu(std::string title, std::vector<NodePtr> items) {
  auto n = node(Kind::submenu, {}, std::move(title));
  n->items = std::move(items);
  return n;
}

}  // namespace

NodePtr build_with(const std::vector<commands::menu::Group>& groups) {
  using P = Predefined;
  auto bar = node(Kind::menu);
  bar->items.push_back(submenu("Quillmore", {node(Kind::item, "about", "About Quillmore"), standard(P::separator),
                                             glyph("settings", "Settings\u2026", "CmdOrCtrl+,"),
                                             standard(P::separator), standard(P::hide), standard(P::hide_others),
                                             standard(P::show_all), standard(P::separator),
                                             glyph("quit", "Quit Quillmore", "CmdOrCtrl+Q")}));
  bar->items.push_back(submenu("Edit", {standard(P::undo), standard(P::redo), standard(P::separator),
                                        standard(P::cut), standard(P::copy), standard(P::paste),
                                        standard(P::select_all)}));
  bar->items.push_back(submenu(
      "View", {node(Kind::item, "toggle-sidebar", "Toggle Sidebar"), standard(P::separator), standard(P::fullscreen)}));
  for (const auto& g : groups) {
    std::vector<NodePtr> items;
    for (const auto& it : g.items) {
      // Only the id counts for a separator; its label, shortcut and enabled flag are dropped.
      if (it.id == "-") {
        items.push_back(standard(P::separator));
        continue;
      }
      auto item = node(Kind::item, it.id, it.label, it.accel);
      item->enabled = it.enabled;
      items.push_back(std::move(item));
    }
    bar->items.push_back(submenu(g.title, std::move(items)));
  }
  auto window = submenu("Window", {standard(P::minimize), standard(P::maximize), standard(P::separator),
                                   node(Kind::item, "insights", "Insights", "CmdOrCtrl+Shift+I"),
                                   standard(P::separator), standard(P::bring_all_to_front)});
  window->windows_menu = true;
  bar->items.push_back(std::move(window));
  return bar;
}

// "quit" is the same id as in the bar, so route() treats both alike; for "open" it answers none.
NodePtr icon_menu() {
  auto m = node(Kind::menu);
  m->items = {glyph("open", "Open Quillmore", std::nullopt), glyph("quit", "Quit Quillmore", std::nullopt)};
  return m;
}

// Every part before the last is a modifier, matched in any case and kept in its written order; an
// unknown one fails the whole text.
std::optional<std::string> gtk_accelerator(std::string_view accel) {
  std::string mods;
  std::string_view rest = accel;
  std::optional<std::string> key;
  while (true) {
    // In "Ctrl++" the first plus ends "Ctrl" and the rest is "+". The search from index 1 finds no
    // other, so "+" is the key and the result is "<Control>plus".
    const auto plus = rest.find('+', 1);  // "+" itself may be the key
    std::string_view part = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      // Reached for an empty text and for one that stops after a modifier, such as "Ctrl+".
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
  // Key names match in exact case: "Enter" gives "Return", "enter" gives nothing.
  for (auto [from, to] : named)
    if (*key == from) return mods + std::string(to);
  if (key->size() == 1 && std::isalnum(static_cast<unsigned char>((*key)[0])))
    return mods + static_cast<char>(std::tolower(static_cast<unsigned char>((*key)[0])));
  // At most two digits get this far, so stoi cannot overflow. "f5" becomes "F5", "F25" gives
  // nothing, and a lone "F" was already taken as a letter.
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
