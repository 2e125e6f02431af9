// The application menu bar as a plain model: the fixed submenus, the front end's groups between
// "View" and "Window", the glyphs of glyph items, shortcut texts and the routing of a chosen
// item's id. The GTK menu bar is drawn from this model by the shell; nothing here touches GTK.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "menu.h"

namespace menu {

enum class Glyph { settings, open, power };

// "settings" and "open" have their own glyphs; every other id shows the power glyph.
Glyph glyph_for(std::string_view id);

inline constexpr int kGlyphSize = 36;
// 36 x 36 RGBA, straight alpha, colour #8E8E93 (5184 bytes).
const std::vector<std::uint8_t>& glyph_pixels(Glyph glyph);

// The platform's standard items, drawn by the shell with their usual labels and actions.
enum class Predefined {
  services, hide, hide_others, show_all, undo, redo, cut, copy, paste, select_all, fullscreen,
  minimize, maximize, bring_all_to_front,
};

struct Entry {
  enum class Kind { item, glyph_item, separator, predefined };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  std::optional<std::string> accel;
  bool enabled = true;
  Glyph glyph = Glyph::power;
  Predefined predefined = Predefined::undo;
};

struct Submenu {
  std::string title;
  std::vector<Entry> entries;
  bool window_menu = false;  // the application's window menu
};

// The whole menu bar: "Quillmore", "Edit", "View", one submenu per group, "Window".
std::vector<Submenu> build_with(const std::vector<Group>& groups);
inline std::vector<Submenu> build() { return build_with({}); }

// A shortcut text ("CmdOrCtrl+Shift+I") in GTK's accelerator syntax ("<Control><Shift>i"),
// or nothing when it does not parse. CmdOrCtrl and Cmd are Control here.
std::optional<std::string> gtk_accelerator(std::string_view accel);

enum class Route { quit, forward, none };

// What a chosen item does in the application menu handler: "quit" exits; the built-in ids and
// every id beginning "cmd:" are forwarded as "tray-action"; the rest does nothing.
Route route(std::string_view id);

// The payload of "tray-action": {"id": id}.
std::string tray_action_payload(std::string_view id);

}  // namespace menu
