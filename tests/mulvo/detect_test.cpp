// Agent detection's parts: the manifests (the shipped Antigravity one and the built-in ones),
// their screen rules, the state tracker, and the ids of new catalogue machines.
#include <gtest/gtest.h>

#include "mulvo/catalogue.h"
#include "mulvo/detect.h"
#include "core/mulvo/discovery.h"
#include "tests/support/tempdir.h"

namespace {

namespace detect = mulvo::program::detect;
using namespace std::chrono_literals;

// Returns a reference into a list that is loaded once and lives until the program ends, so the
// test cases can hold it safely. An id that isn't built in throws, which fails the calling test.
const detect::Manifest& built_in(const std::string& id) {
  // The folder doesn't exist, so `load` has no files to read and gives only the built-in
  // manifests.
  static const auto all = detect::load("/nonexistent");
  for (const auto& m : all)
    if (m.id == id) return m;
  throw std::runtime_error("no built-in manifest " + id);
}

TEST(Manifests, TheShippedManifestReadsWithItsAliasesAndRules) {
  // This manifest is parsed from its text on purpose: the list that `load` returns below holds no
  // "agy".
  auto agy = detect::parse_manifest(mulvo::manifest_text());
  ASSERT_TRUE(agy) << agy.error();
  EXPECT_EQ(agy->names, (std::vector<std::string>{"agy", "antigravity", "antigravity-cli"}));
  // This must stop the test on a mismatch, because the next lines index `rules` directly. They
  // depend on the manifest's order too: a rule inserted before index 3 shifts both positions
  // checked here.
  ASSERT_EQ(agy->rules.size(), 7u);
  EXPECT_EQ(agy->rules[3].id, "legacy_permission_prompt");
  EXPECT_EQ(agy->rules[3].any.size(), 2u);
  EXPECT_EQ(agy->rules[5].bottom_lines, 12u);
  std::vector<std::string> ids;
  for (const auto& m : detect::load("/nonexistent")) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor"}));
}

TEST(Manifests, ScreensGiveTheStateOfTheStrongestRule) {
  auto agy = *detect::parse_manifest(mulvo::manifest_text());
  struct Case {
    // A reference, not a copy: `agy` above and the static list behind `built_in` both have to
    // outlive the cases.
    const detect::Manifest& manifest;
    std::string screen;
    // No value means that no rule matched the screen, which is different from a rule that gives a
    // state.
    std::optional<std::string> state;
  };
  std::vector<Case> cases = {
      {agy, "edit main.rs?\n\n  \u2191\u2193 Navigate \u00b7 Tab amend  \n\n", "blocked"},
      {agy, "Which one?\n  navigate  esc skip\n", "blocked"},
      // Only the last two non-empty lines count for this rule.
      {agy, "navigate\ntab amend\nthree\nfour\n", std::nullopt},
      {agy, "Do you trust the contents of this project?\n> Yes, I trust this folder\nEnter confirm\n", "blocked"},
      {agy, "Requesting permission for: rm -rf build\n...\nDo you want to proceed?\n", "blocked"},
      {agy, "Requesting permission for: rm\nnothing else\n", std::nullopt},
      {agy, "output\n  \u2500\u2500\u2500\u2500 esc to cancel\n", "working"},
      {agy, "output\n  \u2500\u2500 esc to cancel\n", std::nullopt},
      {agy, "\u280b Thinking about it\n", "working"},
      {agy, "\u2800 blank braille is no spinner\n", std::nullopt},
      {agy, "\u25cf Agent(search the tree)\n", "working"},
      {agy, "tasks \u00b7 3 SubAgents running\n", "working"},
      {agy, "tasks \u00b7 0 subagents\n", std::nullopt},
      // A spinner and a permission prompt at once: the prompt wins.
      {agy, "\u280b Working\nnavigate \u00b7 tab amend\n", "blocked"},
      {agy, "> \n", std::nullopt},
      {built_in("claude"), "Bash(rm x)\n Do you want to proceed?\n \u276f 1. Yes\n   2. No\n", "blocked"},
      {built_in("claude"), "\u2733 Pondering\u2026 (esc to interrupt)\n> \n", "working"},
      {built_in("codex"), "Allow command?\n  y / n\n", "blocked"},
      {built_in("cursor"), "Run this command?\n (y) (enter)\n", "blocked"},
      {agy, std::string("bad \xff bytes\n"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::screen_state(c.manifest, c.screen), c.state) << c.screen;
}

TEST(Manifests, BadManifestsAreRefusedWithTheirLine) {
  struct Case {
    std::string text, error;
  };
  std::vector<Case> cases = {
      {"", "id must be a non-empty string"},
      {"id = \"a\"\nid = \"b\"\n", "line 2: key id defined twice"},
      {"id = \"a\nb\"\n", "line 1: unterminated string"},
      {"id = \"a\\q\"\n", "line 1: bad escape"},
      {"id = \"a\" x\n", "line 1: unexpected text after a value"},
      {"id = \"a\"\naliases = [\"x\",\n", "line 3: unclosed array"},
      {"id = \"a\"\n[[rules]]\nstate = 5\n", "rule : state must be a string"},
      {"id = \"a\"\n[[rules]\n", "line 2: unclosed table header"},
      {"id = \"a\"\n[[rules]]\nstate = \"x\"\nregex = ['(']\n", "rule : pattern \"(\": missing closing parenthesis"},
      {"id = \"a\"\n[[rules]]\nstate = \"x\"\nany = [1]\n", "rule : any must be an array of tables"},
      {"id = " + std::string(40, '[') + std::string(40, ']') + "\n", "line 1: values nested too deeply"},
      {"id = '''a'''\n", "line 1: multi-line strings are not supported"},
      {"id = \"\\uD800\"\n", "line 1: bad unicode escape"},
  };
  for (const auto& c : cases) {
    auto m = detect::parse_manifest(c.text);
    // Has to end the test when parsing succeeds, since reading `error()` from a result that holds
    // a value is undefined.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
  // The accepted counterpart: comments, a single-quoted string, an array over several lines with a
  // trailing comma, and an unknown key, `extra`, that doesn't refuse the manifest.
  auto ok = detect::parse_manifest("# comment\nid = 'x' # trailing\naliases = [\n  \"y\", # one\n]\nextra = { a = 1, b = true }\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->names, (std::vector<std::string>{"x", "y"}));
}

// Values of the wrong type anywhere in a manifest refuse it with a reason; none may throw, for
// one bad file in the folder would stop the server that loads it.
TEST(Manifests, FieldsOfTheWrongTypeAreRefused) {
  struct Case {
    std::string text, error;
  };
  // A valid start, so that in the cases using it the only fault is the field under test.
  const std::string head = "id = \"a\"\n";
  std::vector<Case> cases = {
      {"id = 5\n", "id must be a non-empty string"},
      {"[id]\n", "id must be a non-empty string"},
      {head + "aliases = \"b\"\n", "aliases must be an array of strings"},
      {head + "aliases = [true]\n", "aliases must be an array of strings"},
      {head + "rules = \"r\"\n", "rules must be tables"},
      {head + "rules = [1]\n", "rules must be tables"},
      {head + "rules = [\"r\"]\n", "rules must be tables"},
      {head + "rules = [[{ state = \"x\" }]]\n", "rules must be tables"},
      {head + "rules = [{ state = \"x\" }, 2]\n", "rules must be tables"},
      {head + "[[rules]]\nid = [\"r\"]\nstate = \"x\"\n", "rule id must be a string"},
      {head + "[[rules]]\nid = 7\nstate = \"x\"\n", "rule id must be a string"},
      {head + "[[rules]]\nid = false\nstate = \"x\"\n", "rule id must be a string"},
      {head + "[[rules]]\nid = { a = 1 }\nstate = \"x\"\n", "rule id must be a string"},
      {head + "[[rules]]\nid = \"r\"\nstate = [\"x\"]\n", "rule r: state must be a string"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\npriority = \"9\"\n", "rule r: priority must be an integer"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\nregion = 12\n", "rule r: region must be a string"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\ncontains = \"y\"\n", "rule r: contains must be an array of strings"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\nregex = [1]\n", "rule r: regex must be an array of strings"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\nline_regex = { a = 'b' }\n",
       "rule r: line_regex must be an array of strings"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\nany = { contains = [\"y\"] }\n",
       "rule r: any must be an array of tables"},
      {head + "[[rules]]\nid = \"r\"\nstate = \"x\"\nany = [{ contains = [[\"y\"]] }]\n",
       "rule r: contains must be an array of strings"},
  };
  for (const auto& c : cases) {
    // Declared outside the macro, which runs its statement in a block of its own. It starts out
    // holding an empty manifest, not an error, so the check for failure below passes only if the
    // parser really returned one.
    std::expected<detect::Manifest, std::string> m;
    ASSERT_NO_THROW(m = detect::parse_manifest(c.text)) << c.text;
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
  // Beside them in the folder, the good manifests still load.
  testing_support::TempDir dir;
  // The index gives each refused text a file of its own, so none overwrites another.
  for (size_t i = 0; i < cases.size(); ++i)
    testing_support::write_file(dir.path() / ("bad" + std::to_string(i) + ".toml"), cases[i].text);
  testing_support::write_file(dir.path() / "good.toml", head + "[[rules]]\nid = \"r\"\nstate = \"x\"\n");
  std::vector<std::string> ids;
  for (const auto& m : detect::load(dir.path())) ids.push_back(m.id);
  // The good file shares the id "a" with many refused ones, yet "a" appears once, after the
  // built-ins.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "a"}));
}

TEST(Manifests, AFileOfTheFolderReplacesTheBuiltInOfItsId) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "claude.toml", "id = \"claude\"\naliases = [\"cc\"]\n");
  // A key without a value: the file is skipped and its neighbours still load.
  testing_support::write_file(dir.path() / "broken.toml", "id = \n");
  testing_support::write_file(dir.path() / "extra.toml", "id = \"extra\"\n");
  auto all = detect::load(dir.path());
  std::vector<std::string> ids;
  for (const auto& m : all) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "extra"}));
  // The replacement keeps the built-in's place at index 0, and its names are the id followed by
  // the file's own aliases.
  EXPECT_EQ(all[0].names, (std::vector<std::string>{"claude", "cc"}));
  // `match` returns a pointer into `all`, so addresses can be compared. "bash" belongs to no
  // manifest and is passed over for "cc". Names must match whole: "claude-code" below finds
  // nothing, although it begins with "claude".
  EXPECT_EQ(detect::match(all, {"bash", "cc"}), &all[0]);
  EXPECT_EQ(detect::match(all, {"cursor-agent"}), &all[2]);
  EXPECT_EQ(detect::match(all, {"claude-code"}), nullptr);
}

TEST(Tracker, ActivityMakesWorkThatSettlesIntoDone) {
  detect::Tracker t;
  // Times are passed in as offsets from this one, so the test never sleeps.
  auto t0 = detect::Tracker::Clock::now();
  EXPECT_EQ(t.update(std::nullopt, "a", t0), "idle");
  EXPECT_EQ(t.update(std::nullopt, "a", t0 + 250ms), "idle");
  // The text changed from "a" to "b", and that alone counts as work when no rule gives a state.
  EXPECT_EQ(t.update(std::nullopt, "b", t0 + 500ms), "working");
  EXPECT_EQ(t.update(std::nullopt, "b", t0 + 1s), "working");
  // The quiet time runs from the last change, at 500 ms, and not from the last update at 1 s.
  // Reaching it exactly is enough.
  EXPECT_EQ(t.update(std::nullopt, "b", t0 + 500ms + detect::Tracker::QUIET), "done");
  EXPECT_EQ(t.update(std::nullopt, "b", t0 + 10s), "done");
  EXPECT_EQ(t.update("blocked", "c", t0 + 11s), "blocked");
  // A state from a rule wins while it lasts. Once it is gone and the text stays "c", the tracker
  // returns to "idle", not "done".
  EXPECT_EQ(t.update(std::nullopt, "c", t0 + 20s), "idle");
}

TEST(Catalogue, NewIdsComeFromTheTargetsHost) {
  // Both "studio" and "studio-2" are in use, so the first case has to count on to "studio-3".
  std::vector<machine::Machine> taken = {{"studio", "", "", "", true, false}, {"studio-2", "", "", "", true, false}};
  struct Case {
    std::string target, id;
  };
  for (const auto& c : std::vector<Case>{{"studio", "studio-3"},
                                         {"ssh://me@Mini.local:2222", "mini-local"},
                                         {"me@10.0.0.7", "10-0-0-7"},
                                         {"-x", "x"},
                                         {"@@@", "machine"},
                                         // "local" names this computer itself everywhere.
                                         {"local", "local-2"},
                                         {"me@Local.:22", "local-2"},
                                         {std::string(80, 'a'), std::string(48, 'a')}})
    EXPECT_EQ(mulvo::program::catalogue::new_id(c.target, taken), c.id) << c.target;
}

}  // namespace
