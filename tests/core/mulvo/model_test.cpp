/*
 * Reads JSON text into the multiplexer's model types, checks the values or the exact error
 * message, and writes values back to compare their compact text. Most snapshot cases go through
 * read_snapshot(), with small builders that put one element into an otherwise empty snapshot, so
 * that a failure can only come from that element. Smaller types are read directly with read<T>().
 * The tests share nothing but constant strings and can run in any order.
 */
#include "tests/core/mulvo/fixture.h"
#include "core/jsonio.h"
#include "core/mulvo/model.h"
#include "core/mulvo/model_json.h"
#include "tests/support/tempdir.h"

#include <cmath>

#include <gtest/gtest.h>

using jsonio::Json;
using namespace mulvo::model;

namespace {

using mulvo_test::parse;

// Parses the text and converts the result in one step. The error side holds the reader's message
// as plain text, which the tests compare word for word.
std::expected<Snapshot, std::string> read_snapshot(std::string_view text) {
  return read<Snapshot>(parse(text));
}

// A snapshot around one workspace, tab, pane, layout or agent member given as JSON text.
std::string with_workspace(const std::string& ws) {
  // workspaces, tabs and panes are the members a snapshot must have, so all three are present here
  // and in the builders below, and the element under test is the only thing that can be refused.
  return R"({"workspaces":[)" + ws + R"(],"tabs":[],"panes":[]})";
}
std::string with_tab(const std::string& tab) {
  return R"({"workspaces":[],"tabs":[)" + tab + R"(],"panes":[]})";
}
std::string with_pane(const std::string& pane) {
  return R"({"workspaces":[],"tabs":[],"panes":[)" + pane + "]}";
}
// layouts may be absent from a snapshot, so it is added next to the three required arrays.
std::string with_layout(const std::string& layout) {
  return R"({"workspaces":[],"tabs":[],"panes":[],"layouts":[)" + layout + "]}";
}
std::string with_agent(const std::string& agent) {
  return R"({"workspaces":[],"tabs":[],"panes":[],"agents":[)" + agent + "]}";
}

// The members a pane cannot do without, written without braces so that a case can add its own: "{"
// + kPane + "}" is already a valid pane. kAgent and kLayout work the same way.
const std::string kPane = R"("pane_id":"p","terminal_id":"t","workspace_id":"w","tab_id":"b")";
const std::string kAgent = R"("terminal_id":"t","workspace_id":"w","tab_id":"b","pane_id":"p")";
const std::string kLayout = R"("workspace_id":"w","tab_id":"b","focused_pane_id":"p")";

// Builds an array of n equal elements, with a comma before each but the first: three times "null"
// gives [null,null,null], and n = 0 gives [].
std::string json_array(size_t n, const std::string& element) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

}  // namespace

