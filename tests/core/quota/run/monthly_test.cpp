/*
 * Checks how a month's costs are put together from several machines and when a finished record may
 * be used again. The compute tests pass in source results, a previous record and a Cursor result,
 * then read the costs and the note. The others cover the filter for remote targets, the parser for
 * a remote's snapshot, and get, which either returns the previous record or computes a new one for
 * the current month in Los Angeles.
 */
#include "core/quota/monthly.h"
#include "core/quota/monthly_json.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using quota::monthly::CursorResult;
using quota::monthly::Monthly;
using quota::monthly::SourceResult;
using quota::snapshot::Counts;
using quota::snapshot::Snapshot;

// An owned string, so that the expected tails can be appended with +.
const std::string NOTE(quota::monthly::NOTE);

// One claude session and no codex, which the notes below count as `1 claude/0 codex`.
Snapshot one(const char* session, double claude_cost) {
  Snapshot s;
  s.claude = {{session, {{"opus", Counts{10, 10, 0, 0, claude_cost}}}}};
  return s;
}

Snapshot codex_only(double cost) {
  Snapshot s;
  s.codex = {{"uuid:c1", {{"gpt", Counts{10, 10, 0, 0, cost}}}}};
  return s;
}

// A default result: the Cursor cost stays empty and the note says nothing about Cursor.
CursorResult not_approved() { return CursorResult{}; }

TEST(MonthlyCompute, SourcesFallBackToTheLastGoodSnapshotOfTheMonth) {
  Monthly previous;
  previous.month = "2026-12";
  // Costs 2.0 where the fresh answer costs 3.0, so the sum tells which was used: 1 + 3 = 4 when
  // mini answers, 1 + 2 = 3 when its old snapshot stands in.
  previous.sources["mini"] = one("uuid:m1", 2.0);
  struct Case {
    const char* what;
    std::string month;
    std::vector<std::pair<std::string, SourceResult>> sources;
    std::optional<double> claude;
    std::string note_tail;
  };
  // A failed source falls back only if the previous record is of the same month and holds a
  // snapshot under that name. The third case fails the first condition, the fourth the second. The
  // cost is then empty rather than the 1.0 known from local, and the note gives no session counts.
  std::vector<Case> cases = {
      {"both sources answer", "2026-12", {{"local", one("uuid:l1", 1.0)}, {"mini", one("uuid:m1", 3.0)}}, 4.0,
       " \u00b7 local 1 claude/0 codex; mini 1 claude/0 codex"},
      {"a failing remote with a snapshot of this month",
       "2026-12",
       {{"local", one("uuid:l1", 1.0)}, {"mini", std::unexpected(std::string("unreachable"))}},
       3.0,
       " \u00b7 mini usage stale (unreachable; last good snapshot); local 1 claude/0 codex; mini 1 claude/0 codex"},
      {"a failing remote in a new month", "2027-01",
       {{"local", one("uuid:l1", 1.0)}, {"mini", std::unexpected(std::string("unreachable"))}}, std::nullopt,
       " \u00b7 mini usage unavailable (unreachable); total incomplete"},
      {"a new remote that fails", "2026-12",
       {{"local", one("uuid:l1", 1.0)}, {"studio", std::unexpected(std::string("snapshot failed"))}}, std::nullopt,
       " \u00b7 studio usage unavailable (snapshot failed); total incomplete"},
  };
  for (const Case& c : cases) {
    Monthly got = quota::monthly::compute(c.month, c.sources, previous, not_approved(), 1000);
    EXPECT_EQ(got.month, c.month) << c.what;
    EXPECT_EQ(got.checked, 1000) << c.what;
    EXPECT_EQ(got.costs.claude, c.claude) << c.what;
    // One source without figures empties the codex cost too, not just the claude one.
    if (!c.claude) {
      EXPECT_FALSE(got.costs.codex) << c.what;
    }
    EXPECT_EQ(got.note, NOTE + c.note_tail) << c.what;
    EXPECT_FALSE(got.costs.cursor) << c.what;
  }
}

// A source with codex sessions alone still counts, and its snapshot is kept in the record for
// later fallback.
TEST(MonthlyCompute, CodexCostWithoutAnyClaudeSession) {
  Monthly got = quota::monthly::compute("2026-12", {{"local", codex_only(1.25)}}, std::nullopt, not_approved(), 5);
  EXPECT_EQ(got.costs.codex, 1.25);
  EXPECT_EQ(got.sources.size(), 1u);
}

TEST(MonthlyCompute, CursorSpendOrItsFailure) {
  // An empty snapshot is a valid answer with zero sessions, not a failure.
  std::vector<std::pair<std::string, SourceResult>> sources = {{"local", Snapshot{}}};
  CursorResult spend{true, 12.5};
  CursorResult failed{true, std::unexpected(std::string("Cursor events not fetched yet"))};
  EXPECT_EQ(quota::monthly::compute("2026-12", sources, std::nullopt, spend, 1).costs.cursor, 12.5);
  Monthly f = quota::monthly::compute("2026-12", sources, std::nullopt, failed, 1);
  EXPECT_FALSE(f.costs.cursor);
  // The Cursor failure follows the session counts, whereas a failed machine is named before them.
  EXPECT_EQ(f.note, NOTE + " \u00b7 local 0 claude/0 codex; Cursor events not fetched yet");
  // Size in bytes. The other checks build their expected text from NOTE itself, so they would not
  // notice a change in its length.
  EXPECT_EQ(NOTE.size(), 119u);
}

