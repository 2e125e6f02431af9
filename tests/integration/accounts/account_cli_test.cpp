// `quillmore account` and `quillmore statusline-install` through the built program, with the
// real keyring (gnome-keyring on a private session bus) and the fake agent tools.
#include <gtest/gtest.h>

#include "tests/core/accounts/logins.h"
#include "core/accounts/identity.h"
#include "core/accounts/keychain.h"
#include "core/accounts/identity_json.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/process/run.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::KeyringSession;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using namespace accounts_test;

// Starts the built binary as a child process for one command after another and compares its exit
// status, both output streams and the files it leaves behind. The fixture points the environment
// at a temporary folder, so the logins, saved accounts and logs the tests prepare there are the
// ones the child finds. Expected failures go through `run`, which hands back all three results,
// and expected successes through `ok`, which checks two of them and returns the third. Within a
// test the commands build on each other's state, so their order matters. A status of -1 means that
// no exit code was obtained.
struct Ran {
  int status = -1;
  std::string out, err;
};

// The environment members take their values from `dir.path()`, so `dir` has to stay declared above
// them. Destruction runs in reverse order, which also means the folder outlives those members.
class AccountCli : public ::testing::Test {
 protected:
  // googletest calls this after the fixture's members are constructed, so the environment above
  // the keyring session is already in place.
  void SetUp() override { KeyringSession::shared(); }