// The messages are part of what is tested: a change in wording, in quoting or in which of two
// problems is met first fails a case. Where an input has several faults, only the first one met is
// reported.
TEST(MulvoModel, MalformedSnapshotsNameTheirProblem) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A default covers an absent member, not a null one: "version":null is an error although version
  // may be left out. Integers are refused just outside their type, as 4294967296 is for u32 and
  // 65536 for u16. Array elements are checked as they are reached, so 21 nulls for a pane fail on
  // the first null and not on the length, while 21 fitting elements do fail on the length. Key
  // order means panes before tabs before workspaces, hence the complaint about integer 2.
  const std::vector<Case> cases = {
      // The snapshot itself.
      {"null", "invalid type: null, expected struct Snapshot"},
      {"\"snap\"", "invalid type: string \"snap\", expected struct Snapshot"},
      {"{}", "missing field `workspaces`"},
      {R"({"workspaces":[]})", "missing field `tabs`"},
      {R"({"workspaces":[],"tabs":[]})", "missing field `panes`"},
      {R"({"workspaces":[],"tabs":[],"panes":[],"version":null})",
       "invalid type: null, expected a string"},
      {R"({"workspaces":[],"tabs":[],"panes":[],"layouts":null})",
       "invalid type: null, expected a sequence"},
      {R"({"workspaces":[],"tabs":[],"panes":[],"protocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"workspaces":[],"tabs":[],"panes":[],"protocol":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"workspaces":[],"tabs":[],"panes":[],"protocol":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"workspaces":{},"tabs":[],"panes":[]})", "invalid type: map, expected a sequence"},
      // Present members are met in key order, and missing ones only reported after them.
      {R"({"workspaces":[],"agents":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"workspaces":1,"tabs":3,"panes":2})", "invalid type: integer `2`, expected a sequence"},
      // Workspaces and worktrees.
      {with_workspace(R"({"workspace_id":"w"})"), "missing field `active_tab_id`"},
      {with_workspace(R"({"active_tab_id":"t"})"), "missing field `workspace_id`"},
      {with_workspace(R"({"workspace_id":"w","active_tab_id":"t","label":null})"),
       "invalid type: null, expected a string"},
      {with_workspace(R"({"workspace_id":"w","active_tab_id":"t","focused":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {with_workspace(R"({"workspace_id":"w","active_tab_id":"t","tokens":{"in":5}})"),
       "invalid type: integer `5`, expected a string"},
      {with_workspace(R"({"workspace_id":"w","active_tab_id":"t","tokens":null})"),
       "invalid type: null, expected a map"},
      {with_workspace(R"({"workspace_id":"w","active_tab_id":"t","worktree":{"repo_key":"k"}})"),
       "missing field `repo_name`"},
      {with_workspace(R"(["w",1,"l",false,0,0,"t","idle",{}])"),
       "invalid length 9, expected struct Workspace with 10 elements"},
      // Tabs.
      {with_tab(R"({"tab_id":"t"})"), "missing field `workspace_id`"},
      {with_tab(R"({"tab_id":"t","workspace_id":"w","number":-2})"),
       "invalid value: integer `-2`, expected u64"},
      // Layouts, rectangles and splits.
      {with_layout(R"({"workspace_id":"w","tab_id":"b"})"), "missing field `focused_pane_id`"},
      {with_layout("{" + kLayout + R"(,"area":{"x":65536,"y":0,"width":1,"height":1}})"),
       "invalid value: integer `65536`, expected u16"},
      {with_layout("{" + kLayout + R"(,"area":{"x":0,"y":-1,"width":1,"height":1}})"),
       "invalid value: integer `-1`, expected u16"},
      {with_layout("{" + kLayout + R"(,"area":{"x":0,"y":0,"width":1}})"),
       "missing field `height`"},
      {with_layout("{" + kLayout + R"(,"area":[0,0,1]})"),
       "invalid length 3, expected struct Rect with 4 elements"},
      {with_layout("{" + kLayout +
                   R"(,"splits":[{"id":"s","direction":"h","ratio":"0.5","rect":[0,0,1,1]}]})"),
       "invalid type: string \"0.5\", expected f32"},
      {with_layout("{" + kLayout + R"(,"panes":[{"pane_id":"p","focused":true}]})"),
       "missing field `rect`"},
      // Panes.
      {with_pane(R"({"pane_id":"p","terminal_id":"t","workspace_id":"w"})"),
       "missing field `tab_id`"},
      {with_pane("{" + kPane + R"(,"agent_status":null})"),
       "invalid type: null, expected string or map"},
      {with_pane("{" + kPane + R"(,"agent_status":3})"),
       "invalid type: integer `3`, expected string or map"},
      {with_pane("{" + kPane + R"(,"agent_status":{"idle":null,"done":null}})"),
       "invalid value: map, expected map with a single key"},
      {with_pane("{" + kPane + R"(,"agent_status":{}})"),
       "invalid value: map, expected map with a single key"},
      {with_pane("{" + kPane + R"(,"revision":-1})"), "invalid value: integer `-1`, expected u64"},
      {with_pane("{" + kPane + R"(,"revision":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_pane("{" + kPane + R"(,"revision":null})"), "invalid type: null, expected u64"},
      {with_pane("{" + kPane + R"(,"cwd":5})"), "invalid type: integer `5`, expected a string"},
      {with_pane("{" + kPane + R"(,"tokens":null})"), "invalid type: null, expected a map"},
      {with_pane("{" + kPane + R"(,"agent_session":{}})"), "missing field `source`"},
      {with_pane("{" + kPane + R"(,"scroll":{"offset_from_bottom":0,"max_offset_from_bottom":1}})"),
       "missing field `viewport_rows`"},
      {with_pane(json_array(21, "null")), "invalid type: null, expected a string"},
      {with_pane(R"(["p","t","w","b",false,null,null,null,null,null,null,null,null,null,"idle",{},{},null])"),
       "invalid length 18, expected struct Pane with 20 elements"},
      {with_pane(R"(["p","t","w","b",false,null,null,null,null,null,null,null,null,null,"idle",{},{},null,null,0,0])"),
       "invalid length 21, expected fewer elements in array"},
      // Agents.
      {with_agent(R"({"terminal_id":"t","workspace_id":"w","tab_id":"b"})"),
       "missing field `pane_id`"},
      {with_agent("{" + kAgent + R"(,"completion_seq":-3})"),
       "invalid value: integer `-3`, expected u64"},
      {with_agent("{" + kAgent + R"(,"launch_pending":null})"),
       "invalid type: null, expected a boolean"},
      // The array form of the snapshot.
      {R"([["x"]])", "invalid type: sequence, expected a string"},
      {R"(["v",22,null,null,null])", "invalid length 5, expected struct Snapshot with 10 elements"},
      {R"(["v",22,null,null,null,[],[],[],[],[],[]])",
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto got = read_snapshot(c.json);
    // Must be an ASSERT, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.message) << c.json;
  }
}

// Leaves out all that may be left out and compares with default-constructed structs, so the
// reader's defaults and the structs' own initial values have to agree. Changing one without the
// other fails here.
TEST(MulvoModel, AbsentMembersTakeTheirDefaults) {
  // cwd and completion_seq are given as null on purpose: for optional members null is accepted and
  // means the same as absence, unlike for the members with plain defaults.
  auto snap = read_snapshot(R"({"workspaces":[{"workspace_id":"w","active_tab_id":"t"}],
      "tabs":[{"tab_id":"t","workspace_id":"w"}],
      "panes":[{"pane_id":"p","terminal_id":"term","workspace_id":"w","tab_id":"t","cwd":null}],
      "layouts":[{"workspace_id":"w","tab_id":"t","focused_pane_id":"p"}],
      "agents":[{"terminal_id":"term","workspace_id":"w","tab_id":"t","pane_id":"p",
                 "completion_seq":null}]})");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->version, "");
  EXPECT_EQ(snap->protocol, 0u);
  // True if any of the three is set, so the check demands that all are empty.
  EXPECT_FALSE(snap->focused_workspace_id || snap->focused_tab_id || snap->focused_pane_id);
  // Only the required members are filled in; the comparison covers the rest through the struct's
  // defaults.
  Workspace ws;
  ws.workspace_id = "w";
  ws.active_tab_id = "t";
  EXPECT_EQ(snap->workspaces[0], ws);
  Tab tab;
  tab.tab_id = "t";
  tab.workspace_id = "w";
  EXPECT_EQ(snap->tabs[0], tab);
  Pane pane;
  pane.pane_id = "p";
  pane.terminal_id = "term";
  pane.workspace_id = "w";
  pane.tab_id = "t";
  EXPECT_EQ(snap->panes[0], pane);
  EXPECT_EQ(snap->layouts[0].area, Rect{});
  EXPECT_EQ(snap->agents[0].agent_status, AgentStatus::Unknown);
  EXPECT_EQ(snap->agents[0].completion_seq, std::nullopt);
  EXPECT_EQ(snap->agents[0].state_change_seq, 0u);

  auto minimal = read_snapshot(R"({"workspaces":[],"tabs":[],"panes":[]})");
  ASSERT_TRUE(minimal);
  // The three required arrays are empty, so the result must equal a snapshot nobody has touched.
  EXPECT_EQ(*minimal, Snapshot{});
}

// In the array form members go by position, so only trailing ones can be left off, and only those
// with a default. An optional member does not count as defaulted here: a pane of 19 elements lacks
// just revision and is read, while one of 18 also lacks scroll and is refused, though an object
// may omit both.
TEST(MulvoModel, ArrayFormsMayLeaveOffOnlyDefaultedMembers) {
  // Eight of the snapshot's ten elements are given, ending with the panes; layouts and agents are
  // left off and become empty.
  auto snap = read_snapshot(R"(["v",22,"w",null,null,[],[],
      [["p","t","w","b",true,null,null,null,"lbl",null,null,null,null,null,"done",{},{},null,null]]])");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->version, "v");
  EXPECT_EQ(snap->focused_workspace_id, "w");
  EXPECT_TRUE(snap->layouts.empty());
  ASSERT_EQ(snap->panes.size(), 1u);
  EXPECT_EQ(snap->panes[0].label, "lbl");
  EXPECT_EQ(snap->panes[0].agent_status, AgentStatus::Done);
  EXPECT_EQ(snap->panes[0].revision, 0u);

  // The first position is surface_interest; the remaining capabilities keep their defaults.
  auto caps = read<Capabilities>(parse("[true]"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (Capabilities{.surface_interest = true}));
  // The count in the message is the number of elements found, followed by the number the struct
  // has.
  auto session = read<AgentSession>(parse(R"(["a","b","c"])"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "invalid length 3, expected struct AgentSession with 4 elements");
  auto scroll = read<Scroll>(parse("[1,2]"));
  ASSERT_FALSE(scroll);
  EXPECT_EQ(scroll.error(), "invalid length 2, expected struct Scroll with 3 elements");
  // Twenty elements are fewer than an agent's 22 members, yet the null in the first place, where
  // terminal_id needs a string, is reported before the length matters.
  auto agent = read<Agent>(parse(json_array(20, "null")));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), "invalid type: null, expected a string");
}