TEST(MonthlyRemotes, KeepsOnlyUsableTargets) {
  auto value = jsonio::parse(R"(["mini", "-oProxyCommand=x", "", "a b", "host/path", 7, null,
    "ssh://me@studio.local:2222", "ssh://", ")" + std::string(256, 'a') + R"(", "u@h%1"])");
  ASSERT_TRUE(value);
  EXPECT_EQ(quota::monthly::remotes(*value),
            (std::vector<std::string>{"mini", "ssh://me@studio.local:2222", "u@h%1"}));
  EXPECT_TRUE(quota::monthly::remotes(jsonio::Json("mini")).empty());
}

// Whitespace after the document is accepted, but any other trailing text is not. A wrong schema
// number, a session id without the `uuid:` form, broken JSON and lists outside `sources` all give
// the same error.
TEST(MonthlyReadRemote, OnlySchemaOneWithCanonicalSessions) {
  std::string good = R"({"schema":1,"sources":{"claude":[{"session":"uuid:1","models":{}}],"codex":[]}})";
  EXPECT_TRUE(quota::monthly::read_remote(good + " \t\r\n"));
  for (std::string bad : {std::string(R"({"schema":2,"sources":{"claude":[],"codex":[]}})"),
                          std::string(R"({"schema":1,"sources":{"claude":[{"session":"abc","models":{}}],"codex":[]}})"),
                          good + " x", std::string("not json"), std::string(R"({"schema":1,"claude":[],"codex":[]})")}) {
    auto got = quota::monthly::read_remote(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "unsupported snapshot") << bad;
  }
}

TEST(MonthlyGet, ReusesTheRecordOfThisMonthWhileYoung) {
  testing_support::TempDir dir;
  // Both variables point into the temporary folder, so the sessions of whoever runs the test are
  // not counted.
  testing_support::ScopedEnv claude("CLAUDE_CONFIG_DIR", (dir / "claude").string());
  testing_support::ScopedEnv codex("CODEX_HOME", (dir / "codex").string());
  const std::int64_t now = 1797523939;  // 2026-12-17 in Los Angeles
  auto la = quota::monthly::la_month(now);
  ASSERT_TRUE(la);
  EXPECT_EQ(la->month, "2026-12");
  EXPECT_EQ(la->first_day, "20261201");
  EXPECT_EQ(la->start, 1796112000);  // 2026-12-01T08:00:00Z

  Monthly previous;
  previous.month = "2026-12";
  previous.checked = now - 300;
  previous.note = "kept";
  // Compares the whole record, including the note `kept`, which shows that nothing was computed
  // again at an age of 300 s. The next call forces a refresh at the same age.
  EXPECT_EQ(quota::monthly::get(previous, dir / "data", dir.path(), false, now), previous);
  Monthly refreshed = quota::monthly::get(previous, dir / "data", dir.path(), true, now);
  EXPECT_EQ(refreshed.checked, now);
  // A record checked after now was computed while the clock ran ahead: it tells nothing of how
  // old its figures are, and is computed again rather than kept until the clock passes it.
  previous.checked = now + 86400;
  EXPECT_EQ(quota::monthly::get(previous, dir / "data", dir.path(), false, now).checked, now);
  // The smallest 64-bit value: now minus this would overflow, so the age cannot come from a plain
  // subtraction. The record must count as old.
  previous.checked = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(quota::monthly::get(previous, dir / "data", dir.path(), false, now).checked, now);
  // Age zero is the edge between young and ahead of the clock, and it is still reused.
  previous.checked = now;
  EXPECT_EQ(quota::monthly::get(previous, dir / "data", dir.path(), false, now), previous);
  // A record of last month is never reused, however young.
  previous.month = "2026-11";
  previous.checked = now - 1;
  EXPECT_EQ(quota::monthly::get(previous, dir / "data", dir.path(), false, now).month, "2026-12");

  // Around the turn of the month a young record is reused only when it is of the month it is in
  // Los Angeles, 8 hours behind UTC in December.
  struct Case {
    std::int64_t now;
    std::string record_month;
    bool reused;
  } cases[] = {
      {1796110200, "2026-11", true},   // 2026-12-01T07:30Z: still November 30 there
      {1796110200, "2026-12", false},
      {1796113800, "2026-12", true},   // 2026-12-01T08:30Z: December 1
      {1796113800, "2026-11", false},
  };
  for (const Case& c : cases) {
    previous.month = c.record_month;
    // One minute old in each case, so only the month can decide.
    previous.checked = c.now - 60;
    Monthly got = quota::monthly::get(previous, dir / "data", dir.path(), false, c.now);
    EXPECT_EQ(got == previous, c.reused) << c.now << " " << c.record_month;
    // A recomputed record takes the Los Angeles month as well: at 07:30Z on December 1 it is still
    // `2026-11`.
    EXPECT_EQ(got.month, c.now == 1796110200 ? "2026-11" : "2026-12") << c.now << " " << c.record_month;
  }
}

}  // namespace
