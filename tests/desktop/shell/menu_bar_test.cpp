/*
 * Builds the menu bar and the icon's menu as trees of nodes and checks their order, ids, labels
 * and shortcuts. The ids tie the parts together: a chosen item's id decides its route, and a
 * forwarded id travels in a JSON payload. Shortcuts are written in one neutral form and translated
 * to GTK's. Icons are compared by their raw pixels with the glyph they should show.
 */
#include "desktop/shell/menu_bar.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> titles(const menu::Node& bar) {
  std::vector<std::string> out;
  for (const auto& s : bar.items) out.push_back(s->text);
  return out;
}

bool separator(const menu::NodePtr& n) {
  return n->kind == menu::Kind::predefined && n->predefined == menu::Predefined::separator;
}

TEST(MenuBar, FixedSubmenusAroundTheGroups) {
  EXPECT_EQ(titles(*menu::build()),
            (std::vector<std::string>{"Quillmore", "Edit", "View", "Window"}));

  // Only the exact id "-" makes a separator, whatever label, shortcut or state comes with it. "--"
  // and " -" are ordinary items.
  std::vector<commands::menu::Group> groups = {
      {"Go",
       {{"cmd:a", "A", "CmdOrCtrl+1", true},
        {"-", "ignored", "Bogus+Key", false},
        {"--", "Two hyphens", std::nullopt, false},
        {" -", "Blank hyphen", std::nullopt, true}}},
      {"Empty", {}},
  };
  const auto bar = menu::build_with(groups);
  // Groups go between View and Window in the order given, and a group without entries still gets
  // its submenu.
  EXPECT_EQ(titles(*bar),
            (std::vector<std::string>{"Quillmore", "Edit", "View", "Go", "Empty", "Window"}));
  const auto& go = bar->items[3]->items;
  ASSERT_EQ(go.size(), 4u);
  EXPECT_EQ(go[0]->kind, menu::Kind::item);
  EXPECT_EQ(go[0]->accelerator, "CmdOrCtrl+1");
  EXPECT_TRUE(separator(go[1]));
  EXPECT_EQ(go[2]->kind, menu::Kind::item);
  EXPECT_FALSE(go[2]->enabled);
  EXPECT_EQ(go[3]->id, " -");
  EXPECT_TRUE(bar->items[4]->items.empty());
  EXPECT_TRUE(bar->items.back()->windows_menu);
}

TEST(MenuBar, BuiltInItems) {
  const auto bar = menu::build();
  // The application submenu has no services menu (and no separator of its own) here.
  const auto& app = bar->items[0]->items;
  // Stops the test on a wrong count, since the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(app.size(), 9u);
  EXPECT_EQ(app[0]->id, "about");
  EXPECT_EQ(app[0]->text, "About Quillmore");
  EXPECT_EQ(app[2]->kind, menu::Kind::icon);
  EXPECT_EQ(app[2]->text, "Settings\u2026");
  EXPECT_EQ(app[2]->accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(app[2]->icon->rgba, menu::glyph_pixels(menu::Glyph::settings));
  for (int i : {4, 5, 6}) EXPECT_EQ(app[i]->kind, menu::Kind::predefined);
  EXPECT_EQ(app[5]->predefined, menu::Predefined::hide_others);
  // This reads the field on ordinary items too, so its value there must also differ from services.
  for (const auto& item : app) EXPECT_NE(item->predefined, menu::Predefined::services);
  EXPECT_EQ(app[8]->id, "quit");
  EXPECT_EQ(app[8]->accelerator, "CmdOrCtrl+Q");
  EXPECT_EQ(app[8]->icon->rgba, menu::glyph_pixels(menu::Glyph::power));
  EXPECT_EQ(bar->items[1]->items.size(), 7u);
  EXPECT_EQ(bar->items[2]->items[0]->id, "toggle-sidebar");
  // Without groups Window is the fourth submenu; each group would move it one place on.
  const auto& win = bar->items[3]->items;
  ASSERT_EQ(win.size(), 6u);
  EXPECT_EQ(win[3]->id, "insights");
  EXPECT_EQ(win[3]->accelerator, "CmdOrCtrl+Shift+I");

  const auto icon = menu::icon_menu();
  ASSERT_EQ(icon->items.size(), 2u);
  EXPECT_EQ(icon->items[0]->id, "open");
  EXPECT_EQ(icon->items[0]->icon->rgba, menu::glyph_pixels(menu::Glyph::open));
  EXPECT_EQ(icon->items[1]->text, "Quit Quillmore");
}

TEST(MenuBar, Routes) {
  struct Case {
    std::string id;
    menu::Route route;
  };
  // The prefix "cmd:" is matched with its case and colon, and nothing need follow it: "cmd:" is
  // forwarded, "cmd" and "Cmd:reload" are not. "open", an id of the icon's menu, has no route
  // here.
  for (const auto& c : std::vector<Case>{{"quit", menu::Route::quit},
                                         {"about", menu::Route::forward},
                                         {"settings", menu::Route::forward},
                                         {"insights", menu::Route::forward},
                                         {"toggle-sidebar", menu::Route::forward},
                                         {"cmd:", menu::Route::forward},
                                         {"cmd:reload", menu::Route::forward},
                                         {"Cmd:reload", menu::Route::none},
                                         {"cmd", menu::Route::none},
                                         {"open", menu::Route::none},
                                         {"", menu::Route::none}})
    EXPECT_EQ(menu::route(c.id), c.route) << c.id;
  // The quote in the id must be escaped, or it would end the JSON string early.
  EXPECT_EQ(menu::tray_action_payload("cmd:x\"y"), R"({"id":"cmd:x\"y"})");
}

