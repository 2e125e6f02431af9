/*
 * Checks the rules that decide what happens to an account's quota row: whether a stored row still
 * belongs to a reference, how new readings merge with old ones, what a success or failure changes,
 * and when the next fetch is due. Times are plain integers passed in as arguments, so no test
 * depends on the clock. merge_windows and apply share the per-label observation times, which is
 * how an old reading is kept from undoing a newer one. The larger rule sets are tables whose first
 * field names the case in a failure message.
 */
#include "core/quota/cache.h"
#include "core/quota/model.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using quota::AccountRef;
using quota::ClaudeProfile;
using quota::Row;
using quota::Win;

// Defaults let a case name only what matters to it. The two flags stand side by side, active first
// and then switchable, so a swap would compile silently.
AccountRef ref(std::string provider, std::string name, std::optional<std::string> acct = {},
                bool active = false, bool switchable = false, std::optional<std::string> tier = {}) {
  AccountRef r;
  r.provider = std::move(provider);
  r.name = std::move(name);
  r.acct = std::move(acct);
  r.active = active;
  r.switchable = switchable;
  r.tier = std::move(tier);
  return r;
}

// The window and the fetch time are the marks by which the tests tell a kept row from a reset one.
Row fetched_row(std::string provider, std::string name, std::optional<std::string> acct) {
  Row r;
  r.provider = std::move(provider);
  r.name = std::move(name);
  r.acct = std::move(acct);
  r.windows = {Win{"5-hour", 40, 1000}};
  r.fetched_at = 500;
  return r;
}

TEST(TakeRow, KeepsOrResetsByIdentity) {
  struct Case {
    const char* what;
    Row stored;
    AccountRef ref;
    std::optional<ClaudeProfile> profile;
    bool kept;
  };
  // The base Claude row, which meets every condition for being kept: fetched directly, with
  // generation g1 and identity a1:aa both matching the profile. The Claude cases that expect a
  // reset each break one of these or leave out the profile.
  Row direct = fetched_row("claude", "work", "a1:aa");
  direct.direct = true;
  direct.generation = "g1";
  Row not_direct = direct;
  not_direct.direct = false;
  std::vector<Case> cases = {
      {"claude direct row under its profile", direct, ref("claude", "work", "a1:aa", true, true), ClaudeProfile{"g1", "a1:aa"}, true},
      {"claude row never fetched directly", not_direct, ref("claude", "work", "a1:aa", true, true), ClaudeProfile{"g1", "a1:aa"}, false},
      {"claude profile signed in again", direct, ref("claude", "work", "a1:aa", true, true), ClaudeProfile{"g2", "a1:aa"}, false},
      {"claude profile of another account", direct, ref("claude", "work", "a1:aa", true, true), ClaudeProfile{"g1", "a1:bb"}, false},
      {"claude without a committed profile", direct, ref("claude", "work", "a1:aa", true, true), std::nullopt, false},
      {"codex same identity", fetched_row("codex", "w", "a1:cc"), ref("codex", "w", "a1:cc", false, true), std::nullopt, true},
      {"codex other identity", fetched_row("codex", "w", "a1:cc"), ref("codex", "w", "a1:dd", false, true), std::nullopt, false},
      {"codex reference without identity keeps the row", fetched_row("codex", "w", "a1:cc"), ref("codex", "w", {}, false, true), std::nullopt, true},
      {"codex row without identity, reference with one", fetched_row("codex", "w", {}), ref("codex", "w", "a1:cc", false, true), std::nullopt, false},
      // Antigravity references never carry the identity; the row learnt it from the e-mail.
      {"antigravity row with an identity", fetched_row("antigravity", "Signed in", "a1:ee"), ref("antigravity", "Signed in", {}, true), std::nullopt, true},
      {"cursor without identities", fetched_row("cursor", "c", {}), ref("cursor", "c", {}, true, false), std::nullopt, true},
  };
  for (const Case& c : cases) {
    quota::cache::Cache cache;
    // Stored under the row's own provider and name, for example "claude:work", the key that the
    // reference must lead to.
    cache.accounts[quota::key(c.stored.provider, c.stored.name)] = c.stored;
    Row row = quota::take_row(cache, c.ref, c.profile);
    // The entry leaves the cache even when its data is rejected, so a caller that wants to keep
    // the row has to put it back.
    EXPECT_TRUE(cache.accounts.empty()) << c.what;
    EXPECT_EQ(row.fetched_at.has_value(), c.kept) << c.what;
    EXPECT_EQ(row.windows.empty(), !c.kept) << c.what;
    EXPECT_EQ(row.provider, c.ref.provider) << c.what;
    // The reference's identity wins. Without one, a kept row retains its own, as the antigravity
    // case does with a1:ee, and a reset row has none.
    EXPECT_EQ(row.acct, c.ref.acct ? c.ref.acct : (c.kept ? c.stored.acct : std::nullopt)) << c.what;
    if (c.ref.provider == "claude") {
      // The generation comes from the profile even on a reset: the profile signed in again leaves
      // g2 on an otherwise empty row.
      EXPECT_EQ(row.generation, c.profile ? std::optional(c.profile->generation) : std::nullopt) << c.what;
    }
  }
}

