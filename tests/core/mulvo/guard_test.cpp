/*
 * Exercises the ledger that maps workspace, tab and pane ids to the terminals GUI calls created,
 * and the check that refuses forced worktree removal. `record` adds entries from a call's result,
 * `allows` weighs an id against a snapshot of running panes, and `prune` and `forget` remove
 * entries. Changes are saved at once, so tests often open the same path again to compare the file
 * with the ledger in memory.
 */
#include "core/mulvo/guard.h"

#include <sys/stat.h>

#include "tests/core/mulvo/fixture.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

using jsonio::Json;
using mulvo::guard::Ledger;
using testing_support::TempDir;

namespace {

using mulvo_test::parse;

// All four parameters are strings, so a swapped pair compiles unnoticed; the order is pane,
// terminal, tab, workspace.
mulvo::model::Pane pane(std::string id, std::string terminal, std::string tab, std::string ws) {
  mulvo::model::Pane p;
  p.pane_id = std::move(id);
  p.terminal_id = std::move(terminal);
  p.tab_id = std::move(tab);
  p.workspace_id = std::move(ws);
  return p;
}

// Only panes are filled in: each carries its tab and workspace id, which is all these tests need
// to place a terminal.
mulvo::model::Snapshot snapshot(std::vector<mulvo::model::Pane> panes) {
  mulvo::model::Snapshot s;
  s.panes = std::move(panes);
  return s;
}

// A ledger file in its own folder, with entries.
Ledger ledger_with(const TempDir& dir, std::map<std::string, std::string> entries) {
  std::string text = "{";
  // Size 1 means only the opening brace is there, so the first entry gets no comma: `{"p0":"T0"}`.
  for (const auto& [id, w] : entries)
    text += (text.size() > 1 ? "," : "") + jsonio::string_literal(id) + ":" + jsonio::string_literal(w);
  testing_support::write_file(dir / "created-x.json", text + "}");
  // The file is read at this point, so it must be written first; later changes to it do not reach
  // the returned ledger.
  return Ledger::at(dir / "created-x.json");
}

}  // namespace

TEST(MulvoGuard, LedgerNamesStayOneFileInTheDataDirectory) {
  TempDir dir;
  testing_support::ScopedEnv home("VOSSALINE_HOME", dir.path().string());
  struct Case {
    std::string name, file;
  };
  // Letters, digits and `.`, `-`, `_`, `@` stay, while the other characters here become % and two
  // hex digits. Since % is escaped too, "a/b" and "a%2Fb" get different files. ".." needs no
  // escape, because the prefix and suffix turn it into the plain name `created-...json`.
  for (const auto& c : std::vector<Case>{
           {"quillmore", "created-quillmore.json"},
           {"mac-mini@work.1_x", "created-mac-mini@work.1_x.json"},
           {"../../etc/passwd", "created-..%2F..%2Fetc%2Fpasswd.json"},
           {"SHA256:a+b/c=@s", "created-SHA256%3Aa%2Bb%2Fc%3D@s.json"},
           {"..", "created-...json"},
           {"100%", "created-100%25.json"},
       }) {
    auto ledger = Ledger::load(c.name);
    EXPECT_EQ(ledger.path(), dir / c.file) << c.name;
    EXPECT_EQ(ledger.path().parent_path(), dir.path()) << c.name;
  }
}

TEST(MulvoGuard, DamagedFilesReadAsEmpty) {
  TempDir dir;
  // One value that is not a string, or text after the closing brace, discards the whole file; the
  // good entries are not kept.
  for (std::string text : {"", "[]", R"({"a":1})", R"({"a":"t"} x)", "not json", R"({"a":null})"}) {
    testing_support::write_file(dir / "l.json", text);
    EXPECT_TRUE(Ledger::at(dir / "l.json").entries().empty()) << text;
  }
  EXPECT_TRUE(Ledger::at(dir / "missing.json").entries().empty());
  // With a repeated key the last value wins, so "b" is "t3". Spacing and key order do not matter.
  testing_support::write_file(dir / "l.json", " {\"b\": \"t2\", \"a\": \"t1\", \"b\": \"t3\"}\n");
  auto ledger = Ledger::at(dir / "l.json");
  EXPECT_EQ(ledger.entries(), (std::map<std::string, std::string>{{"a", "t1"}, {"b", "t3"}}));
}

