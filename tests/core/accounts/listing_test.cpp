/*
 * Checks the account rows shown to the user: their JSON form, and how listing merges saved
 * aliases, live logins and the identity log into rows. Each listing test arranges metadata
 * entries, saved secrets and live login files through the shared fixture, then compares whole
 * rows. Listing can also append to the identity log, so many tests count log lines, and some list
 * twice to show that an unchanged situation adds nothing.
 */
#include "core/accounts/account_json.h"
#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/live.h"
#include "core/accounts/native_claude.h"
#include "tests/core/accounts/fixture.h"

namespace {

using accounts::Account;
using accounts::Agent;
using namespace accounts_test;
namespace identity = accounts::identity;
namespace live = accounts::live;

// Builds an expected row; optional fields left out stay nullopt, so a comparison also proves that
// listing did not fill them in.
Account row(Agent provider, std::string alias, bool active, bool switchable, std::optional<std::string> tier = {},
            std::optional<std::string> acct = {}, bool native = false, std::optional<std::string> email = {}) {
  return Account{provider, std::move(alias), active, switchable, std::move(tier), std::move(acct), native,
                 std::move(email)};
}

class Listing : public AccountsTest {
 protected:
  std::vector<Account> list() {
    auto rows = live::list();
    // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty vector returned. Callers that index into the rows need to check the size
    // first.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Account>{};
  }
  void log_line(Agent provider, const std::string& acct, std::optional<std::string> alias) {
    ASSERT_TRUE(identity::append(identity::observed(provider, acct, std::move(alias))));
  }
  size_t lines() { return identity::read_log().size(); }
  // Dereferences without a check, so a Codex login must be set before this is called.
  std::string live_codex_acct() { return *identity::live(Agent::codex, home()); }
};

TEST(AccountJson, FormAndReadBack) {
  auto full = row(Agent::codex, "work", true, true, "Pro", "a1:x", false, "w@example.com");
  EXPECT_EQ(jsonio::compact(accounts::to_json(full)),
            R"({"provider":"codex","alias":"work","active":true,"switchable":true,"tier":"Pro","acct":"a1:x",)"
            R"("native":false,"email":"w@example.com"})");
  // Fields without a value are left out of the JSON, but native is written even when false.
  auto bare = row(Agent::cursor, "Signed out", false, false);
  EXPECT_EQ(jsonio::compact(accounts::to_json(bare)),
            R"({"provider":"cursor","alias":"Signed out","active":false,"switchable":false,"native":false})");
  EXPECT_EQ(accounts::account_from_json(accounts::to_json(full)).value(), full);
  auto lenient = *jsonio::parse(
      R"({"provider":"claude","alias":"a","active":false,"switchable":true,"tier":null,"extra":[1]})");
  // A null tier reads as no tier, the unknown key is ignored and a missing native counts as false.
  // The cases below show the strict side: a missing switchable or an unknown provider is refused.
  EXPECT_EQ(accounts::account_from_json(lenient).value(), row(Agent::claude, "a", false, true));
  EXPECT_FALSE(accounts::account_from_json(*jsonio::parse(R"({"provider":"claude","alias":"a","active":false})")));
  EXPECT_FALSE(accounts::account_from_json(
      *jsonio::parse(R"({"provider":"gemini","alias":"a","active":false,"switchable":true})")));
}

TEST_F(Listing, LiveRowsWithoutSavedAccounts) {
  write_file(home() / ".claude.json",
             R"({"oauthAccount":{"accountUuid":"abc","emailAddress":"me@example.com",)"
             R"("userRateLimitTier":"default_claude_max_5x"}})");
  // An empty folder is enough for a "Signed out" Codex row. Cursor has no folder here and gets no
  // row at all.
  std::filesystem::create_directories(home() / ".codex");
  // The config names an account but no organization, so the fingerprint is taken over the account
  // id followed by a bare colon.
  auto claude_acct = identity::acct(Agent::claude, "abc:");
  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::claude, "me@example.com", true, false, "Max 5x", claude_acct),
                                          row(Agent::codex, "Signed out", false, false)}));
  auto logged = identity::read_log();
  // Only the signed-in Claude account is logged; the signed-out Codex row leaves no line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].acct, claude_acct);
  EXPECT_EQ(logged[0].alias, std::nullopt);
  EXPECT_EQ(logged[0].source, "observed");
  // An unchanged situation writes nothing more.
  list();
  EXPECT_EQ(lines(), 1u);
}

