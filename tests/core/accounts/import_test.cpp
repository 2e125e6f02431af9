/*
 * Checks the import of mulvo-personal profile folders: which profiles are taken, why the others
 * are skipped, and what ends up saved. The configuration check is tested on plain text, while the
 * Import tests build profile folders under the fixture's home, run the import, and compare its
 * summary with the store and the saved logins. Several tests import the same folders again,
 * because the outcome depends on what is already saved, on the recorded account id and on force.
 */
#include "core/accounts/import.h"

#include <sys/stat.h>

#include "core/accounts/import_json.h"
#include "core/accounts/native_claude.h"
#include "core/fsutil/atomic.h"
#include "tests/core/accounts/fixture.h"

namespace accounts::import {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of Skipped.
// A failed comparison then shows the account and reason in readable form.
void PrintTo(const Skipped& s, std::ostream* out) { *out << s.account << ": " << s.reason; }
}  // namespace accounts::import

namespace {

using accounts::Agent;
using accounts::import::Skipped;
using namespace accounts_test;
namespace import = accounts::import;

// A watched key is harmless when its value is an empty string, false, 0 or an empty table, and
// banned with another value or none at all. A table header such as [env] is banned by itself,
// while the same keys under [other] do not count. A comment needs a space before its hash: "0 #
// off" passes but "false#x" is taken as a value and banned.
TEST(ImportConfig, BannedKeys) {
  struct Case {
    const char* text;
    bool banned;
  };
  for (const auto& c : std::vector<Case>{
           {"", false},
           {"model = \"opus\"\n", false},
           {"provider = \"\"\n", false},
           {"api_key = false\n", false},
           {"env = {}\n", false},
           {"rolling_token = 0 # off\n", false},
           {"provider = \"bedrock\"\n", true},
           {"env.ANTHROPIC_API_KEY = \"x\"\n", true},
           {"\"api_key\" = \"x\"\n", true},
           {"api_key =\n", true},
           {"api_key = false#x\n", true},
           {"  # provider = \"x\"\n", false},
           {"[env]\n", true},
           {"[provider.x]\n", true},
           {"[[console]]\n", true},
           {"[other]\nprovider = \"x\"\n", false},
           {"model = 1\r\nconsole = true\r\n", true},
           {"noequals\n", false},
       })
    EXPECT_EQ(import::config_banned(c.text), c.banned) << c.text;
}

class Import : public AccountsTest {
 protected:
  std::filesystem::path source() const { return home() / ".local/share/mulvo-personal/accounts"; }
  // A second call with the same name replaces the login, which is how a test changes the account
  // behind a profile.
  void codex_profile(const std::string& name, const jsonio::Json& auth) {
    write_file(source() / "codex/profiles" / name / "auth.json", jsonio::compact(auth));
  }
  // account_id is the raw text of a JSON file, so it carries its own quotes: "\"\"" stands for an
  // empty id, not for an empty file. Profiles share one id unless a test passes another.
  void claude_profile(const std::string& name, const std::string& account_id = "\"5d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59\"",
                      const std::string& config = "model = \"opus\"\n") {
    auto credentials = claude_credentials("tok-" + name, "ref-" + name);
    // An additional key beside the login, which must not reach the imported payload;
    // ClaudeProfileChecks looks for that.
    credentials["extra"] = "dropped";
    write_file(source() / "claude/profiles" / name / "credentials.json", jsonio::compact(credentials));
    write_file(source() / "claude/profiles" / name / "account_id.json", account_id);
    write_file(source() / "claude/profiles" / name / "config.toml", config);
  }
  // The reason `label` was skipped, or "" when it was not.
  static std::string reason(const import::Summary& summary, const std::string& label) {
    for (const auto& s : summary.skipped)
      if (s.account == label) return s.reason;
    return "";
  }
  import::Summary run(bool force = false) {
    // For runs that must succeed. A test that expects an error calls import::import itself, as the
    // error is lost in the empty summary returned here.
    auto summary = import::import(force);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message());
    return summary ? *summary : import::Summary{};
  }
};

