/*
 * Drives the two Codex quota fetches, one for the live login and one for a login saved in the
 * Keychain, against a fake app-server that is found through PATH. Each test puts logins in a
 * temporary home or an in-memory Keychain, writes a scenario that steers the fake, runs a fetch,
 * and then checks the result and what was left behind. The fake's request log shows which home was
 * used, and its absence shows that nothing was asked. Refresh tokens carry distinct names, so a
 * rotated token can be followed to the place it ended in.
 */
#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/quota/codex.h"
#include "tests/core/accounts/logins.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// A complete ChatGPT login whose id token names a user of its own, as Codex writes it.
jsonio::Json login(const std::string& account_id, const std::string& refresh) {
  // The user is derived from the account, so logins of two accounts differ in both, while two
  // logins of one account differ only in their refresh token.
  auto out = accounts_test::codex_login(account_id, "user-of-" + account_id);
  out["tokens"]["refresh_token"] = refresh;
  return out;
}

// The fingerprint the account list and the identity log give the login of this account: the
// one a quota reference carries as the expected fingerprint.
std::string acct(const std::string& id) { return *accounts::identity::codex_auth_acct(login(id, "any")); }

// Member order matters: the paths and environment values are built from tmp, and use_keychain
// refers to keychain, so each must come after what it uses and is destroyed before it.
struct CodexFixture : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path data = tmp / "data";
  // The fakes directory comes first, so its codex wins over an installed one. FailuresOfTheServer
  // drops this entry to get the missing-CLI error, which holds only while the system directories
  // have no codex.
  ScopedEnv path{"PATH", (testing_support::tests_dir() / "fakes/quota").string() + ":/usr/bin:/bin"};
  // The same directory that the tests pass to fetch_saved as data, so code reading the variable
  // and code taking the argument agree.
  ScopedEnv vhome{"VOSSALINE_HOME", data.string()};
  ScopedEnv scenario_env{"FAKE_CODEX_SCENARIO", (tmp / "scenario.json").string()};
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};

  // Takes the scenario by value to add the log path, then writes the whole file, so a later call
  // in the same test replaces the earlier scenario instead of adding to it.
  void scenario(jsonio::Json s) {
    s["log"] = (tmp / "requests.log").string();
    testing_support::write_file(tmp / "scenario.json", jsonio::compact(s));
  }
  std::string log() { return testing_support::read_file(tmp / "requests.log"); }

  // The server reports percent used and the fetch reports percent left: 12.5 used becomes 87.5.
  // Window names come from the length: 300 minutes is 5 hours, 10080 is 7 * 24 * 60, or 7 days.
  static jsonio::Json limits() {
    return {{"primary", {{"usedPercent", 12.5}, {"windowDurationMins", 300}, {"resetsAt", 1893474000}}},
            {"secondary", {{"usedPercent", 40}, {"windowDurationMins", 10080}, {"resetsAt", 1893800000}}},
            {"planType", "plus"}};
  }
};

TEST_F(CodexFixture, LiveLoginThroughTheAppServer) {
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "r1")));
  scenario({{"rate_limits", limits()}});
  // Expected as the listing fingerprints the live login.
  auto listed = accounts::identity::live(accounts::Agent::codex, home);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, acct("acc-1"));
  auto got = quota::codex::fetch_live(*listed, home);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->windows, (std::vector<quota::Win>{{"5-hour", 87.5, 1893474000}, {"7-day", 60.0, 1893800000}}));
  EXPECT_EQ(got->tier, "Plus");
  EXPECT_TRUE(got->resets.empty());
  std::string requests = log();
  // The log names the home the server ran with; for a live fetch it has to be the user's own
  // .codex directory.
  EXPECT_NE(requests.find("home " + (home / ".codex").string()), std::string::npos);
  EXPECT_NE(requests.find(R"("method":"account/rateLimits/read")"), std::string::npos);
}