  // Records a test failure and returns the default `Ran` when the process could not be run. A
  // child that ended without exiting by itself also gets status -1, which no real exit code
  // equals, so a crash can't pass for an expected error status.
  Ran run(std::vector<std::string> args) {
    process::Command command(testing_support::quillmore_binary().string(), std::move(args));
    auto done = process::run(command, {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(done);
    // The expectation above doesn't end the function, so this return keeps `done` from being
    // dereferenced without a value.
    if (!done) return {};
    return {done->status.exited() ? done->status.code() : -1, done->out, done->err};
  }
  // Runs and expects success with nothing on standard error; returns standard output.
  std::string ok(std::vector<std::string> args) {
    // The checks are expectations, not assertions: after a failure the output is still returned
    // and the test goes on, with the child's error text shown beside the wrong status.
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path data() const { return dir.path() / "data"; }
  // Plays the part of a Codex sign-in by replacing the login file under the test's HOME. `account
  // add codex` saves whatever is there at that moment.
  void set_codex_live(const jsonio::Json& value) { write_file(home() / ".codex/auth.json", jsonio::compact(value)); }
  // Needs an existing file with valid JSON. Comparing parsed values keeps the tests independent of
  // the spacing the program writes.
  jsonio::Json codex_live() const { return *jsonio::parse(read_file(home() / ".codex/auth.json")); }

  TempDir dir;
  ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
  ScopedEnv data_env{"VOSSALINE_HOME", (dir.path() / "data").string()};
  ScopedEnv user_env{"USER", "tester"};
  // The folder of fake tools comes first, so a fake is found before an installed tool of the same
  // name, while the system folders still supply the ordinary commands.
  ScopedEnv path_env{"PATH", (testing_support::tests_dir() / "fakes/accounts").string() + ":/usr/bin:/bin"};
  // Given no value, because the Codex test expects a switch to restart the daemon and looks for
  // that call in the log.
  ScopedEnv restart_env{"VOSSALINE_NO_DAEMON_RESTART", std::nullopt};
  ScopedEnv codex_log{"FAKE_CODEX_LOG", (dir.path() / "codex.log").string()};
  ScopedEnv keychain_env{"VOSSALINE_KEYCHAIN", std::nullopt};
  ScopedEnv claude_dir_env{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv ssh_dir_env{"VOSSALINE_SSH_DIR", (dir.path() / "ssh").string()};
};

// With nothing saved, the text form prints nothing at all, while the JSON form still prints an
// empty array that a script can parse.
TEST_F(AccountCli, EmptyListing) {
  EXPECT_EQ(ok({"account", "list"}), "");
  EXPECT_EQ(ok({"account", "list", "--json"}), "[]\n");
}

// Follows two logins through saving, switching and removal. The live file is rewritten before the
// second add, since otherwise both aliases would be saved from the same login.
TEST_F(AccountCli, CodexAddListUseRemove) {
  set_codex_live(codex_login("acc-1", "user-1", "w@example.com"));
  EXPECT_EQ(ok({"account", "add", "codex", "work"}), "added codex:work\n");
  set_codex_live(codex_login("acc-2", "user-2", "h@example.com"));
  // Here `--json` stands before the subcommand, further down it stands after it; both places have
  // to work.
  EXPECT_EQ(ok({"--json", "account", "add", "codex", "home"}),
            "{\"action\":\"added\",\"alias\":\"home\",\"ok\":true,\"provider\":\"codex\"}\n");
  // The star follows the login in the live file, now that of `home`, and not the alias saved
  // first. `home` is also listed before `work`, though it was saved later.
  EXPECT_EQ(ok({"account", "list"}), "* codex\thome\n  codex\twork\n");

  EXPECT_EQ(ok({"account", "use", "codex", "work"}), "switched to codex:work\n");
  // Switching has to put the saved login back into Codex's own file, where the second login was
  // until now.
  EXPECT_EQ(codex_live(), codex_login("acc-1", "user-1", "w@example.com"));
  // The whole log is compared: after two adds, a listing and a switch it must hold just this one
  // restart.
  EXPECT_EQ(read_file(dir.path() / "codex.log"), "app-server daemon restart\n");

  // Choosing the account that is already live counts as a success, but reports `changed` as false
  // so that a caller can tell that nothing was switched.
  auto again = jsonio::parse(ok({"account", "use", "codex", "work", "--json", "--by", "SHA256:abc"})).value();
  EXPECT_EQ(again["acct"], *accounts::identity::codex_auth_acct(codex_login("acc-1", "user-1")));
  EXPECT_EQ(again["action"], "already active");
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(again["ok"], true);
  // This machine's description; without readable host keys it has no id.
  EXPECT_EQ(again["machine"]["id"], nullptr);
  EXPECT_EQ(again["machine"]["version"], machine::VERSION);
  EXPECT_TRUE(again["machine"]["label"].is_string());

  auto rows = jsonio::parse(ok({"account", "list", "--json"})).value();
  // An assertion, because the lines below index the second row and can't run without it.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["alias"], "work");
  EXPECT_EQ(rows[1]["active"], true);
  EXPECT_EQ(rows[1]["acct"], again["acct"]);

  // The live login is protected from a plain removal, which fails with status 1 and names the
  // option that gets past it.
  auto live = run({"account", "rm", "codex", "work"});
  EXPECT_EQ(live.status, 1);
  EXPECT_EQ(live.err, "quillmore: codex:work is the live login; pass --force to remove it anyway\n");
  // Forcing removes the saved alias but doesn't sign out: the listing that follows still finds the
  // same login live, now under its mail address.
  EXPECT_EQ(ok({"account", "rm", "codex", "work", "--force"}), "removed codex:work\n");
  // The live login now belongs to no saved alias: it is listed on its own row.
  EXPECT_EQ(ok({"account", "list"}), "  codex\thome\n* codex\tw@example.com\t(not switchable)\n");
}

// With `--json` a failure is told twice, as a record on standard output for scripts and as a
// message on standard error, and the status is still 1.
TEST_F(AccountCli, FailedUseWithJsonPrintsARecord) {
  auto r = run({"account", "use", "codex", "nope", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"alias\":\"nope\",\"error\":\"not_saved\",\"message\":\"Unknown account codex:nope\",\"ok\":false,"
            "\"provider\":\"codex\"}\n");
  EXPECT_EQ(r.err, "quillmore: Unknown account codex:nope\n");
  // The alias is as unknown as before, yet the complaint is about `--by`, so the options have to
  // be checked before the account is looked up.
  r = run({"account", "use", "codex", "nope", "--by", ""});
  EXPECT_EQ(r.err, "quillmore: Invalid --by\n");
  EXPECT_EQ(run({"account", "add", "claude", "x"}).err, "quillmore: Set up Claude with a native profile in Accounts\n");
}

// Command lines that can't be understood end with status 2, unlike the status 1 of a command that
// was understood but failed, and leave standard output empty.
TEST_F(AccountCli, GrammarErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // A part of the expected message, not all of it, so the rest of the wording is free to change.
    std::string in_err;
  };
  for (const auto& c : std::vector<Case>{
           {{"account"}, 2, "Saved accounts: native Claude profile sign-in"},
           {{"account", "claude-profile"}, 2, "Usage: quillmore account claude-profile"},
           {{"account", "add", "Codex", "x"}, 2, "Codex"},
           {{"account", "claude-profile", "finish", "a"}, 2, "GENERATION"},
           {{"account", "import", "--force", "--force"}, 2, "force"},
           {{"account", "list", "extra"}, 2, "extra"},
           {{"account", "use", "codex", "w", "--on"}, 2, "--on"},
       }) {
    // Expectations let the remaining cases run after one fails. The last argument labels the
    // failing case, so a case needs at least one argument.
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Goes through the sign-in in its required order: prepare, log in, finish. It then prepares the
// finished profile again and cancels, to see that the selection survives.
TEST_F(AccountCli, ClaudeProfileSignIn) {
  auto prepared = jsonio::parse(ok({"account", "claude-profile", "prepare", "work", "--json"})).value();
  const std::string generation = prepared["generation"];
  const std::string config_dir = prepared["config_dir"];
  // The command unsets these variables so that a key or provider set in the user's shell doesn't
  // take the place of the login kept in the profile's own folder.
  EXPECT_EQ(prepared["login_command"],
            "env -u ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u CLAUDE_CODE_OAUTH_TOKEN -u "
            "CLAUDE_CODE_OAUTH_REFRESH_TOKEN -u CLAUDE_CODE_USE_BEDROCK -u CLAUDE_CODE_USE_VERTEX -u "
            "CLAUDE_CODE_USE_FOUNDRY -u ANTHROPIC_BASE_URL CLAUDE_CONFIG_DIR='" +
                config_dir + "' claude auth login");
  // Preparing again before the sign-in is finished must return the same generation and folder, so
  // a command printed earlier stays usable.
  auto text = ok({"account", "claude-profile", "prepare", "work"});
  EXPECT_EQ(text, "Prepared Claude profile work\nGeneration: " + generation + "\nRun Claude's login:\n  " +
                      prepared["login_command"].get<std::string>() + "\nThen verify:\n" +
                      "  quillmore account claude-profile finish 'work' '" + generation + "'\n");

  // Finishing too early is refused without using up the generation: the same one is accepted below
  // once the login exists.
  auto early = run({"account", "claude-profile", "finish", "work", generation});
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err, "quillmore: Claude login is not complete; run the printed login command first\n");

  // Takes the place of running the printed login command. This status and the `.claude.json`
  // written next name the same address and organisation.
  write_file(config_dir + "/fake-status.json",
             R"({"loggedIn":true,"authMethod":"claude.ai","email":"me@example.com","orgId":"org-1"})");
  write_file(config_dir + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com","organizationUuid":"org-1"}})");
  auto finished = ok({"account", "claude-profile", "finish", "work", generation});
  EXPECT_EQ(finished, "Selected Claude profile work (me@example.com)\nTo start Claude in an existing shell:\n  env -u "
                      "ANTHROPIC_API_KEY -u ANTHROPIC_AUTH_TOKEN -u CLAUDE_CODE_OAUTH_TOKEN -u "
                      "CLAUDE_CODE_OAUTH_REFRESH_TOKEN -u CLAUDE_CODE_USE_BEDROCK -u CLAUDE_CODE_USE_VERTEX -u "
                      "CLAUDE_CODE_USE_FOUNDRY -u ANTHROPIC_BASE_URL CLAUDE_CONFIG_DIR='" +
                          config_dir + "' claude\n");
  auto settings = read_file(config_dir + "/settings.json");
  // The program writes its own resolved path into the settings, so the test has to resolve links
  // in the same way before comparing.
  auto binary = std::filesystem::canonical(testing_support::quillmore_binary()).string();
  EXPECT_NE(settings.find("'" + binary + "' statusline-tap --profile 'work' --generation '" + generation + "'"),
            std::string::npos);

  EXPECT_EQ(ok({"account", "claude-profile", "selected"}), "Selected Claude profile work\n");
  // The folder goes through the JSON quoting function, so the comparison holds for a path with
  // characters that need escaping.
  EXPECT_EQ(ok({"account", "claude-profile", "selected", "--json"}),
            "{\"alias\":\"work\",\"config_dir\":" + jsonio::string_literal(config_dir) + ",\"generation\":\"" +
                generation + "\"}\n");
  EXPECT_EQ(ok({"account", "list"}), "* claude\twork\n");

  auto pending = jsonio::parse(ok({"account", "claude-profile", "prepare", "work", "--json"})).value();
  EXPECT_EQ(ok({"account", "claude-profile", "cancel", "work", pending["generation"], "--json"}),
            "{\"alias\":\"work\",\"ok\":true}\n");
  // Nothing is pending any more and `x` is no generation handed out here, yet cancelling succeeds,
  // so it can be repeated without harm.
  EXPECT_EQ(ok({"account", "claude-profile", "cancel", "work", "x"}), "Cancelled pending Claude setup for work\n");
  // Cancelling the second setup must leave the finished profile selected, so using it has nothing
  // to do.
  EXPECT_EQ(ok({"account", "use", "claude", "work"}), "already active claude:work\n");
}

TEST_F(AccountCli, SelectedNeedsClaudeOnAnAbsolutePath) {
  // Replaces the fixture's PATH and with it the folder of fake tools. What remains is one relative
  // entry and one folder that doesn't exist.
  ScopedEnv path("PATH", ".:/nonexistent");
  write_file(dir.path() / "claude", "#!/bin/sh\necho planted\n");
  std::filesystem::permissions(dir.path() / "claude", std::filesystem::perms::owner_all);
  auto r = run({"account", "claude-profile", "selected"});
  EXPECT_EQ(r.err, "quillmore: Claude CLI unavailable\n");
}

TEST_F(AccountCli, CursorWithTheRealKeyring) {
  write_file(data() / "cursor-keychain-approved", "approved\n");
  // Cursor's own login items live in the default collection of the keyring.
  ASSERT_TRUE(accounts::keychain::write("cursor-access-token", "cursor-user", cursor_access("u1")));
  // A Cursor login is a pair of keyring items. Both are replaced before the second add, so the two
  // aliases hold different pairs.
  ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", "r1"));
  EXPECT_EQ(ok({"account", "add", "cursor", "a"}), "added cursor:a\n");
  ASSERT_TRUE(accounts::keychain::write("cursor-access-token", "cursor-user", cursor_access("u2")));
  ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", "r2"));
  EXPECT_EQ(ok({"account", "add", "cursor", "b"}), "added cursor:b\n");
  // The keyring holds the second pair at this point, so the reads below prove that both items were
  // written back, not just the access token.
  EXPECT_EQ(ok({"account", "use", "cursor", "a"}), "switched to cursor:a\n");
  EXPECT_EQ(accounts::keychain::read("cursor-access-token", "cursor-user").value(), cursor_access("u1"));
  EXPECT_EQ(accounts::keychain::read("cursor-refresh-token", "cursor-user").value(), "r1");
  EXPECT_EQ(ok({"account", "list"}), "* cursor\ta\n  cursor\tb\n");
}

// One unusable name must not stop the import: `.hidden` is reported as skipped while `work` is
// still taken over.
TEST_F(AccountCli, Import) {
  auto source = home() / ".local/share/mulvo-personal/accounts";
  write_file(source / "codex/profiles/work/auth.json", jsonio::compact(codex_login("acc-1")));
  write_file(source / "codex/profiles/.hidden/auth.json", "{}");
  write_file(source / "cursor-keychain-approved", "");
  EXPECT_EQ(ok({"account", "import"}),
            "imported codex:work\nskipped  codex:.hidden: invalid account name\ncursor   consent gate present\n");
  // `work` was saved by the first import, so it now moves to the skipped list instead of being
  // overwritten silently.
  EXPECT_EQ(ok({"account", "import", "--json"}),
            "{\n  \"imported\": [],\n  \"skipped\": [\n    {\n      \"account\": \"codex:.hidden\",\n"
            "      \"reason\": \"invalid account name\"\n    },\n    {\n      \"account\": \"codex:work\",\n"
            "      \"reason\": \"already saved; --force overwrites\"\n    }\n  ],\n  \"cursor_approved\": true\n}\n");
  EXPECT_EQ(run({"account", "import", "--force"}).status, 0);
}

TEST_F(AccountCli, StatusLineInstall) {
  auto r = run({"statusline-install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillmore: no ~/.claude/settings.json\n");
  // The expected text further down keeps this layout, so the installer has to change the command
  // string and leave the rest of the file alone.
  write_file(home() / ".claude/settings.json", "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"bash ~/s.sh\"}\n}\n");
  EXPECT_EQ(ok({"statusline-install"}), "");
  auto binary = std::filesystem::canonical(testing_support::quillmore_binary()).string();
  // The old command becomes one quoted argument of `sh -c`, so a shell still expands its `~` when
  // the tap runs it.
  EXPECT_EQ(read_file(home() / ".claude/settings.json"),
            "{\n  \"statusLine\": {\"type\": \"command\", \"command\": \"'" + binary +
                "' statusline-tap -- sh -c 'bash ~/s.sh'\"}\n}\n");
  // Installing again keeps the tap as it is.
  EXPECT_EQ(ok({"statusline-install"}), "");
  EXPECT_NE(read_file(home() / ".claude/settings.json").find("statusline-tap -- sh -c"), std::string::npos);
}

}  // namespace
