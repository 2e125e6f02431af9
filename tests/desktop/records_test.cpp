/*
 * Checks the decoders for notices, notice routes and menu groups, feeding JSON text straight to
 * them without an application or dispatcher. Each accepts a record in its proper shapes and
 * refuses near misses, and for notices the exact error text is compared as well. Routes are also
 * written out and read back, so writer and parser have to agree.
 */
#include <gtest/gtest.h>

#include "desktop/commands/menu.h"
#include "desktop/commands/notice.h"

namespace {

TEST(Notice, DecodesTheRecordAndReportsTheFirstProblem) {
  // The unknown field `extra` is ignored, and an empty subtitle stays an empty string instead of
  // counting as absent.
  auto n = commands::notice::decode(R"({"id":"a","title":"T","body":"B","thread":"th","kind":"answer","subtitle":"",
      "sound":"Glass","machineId":"m","workspaceId":"w","paneId":"p","extra":[1]})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->kind, commands::notice::Kind::answer);
  EXPECT_EQ(n->subtitle, "");
  EXPECT_EQ(n->sound, "Glass");
  EXPECT_EQ(commands::notice::plain_text(*n), "B");

  // A bad value is reported ahead of missing fields: {"id":1} also lacks a title, yet the error is
  // about the type of `id`. Order matters among the missing ones too, as {} names `id` first.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({})", "missing field `id`"},
      {R"({"id":"a","title":"T","body":"B"})", "missing field `thread`"},
      {R"({"id":"a","thread":"t","body":"B"})", "missing field `title`"},
      {R"({"id":"a","thread":"t","title":"T","body":"B","machineId":"m","paneId":"p"})", "missing field `workspaceId`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"deny"})", "unknown variant `deny`, expected `approve` or `answer`"},
      {R"({"kind":{"approve":1}})", "invalid type: map, expected enum Kind"},
      {R"({"subtitle":false})", "invalid type: boolean `false`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct Notice"},
      {R"({"id":"a","id":"b"})", "duplicate key \"id\""},
  };
  for (const auto& c : cases) {
    auto r = commands::notice::decode(c.json);
    // Must stop the test, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Notice, RouteRoundTripsAndParsesOnlyItsShapes) {
  // The quote inside the machine id proves that the writer escapes and the parser unescapes.
  commands::notice::Route route{"m\"1", "w", "p"};
  EXPECT_EQ(commands::notice::route_json(route), R"({"machineId":"m\"1","workspaceId":"w","paneId":"p"})");
  EXPECT_EQ(commands::notice::parse_route(commands::notice::route_json(route))->machine_id, "m\"1");
  // A route may be an object with its keys in any order and unknown ones ignored, or an array of
  // three strings. Space, tab, CR and LF around it are allowed as JSON whitespace; a form feed is
  // not. A repeated key is refused even though either value alone would do.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"( {"paneId":"p","machineId":"m","workspaceId":"w","x":1} )", true},
      {"\t[\"m\",\"w\",\"p\"]\r\n", true},
      {R"(["m","w"])", false},
      {R"(["m","w",3])", false},
      {R"({"machineId":"m","workspaceId":"w"})", false},
      {R"({"machineId":"m","machineId":"n","workspaceId":"w","paneId":"p"})", false},
      {R"({"machineId":"m","workspaceId":"w","paneId":"p"} x)", false},
      {"\f{\"machineId\":\"m\",\"workspaceId\":\"w\",\"paneId\":\"p\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::notice::parse_route(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(commands::notice::action_json("n1", "open", {"m", "w", "p"}),
            R"({"id":"n1","action":"open","machineId":"m","workspaceId":"w","paneId":"p"})");
}

TEST(Menu, SeparatorsAndPositionalForms) {
  // Groups and items may be arrays, read by position as title and items, or as id, label, accel
  // and enabled. The last two items have ids that only resemble "-" and must keep them unchanged.
  auto g = commands::menu::decode_groups(R"([["File",[["-","ignored",null,false],{"id":"--","label":"x","enabled":true},
      {"id":" -","label":"y","accel":null,"enabled":true}]]])");
  ASSERT_TRUE(g) << g.error();
  ASSERT_EQ((*g)[0].items.size(), 3u);
  EXPECT_EQ((*g)[0].items[0].id, "-");
  EXPECT_EQ((*g)[0].items[1].id, "--");
  EXPECT_EQ((*g)[0].items[2].accel, std::nullopt);
  // The positional item stops after accel, and `enabled` has no default to fall back on.
  EXPECT_FALSE(commands::menu::decode_groups(R"([{"title":"a","items":[["x","y",null]]}])"));
  // A repeated key is refused here as well, rather than letting one of the two ids win.
  EXPECT_FALSE(
      commands::menu::decode_groups(R"([{"title":"a","items":[{"id":"x","id":"y","label":"l","enabled":true}]}])"));
}

}  // namespace
