/*
 * Turns JSON descriptions of menus into trees of nodes and checks the result, or the error text
 * when a description is faulty. Whatever the description cannot hold itself comes through a
 * resolver: items made earlier, images, handler channels and fresh ids. The tests supply a small
 * resolver whose records show what the builder asked for. Lookups by id and by node are then run
 * on the finished tree.
 */
#include "desktop/shell/menu_tree.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/shell/menu_tree_json.h"

namespace {

using jsonio::Json;

// Backs the resolver with plain data: items held by number, the handlers registered so far and a
// counter for ids. The resolver's functions point back to this object, so it must outlive them.
struct World {
  std::map<std::uint32_t, menu::NodePtr> held;
  std::vector<std::pair<std::string, std::uint32_t>> handlers;
  int ids = 0;
  menu::Resolver resolver() {
    menu::Resolver r;
    r.existing = [this](std::uint32_t rid, menu::Kind kind) -> std::expected<menu::NodePtr, std::string> {
      auto it = held.find(rid);
      // The kind must match as well as the number, so asking for a held item under another kind
      // fails like an unknown number.
      if (it == held.end() || it->second->kind != kind) return std::unexpected("no item " + std::to_string(rid));
      return it->second;
    };
    r.image = [](const Json& v) -> std::expected<menu::Image, std::string> {
      // The number 7 is the one accepted image, a single pixel of four bytes; everything else
      // takes the error path.
      if (v == Json(7)) return menu::Image{std::vector<std::uint8_t>(4, 9), 1, 1};
      return std::unexpected(std::string("not an image"));
    };
    r.handler = [this](const std::string& id, std::uint32_t channel) { handlers.emplace_back(id, channel); };
    r.next_id = [this] { return "made-" + std::to_string(++ids); };
    return r;
  }
};

TEST(MenuTree, ItemDescriptionsOfEveryKind) {
  World w;
  auto shared = std::make_shared<menu::Node>();
  shared->kind = menu::Kind::item;
  shared->id = "shared";
  w.held[3] = shared;
  // No entry but the first names its kind, so the members present decide it. A pair of number and
  // kind refers to an existing item, "item" means a predefined one, "checked" a check item,
  // "items" a submenu and "icon" an icon item; text alone gives a plain item. "Sub" has both items
  // and an icon and becomes a submenu, so items outrank the icon.
  auto made = menu::make(menu::Kind::menu, Json::parse(R"({"id":"bar","items":[
      [3, "MenuItem"],
      {"item": "Separator"},
      {"item": {"About": {"name": "Q", "authors": ["A", "B"], "icon": 7}}, "text": "About it"},
      {"id": "c", "text": "Check", "checked": true, "handler": {"channel": 12}},
      {"text": "Sub", "items": [{"id": "deep", "text": "Deep", "enabled": false, "accelerator": "CmdOrCtrl+D"}], "icon": "Folder"},
      {"id": "i", "text": "Icon", "icon": 7},
      {"text": "Plain"}
    ]})"),
                         w.resolver());
  ASSERT_TRUE(made) << made.error();
  const menu::Node& bar = **made;
  EXPECT_EQ(bar.id, "bar");
  ASSERT_EQ(bar.items.size(), 7u);
  EXPECT_EQ(bar.items[0], shared);  // the very item made before, not a copy
  EXPECT_EQ(bar.items[1]->predefined, menu::Predefined::separator);
  EXPECT_EQ(bar.items[2]->predefined, menu::Predefined::about);
  EXPECT_EQ(bar.items[2]->text, "About it");
  EXPECT_EQ(bar.items[2]->about->authors, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(bar.items[2]->about->icon->width, 1);
  EXPECT_EQ(bar.items[3]->kind, menu::Kind::check);
  EXPECT_TRUE(bar.items[3]->checked);
  EXPECT_EQ(bar.items[4]->kind, menu::Kind::submenu);
  EXPECT_EQ(bar.items[4]->icon_name, "folder");  // a platform icon name becomes a theme icon
  EXPECT_FALSE(bar.items[4]->items[0]->enabled);
  EXPECT_EQ(bar.items[4]->items[0]->accelerator, "CmdOrCtrl+D");
  EXPECT_EQ(bar.items[5]->kind, menu::Kind::icon);
  EXPECT_EQ(bar.items[5]->icon->rgba.size(), 4u);
  EXPECT_EQ(bar.items[6]->kind, menu::Kind::item);
  // The separator, the About item, the submenu and this item have no id, so this one takes the
  // fourth.
  EXPECT_EQ(bar.items[6]->id, "made-4");  // items without an id get one of their own
  EXPECT_EQ(w.handlers, (std::vector<std::pair<std::string, std::uint32_t>>{{"c", 12}}));
  // The search goes down into submenus: "deep" sits one level below the bar.
  EXPECT_EQ(menu::find(bar, "deep"), bar.items[4]->items[0]);
  EXPECT_EQ(menu::find(bar, "none"), nullptr);
  EXPECT_TRUE(menu::contains(bar, bar.items[4]->items[0].get()));
  const menu::Node stranger;
  EXPECT_FALSE(menu::contains(bar, &stranger));

  auto standard = menu::make(menu::Kind::predefined, Json::parse(R"({"item":"HideOthers"})"), w.resolver());
  ASSERT_TRUE(standard);
  // No text was given, so the label comes from the predefined kind.
  EXPECT_EQ((*standard)->text, "Hide Others");
}

TEST(MenuTree, FaultyDescriptionsNameTheirMember) {
  World w;
  struct Case {
    menu::Kind kind;
    std::string options, error;
  };
  // An image error gains the name of its member, while a failed item lookup passes through as the
  // resolver worded it. Nothing is held here, so the Gizmo case also shows that the kind is
  // checked before the number: otherwise the error would be "no item 3".
  for (const auto& c : std::vector<Case>{
           {menu::Kind::item, R"({"text": 5})", "invalid `text`: invalid type: integer `5`, expected a string"},
           {menu::Kind::check, R"({"text": "x", "checked": "yes"})", "invalid `checked`: invalid type: string \"yes\", expected a boolean"},
           {menu::Kind::menu, R"({"items": {}})", "invalid `items`: invalid type: map, expected a sequence"},
           {menu::Kind::menu, R"({"items": [[9, "MenuItem"]]})", "no item 9"},
           {menu::Kind::menu, R"({"items": [[3, "Gizmo"]]})", "unknown variant `Gizmo`, expected an item kind"},
           {menu::Kind::predefined, R"({})", "missing field `item`"},
           {menu::Kind::predefined, R"({"item": "Teleport"})", "invalid `item`: unknown variant `Teleport`"},
           {menu::Kind::icon, R"({"text": "x", "icon": "/no/such.png"})", "invalid `icon`: not an image"},
           {menu::Kind::item, R"({"handler": 4})", "invalid `handler`: invalid type: integer `4`, expected a channel"},
       }) {
    auto made = menu::make(c.kind, Json::parse(c.options), w.resolver());
    ASSERT_FALSE(made) << c.options;
    EXPECT_EQ(made.error(), c.error) << c.options;
  }
}

}  // namespace
