/*
 * Exercises how a stored quota row becomes a reported account, how a report is written as JSON and
 * read back, and how UTC times are converted to and from text. The row tests pass a fixed current
 * time into the conversion, so ages and resets come out the same on every run. The report tests
 * then compare exact JSON text, since the order of members and the choice between null and an
 * absent member are part of the format.
 */
#include "core/quota/model_json.h"
#include "core/quota/output.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using quota::Row;
using quota::output::State;
using Kind = quota::output::State::Kind;

TEST(ReportAccount, StateFromRow) {
  struct Case {
    const char* what;
    std::function<void(Row&)> set;
    Kind kind;
    std::int64_t age = 0;
    std::string text;
  };
  // Ages are counted back from this instant: a fetch at 99,700 is 300 s old and still Ok with age
  // 0 reported, while one at 99,699 is Stale and carries 301. For the smallest 64-bit time the
  // plain subtraction would overflow, so the expected age is the largest value instead.
  const std::int64_t now = 100'000;
  std::vector<Case> cases = {
      {"never fetched", [](Row&) {}, Kind::NeverFetched, 0, ""},
      {"hint without data", [](Row& r) { r.hint = "Open Antigravity or run agy"; }, Kind::NotSetUp, 0,
       "Open Antigravity or run agy"},
      {"hint is not shown once fetched",
       [&](Row& r) {
         // Both fields are set because a hint alone gives NotSetUp; with a fetch time present the
         // hint must leave no trace in the text.
         r.hint = "h";
         r.fetched_at = now;
       },
       Kind::Ok, 0, ""},
      {"error wins over data",
       [&](Row& r) {
         r.fetched_at = now;
         r.error = "Claude rate limited";
       },
       Kind::Error, 0, "Claude rate limited"},
      {"loading wins over error",
       [&](Row& r) {
         // The error text must vanish as well, as a row that is loading reports an empty text.
         r.error = "x";
         r.loading = true;
       },
       Kind::Loading, 0, ""},
      {"300 s old is ok", [&](Row& r) { r.fetched_at = now - 300; }, Kind::Ok, 0, ""},
      {"301 s old is stale", [&](Row& r) { r.fetched_at = now - 301; }, Kind::Stale, 301, ""},
      {"fetched at the first instant is as stale as can be",
       [&](Row& r) { r.fetched_at = std::numeric_limits<std::int64_t>::min(); }, Kind::Stale,
       std::numeric_limits<std::int64_t>::max(), ""},
  };
  for (const Case& c : cases) {
    Row row;
    // Each setter changes a fresh default row, so a case shows only the fields it sets.
    c.set(row);
    State st = quota::output::account(row, now).state;
    EXPECT_EQ(st.kind, c.kind) << c.what;
    EXPECT_EQ(st.age_secs, c.age) << c.what;
    EXPECT_EQ(st.text, c.text) << c.what;
  }
}

// A window whose reset time has come has started over: the share kept from before the reset is
// not shown as the share left, whatever made the row keep it (fresh data, failing fetches).
TEST(ReportAccount, AWindowPastItsResetHasNoShareLeft) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> resets_at;
    std::optional<double> left;
  };
  const std::int64_t now = 1'700'000'000;
  const Case cases[] = {
      {"reset an hour ago", now - 3600, std::nullopt},
      {"reset this second", now, std::nullopt},
      {"resets in a second", now + 1, 5.0},
      {"no reset time", std::nullopt, 5.0},
  };
  for (const Case& c : cases) {
    // The error changes the account's state but must have no say in whether the share is shown, so
    // both variants expect the same result.
    for (bool failing : {false, true}) {
      Row row;
      row.windows = {{"5-hour", 5.0, c.resets_at}};
      row.window_observed = {{"5-hour", now - 100}};
      // At 100 s the data is well within the 300 s limit, so a missing share can only come from
      // the reset time.
      row.fetched_at = now - 100;
      if (failing) row.error = "Claude API unreachable";
      quota::output::QuotaAccount acc = quota::output::account(row, now);
      ASSERT_EQ(acc.windows.size(), 1u) << c.what;
      EXPECT_EQ(acc.windows[0].left, c.left) << c.what << (failing ? ", failing" : "");
      // Only the share is dropped after a reset; the reset time itself is still reported.
      EXPECT_EQ(acc.windows[0].resets_at.has_value(), c.resets_at.has_value()) << c.what;
    }
  }
}

