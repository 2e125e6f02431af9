// Menus as trees of items, the one model behind every menu the shell draws: the application menu
// bar, the menus pages build item by item, the menu-bar icons' menus and pop-up menus. A node may
// sit in several menus at once; a change to it shows wherever it is drawn. Nothing here touches
// GTK.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace menu {

enum class Kind { menu, submenu, item, check, icon, predefined };

// The platform's standard items. Separator draws a line; the others carry their usual label and
// action, which the shell supplies.
enum class Predefined {
  separator, copy, cut, paste, select_all, undo, redo, minimize, maximize, fullscreen, hide, hide_others,
  show_all, close_window, quit, about, services, bring_all_to_front,
};

// An RGBA image, rows from the top, straight alpha.
struct Image {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
};

// What the standard "About" item shows.
struct About {
  std::optional<std::string> name, version, short_version, comments, copyright, license, website, website_label,
      credits;
  std::vector<std::string> authors;
  std::optional<Image> icon;
};

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Node {
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                     // check items
  std::optional<std::string> accelerator;   // "CmdOrCtrl+Shift+I"; one that does not parse gives none
  std::optional<Image> icon;                // icon items and submenus
  std::optional<std::string> icon_name;     // a theme icon in place of `icon`
  Predefined predefined = Predefined::separator;
  std::optional<About> about;
  std::vector<NodePtr> items;               // menus and submenus
  bool windows_menu = false;                // lists the application's windows after its items
  bool help_menu = false;
};

// The names pages use for kinds: "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
std::string_view kind_name(Kind kind);
std::optional<Kind> kind_from(std::string_view name);

// Whether items can be added to and taken from a node of this kind.
inline bool is_container(Kind kind) { return kind == Kind::menu || kind == Kind::submenu; }

// The first node with this id among `root`'s items, at any depth (depth first, in order).
NodePtr find(const Node& root, std::string_view id);

// Whether `node` is `root` or lies below it.
bool contains(const Node& root, const Node* node);

// The label of a standard item, "" for a separator.
std::string_view predefined_label(Predefined p);

// The theme icon name for a named platform icon ("Add", "Folder", "User", …); none for names it
// does not know.
std::optional<std::string> theme_icon(std::string_view native_name);

}  // namespace menu