TEST_F(CodexFixture, EachReplyIsTakenForItsOwnRequest) {
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "r1")));
  // Without planType in the limits, the tier can come only from the account reply, where "pro"
  // becomes "Pro". A fetch that took one reply for the other would get the windows or the tier
  // wrong.
  jsonio::Json no_plan = limits();
  no_plan.erase("planType");
  // One flag of the fake is switched on per pass, and both must give the same windows and tier.
  for (const char* shape : {"reorder", "ask"}) {
    scenario({{"rate_limits", no_plan}, {"account", {{"account", {{"planType", "pro"}}}}}, {shape, true}});
    // With no expected fingerprint there is nothing to compare the login with, and the fetch goes
    // ahead.
    auto got = quota::codex::fetch_live(std::nullopt, home);
    ASSERT_TRUE(got) << shape << ": " << got.error().message;
    EXPECT_EQ(got->windows, (std::vector<quota::Win>{{"5-hour", 87.5, 1893474000}, {"7-day", 60.0, 1893800000}}))
        << shape;
    EXPECT_EQ(got->tier, "Pro") << shape;
  }
}

TEST_F(CodexFixture, IdentityIsCheckedBeforeAsking) {
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-2", "r1")));
  scenario({{"rate_limits", limits()}});
  auto got = quota::codex::fetch_live(acct("acc-1"), home);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Codex account identity changed");
  // The scenario names a log in a fresh directory, so a missing file means the mismatch was found
  // before any request was logged.
  EXPECT_FALSE(fs::exists(tmp / "requests.log"));
}

TEST_F(CodexFixture, FailuresOfTheServer) {
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "r1")));
  // An error reply to the limits request has its message passed on behind a fixed prefix.
  scenario({{"error", {{"method", "account/rateLimits/read"}, {"message", "not signed in"}}}});
  auto got = quota::codex::fetch_live(std::nullopt, home);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Codex app-server failed: not signed in");

  // Here the server answers without an error but has no limits to give, which gets a message of
  // its own.
  scenario({{"rate_limits", nullptr}});
  got = quota::codex::fetch_live(std::nullopt, home);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Codex rate limits unavailable");

  // Overrides the fixture's PATH for the rest of the test. As a local it is destroyed before the
  // fixture's own ScopedEnv, so the two restore in nested order.
  ScopedEnv no_codex("PATH", "/usr/bin:/bin");
  got = quota::codex::fetch_live(std::nullopt, home);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Codex CLI unavailable");
}

TEST_F(CodexFixture, SavedLoginInAPrivateHomeWithTheRotatedTokenSavedBack) {
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-9", "r1")));
  // The live login belongs to another account and has its own token, so any mix-up between the
  // live and the saved login shows in the checks below.
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "live")));
  scenario({{"rate_limits", limits()}, {"rotate", true}});
  // The false says that the account list did not see this login as live, which leads to a private
  // home under data.
  auto got = quota::codex::fetch_saved("work", acct("acc-9"), false, data, home);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->windows.size(), 2u);

  auto saved = accounts::secret(accounts::Agent::codex, "work");
  ASSERT_TRUE(saved);
  // The server rotated the token inside the private home. Without the copy back, the Keychain
  // would keep r1 after it had been spent.
  EXPECT_EQ((*saved)["tokens"]["refresh_token"], "rotated-r1");
  // The live login was not touched, and the private home is gone.
  EXPECT_EQ(testing_support::read_file(home / ".codex/auth.json"), jsonio::compact(login("acc-1", "live")));
  // Private homes are made directly under data with names starting with codex-home. The iterator
  // throws if data does not exist, so the loop also relies on that directory having been created.
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with("codex-home")) << entry.path();
  EXPECT_EQ(log().find("home " + (home / ".codex").string()), std::string::npos);
}

TEST_F(CodexFixture, SavedLoginIsNotAskedWhenItsRotatedTokenCouldNotBeKept) {
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-9", "r1")));
  scenario({{"rate_limits", limits()}, {"rotate", true}});
  // Armed only after save_secret, whose own write to this item would otherwise use up the failure.
  keychain.fail_next(platform::keychain::MemoryStore::Op::write, *accounts::service(), "codex:work");
  auto got = quota::codex::fetch_saved("work", acct("acc-9"), false, data, home);
  ASSERT_FALSE(got);
  // The write fails although no request was logged, so the fetch tries the Keychain before it
  // starts the server, not just when it has a new token to store.
  EXPECT_EQ(got.error().message, "Saved Codex login could not be updated: Keychain write failed");
  // No app-server spent the saved refresh token, so the saved login still works.
  EXPECT_FALSE(fs::exists(tmp / "requests.log"));
  EXPECT_EQ((*accounts::secret(accounts::Agent::codex, "work"))["tokens"]["refresh_token"], "r1");
}

