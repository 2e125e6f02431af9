// A menu-bar icon: a StatusNotifierItem exported on a session-bus connection of its own (so that
// several icons can live in one process), registered with the StatusNotifierWatcher whenever one
// appears, with its menu served through dbusmenu. Pixels come from memory; the title travels as
// the label beside the icon. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sni {

// One entry of the icon's menu.
struct MenuEntry {
  enum class Kind { item, separator, check, submenu };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<std::uint8_t> icon_png;  // empty for none
  std::string icon_name;               // a theme icon, when there are no pixels
  std::vector<MenuEntry> children;     // submenus
};

struct Handlers {
  std::function<void(int x, int y)> activate;            // a primary click released at that point
  std::function<void(int x, int y)> secondary;           // a middle click
  std::function<void(const std::string& id)> menu;       // a chosen menu entry
};

class Item {
 public:
  Item(std::string id, std::vector<MenuEntry> menu, Handlers handlers);
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  const std::string& id() const;
  // RGBA rows from the top, straight alpha.
  void set_icon(const std::uint8_t* rgba, int width, int height);
  void set_title(const std::string& title);  // empty removes it
  void set_tooltip(const std::string& tooltip);
  void set_menu(std::vector<MenuEntry> menu);
  // A primary click opens the menu instead of reaching `activate`.
  void set_menu_on_primary(bool on);
  // Hosts that show icons by name find the icon as a PNG file in this folder (none: pixels only).
  void set_icon_folder(std::optional<std::string> folder);
  // An invisible icon leaves the bus; a visible one registers again.
  void set_visible(bool visible);
  bool visible() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// PNG bytes of square RGBA pixels (rows from the top), scaled to `side`; empty on failure.
std::vector<std::uint8_t> png(const std::uint8_t* rgba, int width, int height, int side);

}  // namespace sni
