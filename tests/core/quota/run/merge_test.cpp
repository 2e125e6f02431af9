/*
 * Merges hand-built machine reports into one fleet view and checks what comes out: the shared
 * accounts, the per-machine entries, the month's totals and the JSON text. The helpers below build
 * an account, then a node around it, and each test passes its nodes to merge together with a month
 * and a fixed clock. Nothing is read from disk or the network, so each expected value follows from
 * the numbers in the test itself.
 */
#include "core/jsonio.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/fleet/merge.h"

#include <gtest/gtest.h>

namespace {

using quota::fleet::Node;
using quota::fleet::Status;
using quota::output::QuotaAccount;
using quota::output::QuotaReport;
using quota::output::QuotaWindow;
using quota::output::State;

// Passed to merge as the current time, so ages come out exact to the second and do not depend on
// when the test runs.
const std::int64_t NOW = 1'800'000'000;

// The result of iso is dereferenced unchecked, so pass only times it can format.
std::string at(std::int64_t secs) { return *quota::output::iso(secs); }

// Only `claude` accounts start out bound. Accounts of the other providers carry false here and
// still appear in the merged fleet.
QuotaAccount account(std::string provider, std::string name, std::optional<std::string> acct, bool active,
                     std::int64_t fetched, std::vector<QuotaWindow> windows = {}) {
  QuotaAccount a;
  a.provider = std::move(provider);
  a.name = std::move(name);
  a.acct = std::move(acct);
  a.active = active;
  a.fetched_at = at(fetched);
  a.windows = std::move(windows);
  a.state.kind = State::Kind::Ok;
  a.bound = a.provider == "claude";
  return a;
}

// A node without a profile is the local machine. The report is stamped by the machine's own clock:
// with an offset of 120 it says NOW - 120, which the offset brings back to NOW.
Node node(std::string id, std::vector<QuotaAccount> accounts, std::int64_t offset = 0, bool local = false) {
  Node n;
  n.id = id;
  n.label = id;
  if (!local) n.profile = "p-" + id;
  n.offset = offset;
  n.received_at = NOW;
  QuotaReport r;
  r.generated_at = at(NOW - offset);
  r.accounts = std::move(accounts);
  n.report = std::move(r);
  return n;
}

// Both copies carry acct `a1:A`, so they merge although their names differ. Name, windows and
// source come from the copy fetched 60 s ago, not the one from 200 s ago, while active is true if
// either copy is.
TEST(FleetMerge, OneAccountAcrossMachinesShowsTheFreshestCopy) {
  auto older = account("codex", "work", "a1:A", true, NOW - 200, {{"5h", 50, std::nullopt, "", std::nullopt}});
  auto newer = account("codex", "w2", "a1:A", false, NOW - 60, {{"5h", 40, std::nullopt, "", std::nullopt}});
  auto fleet = quota::fleet::merge::merge({node("mac", {older}, 0, true), node("mini", {newer})}, "2027-01", NOW);
  ASSERT_EQ(fleet.accounts.size(), 1u);
  const auto& a = fleet.accounts[0];
  EXPECT_EQ(a.source, "mini");
  EXPECT_EQ(a.account.name, "w2");
  EXPECT_TRUE(a.account.active);  // active on one machine
  ASSERT_EQ(a.machines.size(), 2u);
  EXPECT_EQ(a.machines[0].age_secs, 200);
  EXPECT_EQ(a.machines[1].age_secs, 60);
  EXPECT_EQ(a.account.windows.at(0).left, 40);
  EXPECT_TRUE(fleet.machines[0].local);
  EXPECT_FALSE(fleet.machines[1].local);
}

TEST(FleetMerge, IdentitiesUnboundClaudeAndOffsets) {
  auto unbound = account("claude", "c", "a1:C", true, NOW);
  unbound.bound = false;
  auto fleet = quota::fleet::merge::merge(
      {node("mac", {account("cursor", "same", std::nullopt, true, NOW), unbound}, 0, true),
       // The mini's clock runs 120 s behind: a reading 180 s before now by its clock is 60 s old.
       node("mini", {account("cursor", "same", std::nullopt, true, NOW - 180)}, 120)},
      "", NOW);
  ASSERT_EQ(fleet.accounts.size(), 2u);  // no shared identity without acct; the unbound Claude is absent
  EXPECT_EQ(fleet.accounts[1].machines.at(0).age_secs, 60);
  // The merged time is moved onto this machine's clock as well, not just the age: NOW - 180 + 120
  // = NOW - 60.
  EXPECT_EQ(fleet.accounts[1].account.fetched_at, at(NOW - 60));
}

// In the two-machine tie each acct has one vote, and `a1:A` wins because the local node holds it,
// although `a1:B` sorts later. Sort order decides only when the local machine has no say, as in
// the last check.
TEST(FleetMerge, MajorityMarksDifferentAccounts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> live;  // machine -> acct, first is this Mac
    std::string majority;
  };
  std::vector<Case> cases = {
      {"two against one", {{"mac", "a1:A"}, {"m2", "a1:A"}, {"m3", "a1:B"}}, "a1:A"},
      {"tie: this Mac wins", {{"mac", "a1:A"}, {"m2", "a1:B"}}, "a1:A"},
      {"tie elsewhere: the last in byte order", {{"mac", "a1:Z"}, {"m2", "a1:A"}, {"m3", "a1:B"}, {"m4", "a1:Z"}}, "a1:Z"},
  };
  for (const Case& c : cases) {
    std::vector<Node> nodes;
    // The first entry becomes the local node, which the tie rule depends on.
    for (std::size_t i = 0; i < c.live.size(); ++i)
      nodes.push_back(node(c.live[i].first, {account("codex", "x" + std::to_string(i), c.live[i].second, true, NOW)}, 0, i == 0));
    EXPECT_EQ(quota::fleet::merge::majority(nodes).at("codex"), c.majority) << c.what;
    auto fleet = quota::fleet::merge::merge(nodes, "", NOW);
    // Every machine entry under an account shares its acct, so all of them are marked different or
    // none is. Each case supplies an acct, which makes the dereference valid.
    for (const auto& a : fleet.accounts)
      for (const auto& chip : a.machines) EXPECT_EQ(chip.different, *a.account.acct != c.majority) << c.what;
  }
  // Neither on this Mac: the one sorting last wins.
  std::vector<Node> away = {node("mac", {}, 0, true), node("m2", {account("codex", "a", "a1:A", true, NOW)}),
                            node("m3", {account("codex", "b", "a1:B", true, NOW)})};
  EXPECT_EQ(quota::fleet::merge::majority(away).at("codex"), "a1:B");
}