TEST_F(Listing, LiveLoginStates) {
  using live::Login;
  EXPECT_EQ(live::login(Agent::claude, home()).state, Login::absent);
  // The folder alone moves the state from absent to signed out.
  std::filesystem::create_directories(home() / ".claude");
  EXPECT_EQ(live::login(Agent::claude, home()).state, Login::signed_out);
  // With an empty rate limit tier, the plan comes from the organization type, and without an email
  // address the label falls back to "Signed in".
  write_file(home() / ".claude.json",
             R"({"oauthAccount":{"organizationRateLimitTier":"","organizationType":"claude_team"}})");
  auto claude = live::login(Agent::claude, home());
  EXPECT_EQ(claude.state, Login::signed_in);
  EXPECT_EQ(claude.label, "Signed in");
  EXPECT_EQ(claude.plan, "Team");

  std::filesystem::create_directories(home() / ".codex");
  set_codex_live(codex_login("acc-1", "u", "c@example.com"));
  EXPECT_EQ(live::login(Agent::codex, home()).label, "c@example.com");
  set_codex_live({{"auth_mode", "apikey"}});
  EXPECT_EQ(live::login(Agent::codex, home()).label, "Signed in");

  EXPECT_EQ(live::login(Agent::cursor, home()).state, Login::absent);
  write_file(home() / ".cursor/cli-config.json", R"({"authInfo":null})");
  EXPECT_EQ(live::login(Agent::cursor, home()).state, Login::signed_out);
  write_file(home() / ".cursor/cli-config.json", R"({"authInfo":{"email":"k@example.com"}})");
  EXPECT_EQ(live::login(Agent::cursor, home()).label, "k@example.com");
}

TEST_F(Listing, UnapprovedCursorListsTheLiveLoginInstead) {
  // The saved entry has the same user id as the live login, but approve_cursor is not called here,
  // so the alias is not listed and the live login appears as a row that cannot be switched to.
  put_entry(Agent::cursor, "a", "add", "u1");
  write_file(home() / ".cursor/cli-config.json", R"({"authInfo":{"email":"k@example.com","userId":"u1"}})");
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], row(Agent::cursor, "k@example.com", true, false, {}, identity::acct(Agent::cursor, "u1")));
}

TEST_F(Listing, TheLogTellsWhichSavedCodexAliasIsLive) {
  put_entry(Agent::codex, "home", "add", "acc-8");
  put_entry(Agent::codex, "work", "add", "acc-9");
  // The live account acc-1 matches neither acc-8 nor acc-9, so only the log line added next can
  // tie it to "home".
  set_codex_live(codex_login("acc-1"));
  log_line(Agent::codex, live_codex_acct(), "home");
  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::codex, "home", true, true, {}, live_codex_acct()),
                                          row(Agent::codex, "work", false, true)}));
  EXPECT_EQ(lines(), 1u);
}

TEST_F(Listing, OneLoginUnderTwoAliasesOwnsNeither) {
  put_entry(Agent::codex, "home", "add", "acc-8");
  put_entry(Agent::codex, "work", "add", "acc-9");
  set_codex_live(codex_login("acc-1", "u", "c@example.com"));
  const auto fp = live_codex_acct();
  log_line(Agent::codex, fp, "home");
  // The same fingerprint now stands under both aliases, so neither can be called active. Both rows
  // still show it, and the live login gets a third row of its own.
  log_line(Agent::codex, fp, "work");
  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::codex, "home", false, true, {}, fp),
                                          row(Agent::codex, "work", false, true, {}, fp),
                                          row(Agent::codex, "c@example.com", true, false, {}, fp)}));
  auto logged = identity::read_log();
  ASSERT_EQ(logged.size(), 3u);
  // Listing added a third line without an alias, recording that the login has no clear owner. The
  // second listing finds that line and adds nothing.
  EXPECT_EQ(logged[2].alias, std::nullopt);
  list();
  EXPECT_EQ(lines(), 3u);
}

TEST_F(Listing, AnOwnerByCredentialsIsRecordedOnce) {
  set_codex_live(codex_login("acc-1"));
  // The log is empty, and the recorded account id acc-1 alone makes "work" the owner. Listing then
  // writes the link to the log once.
  put_entry(Agent::codex, "work", "add", "acc-1");
  put_entry(Agent::codex, "zeta", "add", "acc-2");
  const auto fp = live_codex_acct();
  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::codex, "work", true, true, {}, fp),
                                          row(Agent::codex, "zeta", false, true)}));
  auto logged = identity::read_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].alias, "work");
  list();
  EXPECT_EQ(lines(), 1u);
}