// A word that is not known reads as Unknown instead of failing, so a new status does not make a
// whole snapshot unreadable. Words are matched with case: "Blocked" is Unknown. An object with a
// single key counts as that key's word.
TEST(MulvoModel, AgentStatusWords) {
  struct Case {
    std::string json;
    AgentStatus status;
  };
  for (const auto& c : std::vector<Case>{
           {R"("idle")", AgentStatus::Idle},
           {R"("working")", AgentStatus::Working},
           {R"("blocked")", AgentStatus::Blocked},
           {R"("done")", AgentStatus::Done},
           {R"("unknown")", AgentStatus::Unknown},
           {R"("Blocked")", AgentStatus::Unknown},
           {R"("sleeping")", AgentStatus::Unknown},
           {R"({"blocked":null})", AgentStatus::Blocked},
           {R"({"Idle":null})", AgentStatus::Unknown},
       }) {
    auto got = read<AgentStatus>(parse(c.json));
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.status) << c.json;
  }
  // status_name() gives the capitalised name, while to_json() gives the lower-case word that the
  // reader accepts.
  EXPECT_EQ(status_name(AgentStatus::Idle), "Idle");
  EXPECT_EQ(status_name(AgentStatus::Unknown), "Unknown");
  EXPECT_EQ(to_json(AgentStatus::Blocked), "blocked");
}