// The state is worked out again from the age: a stale account of 300 s becomes Ok, and an Ok one
// of 301 s becomes Stale. An error outlasts both and keeps its own note.
TEST(FleetMerge, StateAndNoteFollowTheBestTime) {
  struct Case {
    std::int64_t age;
    State::Kind kind;
    State::Kind expected;
    std::string note;
  };
  for (const Case& c : std::vector<Case>{{300, State::Kind::Stale, State::Kind::Ok, ""},
                                         {301, State::Kind::Ok, State::Kind::Stale, "updated 5 min ago"},
                                         {301, State::Kind::Error, State::Kind::Error, "boom"}}) {
    auto a = account("cursor", "c", "a1:C", true, NOW - c.age);
    a.state.kind = c.kind;
    // Nine minutes matches neither age, so a note copied through would show. At 300 s it is
    // cleared, and at 301 s it is rebuilt from whole minutes: 301 / 60 gives 5.
    a.note = c.kind == State::Kind::Error ? "boom" : "updated 9 min ago";
    auto fleet = quota::fleet::merge::merge({node("mac", {a}, 0, true)}, "", NOW);
    const auto& got = fleet.accounts.at(0).account;
    EXPECT_EQ(got.state.kind, c.expected) << c.age;
    if (c.expected == State::Kind::Stale) {
      EXPECT_EQ(got.state.age_secs, 301);
    }
    EXPECT_EQ(got.note, c.note) << c.age;
  }
}

// The 5h window was reset one second before NOW, so its 10 percent no longer holds. The window
// stays in the list without a percent, and the machine's figure is the 70 of the window still
// running.
TEST(FleetMerge, PastResetsClearTheirPercent) {
  auto a = account("codex", "w", "a1:A", true, NOW,
                   {{"5h", 10, at(NOW - 1), "", std::nullopt}, {"7d", 70, at(NOW + 100), "", std::nullopt}});
  auto fleet = quota::fleet::merge::merge({node("mac", {a}, 0, true)}, "", NOW);
  const auto& got = fleet.accounts.at(0);
  EXPECT_EQ(got.machines.at(0).pct_left, 70);
  EXPECT_FALSE(got.account.windows.at(0).left);
  EXPECT_EQ(got.account.windows.at(1).left, 70);
}

