/*
 * Turns JSON descriptions of menu items into Node trees and answers questions about such trees.
 * from_payload() picks a kind from the members present and calls make(), which fills the fields
 * and, for containers, goes through fill() back to from_payload() for each child. Earlier items,
 * images, fresh ids and handler channels are reached through the caller's Resolver. Errors travel
 * up as text in std::expected, and the first one ends the whole build. The remaining functions
 * look up names, labels and nodes in constant tables or in the tree they are given.
 */
#include "desktop/shell/menu_tree.h"

#include <array>

#include "desktop/host/decode.h"
#include "desktop/shell/menu_tree_json.h"

namespace menu {
namespace {

using jsonio::Json;

constexpr std::array<std::pair<std::string_view, Kind>, 6> kKinds = {{{"Menu", Kind::menu},
                                                                     {"Submenu", Kind::submenu},
                                                                     {"MenuItem", Kind::item},
                                                                     {"Check", Kind::check},
                                                                     {"Icon", Kind::icon},
                                                                     {"Predefined", Kind::predefined}}};

// The array size must equal the number of rows: with a row too few, the last entry would have an
// empty name and the value separator.
constexpr std::array<std::pair<std::string_view, Predefined>, 18> kPredefined = {{
    {"Separator", Predefined::separator},
    {"Copy", Predefined::copy},
    {"Cut", Predefined::cut},
    {"Paste", Predefined::paste},
    {"SelectAll", Predefined::select_all},
    {"Undo", Predefined::undo},
    {"Redo", Predefined::redo},
    {"Minimize", Predefined::minimize},
    {"Maximize", Predefined::maximize},
    {"Fullscreen", Predefined::fullscreen},
    {"Hide", Predefined::hide},
    {"HideOthers", Predefined::hide_others},
    {"ShowAll", Predefined::show_all},
    {"CloseWindow", Predefined::close_window},
    {"Quit", Predefined::quit},
    {"About", Predefined::about},
    {"Services", Predefined::services},
    {"BringAllToFront", Predefined::bring_all_to_front},
}};

// Platform icon names and the freedesktop theme icons that show the same thing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kThemeIcons = {{
    {"Add", "list-add"},
    {"Advanced", "preferences-other"},
    {"Bluetooth", "bluetooth"},
    {"Bookmarks", "user-bookmarks"},
    {"Caution", "dialog-warning"},
    {"ColorPanel", "preferences-color"},
    {"ColumnView", "view-list-details"},
    {"Computer", "computer"},
    {"EnterFullScreen", "view-fullscreen"},
    {"Everyone", "system-users"},
    {"ExitFullScreen", "view-restore"},
    {"Folder", "folder"},
    {"FolderBurnable", "folder"},
    {"FolderSmart", "folder-saved-search"},
    {"FollowLinkFreestanding", "go-jump"},
    {"FontPanel", "preferences-desktop-font"},
    {"GoLeft", "go-previous"},
    {"GoRight", "go-next"},
    {"Home", "user-home"},
    {"IChatTheater", "video-display"},
    {"IconView", "view-grid"},
    {"Info", "dialog-information"},
    {"InvalidDataFreestanding", "dialog-error"},
    {"LeftFacingTriangle", "pan-start"},
    {"ListView", "view-list"},
    {"LockLocked", "changes-prevent"},
    {"LockUnlocked", "changes-allow"},
    {"Network", "network-workgroup"},
    {"Path", "folder-open"},
    {"Remove", "list-remove"},
    {"RightFacingTriangle", "pan-end"},
    {"Share", "emblem-shared"},
    {"TrashEmpty", "user-trash"},
    {"User", "avatar-default"},
}};

std::string invalid(std::string_view member, const std::string& reason) {
  return "invalid `" + std::string(member) + "`: " + reason;
}

// A null member counts as not given. The pointer goes into `object` and is valid no longer than
// it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The result has two layers: an error means the member could not be read as text, an empty
// optional that it was not given. Callers test the error first, then choose their own default.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  auto t = decode::text(*v);
  if (!t) return std::unexpected(invalid(key, t.error()));
  return *t;
}

std::expected<std::optional<bool>, std::string> opt_flag(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(invalid(key, decode::invalid_type(*v, "a boolean")));
  return v->get<bool>();
}

// Takes "Copy" or an object with exactly one member whose key is the name, such as {"About":
// {...}}. The value under the key is not looked at here; make() reads it for About alone.
std::expected<Predefined, std::string> predefined_from(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1) {
    name = v.begin().key();
  } else {
    return std::unexpected(invalid("item", decode::invalid_type(v, "a standard item")));
  }
  for (auto [n, p] : kPredefined)
    if (n == name) return p;
  return std::unexpected(invalid("item", "unknown variant `" + name + "`"));
}

