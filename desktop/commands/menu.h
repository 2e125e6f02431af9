// The front end's menu groups: the records `menu_set` decodes. Both records read from an object
// with exactly these keys (unknown keys ignored, a repeated key refused) or from the positional
// array form (an item is [id, label, accel, enabled], a group [title, items]).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace commands::menu {

// One front-end entry; the id "-" makes a separator and its other fields are ignored.
struct Item {
  std::string id;
  std::string label;
  std::optional<std::string> accel;  // "CmdOrCtrl+Shift+I"; one that does not parse gives no shortcut
  bool enabled = true;
};

// One front-end submenu, placed between "View" and "Window" in list order.
struct Group {
  std::string title;
  std::vector<Item> items;
};

// Decodes the JSON text of a list of groups; the error is the JSON reader's message.
std::expected<std::vector<Group>, std::string> decode_groups(std::string_view json);

}  // namespace commands::menu