TEST(FleetMerge, TotalsCountEachCursorAccountOnceAndRoundToCents) {
  auto usage = [](double claude, double codex) {
    quota::output::Usage u;
    u.month = "2027-01";
    u.sessions.claude = {{"uuid:c", {{"m", {1, 1, 0, 0, claude}}}}};
    // The 99.0 is large enough to show if the `bogus` session were counted: codex would be 101.25
    // instead of 2.25.
    u.sessions.codex = {{"uuid:x", {{"m", {1, 1, 0, 0, codex}}}}, {"bogus", {{"m", {1, 1, 0, 0, 99.0}}}}};
    return u;
  };
  Node mac = node("mac", {account("cursor", "c", "a1:K", true, NOW)}, 0, true);
  mac.report->monthly_costs.cursor = 12.5;
  mac.report->usage = usage(10.5, 2.25);
  Node mini = node("mini", {account("cursor", "c", "a1:K", true, NOW)});
  mini.report->monthly_costs.cursor = 12.7;
  // Five seconds later than the report of mac, which makes 12.7 the figure to keep. Adding both
  // would give 25.2 for a single account.
  mini.report->generated_at = at(NOW + 5);
  // Zero cost is still a known cost, so this machine does not make the total incomplete.
  mini.report->usage = usage(0, 0);
  auto fleet = quota::fleet::merge::merge({mac, mini}, "2027-01", NOW);
  EXPECT_EQ(fleet.total.costs.cursor, 12.7);  // the later report of the one Cursor account
  EXPECT_EQ(fleet.total.costs.claude, 10.5);
  EXPECT_EQ(fleet.total.costs.codex, 2.25);  // the session with a foreign id is left out
  // 12.7 + 10.5 + 2.25. The comparison allows for the last bits of a binary sum.
  EXPECT_DOUBLE_EQ(*fleet.total.total, 25.45);
  EXPECT_FALSE(fleet.total.incomplete);
  EXPECT_EQ(fleet.machines[0].costs.claude, 10.5);

  // The offline machine carries usage for the very month asked for, and the total is still marked
  // incomplete.
  Node offline = node("far", {});
  offline.status = Status::Offline;
  offline.report->usage = usage(1, 1);
  offline.report->usage->month = "2027-01";
  EXPECT_TRUE(quota::fleet::merge::merge({mac, offline}, "2027-01", NOW).total.incomplete);

  Node tiny = node("mac", {}, 0, true);
  // 0.125 is exact in binary, so this is a true half cent. It must round up to 0.13, where
  // rounding half to even would give 0.12.
  tiny.report->monthly_costs.cursor = 0.125;
  tiny.report->usage = usage(0, 0);
  EXPECT_EQ(quota::fleet::merge::merge({tiny}, "2027-01", NOW).total.total, 0.13);
}

// Compares raw text, because comparing parsed objects would not notice members in another order.
TEST(FleetJson, MemberOrder) {
  auto fleet = quota::fleet::merge::merge({node("mac", {account("codex", "w", "a1:A", true, NOW)}, 0, true)}, "2027-01", NOW);
  std::string text = jsonio::compact(jsonio::Json(fleet));
  EXPECT_EQ(text.substr(0, text.find("\"machines\"")), "{\"schema\":1,\"generated_at\":\"" + at(NOW) + "\",\"month\":\"2027-01\",");
  // The pattern stops at the opening quote of `seen_at`, leaving the time itself unchecked.
  EXPECT_NE(text.find(R"("machines":[{"id":"mac","label":"mac","local":true,"profile":null,"status":"ok","version":null,"seen_at":")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("acct":"a1:A","machines":[{"machine":"mac","alias":"w","active":true,"different":false,"pct_left":null,"age_secs":0}],"source":"mac"})"),
            std::string::npos) << text;
  // Without usage, claude and codex come out as 0.0 but cursor as null, and the total is
  // incomplete. The two closing braces also pin `total` as the last member of the document.
  EXPECT_NE(text.find(R"("total":{"costs":{"claude":0.0,"codex":0.0,"cursor":null},"total":0.0,"incomplete":true,"note":""}})"),
            std::string::npos) << text;
}

}  // namespace