// Null gives an About with nothing set, which is also what the plain string "About" leads to.
std::expected<About, std::string> about_from(const Json& v, const Resolver& resolver) {
  About about;
  if (v.is_null()) return about;
  if (!v.is_object()) return std::unexpected(invalid("About", decode::invalid_type(v, "struct AboutMetadata")));
  // Each row pairs a JSON key with the field it fills, so another text field needs only another
  // row.
  const std::pair<const char*, std::optional<std::string>*> texts[] = {
      {"name", &about.name},         {"version", &about.version},   {"shortVersion", &about.short_version},
      {"comments", &about.comments}, {"copyright", &about.copyright}, {"license", &about.license},
      {"website", &about.website},   {"websiteLabel", &about.website_label}, {"credits", &about.credits}};
  for (auto [key, slot] : texts) {
    auto t = opt_text(v, key);
    if (!t) return std::unexpected(t.error());
    *slot = *t;
  }
  if (const Json* authors = member(v, "authors")) {
    if (!authors->is_array()) return std::unexpected(invalid("authors", decode::invalid_type(*authors, "a sequence")));
    for (const auto& a : *authors) {
      auto t = decode::text(a);
      if (!t) return std::unexpected(invalid("authors", t.error()));
      about.authors.push_back(*t);
    }
  }
  if (const Json* icon = member(v, "icon")) {
    auto image = resolver.image(*icon);
    if (!image) return std::unexpected(invalid("icon", image.error()));
    about.icon = std::move(*image);
  }
  return about;
}

// The members every kind shares: id, text, enabled, accelerator and the handler channel.
std::expected<NodePtr, std::string> common(Kind kind, const Json& options, const Resolver& resolver) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  auto id = opt_text(options, "id");
  if (!id) return std::unexpected(id.error());
  // The id has to be settled before the handler below is registered under it.
  node->id = *id ? **id : resolver.next_id();
  auto text = opt_text(options, "text");
  if (!text) return std::unexpected(text.error());
  node->text = text->value_or("");
  auto enabled = opt_flag(options, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  node->enabled = enabled->value_or(true);
  // On menus and submenus an accelerator is passed over unchecked, so even one of the wrong type
  // is no error.
  if (kind != Kind::submenu && kind != Kind::menu) {
    auto accel = opt_text(options, "accelerator");
    if (!accel) return std::unexpected(accel.error());
    node->accelerator = *accel;
  }
  if (const Json* handler = member(options, "handler")) {
    // The order of the tests matters: the [] lookup on a const object needs the key to exist,
    // which contains() establishes first.
    if (!handler->is_object() || !handler->contains("channel") || !(*handler)["channel"].is_number_unsigned())
      return std::unexpected(invalid("handler", decode::invalid_type(*handler, "a channel")));
    resolver.handler(node->id, (*handler)["channel"].get<std::uint32_t>());
  }
  return node;
}

// After an error the children added so far stay in `node`; make(), which calls this, then gives up
// the whole node.
std::expected<void, std::string> fill(Node& node, const Json& items, const Resolver& resolver) {
  if (!items.is_array()) return std::unexpected(invalid("items", decode::invalid_type(items, "a sequence")));
  for (const auto& item : items) {
    auto child = from_payload(item, resolver);
    if (!child) return std::unexpected(child.error());
    node.items.push_back(std::move(*child));
  }
  return {};
}

}  // namespace

std::string_view kind_name(Kind kind) {
  for (auto [n, k] : kKinds)
    if (k == kind) return n;
  return "MenuItem";
}

std::optional<Kind> kind_from(std::string_view name) {
  for (auto [n, k] : kKinds)
    if (n == name) return k;
  return std::nullopt;
}

// An item wins over its own descendants, but a deep match in an earlier submenu wins over a later
// sibling. `root` itself is not tested.
NodePtr find(const Node& root, std::string_view id) {
  for (const auto& item : root.items) {
    if (item->id == id) return item;
    if (auto deeper = find(*item, id)) return deeper;
  }
  return nullptr;
}

// Compares addresses, not ids. Before adding an item to a menu, contains(item, menu) tells whether
// that would close a loop; in a loop the recursion here and in find() might never end.
bool contains(const Node& root, const Node* node) {
  if (&root == node) return true;
  for (const auto& item : root.items)
    if (contains(*item, node)) return true;
  return false;
}

// There is no default branch, so a compiler can warn about an enumerator without a label. The
// views point at string literals and stay valid.
std::string_view predefined_label(Predefined p) {
  switch (p) {
    case Predefined::separator: return "";
    case Predefined::copy: return "Copy";
    case Predefined::cut: return "Cut";
    case Predefined::paste: return "Paste";
    case Predefined::select_all: return "Select All";
    case Predefined::undo: return "Undo";
    case Predefined::redo: return "Redo";
    case Predefined::minimize: return "Minimize";
    case Predefined::maximize: return "Zoom";
    case Predefined::fullscreen: return "Toggle Full Screen";
    case Predefined::hide: return "Hide Quillmore";
    case Predefined::hide_others: return "Hide Others";
    case Predefined::show_all: return "Show All";
    case Predefined::close_window: return "Close Window";
    case Predefined::quit: return "Quit Quillmore";
    case Predefined::about: return "About Quillmore";
    case Predefined::services: return "Services";
    case Predefined::bring_all_to_front: return "Bring All to Front";
  }
  return "";
}