TEST(TakeRow, CopiesReferenceFields) {
  quota::cache::Cache cache;
  Row agy = fetched_row("antigravity", "me@example.com", {});
  agy.tier = "Pro";
  // The key uses the reference's name although the row carries the e-mail, so the lookup must go
  // by the reference and not by row.name.
  cache.accounts["antigravity:Signed in"] = agy;
  Row row = quota::take_row(cache, ref("antigravity", "Signed in", {}, true), std::nullopt);
  EXPECT_EQ(row.name, "me@example.com");  // the e-mail found by the last fetch stays
  EXPECT_EQ(row.tier, "Pro");             // a reference without tier keeps the row's
  EXPECT_TRUE(row.active);

  // Nothing is stored for this account, so the result is a default row plus the fields copied from
  // the reference.
  Row fresh = quota::take_row(cache, ref("cursor", "c", {}, true, true, "Pro+"), std::nullopt);
  Row expected;
  expected.provider = "cursor";
  expected.name = "c";
  expected.active = expected.switchable = true;
  expected.tier = "Pro+";
  EXPECT_EQ(fresh, expected);
}

TEST(MergeWindows, LaterObservationWinsPerLabel) {
  std::vector<Win> windows = {{"5-hour", 10, 100}, {"7-day", 50, 200}};
  std::map<std::string, std::int64_t> observed = {{"5-hour", 1000}, {"7-day", 900}};
  // Read at 950: older than the kept 5-hour window, newer than the 7-day one; a new label joins.
  quota::merge_windows(windows, observed, {{"5-hour", 99, 1}, {"7-day", 40, 2}, {"7-day Opus", 70, 3}}, 950);
  // At 950 the 5-hour reading loses to 1000 and keeps 10, the 7-day one beats 900 and becomes 40,
  // and the unknown label is appended at the end.
  EXPECT_EQ(windows, (std::vector<Win>{{"5-hour", 10, 100}, {"7-day", 40, 2}, {"7-day Opus", 70, 3}}));
  EXPECT_EQ(observed, (std::map<std::string, std::int64_t>{{"5-hour", 1000}, {"7-day", 950}, {"7-day Opus", 950}}));

  // Per-label times override the reading's time; an equal time replaces.
  std::map<std::string, std::int64_t> per_label = {{"5-hour", 1000}};
  // The general time 10 would lose to the stored 1000; the per-label 1000 ties with it, so the
  // reading is taken.
  quota::merge_windows(windows, observed, {{"5-hour", 5, 7}}, 10, &per_label);
  EXPECT_EQ(windows[0], (Win{"5-hour", 5, 7}));
}

