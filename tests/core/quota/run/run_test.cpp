#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/store.h"
#include "tests/core/accounts/logins.h"
#include "core/fsutil/lock.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/process/child.h"
#include "core/quota/cache.h"
#include "core/quota/model_json.h"
#include "core/quota/run.h"
#include "tests/fakes/https/server.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

using testing_support::unix_now;

namespace fs = std::filesystem;
using quota::AccountRef;
using quota::output::State;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const char* AGY_STATUS = R"({"userStatus":{"email":"Me@Example.com","planStatus":{"planInfo":{"planName":"Pro"}},
  "cascadeModelConfigData":{"clientModelConfigs":[
    {"label":"Gemini 3 Pro","quotaInfo":{"remainingFraction":0.25,"resetTime":"2030-01-01T05:00:00Z"}}]}}})";

AccountRef account_ref(std::string provider, std::string name, std::optional<std::string> acct = {}, bool active = true,
                       bool switchable = false) {
  AccountRef r;
  r.provider = std::move(provider);
  r.name = std::move(name);
  r.acct = std::move(acct);
  r.active = active;
  r.switchable = switchable;
  return r;
}

AccountRef agy() { return account_ref("antigravity", "Signed in"); }

// A machine with a fake `agy` that counts its calls, empty agent logs and its own data folder.
class QuotaRun : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  ScopedEnv vhome{"VOSSALINE_HOME", data.string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "codex").string()};
  ScopedEnv path{"PATH", (dir / "bin").string() + ":" + (testing_support::tests_dir() / "fakes/quota").string() +
                             ":/usr/bin:/bin"};
  ScopedEnv ps{"FAKE_PS_OUTPUT", (dir / "ps.txt").string()};
  ScopedEnv keychain{"VOSSALINE_KEYCHAIN", std::nullopt};

  QuotaRun() {
    write_file(dir / "status.json", AGY_STATUS);
    write_file(dir / "ps.txt", std::to_string(::geteuid()) + "  101 /usr/bin/zsh\n");
    write_file(dir / "bin/agy", "#!/bin/sh\necho call >> " + (dir / "agy.calls").string() +
                                    "\n[ -f " + (dir / "agy.down").string() + " ] && exit 1\ncat " +
                                    (dir / "status.json").string() + "\n");
    fs::permissions(dir / "bin/agy", fs::perms::owner_all);
    fs::create_directories(dir / "home");
  }

  std::size_t agy_calls() {
    std::error_code ec;
    if (!fs::exists(dir / "agy.calls", ec)) return 0;
    std::string calls = read_file(dir / "agy.calls");
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n'));
  }

  std::expected<quota::output::QuotaReport, fault::Error> run(const quota::refs::List& refs, bool force = false) {
    return quota::run(refs, data, dir / "home", quota::refresh_flag(force), force);
  }

  // Moves every stored time of a row `secs` into the past.
  void age_row(const std::string& key, std::int64_t secs) {
    auto cache = quota::cache::load(data);
    auto& row = cache.accounts.at(key);
    if (row.fetched_at) *row.fetched_at -= secs;
    if (row.last_attempt) *row.last_attempt -= secs;
    ASSERT_TRUE(quota::cache::save(data, cache));
  }
};

TEST_F(QuotaRun, AntigravityKeepsItsRowAndIdentityBetweenRuns) {
  auto first = run({{agy()}});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->accounts.size(), 1u);
  EXPECT_EQ(first->accounts[0].name, "Me@Example.com");
  EXPECT_EQ(first->accounts[0].state.kind, State::Kind::Ok);
  EXPECT_EQ(first->accounts[0].windows.size(), 1u);
  const std::string acct = accounts::identity::acct(std::string_view("antigravity"), "me@example.com");
  EXPECT_EQ(first->accounts[0].acct, acct);
  EXPECT_EQ(accounts::identity::acct(accounts::Agent::codex, "k"), accounts::identity::acct(std::string_view("codex"), "k"));
  EXPECT_EQ(agy_calls(), 1u);

  // Forced within a minute of the last attempt: not asked.
  ASSERT_TRUE(run({{agy()}}, true));
  EXPECT_EQ(agy_calls(), 1u);

  // 70 s later the data is still fresh: nobody is asked and the windows stay, even once
  // Antigravity has stopped.
  age_row("antigravity:Signed in", 70);
  write_file(dir / "agy.down", "");
  auto second = run({{agy()}});
  ASSERT_TRUE(second);
  EXPECT_EQ(agy_calls(), 1u);
  EXPECT_EQ(second->accounts.at(0).windows.size(), 1u);
  EXPECT_EQ(second->accounts.at(0).acct, acct);
}