TEST_F(CodexFixture, PrivateHomesLeftByAKilledRunAreRemoved) {
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-9", "r1")));
  testing_support::write_file(data / "codex-home.Stale1/auth.json", "{}");
  // Set after auth.json is written, since creating a file in a directory renews that directory's
  // modification time. One hour is old enough to count as left behind.
  fs::last_write_time(data / "codex-home.Stale1", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Its age alone tells this home from the stale one; removing it would take the login away from
  // under a running server.
  testing_support::write_file(data / "codex-home.Young1/auth.json", "{}");  // a call still running
  scenario({{"rate_limits", limits()}});
  ASSERT_TRUE(quota::codex::fetch_saved("work", acct("acc-9"), false, data, home));
  EXPECT_FALSE(fs::exists(data / "codex-home.Stale1"));
  EXPECT_TRUE(fs::exists(data / "codex-home.Young1"));
}

TEST_F(CodexFixture, SavedLoginThatIsLiveIsReadThroughTheLiveLogin) {
  // The same account is in both places with different tokens, so the checks can tell which copy
  // was used.
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-1", "old")));
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "live")));
  scenario({{"rate_limits", limits()}, {"rotate", true}});
  auto got = quota::codex::fetch_saved("work", acct("acc-1"), true, data, home);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(log().find("home " + (home / ".codex").string()), std::string::npos);
  // Rotation is on, yet the Keychain keeps its old token: a fetch through the live login does not
  // write to the saved one.
  EXPECT_EQ((*accounts::secret(accounts::Agent::codex, "work"))["tokens"]["refresh_token"], "old");
}

TEST_F(CodexFixture, SavedLoginSwitchedToSinceTheListIsReadThroughTheLiveLogin) {
  // The account list called work not live; a switch made it live before the lanes ran.
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-1", "r1")));
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "r1")));
  scenario({{"rate_limits", limits()}, {"rotate", true}});
  // The flag still says not live, so the fetch has to find out from the live auth.json itself that
  // this login is now in use.
  auto got = quota::codex::fetch_saved("work", acct("acc-1"), false, data, home);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_NE(log().find("home " + (home / ".codex").string()), std::string::npos);
  // The live file holds the one usable token; a rotated private copy would have ended it.
  auto live = jsonio::parse(testing_support::read_file(home / ".codex/auth.json"));
  ASSERT_TRUE(live);
  // The server rotated the token in the live file, in place; the saved copy stays at r1.
  EXPECT_EQ((*live)["tokens"]["refresh_token"], "rotated-r1");
  EXPECT_EQ((*accounts::secret(accounts::Agent::codex, "work"))["tokens"]["refresh_token"], "r1");
}

TEST_F(CodexFixture, SavedLoginOfAnotherAccountIsRefused) {
  ASSERT_TRUE(accounts::save_secret(accounts::Agent::codex, "work", login("acc-9", "r1")));
  scenario({{"rate_limits", limits()}});
  // The saved login is acc-9 while acc-1 is expected, so the fingerprint check covers saved logins
  // as well as live ones.
  auto got = quota::codex::fetch_saved("work", acct("acc-1"), false, data, home);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Codex account identity changed");
  // No login was ever saved under this alias, and the error names it so that the user knows which
  // one to remove.
  auto missing = quota::codex::fetch_saved("gone", std::nullopt, false, data, home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Saved codex login gone is missing from the Keychain; remove this alias with "
                                     "--force and re-add its live login if it was saved under an older override");
}

// A reset time of the app-server that is no 64-bit instant is unknown, never a made-up one.
TEST_F(CodexFixture, ResetTimesOutsideTheRangeAreUnknown) {
  testing_support::write_file(home / ".codex/auth.json", jsonio::compact(login("acc-1", "r1")));
  jsonio::Json limits = CodexFixture::limits();
  // Both values are far past the 64-bit limit of about 9.2e18, and in C++ converting such a double
  // to an integer is undefined, so the range has to be checked first.
  limits["primary"]["resetsAt"] = 1e300;
  limits["secondary"]["resetsAt"] = -1e300;
  scenario({{"rate_limits", limits}});
  auto got = quota::codex::fetch_live(acct("acc-1"), home);
  ASSERT_TRUE(got) << got.error().message;
  // Only the reset times are lost; the percentages of the same windows are still reported.
  EXPECT_EQ(got->windows, (std::vector<quota::Win>{{"5-hour", 87.5, std::nullopt}, {"7-day", 60.0, std::nullopt}}));
}

}  // namespace
