// The menu-bar icon: a StatusNotifierItem exported on the session bus, registered with the
// StatusNotifierWatcher whenever one appears, with its menu served through dbusmenu. Pixels come
// from memory; the title travels as the label beside the icon. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sni {

struct MenuEntry {
  std::string id;
  std::string label;
  std::vector<std::uint8_t> icon_rgba;  // square, side = icon_size; empty for none
  int icon_size = 0;
};

struct Handlers {
  std::function<void(int x, int y)> activate;   // a left click released at that point
  std::function<void(const std::string& id)> menu;  // a chosen menu entry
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sni