// 65535 is the largest value of u16 and still fits. The ratio 1 is an integer in the JSON but is
// taken for a float, and 1e39 lies beyond the largest float, about 3.4e38, so it becomes infinity
// instead of an error.
TEST(MulvoModel, NumbersAtTheirLimits) {
  auto snap = read_snapshot(with_layout("{" + kLayout + R"(,"area":[65535,0,0,0],
      "splits":[{"id":"s","direction":"h","ratio":1,"rect":[0,0,0,0]},
                {"id":"t","direction":"v","ratio":1e39,"rect":[0,0,0,0]}]})"));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->layouts[0].area.x, 65535);
  EXPECT_EQ(snap->layouts[0].splits[0].ratio, 1.0f);
  EXPECT_TRUE(std::isinf(snap->layouts[0].splits[1].ratio));
  auto written = to_json(snap->layouts[0]);
  // A whole ratio keeps its decimal point when written, so it remains a floating point number in
  // the text.
  EXPECT_EQ(jsonio::compact(written["splits"][0]["ratio"]), "1.0");
  // JSON has no infinity, so null is written. The reader expects a number for ratio, which means
  // such a layout does not survive a round trip.
  EXPECT_TRUE(written["splits"][1]["ratio"].is_null());

  LayoutSplit third;
  // Widened to double, 0.3f is about 0.300000012. The writer has to give the short form that
  // stands for the float and not those extra digits.
  third.ratio = 0.3f;
  EXPECT_EQ(jsonio::compact(to_json(third)["ratio"]), "0.3");
}