TEST(MulvoGuard, SaveWritesSortedPrettyPrivateFile) {
  TempDir dir;
  auto ledger = Ledger::at(dir / "sub/created-x.json");
  // Saving creates the missing folder `sub`, and an empty ledger is still written, as "{}".
  ledger.save();
  EXPECT_EQ(testing_support::read_file(dir / "sub/created-x.json"), "{}");
  // No `save` follows, because `record` writes the file itself. Keys come out in byte order, which
  // puts "é" last, and the quote inside `w"1` is escaped.
  ledger.record("workspace.create", Json::object(),
                parse(R"({"workspace":{"workspace_id":"w\"1"},"tab":{"tab_id":"t1"},
                          "pane":{"pane_id":"é","terminal_id":"term-1"}})"));
  EXPECT_EQ(testing_support::read_file(dir / "sub/created-x.json"),
            "{\n  \"t1\": \"term-1\",\n  \"w\\\"1\": \"term-1\",\n  \"é\": \"term-1\"\n}");
  struct stat st {};
  ASSERT_EQ(stat((dir / "sub/created-x.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Ledger::at(dir / "sub/created-x.json").entries(), ledger.entries());
}

TEST(MulvoGuard, RecordsWhatGuiCallsCreated) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string method, params, result;
    Map expected;
  };
  // Carries both panes on purpose: `root_pane` wins, so the entries get T1, and neither "px" nor
  // "TX" is recorded.
  const std::string created =
      R"({"workspace":{"workspace_id":"w1"},"tab":{"tab_id":"t1"},
          "root_pane":{"pane_id":"p1","terminal_id":"T1"},"pane":{"pane_id":"px","terminal_id":"TX"}})";
  // The new ids all get the pane's terminal, so without a string `terminal_id` not even the tab is
  // recorded. A `root_pane` that is no object falls back to `pane`. For `worktree.open` only a
  // true `already_open` blocks recording; false and null do not. A moved pane takes the terminal
  // from the result, so "p0" goes from T0 to T7.
  const std::vector<Case> cases = {
      {"workspace.create", "{}", created, {{"w1", "T1"}, {"t1", "T1"}, {"p1", "T1"}}},
      {"worktree.create", "{}", created, {{"w1", "T1"}, {"t1", "T1"}, {"p1", "T1"}}},
      {"pane.split", "{}", R"({"pane":{"pane_id":"p2","terminal_id":"T2"}})", {{"p2", "T2"}}},
      {"tab.create", "{}", R"({"tab":{"tab_id":"t2"},"root_pane":"not an object","pane":{"pane_id":"p2","terminal_id":"T2"}})",
       {{"t2", "T2"}, {"p2", "T2"}}},
      {"tab.create", "{}", R"({"tab":{"tab_id":"t2"},"pane":{"pane_id":"p2"}})", {}},
      {"tab.create", "{}", R"({"tab":{"tab_id":"t2"},"pane":{"pane_id":"p2","terminal_id":7}})", {}},
      {"tab.create", "{}", R"({"pane":{"terminal_id":"T2","pane_id":5}})", {}},
      {"worktree.open", "{}", R"({"already_open":true,"pane":{"pane_id":"p2","terminal_id":"T2"}})", {}},
      {"worktree.open", "{}", R"({"already_open":false,"pane":{"pane_id":"p2","terminal_id":"T2"}})", {{"p2", "T2"}}},
      {"worktree.open", "{}", R"({"already_open":null,"pane":{"pane_id":"p2","terminal_id":"T2"}})", {{"p2", "T2"}}},
      {"pane.close", "{}", created, {}},
      // pane.move only follows a pane the ledger already holds (the held pane "p0" here).
      {"pane.move", R"({"pane_id":"stranger"})",
       R"({"move_result":{"pane":{"pane_id":"stranger","terminal_id":"T9"}}})", {}},
      {"pane.move", R"({"pane_id":"p0"})",
       R"({"move_result":{"pane":{"pane_id":"p0","terminal_id":"T0"},"created_tab":{"tab_id":"t5"},
           "created_workspace":{"workspace_id":"w5"}}})",
       {{"p0", "T0"}, {"t5", "T0"}, {"w5", "T0"}}},
      {"pane.move", R"({"pane_id":"p0"})",
       R"({"move_result":{"pane":{"pane_id":"p0","terminal_id":"T7"}}})", {{"p0", "T7"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto ledger = ledger_with(dir, {{"p0", "T0"}});
    ledger.record(c.method, parse(c.params), parse(c.result));
    Map expected = c.expected;
    // Adds the starting entry only where the case does not name "p0" itself, so the expected T7 of
    // the last case stays.
    expected.try_emplace("p0", "T0");
    EXPECT_EQ(ledger.entries(), expected) << c.method << " " << c.result;
    EXPECT_EQ(Ledger::at(ledger.path()).entries(), expected) << c.method << " " << c.result;
  }
}

TEST(MulvoGuard, AllowsOnlyWhatStillHoldsGuiTerminals) {
  TempDir dir;
  auto ledger = ledger_with(dir, {{"w1", "T1"}, {"t1", "T1"}, {"p1", "T1"}, {"p2", "T2"}});
  // The tab's first GUI pane p1 is gone, but p2 (a GUI terminal) still runs in t1.
  auto snap = snapshot({pane("p2", "T2", "t1", "w1"), pane("p3", "shell", "t1", "w1")});
  // One GUI terminal is enough: t1 was recorded with T1, which no longer runs, but p2 runs T2
  // there. The foreign pane p3 in the same tab does not prevent it.
  EXPECT_TRUE(ledger.allows("t1", snap));
  EXPECT_TRUE(ledger.allows("w1", snap));
  // Being listed does not help a pane that is missing from the snapshot.
  EXPECT_FALSE(ledger.allows("p1", snap));
  EXPECT_TRUE(ledger.allows("p2", snap));
  EXPECT_FALSE(ledger.allows("p3", snap));
  // No GUI terminal left in the tab.
  EXPECT_FALSE(ledger.allows("t1", snapshot({pane("p3", "shell", "t1", "w1")})));
  // A listed pane now runs another terminal: allowed only when that one is the GUI's too.
  EXPECT_FALSE(ledger.allows("p2", snapshot({pane("p2", "user-term", "t1", "w1")})));
  // T1 was recorded for p1, not p2: for a pane it is enough that its current terminal appears
  // anywhere in the ledger.
  EXPECT_TRUE(ledger.allows("p2", snapshot({pane("p2", "T1", "t1", "w1")})));
  // A pane the ledger does not list, running a GUI terminal.
  EXPECT_TRUE(ledger.allows("p8", snapshot({pane("p8", "T1", "t9", "w9")})));
  EXPECT_FALSE(ledger.allows("nothing", snap));
}

TEST(MulvoGuard, PruneAndForgetWriteOnlyOnChange) {
  TempDir dir;
  auto ledger = ledger_with(dir, {{"w1", "T1"}, {"p1", "T1"}, {"p2", "T2"}});
  auto file = ledger.path();

  // Unchanged: the file is not touched (removing it shows whether it is written again).
  std::filesystem::remove(file);
  // Both terminals still run and w1 still holds one, so nothing is dropped. The ids come back
  // sorted, as the ledger's map keeps them.
  auto ids = ledger.prune(snapshot({pane("p1", "T1", "t1", "w1"), pane("p2", "T2", "t1", "w1")}));
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2", "w1"}));
  EXPECT_FALSE(std::filesystem::exists(file));
  ledger.forget("not-held");
  EXPECT_FALSE(std::filesystem::exists(file));

  // p2 is gone; the GUI terminal T1 moved into a new pane p7, which is adopted.
  ids = ledger.prune(snapshot({pane("p7", "T1", "t3", "w1")}));
  // p1 goes as well, since T1 now runs under p7; w1 stays because p7 lies in it.
  EXPECT_EQ(ids, (std::vector<std::string>{"p7", "w1"}));
  EXPECT_EQ(Ledger::at(file).ids(), ids);

  ledger.forget("w1");
  EXPECT_EQ(Ledger::at(file).ids(), std::vector<std::string>{"p7"});

  // With no panes running, nothing can be kept, and the emptied ledger is written out rather than
  // the file being deleted.
  EXPECT_TRUE(ledger.prune(snapshot({})).empty());
  EXPECT_EQ(testing_support::read_file(file), "{}");
}

TEST(MulvoGuard, FailedSaveIsReportedAndKeepsEntries) {
  TempDir dir;
  testing_support::write_file(dir / "blocker", "a file where a folder should be");
  auto ledger = Ledger::at(dir / "blocker/created-x.json");
  // Capturing has to start before `record`, whose save prints the message; the test then expects
  // that one line and nothing else.
  testing::internal::CaptureStderr();
  ledger.record("pane.split", Json::object(), parse(R"({"pane":{"pane_id":"p1","terminal_id":"T1"}})"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "quillmore: can't save " + (dir / "blocker/created-x.json").string() +
                     ": Not a directory\n");
  // The entry stays in memory despite the failed save, so the guard still recognizes the pane
  // while this ledger lives.
  EXPECT_EQ(ledger.ids(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(ledger.allows("p1", snapshot({pane("p1", "T1", "t", "w")})));
}

TEST(MulvoGuard, WorktreeRemovalCannotForce) {
  struct Case {
    std::string method, params;
    bool ok;
  };
  // Once either key is present, only a literal false passes: null and 0 are refused just like
  // true. Parameters that are no object pass, and so does "force" on another method.
  for (const auto& c : std::vector<Case>{
           {"worktree.remove", "{}", true},
           {"worktree.remove", R"({"force":false,"trust_repository":false})", true},
           {"worktree.remove", R"({"force":true})", false},
           {"worktree.remove", R"({"force":null})", false},
           {"worktree.remove", R"({"force":0})", false},
           {"worktree.remove", R"({"trust_repository":true})", false},
           {"worktree.remove", "[1]", true},
           {"pane.close", R"({"force":true})", true},
       }) {
    auto r = mulvo::guard::check_params(c.method, parse(c.params));
    EXPECT_EQ(r.has_value(), c.ok) << c.method << c.params;
    if (!r) {
      EXPECT_EQ(r.error().kind(), mulvo::Error::Kind::refused);
      EXPECT_EQ(r.error().message(), "worktree removal cannot force or bypass repository trust");
    }
  }
}
