// The insights document's printed JSON: every kind of member on a small document, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/insights/fleet.h"
#include "core/insights/report_json.h"
#include "tests/support/tempdir.h"

namespace {

using namespace insights;

usage::report::Tokens tokens(std::uint64_t base) { return {base, base + 1, base + 2, base + 3, 4 * base + 6}; }

Insights small_document() {
  Insights d;
  d.generated_at_ms = 1760000000123;
  d.range = Range::custom("2026-01-01", "2026-01-31");
  d.range_days = 31;
  d.since = "2026-01-01";
  d.until = "2026-01-31";
  d.timezone = "Europe/Paris";
  d.usage.totals = {tokens(10), 1.25, 3, 2, {"mystery-1"}};
  fold::Bucket day{"2026-01-02", tokens(1), 0.1, 2, {{"claude", 5}, {"codex", 7}}};
  d.usage.daily = {day};
  d.usage.weekly = {day};
  d.usage.by_model = {fold::Bucket{"m\"odel\n", tokens(2), std::numeric_limits<double>::quiet_NaN(), 1, {}}};
  d.usage.heatmap = {{{1, 2}, {3, 4}}, {}};
  d.usage.sessions = {{"claude", "s1", "Title é", "/p", -5, 60000, 1.5, tokens(3), 0.3, 4, {"a", "b"}}};
  d.blocks = {{"claude", 1, 2, 3, tokens(4), 2.5, 6, {"m"}, true}};
  d.burn = {{"codex", 1.5, 0.25, 30, 1e21, std::numeric_limits<double>::infinity()}};
  d.cursor = {12.5, std::nullopt, {{"2026-01-02", "gpt", 3}}};
  d.cursor_pending = true;
  d.patterns.sessions = 2;
  d.patterns.active_hours = 0.1;
  d.patterns.interrupts = 4294967295u;
  d.patterns.switches_per_day = 1.0 / 3;
  d.patterns.hyperfocus_days = {"2026-01-03"};
  d.patterns.waves = {{"2026-01-01", "2026-01-04", 4, 7.75, 9}};
  d.patterns.hours = {0, 1, 2};
  d.patterns.weekdays = {7};
  d.patterns.days = {{"2026-01-02", 2.5, 1, 2, 3, 4, 5, 100, 200}};
  d.patterns.projects = {{"/p", 2, 3, 4.5, "2026-01-01", "2026-01-02", -1, true}};
  d.patterns.session_rows = {{"codex", "r1", "/q", 10, 20, 0.5, 6, 1, 2, 3, 4, 5}};
  d.timing = {12, 3, 4};
  d.machines = {{"local", "This Mac", true, fleet::Status::Ok, true, std::nullopt, 2, 100},
                {"m2", "Other", false, fleet::Status::Offline, false, 1759999999000, 0, 0}};
  d.fleet_pending = true;
  d.activity = {{"b", {1, 2.5}}, {"a", {}}};
  d.machine_id = "abc";
  patterns::PatternsRaw raw;
  raw.excluded_sessions = 1;
  raw.files_touched = 2;
  raw.sessions = {{d.patterns.session_rows[0], {5, 6}}};
  d.patterns_raw = raw;
  return d;
}

TEST(InsightsDocument, PrintedFormIsPinned) {
  const auto golden = std::filesystem::path(QUILLMORE_TESTS_DIR) / "core/insights/report_small.json";
  EXPECT_EQ(to_pretty(small_document()), testing_support::read_file(golden));
}

// The pieces of the document, its long lists written apart in runs, make the text it has
// written at once, for lists of one element, of a run and one, of a few runs, with the raw
// patterns present or absent; and the document is left as it was.
TEST(InsightsDocument, ItsPiecesMakeTheTextWrittenAtOnce) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65}, std::size_t{200}}) {
    for (bool raw : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (raw ? " with raw patterns" : ""));
      Insights d = small_document();
      if (!raw) d.patterns_raw.reset();
      auto grow = [n](auto& list) {
        if (list.empty()) return;
        auto one = list.front();
        list.assign(n, one);
      };
      grow(d.usage.daily);
      grow(d.usage.sessions);
      // Texts that the writer escapes, in lists and around them.
      if (n > 1) {
        for (std::size_t i = 0; i < d.usage.sessions.size(); ++i) d.usage.sessions[i].id = "s\n\"" + std::to_string(i);
        d.usage.by_model.at(0).key = "a\nb\\";
      }
      grow(d.blocks);
      grow(d.patterns.days);
      grow(d.patterns.session_rows);
      if (d.patterns_raw) grow(d.patterns_raw->sessions);
      const std::string at_once = to_pretty(d);
      std::string joined;
      for (const std::string& piece : pretty_pieces(d)) joined += piece;
      EXPECT_EQ(joined, at_once);
      EXPECT_EQ(to_pretty(d), at_once);
      if (n == 1 && raw) {
        EXPECT_EQ(at_once, to_pretty(small_document()));
      }
    }
  }
}

TEST(InsightsDocument, RangeKindsAndAbsentRawPatterns) {
  struct Case {
    Range range;
    const char* json;
  } cases[] = {
      {Range::all(), R"({"kind":"all"})"},
      {Range::last(7), R"({"kind":"days","days":7})"},
      {Range::custom("a", "b"), R"({"kind":"custom","since":"a","until":"b"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonio::compact(to_json(c.range)), c.json);
    EXPECT_EQ(jsonio::record::read<Range>(to_json(c.range)), c.range) << c.json;
  }
  EXPECT_EQ(jsonio::record::read<Range>(*jsonio::parse(R"({"kind":"weeks"})")).error(),
            "invalid type: string \"weeks\", expected a range kind");
  const fleet::InsightsMachine machine{"m2", "Other", false, fleet::Status::NoCli, true, 5, 1, 2};
  EXPECT_EQ(jsonio::record::read<fleet::InsightsMachine>(jsonio::record::write(machine)), machine);
  Insights d;
  EXPECT_FALSE(to_json(d).contains("patternsRaw"));
  EXPECT_TRUE(to_json(d)["machineId"].is_null());
}

// Another machine's activity series goes into this Mac's chart only as far as it is one: entries
// with a key that is no hour, more than ten numbers, or a negative figure are left out, and the
// rest of the reply still reads.
TEST(InsightsReply, ActivityEntriesThatAreNoSeriesAreLeftOut) {
  jsonio::Json reply = to_json(small_document());
  reply["activity"] = jsonio::Json::parse(
      R"({"499510":[1,2.5],"-3":[0,0,0,0,0,0,0,0,0,9],"+7":[-0.0],"hour":[1],"5.0":[1],"499511":[-5,1],)"
      R"("499512":[1,1,1,1,1,1,1,1,1,1,1],"499513":[1e308]})");
  auto read = fleet::read_remote(jsonio::compact(reply));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->activity,
            (activity::Map{
                {"499510", {1, 2.5}}, {"-3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}, {"+7", {-0.0}}, {"499513", {1e308}}}));
  EXPECT_EQ(read->usage.totals.requests, 3u);
}

}  // namespace