// Compares compact text and not parsed values, so the order of members is checked along with their
// contents. Adding or moving a member of these structs means changing the expected strings.
TEST(MulvoModel, WritesEveryMemberInDeclarationOrder) {
  // Members arrive in another order, with extra keys; they leave in declaration order, extras
  // dropped, optional ones as null.
  auto snap = read_snapshot(with_pane(
      R"({"revision":3,"tab_id":"b","extra":1,"workspace_id":"w","terminal_id":"t","pane_id":"p"})"));
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(jsonio::compact(to_json(snap->panes[0])),
            R"({"pane_id":"p","terminal_id":"t","workspace_id":"w","tab_id":"b","focused":false,)"
            R"("cwd":null,"foreground_cwd":null,"restore_error":null,"label":null,"agent":null,)"
            R"("title":null,"terminal_title":null,"terminal_title_stripped":null,)"
            R"("display_agent":null,"agent_status":"unknown","state_labels":{},"tokens":{},)"
            R"("agent_session":null,"scroll":null,"revision":3})");

  // An agent's order differs from a pane's: terminal_id comes first, but the workspace, tab and
  // pane ids follow only after agent_session.
  auto agent = read<Agent>(parse("{" + kAgent + "}"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(jsonio::compact(to_json(*agent)),
            R"({"terminal_id":"t","name":null,"agent":null,"title":null,"terminal_title":null,)"
            R"("terminal_title_stripped":null,"display_agent":null,"agent_status":"unknown",)"
            R"("state_labels":{},"tokens":{},"agent_session":null,"workspace_id":"w","tab_id":"b",)"
            R"("pane_id":"p","focused":false,"launch_pending":false,"interactive_ready":false,)"
            R"("state_change_seq":0,"completion_seq":null,"cwd":null,"foreground_cwd":null,)"
            R"("revision":0})");

  // The input has its keys in reverse; the output still starts with version and writes the absent
  // layouts and agents as empty arrays.
  auto minimal = read_snapshot(R"({"panes":[],"tabs":[],"workspaces":[{"workspace_id":"w","active_tab_id":"t"}]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(jsonio::compact(to_json(*minimal)),
            R"({"version":"","protocol":0,"focused_workspace_id":null,"focused_tab_id":null,)"
            R"("focused_pane_id":null,"workspaces":[{"workspace_id":"w","number":0,"label":"",)"
            R"("focused":false,"pane_count":0,"tab_count":0,"active_tab_id":"t",)"
            R"("agent_status":"unknown","tokens":{},"worktree":null}],"tabs":[],"panes":[],)"
            R"("layouts":[],"agents":[]})");
}

// Reads the fixture, writes it and reads the result again. Comparing the two snapshots shows that
// writing loses nothing the model holds, while unknown keys may go.
TEST(MulvoModel, FixtureRoundTripsThroughItsWrittenForm) {
  auto snap = read_snapshot(mulvo_test::snapshot_fixture());
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->workspaces.size(), 2u);
  EXPECT_EQ(snap->workspaces[0].worktree->checkout_path, "/src/quillmore-wt/feature");
  EXPECT_EQ(snap->workspaces[1].agent_status, AgentStatus::Idle);
  EXPECT_EQ(snap->panes[1].terminal_title, "✳ Fix tests");
  EXPECT_EQ(snap->panes[1].scroll->max_offset_from_bottom, 120u);
  EXPECT_EQ(snap->layouts[0].splits[0].ratio, 0.5f);
  EXPECT_EQ(snap->agents[0].completion_seq, 2u);

  std::string written = jsonio::compact(to_json(*snap));
  // Neither key belongs to the model, so neither may turn up in the written text.
  EXPECT_EQ(written.find("server_extra"), std::string::npos);
  EXPECT_EQ(written.find("color"), std::string::npos);
  auto again = read_snapshot(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *snap);

  // The clone must own its panes: changing a title in the copy may not show in the original.
  Snapshot copy = snap->clone();
  copy.panes[0].title = "changed";
  EXPECT_EQ(snap->panes[0].title, "make");
}

// Absent capabilities stay empty, which is different from capabilities that are present with all
// values at their defaults. protocol is required.
TEST(MulvoModel, PongAndEvents) {
  auto pong = read<Pong>(parse(R"({"version":"1.0","protocol":22})"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->capabilities, std::nullopt);
  pong = read<Pong>(parse(R"({"version":"1.0","protocol":22,"capabilities":{"live_handoff":true}})"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->capabilities, (Capabilities{.live_handoff = true}));
  EXPECT_FALSE(read<Pong>(parse(R"({"version":"1.0"})")));

  auto event = read<Event>(parse(R"({"event":"pane.created"})"));
  ASSERT_TRUE(event);
  // An event without data is valid and carries a JSON null, so callers can look at data without
  // first asking whether it was sent.
  EXPECT_TRUE(event->data.is_null());
  event = read<Event>(parse(R"({"event":"pane.exited","data":{"pane_id":"p1"}})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data["pane_id"], "p1");
}