// A cache written while the clock ran a year ahead, then set right: the old figure is neither
// kept as current nor shielded from the provider until the clock catches up.
TEST_F(QuotaRun, ACacheFromAheadOfTheClockIsAskedAgain) {
  ASSERT_TRUE(run({{agy()}}));
  auto cache = quota::cache::load(data);
  auto& row = cache.accounts.at("antigravity:Signed in");
  const std::int64_t ahead = unix_now() + 365 * 86400;
  row.fetched_at = row.last_attempt = row.window_observed.at("Gemini 3 Pro") = ahead;
  row.windows.at(0).left = 90.0;
  ASSERT_TRUE(quota::cache::save(data, cache));

  auto got = run({{agy()}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(agy_calls(), 2u);
  ASSERT_EQ(got->accounts.at(0).windows.size(), 1u);
  EXPECT_EQ(got->accounts.at(0).windows[0].left, 25.0);
  EXPECT_LT(*quota::cache::load(data).accounts.at("antigravity:Signed in").fetched_at, ahead);
}

TEST_F(QuotaRun, AntigravityNotRunningIsAHintNotAnError) {
  write_file(dir / "agy.down", "");
  auto got = run({{agy()}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->accounts.at(0).state, (State{State::Kind::NotSetUp, 0, "Open Antigravity or run agy"}));
  auto row = quota::cache::load(data).accounts.at("antigravity:Signed in");
  EXPECT_FALSE(row.error);
  EXPECT_TRUE(row.last_attempt);  // the next attempt waits a minute
}

TEST_F(QuotaRun, HintsOfAccountsThatCannotBeRead) {
  auto got = run({{account_ref("cursor", "home", {}, false, true), account_ref("claude", "plain"),
                   account_ref("claude", "known", "a1:0011223344556677")}});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->accounts.size(), 3u);
  // Report order: Claude first, then by name.
  EXPECT_EQ(got->accounts[0].name, "known");
  EXPECT_EQ(got->accounts[0].state.text, "Import this Claude account for direct limits");
  EXPECT_EQ(got->accounts[1].state.text, "Set up this Claude account with native sign-in");
  EXPECT_EQ(got->accounts[2].state.text, "Limits show after this account has been active once");
  EXPECT_FALSE(got->monthly_estimated.cursor);
}

TEST_F(QuotaRun, KeepsRowsWhenTheAccountsCouldNotBeListed) {
  quota::cache::Cache cache;
  quota::Row old;
  old.provider = "codex";
  old.name = "old";
  old.retry_at = unix_now() + 600;
  old.rate_limited = true;
  cache.accounts["codex:old"] = old;
  ASSERT_TRUE(quota::cache::save(data, cache));

  ASSERT_TRUE(run(quota::refs::List({}, false)));
  auto kept = quota::cache::load(data).accounts;
  ASSERT_TRUE(kept.contains("codex:old"));
  EXPECT_EQ(kept.at("codex:old").retry_at, old.retry_at);
  EXPECT_TRUE(kept.at("codex:old").rate_limited);

  ASSERT_TRUE(run(quota::refs::List({}, true)));
  EXPECT_FALSE(quota::cache::load(data).accounts.contains("codex:old"));  // removed for real
}

TEST_F(QuotaRun, BusyLockAnswersFromTheCache) {
  ASSERT_TRUE(run({{agy()}}));
  age_row("antigravity:Signed in", 400);  // due again
  const std::string before = read_file(data / "quota-cache.json");

  // Another run holds the lock: a real `flock` holder.
  // Its own process group, killed whole below, and no standard stream of this test: the `sleep`
  // under `flock` must neither outlive the test nor keep the test runner's pipes open.
  process::Command holder("flock", {(data / "quota-cache.lock").string(), "sleep", "60"});
  holder.new_process_group = true;
  holder.in = holder.out = holder.err = process::Stdio::null();
  auto child = process::Child::spawn(holder);
  ASSERT_TRUE(child);
  for (int i = 0; i < 200; ++i) {
    auto probe = fsutil::FileLock::try_lock(data / "quota-cache.lock", 0600);
    if (!probe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto got = run({{agy()}});
  child->kill_and_reap();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->accounts.at(0).state.kind, State::Kind::Loading);
  EXPECT_EQ(got->accounts.at(0).note, "refreshing");
  EXPECT_EQ(got->monthly_note, quota::cache::load(data).monthly->note);
  EXPECT_EQ(agy_calls(), 1u);
  EXPECT_EQ(read_file(data / "quota-cache.json"), before);
}

TEST_F(QuotaRun, ARunThatChangesNothingLeavesTheCacheFileAlone) {
  auto inode = [&] {
    struct stat st {};
    return ::stat((data / "quota-cache.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(run({{agy()}}));
  const auto written = inode();
  ASSERT_NE(written, 0u);
  const std::string before = read_file(data / "quota-cache.json");
  ASSERT_TRUE(run({{agy()}}));  // fresh: nothing asked, nothing changed
  EXPECT_EQ(agy_calls(), 1u);
  EXPECT_EQ(inode(), written);
  EXPECT_EQ(read_file(data / "quota-cache.json"), before);

  age_row("antigravity:Signed in", 400);  // due again: asked, and the new row saved
  const std::string aged = read_file(data / "quota-cache.json");
  ASSERT_TRUE(run({{agy()}}));
  EXPECT_EQ(agy_calls(), 2u);
  EXPECT_NE(read_file(data / "quota-cache.json"), aged);

  // Set-up hints live in memory only: accounts that show one are no reason to write either.
  write_file(dir / "agy.down", "");
  fs::remove(data / "quota-cache.json");
  const quota::refs::List hinted{{agy(), account_ref("cursor", "home", {}, false, true)}};
  ASSERT_TRUE(run(hinted));
  const auto first = inode();
  auto again = run(hinted);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->accounts.at(0).state.text, "Limits show after this account has been active once");
  EXPECT_EQ(again->accounts.at(1).state.text, "Open Antigravity or run agy");
  EXPECT_EQ(inode(), first);
}

TEST_F(QuotaRun, ACacheThatCannotBeWrittenFailsTheRun) {
  fs::create_directories(data / "quota-cache.json" / "blocked");
  auto got = run({{agy()}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), fault::Kind::storage_failed) << got.error();
}

// The times a run stamps (its own clock) replaced by whether they are set, so that two runs a
// second apart compare equal.
jsonio::Json without_times(jsonio::Json value) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) {
      if (k == "fetched_at" || k == "last_attempt" || k == "retry_at" || k == "observed_at" || k == "age_secs")
        v = !v.is_null();
      else if (k == "window_observed")
        for (auto& [label, at] : v.items()) at = true;
      else
        v = without_times(std::move(v));
    }
  } else if (value.is_array()) {
    for (auto& item : value) item = without_times(std::move(item));
  }
  return value;
}

// Codex accounts of every kind beside the other providers, asked in one run and then, from an
// empty cache, in one run per account: the reports and the cache rows are the same. The live
// login and the two readable saved logins reach the fake app-server together (each waits there
// for the others), so they were asked at once.
TEST_F(QuotaRun, AccountsAskedAtOnceGiveTheRowsOfOneAfterAnother) {
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  ScopedEnv scenario_env{"FAKE_CODEX_SCENARIO", (dir / "scenario.json").string()};
  fs::create_directories(dir / "bin");
  fs::create_symlink(testing_support::tests_dir() / "fakes/quota/codex", dir / "bin/codex");
  auto scenario = [&](bool meet) {
    jsonio::Json s = {{"rate_limits",
                       {{"primary", {{"usedPercent", 25}, {"windowDurationMins", 300}, {"resetsAt", 1893474000}}},
                        {"planType", "plus"}}},
                      {"log", (dir / "codex.log").string()}};
    if (meet) s["meet"] = {{"folder", (dir / "meet").string()}, {"count", 3}};
    write_file(dir / "scenario.json", jsonio::compact(s));
  };
  auto fingerprint = [](const jsonio::Json& login) { return *accounts::identity::codex_auth_acct(login); };

  const auto live = accounts_test::codex_login("acc-live", "user-live", "live@example.com");
  write_file(dir / "home/.codex/auth.json", jsonio::compact(live));
  accounts::store::Meta meta;
  std::vector<AccountRef> refs = {account_ref("codex", "live@example.com", fingerprint(live)), agy(),
                                  account_ref("cursor", "home", {}, false, true), account_ref("claude", "plain")};
  // s1 and s2 are readable; "gone" has no saved login; "moved" is saved under another account.
  for (std::string alias : {"s1", "s2", "gone", "moved"}) {
    const auto login = accounts_test::codex_login("acc-" + alias, "user-" + alias);
    if (alias != "gone") {
      ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, alias, login));
    }
    meta.put({accounts::Agent::codex, alias, accounts::now(), "add", alias == "moved" ? "acc-else" : "acc-" + alias});
    refs.push_back(
        account_ref("codex", alias, alias == "moved" ? "a1:0011223344556677" : fingerprint(login), false, true));
  }
  ASSERT_TRUE(accounts::store::save(meta));

  scenario(true);
  auto together = run(quota::refs::List(refs, false));
  ASSERT_TRUE(together) << together.error();
  const std::string asked = read_file(dir / "codex.log");
  EXPECT_EQ(asked.find("meet: alone"), std::string::npos) << asked;
  std::size_t met = 0;
  for (auto at = asked.find("meet: together"); at != std::string::npos; at = asked.find("meet: together", at + 1)) ++met;
  EXPECT_EQ(met, 3u) << asked;
  const auto cache_together = jsonio::parse(read_file(data / "quota-cache.json"));
  ASSERT_TRUE(cache_together);

  fs::remove(data / "quota-cache.json");
  scenario(false);
  std::vector<quota::output::QuotaAccount> in_turn;
  for (const AccountRef& one : quota::sorted(refs)) {
    auto alone = run(quota::refs::List({one}, false));
    ASSERT_TRUE(alone) << alone.error();
    ASSERT_EQ(alone->accounts.size(), 1u);
    in_turn.push_back(alone->accounts[0]);
  }
  const auto cache_in_turn = jsonio::parse(read_file(data / "quota-cache.json"));
  ASSERT_TRUE(cache_in_turn);

  EXPECT_EQ(without_times(jsonio::Json(together->accounts)), without_times(jsonio::Json(in_turn)));
  EXPECT_EQ(without_times((*cache_together)["accounts"]), without_times((*cache_in_turn)["accounts"]));
  // The mix really holds successes and both kinds of failure.
  std::map<std::string, std::string> states;
  for (const auto& account : together->accounts) states[account.provider + ":" + account.name] = account.state.text;
  EXPECT_EQ(states.at("codex:s1"), "");
  EXPECT_EQ(states.at("codex:live@example.com"), "");
  EXPECT_NE(states.at("codex:gone"), "");
  EXPECT_EQ(states.at("codex:moved"), "Codex account identity changed");
}