TEST(MenuBar, Accelerators) {
  struct Case {
    std::string text;
    std::optional<std::string> gtk;
  };
  // Letters become lower case and the comma its key name, while F4 stays as it is. An unknown
  // modifier, an unknown key name or a missing key gives no shortcut at all rather than a partial
  // one.
  for (const auto& c : std::vector<Case>{{"CmdOrCtrl+,", "<Control>comma"},
                                         {"CmdOrCtrl+Q", "<Control>q"},
                                         {"CmdOrCtrl+Shift+I", "<Control><Shift>i"},
                                         {"Alt+F4", "<Alt>F4"},
                                         {"CmdOrCtrl+Plus", std::nullopt},
                                         {"Hyper+Q", std::nullopt},
                                         {"CmdOrCtrl+", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(menu::gtk_accelerator(c.text), c.gtk) << c.text;
}

TEST(MenuBar, GlyphsAreOpaqueOnlyInsideTheirBounds) {
  struct Case {
    menu::Glyph glyph;
    int x0, y0, x1, y1;
  };
  // The bounds are inclusive pixel columns and rows.
  for (const auto& c : std::vector<Case>{{menu::Glyph::settings, 4, 4, 31, 31},
                                         {menu::Glyph::open, 11, 4, 26, 32},
                                         {menu::Glyph::power, 5, 4, 30, 31}}) {
    const auto& px = menu::glyph_pixels(c.glyph);
    // 36 rows of 36 pixels with 4 bytes each: 36 * 36 * 4 = 5184.
    ASSERT_EQ(px.size(), 5184u);
    int opaque = 0;
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 36; ++x) {
        // Rows are stored one after another, so the pixel at x 4, y 4 starts at byte (4 * 36 + 4)
        // * 4 = 592.
        const auto* p = &px[(y * 36 + x) * 4];
        // The colour is checked before transparent pixels are skipped: they carry it as well, and
        // only alpha draws the shape.
        EXPECT_EQ(p[0], 142);
        EXPECT_EQ(p[2], 147);
        if (p[3] == 0) continue;
        ++opaque;
        EXPECT_TRUE(x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) << x << "," << y;
      }
    // Keeps an empty glyph from passing, since the bounds check alone would accept one.
    EXPECT_GT(opaque, 100);
  }
  EXPECT_EQ(menu::glyph_for("settings"), menu::Glyph::settings);
  EXPECT_EQ(menu::glyph_for("open"), menu::Glyph::open);
  // Names are matched with their case, and this one falls through to the power glyph.
  EXPECT_EQ(menu::glyph_for("Open"), menu::Glyph::power);
}

}  // namespace
