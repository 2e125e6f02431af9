/*
 * Turns the JSON text of a menu into Group and Item records, giving up at the first bad value.
 * Control runs downward: decode_groups parses the text once, hands each element to group, and
 * group hands each entry to item. An error travels back up unchanged, so the caller gets either
 * the complete list or one message.
 */
#include "desktop/commands/menu.h"

#include "desktop/host/decode.h"
#include "core/jsonio.h"

namespace commands::menu {

namespace {

using jsonio::Json;
using decode::invalid_type;
using decode::text;


// Both input shapes are first reduced to four pointers into `v`, so the type checks below are
// written once. The pointers are valid only while `v` lives; the texts are copied into the Item.
std::expected<Item, std::string> item(const Json& v) {
  Item it;
  const Json *id = nullptr, *label = nullptr, *accel = nullptr, *enabled = nullptr;
  if (v.is_array()) {
    // The array form has no optional places: ["a", "b", true] has size 3 and is refused, so an
    // entry without a shortcut must carry null in third place.
    if (v.size() != 4) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Item with 4 elements");
    id = &v[0], label = &v[1], accel = &v[2], enabled = &v[3];
  } else if (v.is_object()) {
    auto find = [&](const char* k) -> const Json* {
      auto f = v.find(k);
      return f == v.end() ? nullptr : &*f;
    };
    id = find("id"), label = find("label"), accel = find("accel"), enabled = find("enabled");
    if (!id) return std::unexpected(std::string("missing field `id`"));
    if (!label) return std::unexpected(std::string("missing field `label`"));
    if (!enabled) return std::unexpected(std::string("missing field `enabled`"));
  } else {
    return std::unexpected(invalid_type(v, "struct Item"));
  }
  auto i = text(*id);
  if (!i) return std::unexpected(i.error());
  auto l = text(*label);
  if (!l) return std::unexpected(l.error());
  it.id = *i;
  it.label = *l;
  // A null pointer means the object had no "accel" key; a JSON null means it was given as empty.
  // Both leave it.accel unset.
  if (accel && !accel->is_null()) {
    auto a = text(*accel);
    if (!a) return std::unexpected(a.error());
    it.accel = *a;
  }
  if (!enabled->is_boolean()) return std::unexpected(invalid_type(*enabled, "a boolean"));
  it.enabled = enabled->get<bool>();
  return it;
}

std::expected<Group, std::string> group(const Json& v) {
  const Json *title = nullptr, *items = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Group with 2 elements");
    title = &v[0], items = &v[1];
  } else if (v.is_object()) {
    auto t = v.find("title");
    auto i = v.find("items");
    if (t == v.end()) return std::unexpected(std::string("missing field `title`"));
    if (i == v.end()) return std::unexpected(std::string("missing field `items`"));
    title = &*t, items = &*i;
  } else {
    return std::unexpected(invalid_type(v, "struct Group"));
  }
  Group g;
  auto t = text(*title);
  if (!t) return std::unexpected(t.error());
  g.title = *t;
  if (!items->is_array()) return std::unexpected(invalid_type(*items, "a sequence"));
  for (const auto& e : *items) {
    auto i = item(e);
    if (!i) return std::unexpected(i.error());
    g.items.push_back(std::move(*i));
  }
  return g;
}

}  // namespace

std::expected<std::vector<Group>, std::string> decode_groups(std::string_view json) {
  // One list holds the key names of both record levels, because the text is parsed before group
  // and item look at it.
  auto parsed = jsonio::parse_strict(json, {"title", "items", "id", "label", "accel", "enabled"});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(invalid_type(*parsed, "a sequence"));
  std::vector<Group> out;
  for (const auto& e : *parsed) {
    auto g = group(e);
    if (!g) return std::unexpected(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace commands::menu