TEST_F(Listing, ALoggedFingerprintDisagreeingWithTheLiveLoginIsKept) {
  put_entry(Agent::claude, "old", "add");
  save_saved(Agent::claude, "old", claude_credentials("tok", "r"));
  ASSERT_TRUE(accounts::keychain::write_json("Claude Code-credentials", "tester", claude_credentials("tok", "r")));
  write_file(home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"abc"}})");
  // The tokens make "old" the owner, while the logged fingerprint differs from the one the live
  // config would give. The row shows the logged value, and no competing line is appended.
  log_line(Agent::claude, "a1:logged", "old");
  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::claude, "old", true, true, {}, "a1:logged")}));
  EXPECT_EQ(lines(), 1u);
}

TEST_F(Listing, RecordedSelectionVersusCredentials) {
  approve_cursor();
  put_entry(Agent::cursor, "a", "add", "u1");
  put_entry(Agent::cursor, "b", "add", "u2");
  save_saved(Agent::cursor, "a", {{"access", "ta"}, {"refresh", "ra"}});
  save_saved(Agent::cursor, "b", {{"access", "tb"}, {"refresh", "rb"}});
  set_cursor_live("ta", "ra");
  // The metadata names "b" although the live tokens belong to "a". list follows the tokens and
  // marks the first row, while list_recorded follows the metadata and marks the second.
  set_active(Agent::cursor, "b");
  auto by_credentials = list();
  ASSERT_EQ(by_credentials.size(), 2u);
  EXPECT_TRUE(by_credentials[0].active);
  EXPECT_FALSE(by_credentials[1].active);
  auto recorded = live::list_recorded();
  ASSERT_TRUE(recorded);
  EXPECT_FALSE((*recorded)[0].active);
  EXPECT_TRUE((*recorded)[1].active);
}

TEST_F(Listing, NativeProfilesAreLeftToTheirOwnChecks) {
  std::string generation = *accounts::native_claude::new_generation();
  write_file(data() / "claude-profiles/me" / generation / ".claude.json",
             R"({"oauthAccount":{"emailAddress":"me@example.com","organizationUuid":"org"}})");
  auto m = meta();
  accounts::store::Entry entry;
  entry.provider = Agent::claude;
  entry.alias = "me";
  entry.added_at = "2026-01-01T00:00:00Z";
  entry.source = "native";
  // The identity is derived from the same email and organization as the profile's config file,
  // which is what lets the row count as verified.
  entry.identity = accounts::native_claude::profile_acct("me@example.com", "org");
  entry.native_generation = generation;
  entry.email = "me@example.com";
  entry.tier = "Max 20x";
  m.put(entry);
  m.active[Agent::claude] = "me";
  ASSERT_TRUE(accounts::store::save(m));
  put_entry(Agent::claude, "pending", "native_pending");
  // With a native alias active, this ordinary live login gets no row and no log line.
  write_file(home() / ".claude.json", R"({"oauthAccount":{"accountUuid":"zzz"}})");

  EXPECT_EQ(list(), (std::vector<Account>{row(Agent::claude, "me", true, true, "Max 20x", entry.identity, true,
                                              "me@example.com"),
                                          row(Agent::claude, "pending", false, true)}));
  EXPECT_EQ(lines(), 0u);

  // A profile whose folder no longer names its account is listed without fingerprint, inactive.
  write_file(data() / "claude-profiles/me" / generation / ".claude.json",
             R"({"oauthAccount":{"emailAddress":"x@example.com","organizationUuid":"org"}})");
  // The email in the profile no longer fits the recorded identity, so the row loses both its
  // active mark and its fingerprint, even though the metadata still names it active.
  auto rows = list();
  EXPECT_FALSE(rows[0].active);
  EXPECT_EQ(rows[0].acct, std::nullopt);
}

TEST_F(Listing, UnreadableStoreFailsTheListing) {
  // A damaged store has to be an error; an empty list would look as if no accounts were saved.
  write_file(data() / "accounts.json", "{");
  EXPECT_EQ(live::list().error().message(), "accounts.json is unreadable");
  EXPECT_EQ(live::list_recorded().error().message(), "accounts.json is unreadable");
}

}  // namespace