// The references are taken before the run; a switch of Cursor's live login in between must not
// give the account the references call live the figures of the one switched to.
TEST_F(QuotaRun, CursorFiguresGoOnlyToTheAccountOfTheLiveLogin) {
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  fakes::HttpsServer server{[](const fakes::Seen&) {
    return fakes::Reply{200, R"({"billingCycleEnd":"1900592000000","planUsage":{"totalPercentUsed":75}})", {}};
  }};
  ScopedEnv api{"QUILLMORE_CURSOR_API_URL", server.url()};
  write_file(data / "cursor-keychain-approved", "");
  accounts::store::Meta meta;
  for (std::string alias : {"a", "b"})
    meta.put({accounts::Agent::cursor, alias, accounts::now(), "add", "user-" + alias});
  ASSERT_TRUE(accounts::store::save(meta));
  for (const char* live : {"a", "b"}) {
    ASSERT_TRUE(accounts::keychain::write("cursor-access-token", "cursor-user",
                                          accounts_test::cursor_access(std::string("user-") + live)));
    ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", std::string("refresh-") + live));
    fs::remove(data / "quota-cache.json");
    // Taken while a was live.
    auto got = run({{account_ref("cursor", "a", {}, true, true), account_ref("cursor", "b", {}, false, true)}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->accounts.at(0).windows.size(), live == std::string("a") ? 1u : 0u) << live;
  }
}

}  // namespace
