// The application menu bar as a menu tree: the fixed submenus, the front end's groups between
// "View" and "Window", the glyphs of glyph items, shortcut texts and the routing of a chosen
// item's id. The shell draws it; nothing here touches GTK.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/menu.h"
#include "desktop/shell/menu_tree.h"

namespace menu {

enum class Glyph { settings, open, power };

// "settings" and "open" have their own glyphs; every other id shows the power glyph.
Glyph glyph_for(std::string_view id);

inline constexpr int kGlyphSize = 36;
// 36 x 36 RGBA, straight alpha, colour #8E8E93 (5184 bytes).
const std::vector<std::uint8_t>& glyph_pixels(Glyph glyph);

// The whole menu bar: "Quillmore", "Edit", "View", one submenu per group, "Window". Standard
// items that mean nothing on this platform (the services menu) are left out; "Window" lists
// the application's windows after its own items.
NodePtr build_with(const std::vector<commands::menu::Group>& groups);
inline NodePtr build() { return build_with({}); }

// The menu of the menu-bar icon: "Open Quillmore" and "Quit Quillmore" with their glyphs.
NodePtr icon_menu();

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