TEST(ReportAccount, JsonMembersInOrder) {
  // The resets_local texts depend on the time zone, so it is pinned before the row is converted.
  testing_support::ScopedEnv tz("TZ", "UTC");
  Row row;
  row.provider = "claude";
  row.name = "work";
  row.active = true;
  // The second window has no share, reset or observation time: the first two are written as null,
  // the local text is empty and observed_at is left out.
  row.windows = {{"5-hour", 42.5, 1'700'003'600}, {"7-day", std::nullopt, std::nullopt}};
  row.window_observed = {{"5-hour", 1'700'000'000}};
  row.resets = {1'700'086'400};
  row.fetched_at = 1'700'000'000;
  row.acct = "a1:0011223344556677";
  // Ten seconds after the fetch the state is ok, which is written with its kind alone, without age
  // or text.
  quota::output::QuotaAccount acc = quota::output::account(row, 1'700'000'010);
  EXPECT_EQ(jsonio::compact(jsonio::Json(acc)),
            R"({"provider":"claude","name":"work","active":true,"note":"","switchable":false,"tier":null,)"
            R"("fetched_at":"2023-11-14T22:13:20Z","resets":[{"label":"reset","left":null,)"
            R"("resets_at":"2023-11-15T22:13:20Z","resets_local":"Nov 15, 22:13"}],"windows":[)"
            R"({"label":"5-hour","left":42.5,"resets_at":"2023-11-14T23:13:20Z","resets_local":"Nov 14, 23:13",)"
            R"("observed_at":"2023-11-14T22:13:20Z"},{"label":"7-day","left":null,"resets_at":null,"resets_local":""}],)"
            R"("state":{"kind":"ok"},"acct":"a1:0011223344556677"})");
  // The bound member is absent from the text above and appears once set. It has to come last,
  // after acct, because back() reads the final member.
  acc.bound = true;
  EXPECT_TRUE(jsonio::Json(acc).back().get<bool>());
}

TEST(Report, RoundTripsThroughItsJson) {
  quota::output::QuotaReport report;
  report.machine = quota::output::Machine{std::nullopt, "Studio", "1.2.3"};
  report.generated_at = "2024-05-01T10:00:00Z";
  quota::output::QuotaAccount acc;
  acc.provider = "codex";
  acc.name = "w";
  acc.state = State{Kind::Stale, 400, ""};
  acc.windows = {{"5-hour", 1.5, "2024-05-01T11:00:00Z", "May 01, 11:00", std::nullopt}};
  report.accounts = {acc, acc};
  // The two accounts differ only in state, so the round trip covers both a state with an age and
  // one with a text.
  report.accounts[1].state = State{Kind::NotSetUp, 0, "hint"};
  // The values stand for claude, codex and cursor in that order. An unknown cost is written as
  // null and must stay distinct from a cost of 0.0.
  report.monthly_costs = {12.5, std::nullopt, 0.0};
  report.monthly_note = "note";
  report.monthly_estimated = {true, false, false};
  quota::snapshot::Snapshot snap;
  snap.claude = {{"uuid:abc", {{"m", {1, 2, 3, 4, 0.5}}}}};
  report.usage = quota::output::Usage{"2024-05", snap};

  std::string text = jsonio::compact(jsonio::Json(report));
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"machine":{"id":null,"label":"Studio","version":"1.2.3"},"generated_at")"));
  EXPECT_NE(text.find(R"("monthly_costs":{"claude":12.5,"codex":null,"cursor":0.0})"), std::string::npos);
  EXPECT_NE(text.find(R"("usage":{"month":"2024-05","sessions":{"schema":1,"sources":{"claude":[)"), std::string::npos);
  auto back = quota::read<quota::output::QuotaReport>(*jsonio::parse_strict(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, report);

  // A report without machine or usage omits those members entirely, whereas unknown costs are
  // still written as null.
  quota::output::QuotaReport bare;
  bare.generated_at = "x";
  EXPECT_EQ(jsonio::compact(jsonio::Json(bare)),
            R"({"schema":1,"generated_at":"x","accounts":[],"monthly_costs":{"claude":null,"codex":null,"cursor":null},)"
            R"("monthly_note":"","monthly_estimated":{"claude":false,"codex":false,"cursor":false}})");
}

TEST(Report, ReaderRejectsMalformedMembers) {
  // Each text has one defect: no schema, an unknown state kind, a stale state without its age, a
  // number as name, a negative schema, and an object where the accounts array belongs.
  for (const char* text : {
           R"({"generated_at":"x","accounts":[]})",
           R"({"schema":1,"generated_at":"x","accounts":[{"provider":"c","name":"n","state":{"kind":"odd"}}]})",
           R"({"schema":1,"generated_at":"x","accounts":[{"provider":"c","name":"n","state":{"kind":"stale"}}]})",
           R"({"schema":1,"generated_at":"x","accounts":[{"provider":"c","name":1,"state":{"kind":"ok"}}]})",
           R"({"schema":-1,"generated_at":"x","accounts":[]})",
           R"({"schema":1,"generated_at":"x","accounts":{}})",
       }) {
    auto parsed = jsonio::parse_strict(text);
    // Parsing must succeed here, so that the refusal below comes from the report reader and not
    // from broken JSON.
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(quota::read<quota::output::QuotaReport>(*parsed)) << text;
  }
  // A higher schema number and an unknown member are both accepted, and the number read is kept.
  auto ok = quota::read<quota::output::QuotaReport>(
      *jsonio::parse_strict(R"({"schema":2,"generated_at":"x","accounts":[],"extra":true})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->schema, 2u);
}

TEST(Iso, WritesAndReadsUtcTimes) {
  EXPECT_EQ(quota::output::iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(quota::output::iso(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(quota::output::iso(951'782'400), "2000-02-29T00:00:00Z");
  // These extremes lie far outside four-digit years, so no text is returned.
  EXPECT_FALSE(quota::output::iso(INT64_MAX));
  EXPECT_FALSE(quota::output::iso(INT64_MIN));
  EXPECT_EQ(quota::output::parse_iso("2000-02-29T00:00:00Z"), 951'782'400);
  // 01:30 at offset +01:30 is midnight UTC, and the quarter second is dropped.
  EXPECT_EQ(quota::output::parse_iso("2000-02-29T01:30:00.250+01:30"), 951'782'400);
  // In turn: empty, a day that leap-year February lacks, a space for the T, no zone, hour 24, and
  // a trailing character.
  for (const char* bad : {"", "2000-02-30T00:00:00Z", "2000-02-29 00:00:00Z", "2000-02-29T00:00:00",
                          "2000-02-29T24:00:00Z", "2000-02-29T00:00:00Zx"})
    EXPECT_FALSE(quota::output::parse_iso(bad)) << bad;
}

}  // namespace