TEST_F(Import, NothingToImport) {
  // Without the source folder the import is an error and writes nothing. An empty folder, made
  // below, is a success with nothing in it, and does write accounts.json.
  EXPECT_EQ(import::import(false).error().message(), "No mulvo-personal accounts to import");
  EXPECT_FALSE(std::filesystem::exists(data() / "accounts.json"));
  std::filesystem::create_directories(source());
  auto summary = run();
  EXPECT_TRUE(summary.imported.empty());
  EXPECT_TRUE(summary.skipped.empty());
  EXPECT_FALSE(summary.cursor_approved);
  EXPECT_TRUE(std::filesystem::exists(data() / "accounts.json"));
}

TEST_F(Import, CodexProfiles) {
  codex_profile("work", codex_login("acc-1"));
  // twin and work hold the same account. Profiles are taken in name order, so twin is saved first
  // and work is refused as its duplicate, although work was created first.
  codex_profile("twin", codex_login("acc-1"));
  codex_profile("home", codex_login("acc-2"));
  codex_profile("broken", {{"auth_mode", "apikey"}});
  // The next entries each fail a different check: a name that is not allowed, a plain file, a real
  // directory without a login, and a link that is refused even though its target is a directory.
  write_file(source() / "codex/profiles/.DS_Store", "");
  write_file(source() / "codex/profiles/plain", "");
  std::filesystem::create_directories(source() / "codex/profiles/real");
  std::filesystem::create_directory_symlink(source() / "codex/profiles/real", source() / "codex/profiles/linked");
  write_file(source() / "codex/current", " work \n");

  auto summary = run();
  EXPECT_EQ(summary.imported, (std::vector<std::string>{"codex:home", "codex:twin"}));
  EXPECT_EQ(summary.skipped, (std::vector<Skipped>{{"codex:.DS_Store", "invalid account name"},
                                                   {"codex:broken", "Codex ChatGPT login unavailable"},
                                                   {"codex:linked", "not a real directory"},
                                                   {"codex:plain", "not a real directory"},
                                                   {"codex:real", "saved login unavailable"},
                                                   {"codex:work", "same account already saved as twin"}}));
  auto m = meta();
  EXPECT_EQ(m.find(Agent::codex, "home")->source, "import");
  // The identity recorded for a Codex login is its account id, which later imports compare with
  // the profile.
  EXPECT_EQ(m.find(Agent::codex, "home")->identity, "acc-2");
  EXPECT_EQ(saved(Agent::codex, "home"), codex_login("acc-2"));
  // "current" names a profile that was not imported: no active alias.
  EXPECT_FALSE(m.active.contains(Agent::codex));

  // Again: already saved; with force, written again (the same account under another alias stays refused).
  codex_profile("home", codex_login("acc-3"));
  write_file(source() / "codex/current", "home");
  summary = run();
  EXPECT_TRUE(summary.imported.empty());
  // The profile now holds acc-3 while the entry says acc-2, and that conflict is reported instead
  // of the plain "already saved". twin still matches its entry and gets the plain reason.
  EXPECT_EQ(reason(summary, "codex:home"), "source account ID conflicts with saved login");
  EXPECT_EQ(reason(summary, "codex:twin"), "already saved; --force overwrites");
  // home was skipped in this run but was saved by the first one, and no Codex alias was active, so
  // "current" can take effect now.
  EXPECT_EQ(meta().active[Agent::codex], "home");
  summary = run(true);
  EXPECT_EQ(summary.imported, (std::vector<std::string>{"codex:home", "codex:twin"}));
  EXPECT_EQ(saved(Agent::codex, "home"), codex_login("acc-3"));
  // Force has to replace the identity along with the login, or the entry would go on naming acc-2
  // for a login of acc-3.
  EXPECT_EQ(meta().find(Agent::codex, "home")->identity, "acc-3");
}

