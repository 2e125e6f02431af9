// Menu items as pages describe them: the options of a new item and the item descriptions that
// menus are filled with. Errors are the JSON reader's words, naming the member at fault.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "core/jsonio.h"
#include "desktop/shell/menu_tree.h"

namespace menu {

// How a description reaches things outside itself.
struct Resolver {
  // An item made before, named by its resource id and kind.
  std::function<std::expected<NodePtr, std::string>(std::uint32_t rid, Kind kind)> existing;
  // An image in any form a page gives one: a resource id, a file path, encoded bytes, or
  // {"rgba","width","height"}.
  std::function<std::expected<Image, std::string>(const jsonio::Json& value)> image;
  // The channel that the choices of the item with this id go to.
  std::function<void(const std::string& id, std::uint32_t channel)> handler;
  // An id for an item given none.
  std::function<std::string()> next_id;
};

// A reference to an item made before: [rid, "Kind"].
std::expected<std::pair<std::uint32_t, Kind>, std::string> item_ref(const jsonio::Json& value);

// One item description: a reference, or an object that makes a standard item ("item"), a check
// item ("checked"), a submenu ("items"), an icon item ("icon") or a plain item.
std::expected<NodePtr, std::string> from_payload(const jsonio::Json& value, const Resolver& resolver);

// A new item of `kind` from the options of the operation that makes one (null: all defaults).
std::expected<NodePtr, std::string> make(Kind kind, const jsonio::Json& options, const Resolver& resolver);

// An icon given as a platform icon name or as an image.
std::expected<void, std::string> set_icon(Node& node, const jsonio::Json& value, const Resolver& resolver);

}  // namespace menu
