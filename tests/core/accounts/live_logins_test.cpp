/*
 * Covers reading, checking and writing the live logins of Claude, Codex and Cursor, and deciding
 * which saved alias owns the live one. Claude and Cursor logins pass through the in-memory
 * keychain, Codex through auth.json in the temporary home, and command-line tools are replaced by
 * fakes found on PATH. The write tests concentrate on what remains after a failure, above all for
 * Cursor, whose login is two separate items. The owner test then combines live logins, saved
 * secrets and metadata entries.
 */
#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/owner.h"
#include "tests/core/accounts/fixture.h"
#include "core/jsonio.h"
#include "core/process/search.h"

namespace {

using accounts::Agent;
using platform::keychain::MemoryStore;
using namespace accounts_test;
namespace claude = accounts::claude;
namespace codex = accounts::codex;
namespace cursor = accounts::cursor;

class LiveLogins : public AccountsTest {};

TEST_F(LiveLogins, ClaudeReadsTheItemOfTheUser) {
  EXPECT_EQ(claude::read_live().error().message(), "Claude Code Keychain login unavailable");
  // Valid JSON that is not a login object gives the same error as a missing item.
  ASSERT_TRUE(accounts::keychain::write("Claude Code-credentials", "first.last", "[1]"));
  // The item's account name comes from USER, so the login is found only while this variable
  // matches the name it was stored under.
  ScopedEnv user("USER", "first.last");
  EXPECT_EQ(claude::read_live().error().message(), "Claude Code Keychain login unavailable");
  ASSERT_TRUE(accounts::keychain::write_json("Claude Code-credentials", "first.last", claude_credentials("a", "r")));
  EXPECT_EQ(claude::read_live().value(), claude_credentials("a", "r"));
  // A name with a space, an empty name and an unset variable are all refused with their own
  // message, not reported as a missing login.
  for (std::optional<std::string> bad : {std::optional<std::string>("first last"), std::optional<std::string>(""),
                                         std::optional<std::string>()}) {
    ScopedEnv other("USER", bad);
    EXPECT_EQ(claude::read_live().error().message(), "Unsupported macOS account name for Keychain access");
  }
  store_.set_locked(std::nullopt, true);
  // A locked keychain keeps its own sentence, so the user is not told that there is no login.
  EXPECT_EQ(claude::read_live().error().message(), "Keychain is locked");
}

TEST(ClaudeLogin, Validate) {
  EXPECT_TRUE(claude::validate(claude_credentials("a", "r")));
  struct Case {
    std::string pointer;
    jsonio::Json value;
    const char* error;
  };
  // Problems with the tokens or the whole object read as "unavailable"; bad scopes or a bad expiry
  // read as "incomplete". Scopes must be a non-empty list whose entries are neither empty nor
  // contain a space.
  for (const auto& c : std::vector<Case>{{"/claudeAiOauth/accessToken", "", "Claude OAuth login unavailable"},
                                         {"/claudeAiOauth/refreshToken", 1, "Claude OAuth login unavailable"},
                                         {"/claudeAiOauth", "x", "Claude OAuth login unavailable"},
                                         {"/claudeAiOauth/scopes", jsonio::Json::array(), "Claude OAuth login incomplete"},
                                         {"/claudeAiOauth/scopes", {"user:a b"}, "Claude OAuth login incomplete"},
                                         {"/claudeAiOauth/scopes", {""}, "Claude OAuth login incomplete"},
                                         {"/claudeAiOauth/expiresAt", "1", "Claude OAuth login incomplete"}}) {
    // A fresh valid login for each case means that the one replaced field is the sole cause of the
    // error.
    auto credentials = claude_credentials("a", "r");
    credentials[jsonio::Json::json_pointer(c.pointer)] = c.value;
    auto result = claude::validate(credentials);
    ASSERT_FALSE(result) << c.pointer;
    EXPECT_EQ(result.error().message(), c.error) << c.pointer;
  }
}

TEST(ClaudeLogin, Plan) {
  using O = std::optional<std::string>;
  // A tier containing max_20x wins over the subscription type, so "pro" is ignored here.
  EXPECT_EQ(claude::plan("default_claude_max_20x", "pro"), O("Max 20x"));
  EXPECT_EQ(claude::plan("x_max_5x", std::nullopt), O("Max 5x"));
  EXPECT_EQ(claude::plan("pro", "pro"), O("Pro"));
  // Matching is case-sensitive: the upper-case tier is not recognised and the subscription type
  // decides.
  EXPECT_EQ(claude::plan("MAX_20X", "team"), O("Team"));
  EXPECT_EQ(claude::plan("", std::nullopt), std::nullopt);
  EXPECT_EQ(claude::tier(claude_credentials("a", "r")), O("Max 20x"));
  EXPECT_EQ(claude::tier(*jsonio::parse(R"({"claudeAiOauth":{"subscriptionType":"pro"}})")), O("Pro"));
  EXPECT_EQ(claude::tier(*jsonio::parse(R"({"tokens":{}})")), std::nullopt);
}

TEST_F(LiveLogins, CodexFileRoundTrip) {
  EXPECT_EQ(codex::read_live().error().message(), "Codex login unavailable");
  write_file(home() / ".codex/auth.json", "{");
  EXPECT_EQ(codex::read_live().error().message(), "Codex login unreadable");
  // Removing the whole folder makes write_live create it again as well as the file.
  std::filesystem::remove_all(home() / ".codex");
  ASSERT_TRUE(codex::write_live(codex_login("acc-1")));
  EXPECT_EQ(read_file(home() / ".codex/auth.json"), jsonio::compact(codex_login("acc-1")) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat((home() / ".codex/auth.json").c_str(), &st), 0);
  // The mask keeps only the permission bits; the file holds tokens, so nobody but its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(codex::read_live().value(), codex_login("acc-1"));

  // A file where the folder should be makes the write fail and leaves it alone.
  std::filesystem::remove_all(home() / ".codex");
  write_file(home() / ".codex", "x");
  EXPECT_EQ(codex::write_live(codex_login("acc-1")).error().message(), "Codex login write failed");
}

TEST_F(LiveLogins, CodexFileBehindALinkIsReplacedWhereItLives) {
  write_file(root() / "dotfiles/auth.json", jsonio::compact(codex_login("acc-1")));
  std::filesystem::create_directories(home() / ".codex");
  std::filesystem::create_symlink(root() / "dotfiles/auth.json", home() / ".codex/auth.json");
  ASSERT_TRUE(codex::write_live(codex_login("acc-2")));
  // The link must survive and the new login must land in its target. Replacing the link itself
  // would cut the user's own copy off from later changes.
  EXPECT_TRUE(std::filesystem::is_symlink(home() / ".codex/auth.json"));
  EXPECT_EQ(read_file(root() / "dotfiles/auth.json"), jsonio::compact(codex_login("acc-2")) + "\n");
  EXPECT_EQ(codex::read_live().value(), codex_login("acc-2"));
}

TEST(CodexLogin, AccountId) {
  EXPECT_EQ(codex::account_id(codex_login("acc-1")).value(), "acc-1");
  // Each case breaks one field of a valid login. The first keeps its tokens but is still refused,
  // because the mode is not ChatGPT.
  for (auto [pointer, value] : std::vector<std::pair<std::string, jsonio::Json>>{{"/auth_mode", "apikey"},
                                                                              {"/tokens/id_token", ""},
                                                                              {"/tokens/refresh_token", 3},
                                                                              {"/tokens", "x"}}) {
    auto login = codex_login("acc-1");
    login[jsonio::Json::json_pointer(pointer)] = value;
    EXPECT_EQ(codex::account_id(login).error().message(), "Codex ChatGPT login unavailable") << pointer;
  }
}

TEST_F(LiveLogins, CodexDaemonRestartRunsTheFakeTool) {
  auto log = root() / "codex.log";
  ScopedEnv log_env("FAKE_CODEX_LOG", log.string());
  EXPECT_TRUE(codex::restart_daemon());
  // The call succeeds, but the missing log shows that the tool was not run under the fixture's
  // settings.
  EXPECT_FALSE(std::filesystem::exists(log));
  {
    // The value "yes" does not suppress the restart, and the fake tool logs the arguments it was
    // given.
    ScopedEnv restart("VOSSALINE_NO_DAEMON_RESTART", "yes");
    EXPECT_TRUE(codex::restart_daemon());
    EXPECT_EQ(read_file(log), "app-server daemon restart\n");
    ScopedEnv fail("FAKE_CODEX_EXIT", "3");
    // The wording matters because the login has already been replaced by then; only the restart is
    // reported as failed.
    EXPECT_EQ(codex::restart_daemon().error().message(), "login switched, but daemon restart failed");
  }
  // The fixture's setting is back once the block ends, and it would skip the restart. It has to be
  // cleared so that the missing tool is what fails.
  ScopedEnv restart("VOSSALINE_NO_DAEMON_RESTART", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(codex::restart_daemon().error().message(), "login switched, but daemon restart failed");
}

TEST_F(LiveLogins, ToolsAreFoundOnlyInAbsolutePathEntries) {
  // A `claude` planted in the current folder (an empty or relative PATH entry) never runs.
  auto project = root() / "project";
  write_file(project / "claude", "#!/bin/sh\ntouch planted\n");
  // Without the execute permission the planted file could be passed over for that reason, and the
  // test would prove nothing.
  std::filesystem::permissions(project / "claude", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is saved first and put back below for
  // the tests that follow.
  std::filesystem::current_path(project);
  // Empty entries traditionally mean the current folder. The last two cases put such an entry
  // beside another one, so it must be skipped wherever it stands.
  for (const char* path : {"", ":", ".", "bin:.", ":/usr/bin"}) {
    ScopedEnv env("PATH", path);
    EXPECT_EQ(process::find_program("claude"), std::nullopt) << path;
  }
  {
    ScopedEnv env("PATH", std::nullopt);
    EXPECT_EQ(process::find_program("claude"), std::nullopt);
  }
  std::filesystem::current_path(cwd);
  EXPECT_EQ(process::find_program("claude"), testing_support::tests_dir() / "fakes/accounts/claude");
  // An absolute program path is returned as it is.
  EXPECT_EQ(process::find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
}

TEST(CursorLogin, Base64AndIdentity) {
  EXPECT_EQ(cursor::base64url(""), std::string());
  EXPECT_EQ(cursor::base64url("eyJzdWIiOiI0MiJ9"), std::string(R"({"sub":"42"})"));
  EXPECT_EQ(cursor::base64url("eyJzdWIiOiI0MiJ9=="), std::string(R"({"sub":"42"})"));
  // The standard and the URL-safe alphabet decode alike: the values 62, 63, 62, 63 make the bytes
  // fb ff bf in both spellings.
  EXPECT_EQ(cursor::base64url("-_-_"), std::string("\xfb\xff\xbf", 3));
  EXPECT_EQ(cursor::base64url("+/+/"), std::string("\xfb\xff\xbf", 3));
  // Decoding stops at the first "=": "YQ" gives "a" and the rest is not looked at. A character
  // outside the alphabet before that point, such as the space below, makes the whole input
  // invalid.
  EXPECT_EQ(cursor::base64url("YQ=ignored"), std::string("a"));
  EXPECT_EQ(cursor::base64url("a b"), std::nullopt);

  // A claims object whose encoding is not a multiple of four long, without padding.
  std::string claims = base64url(R"({"sub":"user-7"})");
  // The claims are 16 bytes long and encode to 22 characters, which leaves a remainder of 2. The
  // check keeps the test from silently losing its purpose if the text changes.
  ASSERT_NE(claims.size() % 4, 0u);
  EXPECT_EQ(cursor::identity({{"access", "h." + claims + ".s"}, {"refresh", "r"}}), "user-7");
  jsonio::Json wrapped = {{"accessToken", "h." + claims}};
  // The access value may also be a JSON object that carries the token in accessToken.
  EXPECT_EQ(cursor::identity({{"access", jsonio::compact(wrapped)}}), "user-7");
  EXPECT_EQ(cursor::identity({{"access", R"({"other":1})"}}), std::nullopt);
  EXPECT_EQ(cursor::identity({{"access", "nodot"}}), std::nullopt);
  EXPECT_EQ(cursor::identity({{"access", "h." + base64url(R"({"sub":""})")}}), std::nullopt);
}

TEST_F(LiveLogins, CursorReadAndWrite) {
  EXPECT_EQ(cursor::read_live().error().message(), "Cursor login unavailable; run cursor-agent login");
  set_cursor_live("a1", "r1");
  EXPECT_EQ(cursor::read_live().value(), (jsonio::Json{{"access", "a1"}, {"refresh", "r1"}}));
  // These bytes are not valid UTF-8, so the token cannot be returned as JSON text and the whole
  // login is unreadable.
  ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", "\xff\xfe"));
  EXPECT_EQ(cursor::read_live().error().message(), "Cursor login unreadable");

  set_cursor_live("a1", "r1");
  ASSERT_TRUE(cursor::write_live({{"access", "a2"}, {"refresh", "r2"}}));
  EXPECT_EQ(cursor_item("cursor-access-token"), "a2");
  EXPECT_EQ(cursor_item("cursor-refresh-token"), "r2");
}

TEST_F(LiveLogins, CursorWriteNeverLeavesHalfALogin) {
  set_cursor_live("a1", "r1");
  // Both tokens are checked before either is written.
  for (const jsonio::Json& bad : {jsonio::Json{{"access", "a2"}}, jsonio::Json{{"access", "a2"}, {"refresh", ""}},
                                  jsonio::Json{{"access", ""}, {"refresh", "r2"}}}) {
    EXPECT_EQ(cursor::write_live(bad).error().message(), "Saved Cursor login is incomplete");
    EXPECT_EQ(cursor_item("cursor-access-token"), "a1");
  }
  // A failed refresh write puts the previous access token back.
  store_.fail_next(MemoryStore::Op::write, "cursor-refresh-token", "cursor-user");
  // The access token is written first, so by the time the refresh write fails the item already
  // holds a2 and has to be set back to a1.
  EXPECT_EQ(cursor::write_live({{"access", "a2"}, {"refresh", "r2"}}).error().message(), "Keychain write failed");
  EXPECT_EQ(cursor_item("cursor-access-token"), "a1");
  EXPECT_EQ(cursor_item("cursor-refresh-token"), "r1");
  // ... and with no previous access token, the one just written is removed again.
  ASSERT_TRUE(accounts::keychain::remove("cursor-access-token", "cursor-user"));
  store_.fail_next(MemoryStore::Op::write, "cursor-refresh-token", "cursor-user");
  EXPECT_FALSE(cursor::write_live({{"access", "a2"}, {"refresh", "r2"}}));
  EXPECT_EQ(cursor_item("cursor-access-token"), std::nullopt);
}

TEST_F(LiveLogins, CursorWriteThatFailsHalfwayPutsBothTokensBack) {
  // What the keychain does when the refresh token is written.
  using Write = HookedStore::Write;
  struct Case {
    const char* name;
    // Called in place of the refresh write, and given the store so that a case can change its
    // state at exactly that moment.
    std::function<Write(MemoryStore&)> refresh_write;
    std::string error;
    std::string access, refresh;
  };
  // In the first case r2 is stored although the write reports a failure, so putting back the
  // access token alone would leave a1 beside r2. Both items must return to a1 and r1.
  std::vector<Case> cases = {
      {"the token is stored although its write fails", [](MemoryStore&) { return Write::store_then_fail; },
       "Keychain write failed", "a1", "r1"},
      {"the keychain locks",
       [](MemoryStore& store) {
         // The lock falls after a2 has been stored, so the rollback fails too. The items stay at
         // a2 and r1, and the error names both failures.
         store.set_locked(std::nullopt, true);
         return Write::store;
       },
       "Cursor login may be left half written: its refresh token could not be written (Keychain is locked) and the "
       "previous login could not be put back (Keychain is locked); switch again to put it back",
       "a2", "r1"},
      {"Cursor rewrote the item meanwhile",
       [](MemoryStore& store) {
         (void)store.write({"cursor-refresh-token", "cursor-user", std::nullopt}, "r-cursor");
         // The item now holds r-cursor, neither the old token nor the one being written. Putting
         // r1 back would destroy a newer login, so nothing more is changed and a2 stays.
         return Write::fail;
       },
       "Account switch incomplete: live login changed; rotated credentials were left untouched", "a2", "r-cursor"},
  };
  for (const auto& c : cases) {
    // The starting login is set before the hook exists; otherwise this setup would use up the
    // hook's single turn.
    set_cursor_live("a1", "r1");
    {
      bool first = true;
      HookedStore hooked(store_, [&](std::string_view service) {
        // The exchange is reached only for the refresh item and yields true once. Later refresh
        // writes, including those of the rollback, therefore go through normally.
        if (service != "cursor-refresh-token" || !std::exchange(first, false)) return Write::store;
        return c.refresh_write(store_);
      });
      auto written = cursor::write_live({{"access", "a2"}, {"refresh", "r2"}});
      ASSERT_FALSE(written) << c.name;
      EXPECT_EQ(written.error().message(), c.error) << c.name;
    }
    // The second case leaves the keychain locked, and the items could not be read for the checks
    // below.
    store_.set_locked(std::nullopt, false);
    EXPECT_EQ(cursor_item("cursor-access-token"), c.access) << c.name;
    EXPECT_EQ(cursor_item("cursor-refresh-token"), c.refresh) << c.name;
  }
}

TEST_F(LiveLogins, OwnerOfTheLiveLogin) {
  // Codex: by recorded account id; two aliases of one account own nothing.
  set_codex_live(codex_login("acc-1"));
  EXPECT_EQ(accounts::live_owner(Agent::codex, {}).value(), std::nullopt);
  put_entry(Agent::codex, "work", "add", "acc-1");
  put_entry(Agent::codex, "home", "add", "acc-2");
  EXPECT_EQ(accounts::live_owner(Agent::codex, meta().accounts).value(), "work");
  put_entry(Agent::codex, "twin", "add", "acc-1");
  // Two aliases now record acc-1, so there is no single owner and the answer is none, not the
  // first match.
  EXPECT_EQ(accounts::live_owner(Agent::codex, meta().accounts).value(), std::nullopt);
  std::filesystem::remove(home() / ".codex/auth.json");
  // Codex reads the live login even when there are no entries, so a missing file is an error here,
  // unlike the Cursor case below.
  EXPECT_EQ(accounts::live_owner(Agent::codex, {}).error().message(), "Codex login unavailable");

  // Cursor: by token, then by user id; no Cursor entry means the live login is not read.
  EXPECT_EQ(accounts::live_owner(Agent::cursor, meta().accounts).value(), std::nullopt);
  // The count covers the whole test so far, which also shows that the Codex steps never read the
  // keychain.
  EXPECT_EQ(store_.calls(MemoryStore::Op::read), 0u);
  set_cursor_live(cursor_access("u1"), "r-new");
  put_entry(Agent::cursor, "a", "add", "u1");
  save_saved(Agent::cursor, "a", {{"access", cursor_access("u1") + "x"}, {"refresh", "r-old"}});
  put_entry(Agent::cursor, "b", "add", "u2");
  save_saved(Agent::cursor, "b", {{"access", "other"}, {"refresh", "r-new"}});
  // Alias "b" shares the live refresh token while "a" only shares the user id u1, and the token
  // decides.
  EXPECT_EQ(accounts::live_owner(Agent::cursor, meta().accounts).value(), "b");
  save_saved(Agent::cursor, "b", {{"access", "other"}, {"refresh", "other"}});
  // With no token in common any more, the user id inside the live access token matches the one
  // recorded for "a".
  EXPECT_EQ(accounts::live_owner(Agent::cursor, meta().accounts).value(), "a");
  put_entry(Agent::cursor, "c", "add");
  // One Cursor entry without a saved login fails the whole lookup, even though "a" would still
  // match.
  EXPECT_EQ(accounts::live_owner(Agent::cursor, meta().accounts).error().message(),
            "Saved cursor login c is missing from the Keychain; remove this alias with --force and re-add its live "
            "login if it was saved under an older override");

  // Claude: by token; native profiles never match.
  put_entry(Agent::claude, "n", "native", "a1:x");
  put_entry(Agent::claude, "old", "add");
  save_saved(Agent::claude, "old", claude_credentials("stale", "r-claude"));
  ASSERT_TRUE(accounts::keychain::write_json("Claude Code-credentials", "tester", claude_credentials("fresh", "r-claude")));
  // The access tokens differ, "stale" against "fresh", so the shared refresh token is enough for a
  // match.
  EXPECT_EQ(accounts::live_owner(Agent::claude, meta().accounts).value(), "old");
  auto no_access = claude_credentials("", "r-claude");
  // A live login with an empty access token matches nothing, even though its refresh token equals
  // the saved one.
  EXPECT_TRUE(accounts::claude_matches(meta().accounts, no_access).value().empty());
}

TEST_F(LiveLogins, CursorApprovalMarker) {
  EXPECT_FALSE(accounts::cursor_approved());
  write_file(home() / ".local/share/mulvo-personal/accounts/cursor-keychain-approved", "");
  EXPECT_TRUE(accounts::cursor_approved());
  std::filesystem::remove(home() / ".local/share/mulvo-personal/accounts/cursor-keychain-approved");
  std::filesystem::create_directories(data() / "cursor-keychain-approved");
  // Approval is also recognised in the data folder once the first marker is gone, and a directory
  // of that name counts as well as a file.
  EXPECT_TRUE(accounts::cursor_approved());
}

}  // namespace