TEST(Apply, FailureKeepsWindowsAndRecordsRetry) {
  Row row = fetched_row("codex", "w", {});
  Row before = row;
  // This failure names no retry time, so apply sets one 300 seconds after now: 2000 + 300 = 2300.
  quota::apply(row, std::unexpected(quota::Fail{"Codex app-server failed", std::nullopt, false}), 2000);
  EXPECT_EQ(row.windows, before.windows);
  EXPECT_EQ(row.fetched_at, before.fetched_at);
  EXPECT_EQ(row.error, "Codex app-server failed");
  EXPECT_EQ(row.retry_at, 2300);
  EXPECT_FALSE(row.rate_limited);

  quota::apply(row, std::unexpected(quota::Fail{"Claude rate limited", 2600, true}), 2100);
  // A retry time given by the failure is used as it stands; the default would have been 2100 + 300
  // = 2400.
  EXPECT_EQ(row.retry_at, 2600);
  EXPECT_TRUE(row.rate_limited);
  EXPECT_EQ(row.windows, before.windows);
}

TEST(Apply, SuccessReplacesWindowsAndClearsFailure) {
  Row row = fetched_row("claude", "w", {});
  // A second window that the coming fetch does not mention, to show that success replaces the list
  // instead of merging into it.
  row.windows.push_back({"7-day Opus", 20, 3000});
  row.error = "old";
  // Left over from an earlier failure and far in the future; a success must clear it together with
  // the error and the rate limit flag.
  row.retry_at = 9999;
  row.rate_limited = true;
  row.tier = "Pro";
  quota::apply(row, quota::Fetched{{{"5-hour", 30, 1100}}, {4000}, std::nullopt}, 2000);
  EXPECT_EQ(row.windows, (std::vector<Win>{{"5-hour", 30, 1100}}));
  EXPECT_EQ(row.window_observed.at("7-day Opus"), 2000);  // the dropped label is remembered
  EXPECT_EQ(row.resets, (std::vector<std::int64_t>{4000}));
  EXPECT_EQ(row.fetched_at, 2000);
  EXPECT_EQ(row.tier, "Pro");
  EXPECT_FALSE(row.error || row.retry_at || row.rate_limited);

  // An older status-line reading cannot bring the dropped window back.
  quota::merge_windows(row.windows, row.window_observed, {{"7-day Opus", 25, 3000}}, 1900);
  // The reading at 1900 is older than the 2000 remembered for the label, so it is refused even
  // though no such window is present.
  EXPECT_EQ(row.windows.size(), 1u);
}