std::optional<std::string> theme_icon(std::string_view native_name) {
  for (auto [n, icon] : kThemeIcons)
    if (n == native_name) return std::string(icon);
  return std::nullopt;
}

// [7, "Submenu"] gives 7 and Kind::submenu. Whether such an item exists is left to
// Resolver::existing.
std::expected<std::pair<std::uint32_t, Kind>, std::string> item_ref(const Json& v) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_string())
    return std::unexpected(decode::invalid_type(v, "an item reference [rid, kind]"));
  auto kind = kind_from(v[1].get<std::string>());
  if (!kind) return std::unexpected("unknown variant `" + v[1].get<std::string>() + "`, expected an item kind");
  // Read as 64 bits first so that 4294967296 is refused; cut to 32 bits it would become 0 and name
  // a different item.
  const auto rid = v[0].get<std::uint64_t>();
  if (rid > 0xffffffffu) return std::unexpected(decode::invalid_type(v[0], "a resource id"));
  return std::pair{static_cast<std::uint32_t>(rid), *kind};
}

// Each successful path leaves at most one of `icon` and `icon_name` set, since setting one clears
// the other.
std::expected<void, std::string> set_icon(Node& node, const Json& value, const Resolver& resolver) {
  if (value.is_null()) {
    node.icon.reset();
    node.icon_name.reset();
    return {};
  }
  // A known platform name wins; any other string falls through to resolver.image().
  if (value.is_string())
    if (auto name = theme_icon(value.get<std::string>())) {
      node.icon.reset();
      node.icon_name = *name;
      return {};
    }
  auto image = resolver.image(value);
  // Checked before either field is touched, so a failed image leaves the old icon in place.
  if (!image) return std::unexpected(invalid("icon", image.error()));
  node.icon_name.reset();
  node.icon = std::move(*image);
  return {};
}

std::expected<NodePtr, std::string> from_payload(const Json& value, const Resolver& resolver) {
  if (value.is_array()) {
    auto ref = item_ref(value);
    if (!ref) return std::unexpected(ref.error());
    return resolver.existing(ref->first, ref->second);
  }
  if (!value.is_object()) return std::unexpected(decode::invalid_type(value, "a menu item"));
  // The order decides when several members are present: {"items": [], "icon": "Folder"} is a
  // submenu with an icon. Presence alone counts, even with null: {"checked": null} makes an
  // unchecked check item, while {"item": null} fails in make() as a missing field.
  if (value.contains("item")) return make(Kind::predefined, value, resolver);
  if (value.contains("checked")) return make(Kind::check, value, resolver);
  if (value.contains("items")) return make(Kind::submenu, value, resolver);
  if (value.contains("icon")) return make(Kind::icon, value, resolver);
  return make(Kind::item, value, resolver);
}

std::expected<NodePtr, std::string> make(Kind kind, const Json& options_in, const Resolver& resolver) {
  // Static so that `options` can refer to it; both sides of the choice are lvalues, so neither is
  // copied.
  static const Json empty = Json::object();
  const Json& options = options_in.is_null() ? empty : options_in;
  if (!options.is_object()) return std::unexpected(decode::invalid_type(options, "struct options"));
  if (kind == Kind::predefined) {
    const Json* item = member(options, "item");
    if (item == nullptr) return std::unexpected(std::string("missing field `item`"));
    auto p = predefined_from(*item);
    if (!p) return std::unexpected(p.error());
    auto node = std::make_shared<Node>();
    node->kind = Kind::predefined;
    node->predefined = *p;
    // Standard items do not go through common(): "id", "enabled", "accelerator" and "handler" have
    // no effect on them, and the id comes from the resolver.
    node->id = resolver.next_id();
    auto text = opt_text(options, "text");
    if (!text) return std::unexpected(text.error());
    node->text = text->value_or(std::string(predefined_label(*p)));
    if (*p == Predefined::about) {
      // predefined_from() has accepted the item, so an object here has one member and begin() is
      // valid. The choice yields a temporary, which the const reference keeps alive.
      const Json& meta = item->is_object() ? item->begin().value() : Json();
      auto about = about_from(meta, resolver);
      if (!about) return std::unexpected(about.error());
      node->about = std::move(*about);
    }
    return node;
  }
  auto node = common(kind, options, resolver);
  if (!node) return node;
  if (kind == Kind::check) {
    auto checked = opt_flag(options, "checked");
    if (!checked) return std::unexpected(checked.error());
    (*node)->checked = checked->value_or(false);
  }
  // member() filters out null, so the clearing branch of set_icon() is not reached from here.
  // Other kinds ignore "icon".
  if (kind == Kind::icon || kind == Kind::submenu) {
    if (const Json* icon = member(options, "icon"))
      if (auto set = set_icon(**node, *icon, resolver); !set) return std::unexpected(set.error());
  }
  // Without "items" the container is simply left empty.
  if (is_container(kind)) {
    if (const Json* items = member(options, "items"))
      if (auto filled = fill(**node, *items, resolver); !filled) return std::unexpected(filled.error());
  }
  return node;
}

}  // namespace menu