TEST_F(Import, AFailedSavePutsOverwrittenLoginsBack) {
  put_entry(Agent::codex, "work", "add", "acc-1");
  save_saved(Agent::codex, "work", codex_login("acc-1"));
  codex_profile("work", codex_login("acc-9"));
  codex_profile("fresh", codex_login("acc-5"));
  // A folder where the store's temporary file goes makes the save fail after the load.
  const auto blocker = fsutil::temp_path(data() / "accounts.json");
  // The inner folder keeps the blocker from being empty, so a plain remove cannot clear it out of
  // the way.
  std::filesystem::create_directories(blocker / "in-the-way");

  auto failed = import::import(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "accounts.json write failed");
  // work's entry still names acc-1, and its saved login is acc-1's again.
  EXPECT_EQ(meta().find(Agent::codex, "work")->identity, "acc-1");
  // Were acc-9 left here, the entry and its login would name different accounts after a failed
  // import.
  EXPECT_EQ(saved(Agent::codex, "work"), codex_login("acc-1"));
  EXPECT_EQ(meta().find(Agent::codex, "fresh"), nullptr);

  // The same import succeeds once the path is free, so the failed run left nothing behind that
  // stops a retry.
  std::filesystem::remove_all(blocker);
  EXPECT_EQ(run(true).imported, (std::vector<std::string>{"codex:fresh", "codex:work"}));
  EXPECT_EQ(saved(Agent::codex, "work"), codex_login("acc-9"));
}

TEST_F(Import, AnActiveCodexAliasIsKept) {
  codex_profile("home", codex_login("acc-2"));
  write_file(source() / "codex/current", "home");
  put_entry(Agent::codex, "mine", "add", "acc-9");
  set_active(Agent::codex, "mine");
  run();
  // home was imported and is named by "current", but that choice only fills an empty place; the
  // user's active alias stays.
  EXPECT_EQ(meta().active[Agent::codex], "mine");
}

// Each profile starts out complete and is given one defect, so each reason can be traced to a
// single cause.
TEST_F(Import, ClaudeProfileChecks) {
  claude_profile("runtime1");
  // The file is empty; its name alone is enough to refuse the profile.
  write_file(source() / "claude/profiles/runtime1/rolling-x", "");
  claude_profile("noconfig");
  std::filesystem::remove(source() / "claude/profiles/noconfig/config.toml");
  claude_profile("banned", "\"5d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59\"", "provider = \"vertex\"\n");
  claude_profile("noid", "\"\"");
  claude_profile("badid", "\"not-a-uuid\"");
  claude_profile("pending");
  auto pending_credentials = claude_credentials("t", "r");
  // The value is false on purpose: the presence of the key marks the login as unverified, whatever
  // it holds.
  pending_credentials["_mulvoIdentityPending"] = false;
  write_file(source() / "claude/profiles/pending/credentials.json", jsonio::compact(pending_credentials));
  claude_profile("incomplete");
  // The login has an access token but no refresh token, so it is not accepted as complete.
  write_file(source() / "claude/profiles/incomplete/credentials.json", R"({"claudeAiOauth":{"accessToken":"a"}})");

  auto summary = run();
  EXPECT_TRUE(summary.imported.empty());
  EXPECT_EQ(summary.skipped,
            (std::vector<Skipped>{{"claude:badid", "source account ID is invalid"},
                                  {"claude:banned", "unsupported provider or token mode"},
                                  {"claude:incomplete", "Claude OAuth login unavailable"},
                                  {"claude:noconfig", "profile configuration unavailable"},
                                  {"claude:noid", "source account ID is missing"},
                                  {"claude:pending",
                                   "a refreshed login is still unverified; let mulvo-personal settle first"},
                                  {"claude:runtime1", "unsupported session or token mode"}}));

  // Reading a profile does not fail on a missing account id; it returns the login with an empty
  // source_id, and the import turns that into a skip. The payload keeps claudeAiOauth and loses
  // the additional key.
  auto profile = import::read_profile(Agent::claude, source() / "claude/profiles", "noid");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->payload, jsonio::Json({{"claudeAiOauth", claude_credentials("tok-noid", "ref-noid")["claudeAiOauth"]}}));
  EXPECT_EQ(profile->source_id, std::nullopt);
}