TEST(Due, Gates) {
  struct Case {
    const char* what;
    Row row;
    bool forced;
    bool due;
  };
  const std::int64_t now = 10'000;
  auto with = [](auto f) {
    Row r;
    f(r);
    return r;
  };
  // Two gates hold even when forced: 60 seconds since the last attempt, or since the fetch if no
  // attempt is noted, and a pending rate limit. Forcing skips only the 120 second freshness limit
  // and an ordinary retry time. Both limits are inclusive: an age of exactly 60 or 120 passes.
  std::vector<Case> cases = {
      {"never fetched", Row{}, false, true},
      {"attempted 59 s ago, forced", with([&](Row& r) { r.last_attempt = now - 59; }), true, false},
      {"attempted 60 s ago", with([&](Row& r) { r.last_attempt = now - 60; }), false, true},
      {"fetched 59 s ago, no attempt noted", with([&](Row& r) { r.fetched_at = now - 59; }), true, false},
      {"fresh", with([&](Row& r) { r.fetched_at = now - 119; }), false, false},
      {"fresh but forced", with([&](Row& r) { r.fetched_at = now - 119; }), true, true},
      {"old enough", with([&](Row& r) { r.fetched_at = now - 120; }), false, true},
      {"retry pending", with([&](Row& r) { r.fetched_at = now - 1000; r.retry_at = now + 600; }), false, false},
      {"retry pending, forced", with([&](Row& r) { r.fetched_at = now - 1000; r.retry_at = now + 600; }), true, true},
      {"rate limited, forced", with([&](Row& r) { r.retry_at = now + 600; r.rate_limited = true; }), true, false},
      {"retry time reached, fresh data", with([&](Row& r) { r.fetched_at = now - 100; r.retry_at = now; }), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(quota::due(c.row, now, 120, c.forced), c.due) << c.what;
  // Times written before the clock went back a year: they keep nothing from the provider.
  constexpr std::int64_t YEAR = 31'536'000;
  // A time ahead of now does not count as recent. Other fields still apply: with the fetch a year
  // ahead, a real attempt 59 seconds ago blocks and one 60 seconds ago does not.
  std::vector<Case> ahead = {
      {"fetched and attempted a year ahead", with([&](Row& r) { r.fetched_at = r.last_attempt = now + YEAR; }), false,
       true},
      {"fetched a year ahead, attempted 60 s ago", with([&](Row& r) {
         r.fetched_at = now + YEAR;
         r.last_attempt = now - 60;
       }),
       false, true},
      {"fetched a year ahead, attempted 59 s ago", with([&](Row& r) {
         r.fetched_at = now + YEAR;
         r.last_attempt = now - 59;
       }),
       true, false},
      {"rate limited from a year ahead, forced", with([&](Row& r) {
         r.last_attempt = now + YEAR;
         // Unlike the forced case with a retry at now + 600, this rate limit does not hold the row
         // back, because its times come from a clock that ran ahead.
         r.retry_at = now + YEAR + 300;
         r.rate_limited = true;
       }),
       true, true},
  };
  for (const Case& c : ahead) EXPECT_EQ(quota::due(c.row, now, 120, c.forced), c.due) << c.what;
  // Times at the ends of their range (a cache edited by hand, or damaged) are ages beyond any
  // limit, not ones wrapped round to the future.
  constexpr std::int64_t FIRST = std::numeric_limits<std::int64_t>::min();
  // Subtracting the smallest 64-bit value from 10'000 exceeds the signed range; wrapped round, the
  // age would be negative and look like a time still to come.
  std::vector<Case> far = {
      {"attempted at the first instant", with([&](Row& r) { r.last_attempt = FIRST; }), false, true},
      {"fetched at the first instant", with([&](Row& r) { r.fetched_at = FIRST; }), false, true},
  };
  for (const Case& c : far) EXPECT_EQ(quota::due(c.row, now, 120, c.forced), c.due) << c.what;
  EXPECT_EQ(quota::fresh_secs("codex", true), 120);
  // The flag lengthens the limit for codex from 120 to 300 seconds, but cursor stays at 120 even
  // with false.
  EXPECT_EQ(quota::fresh_secs("codex", false), 300);
  EXPECT_EQ(quota::fresh_secs("claude", false), 300);
  EXPECT_EQ(quota::fresh_secs("cursor", false), 120);
}

TEST(Sorted, ProviderRankThenBytes) {
  // Given out of order on purpose, with an unknown provider first and names that differ only in
  // case, in length or by a non-ASCII byte.
  std::vector<AccountRef> refs = {ref("other", "a"),    ref("antigravity", "Signed in"),
                                  ref("codex", "b"),    ref("claude", "work2"),
                                  ref("claude", "work"), ref("codex", "B"),
                                  ref("cursor", "\xc3\xa9"), ref("cursor", "z")};
  std::vector<std::string> got;
  for (const auto& r : quota::sorted(refs)) got.push_back(quota::key(r.provider, r.name));
  // Known providers come in a fixed order and unknown ones last. Names compare as unsigned bytes:
  // B (0x42) precedes b (0x62), and 0xc3 follows z (0x7a), where a signed comparison would put it
  // first.
  EXPECT_EQ(got, (std::vector<std::string>{"claude:work", "claude:work2", "codex:B", "codex:b",
                                           "cursor:z", "cursor:\xc3\xa9", "antigravity:Signed in",
                                           "other:a"}));
}

}  // namespace