TEST_F(Import, ClaudeProfilesBecomeNativeProfiles) {
  auto init = root() / "init.sh";
  // The script supplies what a finished login would leave. Its accountUuid equals the default id
  // of claude_profile, so the source and the new login agree, and the email and organization match
  // in both files.
  write_file(init,
             "printf '%s' '{\"oauthAccount\":{\"accountUuid\":\"5d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59\","
             "\"emailAddress\":\"me@example.com\",\"organizationUuid\":\"org\"}}' > \"$config/.claude.json\"\n"
             "printf '%s' '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":\"me@example.com\","
             "\"orgId\":\"org\"}' > \"$config/fake-status.json\"\n");
  ScopedEnv init_env("FAKE_CLAUDE_INIT", init.string());
  claude_profile("me");
  auto summary = run();
  EXPECT_EQ(summary.imported, std::vector<std::string>{"claude:me"});
  auto entry = *meta().find(Agent::claude, "me");
  EXPECT_EQ(entry.source, "native");
  // A native entry is identified by email and organization, not by the account UUID of the source
  // profile.
  EXPECT_EQ(entry.identity, accounts::native_claude::profile_acct("me@example.com", "org"));
  auto settings = read_file(data() / "claude-profiles/me" / *entry.native_generation / "settings.json");
  EXPECT_NE(settings.find("statusline-tap --profile 'me'"), std::string::npos);

  // Force does not replace a native login, unlike a saved Codex one.
  summary = run(true);
  EXPECT_EQ(summary.skipped, (std::vector<Skipped>{{"claude:me", "already saved with native Claude login"}}));
  // The id differs in its first digit only, and the conflict is then reported instead of "already
  // saved".
  claude_profile("me", "\"6d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59\"");
  summary = run();
  EXPECT_EQ(summary.skipped,
            (std::vector<Skipped>{{"claude:me", "source account ID conflicts with saved native Claude login"}}));

  // A saved (not native) Claude login of the alias.
  put_entry(Agent::claude, "other", "add", "7d2c3f1a-9e8b-4c7d-a6f5-0e1d2c3b4a59");
  claude_profile("other");
  // The entry's id starts with 7 and the profile's with 5. Force does not settle such a conflict
  // for Claude, whereas Codex home above was overwritten with another account.
  summary = run(true);
  EXPECT_EQ(reason(summary, "claude:other"), "source account ID conflicts with saved Claude login");
  // Without a recorded identity there is nothing to conflict with, so the ordinary reason returns.
  put_entry(Agent::claude, "other", "add");
  summary = run();
  EXPECT_EQ(reason(summary, "claude:other"), "already saved; --force overwrites");
}

TEST_F(Import, CursorConsentIsCopiedOnce) {
  // The content differs from what is expected below: the import writes its own text and does not
  // copy these bytes.
  write_file(source() / "cursor-keychain-approved", "yes");
  auto summary = run();
  EXPECT_TRUE(summary.cursor_approved);
  EXPECT_EQ(read_file(data() / "cursor-keychain-approved"), "approved\n");
  struct stat st{};
  ASSERT_EQ(::stat((data() / "cursor-keychain-approved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Different text in an existing consent file shows that a second import leaves it untouched.
  write_file(data() / "cursor-keychain-approved", "mine");
  run();
  EXPECT_EQ(read_file(data() / "cursor-keychain-approved"), "mine");
}

}  // namespace
