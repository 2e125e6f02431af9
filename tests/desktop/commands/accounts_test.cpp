// The saved-account, native Claude profile and status-line commands, called through the
// dispatcher with its fake shell, over the accounts engine in a private home and data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop/commands/accounts.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/statusline.h"
#include "tests/core/accounts/fixture.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "core/quota/cache.h"
#include "core/quota/model.h"

namespace {

using accounts::Agent;
using namespace accounts_test;
namespace fs = std::filesystem;

using harness::err;
using harness::ok;
using harness::error_of;

// The dispatcher is a member, so it is built after the base fixture's constructor has run and
// destroyed before its destructor. Calls within one test share it, together with the store on
// disk.
class AccountCommands : public AccountsTest {
 protected:
  // Commands without arguments still get an empty JSON object, which is what the default supplies.
  std::optional<app::Reply> call(const std::string& name, const std::string& args = "{}") {
    return app_.call(name, args);
  }
  harness::App app_;
};

// Provider words are matched exactly, with no trimming and no case folding: "CODEX" and " codex"
// are as unknown as the empty string.
TEST_F(AccountCommands, ProviderWordsAreExact) {
  for (std::string word : {"Claude", "CODEX", "cursor ", " codex", ""}) {
    auto provider = jsonio::string_literal(word);
    for (std::string name : {"account_add", "account_use", "account_remove"})
      EXPECT_EQ(err(call(name, R"({"provider":)" + provider + R"(,"alias":"work"})")), "Unknown provider")
          << name << " " << word;
    // This command takes no alias, so it is checked outside the inner loop.
    EXPECT_EQ(err(call("account_live", R"({"provider":)" + provider + "}")), "Unknown provider") << word;
  }
  // The refusals must come before anything is written, so no store file may have appeared.
  EXPECT_FALSE(fs::exists(data() / "accounts.json"));
}

// Decoding stops at the first bad argument in the command's own order: with both `provider` and
// `alias` given as numbers, the error names `provider`.
TEST_F(AccountCommands, ArgumentsAreDecodedInOrder) {
  // The rows keep three failures apart: a missing key, a value of the wrong type (null counts as
  // one, not as missing) and a bad `verified`. That struct may come as an object or as an array of
  // exactly four elements, so three elements give a length error instead of a missing field.
  struct Case {
    std::string name, args, error;
  } cases[] = {
      {"account_add", R"({"alias":"a"})",
       "invalid args `provider` for command `account_add`: command account_add missing required key provider"},
      {"account_use", R"({"provider":1,"alias":2})",
       "invalid args `provider` for command `account_use`: invalid type: integer `1`, expected a string"},
      {"account_remove", R"({"provider":"codex","alias":null})",
       "invalid args `alias` for command `account_remove`: invalid type: null, expected a string"},
      {"account_live", "{}",
       "invalid args `provider` for command `account_live`: command account_live missing required key provider"},
      {"claude_profile_poll", R"({"alias":"a"})",
       "invalid args `generation` for command `claude_profile_poll`: command claude_profile_poll missing required key "
       "generation"},
      {"claude_profile_prepare", R"({"alias":["a"]})",
       "invalid args `alias` for command `claude_profile_prepare`: invalid type: sequence, expected a string"},
      {"claude_profile_finish", R"({"verified":{"alias":"a","generation":"g","acct":"x"}})",
       "invalid args `verified` for command `claude_profile_finish`: missing field `email`"},
      {"claude_profile_finish", R"({"verified":{"alias":"a","generation":"g","acct":"x","email":7}})",
       "invalid args `verified` for command `claude_profile_finish`: invalid type: integer `7`, expected a string"},
      {"claude_profile_finish", R"({"verified":["a","g","x"]})",
       "invalid args `verified` for command `claude_profile_finish`: invalid length 3, expected struct Verified with 4 "
       "elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(call(c.name, c.args)), c.error) << c.name << " " << c.args;
}

// The quota last read for the unsaved live login is the saved account's at once; a row the
// alias already has is left alone.
TEST_F(AccountCommands, SavingTheLiveLoginKeepsItsQuota) {
  // The login is live but not saved yet, so its quota can only be filed under its email; that is
  // the row the cache is given below.
  set_codex_live(codex_login("acct-a", "user-a", "a@example.com"));
  quota::cache::Cache cache;
  quota::Row row;
  row.provider = "codex";
  row.name = "a@example.com";
  row.active = true;
  row.windows = {quota::Win{"5-hour", 62.0, std::nullopt}};
  row.fetched_at = 1700000000;
  // Cache rows are keyed by provider and name. Saving as "work" therefore needs a second row under
  // a new key, not a changed field in this one.
  cache.accounts[quota::key("codex", "a@example.com")] = row;
  ASSERT_TRUE(quota::cache::save(data(), cache));
  EXPECT_EQ(ok(call("account_add", R"({"provider":"codex","alias":"work"})")), "null");
  auto after = quota::cache::load(data());
  ASSERT_TRUE(after.accounts.contains(quota::key("codex", "work")));
  // The name and the switchable flag now describe the saved account, while the windows and the
  // fetch time come over unchanged, so the reading keeps its real age.
  const auto& saved = after.accounts.at(quota::key("codex", "work"));
  EXPECT_EQ(saved.name, "work");
  EXPECT_TRUE(saved.switchable);
  EXPECT_EQ(saved.windows, row.windows);
  EXPECT_EQ(saved.fetched_at, row.fetched_at);
  // The row is copied, not moved: the one under the email stays.
  EXPECT_TRUE(after.accounts.contains(quota::key("codex", "a@example.com")));
}

// The steps build on each other: account a is saved as "work", account b goes live and is saved as
// "home", then the switch back makes "work" live and leaves "home" free to be removed.
TEST_F(AccountCommands, SaveSwitchAndRemoveCodexLogins) {
  set_codex_live(codex_login("acct-a", "user-a", "a@example.com"));
  EXPECT_EQ(ok(call("account_add", R"({"provider":"codex","alias":"work"})")), "null");
  // An alias in use is refused even when the live login is the very one saved under it.
  EXPECT_EQ(err(call("account_add", R"({"provider":"codex","alias":"work"})")), "codex:work already exists");
  // A leading dash makes the name invalid, so it could not be confused with a command-line option.
  EXPECT_EQ(err(call("account_add", R"({"provider":"codex","alias":"-x"})")), "Invalid account name");
  // Claude logins are not saved by this command; the claude_profile commands further down set them
  // up.
  EXPECT_EQ(err(call("account_add", R"({"provider":"claude","alias":"me"})")),
            "Set up Claude with a native profile in Accounts");
  EXPECT_EQ(ok(call("account_live", R"({"provider":"codex"})")), R"("work")");

  // The new live login matches no saved entry, so it has no owner until it is saved: null, not an
  // error.
  set_codex_live(codex_login("acct-b", "user-b"));
  EXPECT_EQ(ok(call("account_live", R"({"provider":"codex"})")), "null");
  EXPECT_EQ(ok(call("account_add", R"({"provider":"codex","alias":"home"})")), "null");

  // Switching back writes the saved login and records who asked and through what.
  EXPECT_EQ(ok(call("account_use", R"({"provider":"codex","alias":"work"})")), "null");
  // The account id is read back from the live login itself, which proves that the switch wrote it
  // and did not just mark "work" as active.
  EXPECT_EQ(codex_live()["tokens"]["account_id"], "acct-a");
  EXPECT_NE(log_text().find(R"("via":"app")"), std::string::npos) << log_text();
  EXPECT_NE(log_text().find(R"("by":"local")"), std::string::npos) << log_text();
  // Already live: nothing to do, still null.
  EXPECT_EQ(ok(call("account_use", R"({"provider":"codex","alias":"work"})")), "null");

  // The live login is never removed from the application.
  auto refused = err(call("account_remove", R"({"provider":"codex","alias":"work"})"));
  EXPECT_TRUE(refused.ends_with("is the live login; pass --force to remove it anyway")) << refused;
  EXPECT_EQ(ok(call("account_remove", R"({"provider":"codex","alias":"home"})")), "null");
  // A second removal is an error, unlike cancelling a Claude profile twice, which succeeds.
  EXPECT_TRUE(err(call("account_remove", R"({"provider":"codex","alias":"home"})")).starts_with("Unknown account "));

  auto rows = jsonio::parse(ok(call("accounts_list")));
  ASSERT_TRUE(rows && rows->is_array());
  bool found = false;
  for (const auto& row : *rows) {
    // A value that is not known is left out of the row and not sent as null; `tier` is such a key
    // for this account.
    for (const auto& [key, value] : row.items()) EXPECT_FALSE(value.is_null()) << key << " in " << row.dump();
    if (row["provider"] == "codex" && row["alias"] == "work") {
      found = true;
      EXPECT_EQ(row["active"], true);
      EXPECT_EQ(row["switchable"], true);
      EXPECT_FALSE(row.contains("tier"));
    }
  }
  EXPECT_TRUE(found) << rows->dump();
}

// The owner is worked out from the login that is live at the time of the call, so a missing login,
// a missing approval and an unreadable store are errors, whereas null means that the login was
// read but has no single owner.
TEST_F(AccountCommands, LiveOwnerReadsTheLiveLoginAlways) {
  // No live Codex login: the read's error, not null.
  auto missing = err(call("account_live", R"({"provider":"codex"})"));
  EXPECT_NE(missing, "<no error>");
  EXPECT_TRUE(missing.starts_with("Codex login")) << missing;
  // Cursor without approval is refused before anything is read, even with saved entries.
  put_entry(Agent::cursor, "c1", "cursor");
  EXPECT_EQ(err(call("account_live", R"({"provider":"cursor"})")),
            "Cursor's Keychain login isn't approved for Quillmore");
  // One live login saved under two aliases has no single owner.
  set_codex_live(codex_login("acct-a"));
  // Both entries carry the same account id as the live login, so neither alias can be preferred.
  put_entry(Agent::codex, "one", "codex", "acct-a");
  put_entry(Agent::codex, "two", "codex", "acct-a");
  EXPECT_EQ(ok(call("account_live", R"({"provider":"codex"})")), "null");
  // An unreadable store is the reply, with the file's path and what to do.
  write_file(data() / "accounts.json", "{not json");
  // The full sentence is compared, path included, because it tells the user which file to move.
  // The list command must answer with the same text.
  const std::string unreadable = "Quillmore cannot read its saved accounts in " + (data() / "accounts.json").string() +
                                 " (accounts.json is unreadable). Move the file aside to start again; saved logins in "
                                 "it are not shown until then.";
  EXPECT_EQ(err(call("account_live", R"({"provider":"codex"})")), unreadable);
  EXPECT_EQ(err(call("accounts_list")), unreadable);
}

// Every failure carries its kind as the reply's code, whatever its sentence says.
TEST_F(AccountCommands, FailuresCarryTheirKind) {
  // With a valid live login in place, no row below can fail merely for want of one.
  set_codex_live(codex_login("acct-a"));
  // `store` is the text of accounts.json for that row, and empty means no file. Valid JSON can
  // still be unreadable as a store: an array at the top or a repeated "accounts" key gives the
  // same code as broken text. "Codex" is a well-formed string that names no provider, hence
  // "error", while the number 1 fails in decoding, hence "invalid_input".
  struct Case {
    std::string name, args, store, code;
  } cases[] = {
      {"account_use", R"({"provider":"codex","alias":"nobody"})", "", "not_saved"},
      {"account_remove", R"({"provider":"codex","alias":"nobody"})", "", "not_saved"},
      {"account_add", R"({"provider":"Codex","alias":"work"})", "", "error"},
      {"account_use", R"({"provider":1})", "", "invalid_input"},
      {"accounts_list", "{}", "{not json", "store_unreadable"},
      {"account_live", R"({"provider":"codex"})", R"({"accounts":[],"active":{},"accounts":[]})", "store_unreadable"},
      {"account_use", R"({"provider":"codex","alias":"work"})", "[]", "store_unreadable"},
  };
  for (const auto& c : cases) {
    // The file is removed or rewritten for each row, so that no row sees the store of the one
    // before.
    if (c.store.empty()) fs::remove(data() / "accounts.json");
    else write_file(data() / "accounts.json", c.store);
    EXPECT_EQ(harness::code(call(c.name, c.args)), c.code) << c.name << " " << c.args << " " << c.store;
  }
}

// While accounts.json is unreadable, the live logins, which do not depend on it, come with the
// failure; the saved ones in the file are not guessed at.
TEST_F(AccountCommands, UnreadableStoreKeepsTheLiveLogins) {
  set_codex_live(codex_login("acct-a"));
  // The text breaks off inside the first entry. "work" can still be made out in it, which is what
  // the checks below rely on.
  write_file(data() / "accounts.json", R"({"accounts":[{"provider":"codex","alias":"work")");
  auto reply = call("accounts_list");
  // The outer optional says whether the command answered, the inner value whether it succeeded;
  // here it must have answered with a failure.
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().code, "store_unreadable");
  // The failure carries the live rows as JSON text in `partial`, in the form of an array like the
  // one a successful list returns.
  auto rows = jsonio::parse(reply->error().partial);
  ASSERT_TRUE(rows && rows->is_array()) << reply->error().partial;
  std::vector<std::string> codex;
  for (const auto& row : *rows)
    if (row["provider"] == "codex") codex.push_back(row["alias"].get<std::string>() + (row["active"] == true ? " active" : ""));
  // Exactly one codex row may come back, and it must be the live one. A row starting with "work"
  // would mean that the broken file had been mined for entries.
  EXPECT_EQ(codex.size(), 1u) << rows->dump();
  EXPECT_TRUE(!codex.empty() && codex[0].ends_with(" active") && !codex[0].starts_with("work")) << rows->dump();
  // Reading must leave the damaged file byte for byte as it was, since the user may still want to
  // rescue it.
  EXPECT_EQ(read_file(data() / "accounts.json"), R"({"accounts":[{"provider":"codex","alias":"work")");
}

// A .codex folder without a login still gives a row, with "Signed out" in place of an alias and
// every flag false. No other provider gets a row here.
TEST_F(AccountCommands, ListWithoutStoreShowsLiveLogins) {
  fs::create_directories(home() / ".codex");
  auto rows = ok(call("accounts_list"));
  EXPECT_EQ(rows, R"([{"provider":"codex","alias":"Signed out","active":false,"switchable":false,"native":false}])");
}

// ---- the Claude tool lookup ----

struct Tree {
  TempDir dir;
  fs::path folder(const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  }
  // Puts a small script named claude into a folder of the tree and returns its full path, which
  // the cases compare with the search result.
  fs::path claude_in(const std::string& name) {
    auto p = folder(name) / "claude";
    write_file(p, "#!/bin/sh\n");
    return p;
  }
};

// The pieces of the path are tried from left to right and the first usable claude wins. A claude
// in the application's own folder, or a folder that happens to be called claude, is passed over
// and the search goes on.
TEST(ClaudeBinary, SearchRules) {
  Tree t;
  auto app_claude = t.claude_in("app");
  auto a = t.claude_in("a");
  auto b = t.claude_in("b");
  fs::create_directories(t.dir / "d/claude");  // a folder named claude
  fs::create_symlink(b, t.folder("l") / "claude");
  // A second way into the application's folder: comparing the path text alone would take app-link
  // for a different place and pick the bundled copy.
  fs::create_symlink(t.dir / "app", t.dir / "app-link");
  // The executable is not created; the search needs its path to know which folder to skip.
  auto exe = t.dir / "app/tamberly";
  auto s = [&](const fs::path& p) { return p.string(); };
  // No value in `want` means that the lookup must fail. For "app-link:a" the first piece leads to
  // the application's folder and is skipped, so a/claude is the answer. For "l:a" the link itself
  // is returned, not b/claude behind it.
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  } cases[] = {
      {s(t.dir / "a") + ":" + s(t.dir / "b"), a},
      {s(t.dir / "app") + ":" + s(t.dir / "b"), b},        // own copy skipped
      {s(t.dir / "app-link") + ":" + s(t.dir / "a"), a},   // own copy through a linked folder too
      {s(t.dir / "d") + ":" + s(t.dir / "b"), b},          // a folder named claude
      {s(t.dir / "l") + ":" + s(t.dir / "a"), t.dir / "l/claude"},  // a link, returned as the link
      {s(t.dir / "none"), std::nullopt},
      {"", std::nullopt},
      {"::", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = commands::accounts::claude_binary(exe, c.path);
    if (c.want) {
      EXPECT_EQ(got.value_or("<none>"), *c.want) << c.path;
    } else {
      EXPECT_EQ(error_of(got), "Claude CLI unavailable") << c.path;
    }
  }
  // Without an own copy the application's folder is an ordinary folder.
  EXPECT_EQ(commands::accounts::claude_binary(std::nullopt, s(t.dir / "app")).value_or("<none>"), app_claude);
}

// A shell reads an empty piece of PATH as the current folder. This search must not, or the tool
// found would depend on where the application was started.
TEST(ClaudeBinary, EmptyAndRelativePiecesAreNeverSearched) {
  Tree t;
  auto b = t.claude_in("b");
  t.claude_in("rel");
  auto cwd = fs::current_path();
  // The current folder is made a trap: it holds a claude of its own and one under rel, so a search
  // that followed an empty piece, "." or "rel" would find the wrong one.
  fs::current_path(t.dir.path());
  write_file(t.dir / "claude", "#!/bin/sh\n");
  // The middle "." is joined through std::string because two string literals cannot be added.
  for (std::string path : {":" + b.parent_path().string(), "rel:" + b.parent_path().string(),
                           "." + std::string(":") + b.parent_path().string()})
    EXPECT_EQ(commands::accounts::claude_binary(std::nullopt, path).value_or("<none>"), b) << path;
  // The current folder belongs to the whole process, so it is put back for later tests and before
  // the temp folder goes away.
  fs::current_path(cwd);
}

// ---- native Claude profiles ----

class ProfileCommands : public AccountCommands {
 protected:
  // Puts a finished sign-in into a profile folder. Both files get the same email and organisation,
  // so the reported status and the stored account agree.
  void sign_in(const fs::path& folder, const std::string& email) {
    write_file(folder / "fake-status.json",
               jsonio::compact(jsonio::Json{{"loggedIn", true}, {"authMethod", "claude.ai"}, {"email", email},
                                            {"orgId", "org-1"}}));
    write_file(folder / ".claude.json",
               jsonio::compact(jsonio::Json{
                   {"oauthAccount", {{"emailAddress", email}, {"organizationUuid", "org-1"}}}}));
  }
};

// Follows one profile from prepare through sign-in to cancel. Alias and generation together name
// the attempt, and every poll and cancel has to pass both.
TEST_F(ProfileCommands, PrepareAndPollThroughSignIn) {
  auto prepared = jsonio::parse(ok(call("claude_profile_prepare", R"({"alias":"me"})")));
  ASSERT_TRUE(prepared && prepared->is_object()) << ok(call("claude_profile_prepare", R"({"alias":"me"})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : prepared->items()) keys.push_back(k);
  // Comparing a list of keys pins their order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "generation", "config_dir"}));
  auto generation = (*prepared)["generation"].get<std::string>();
  auto folder = fs::path((*prepared)["config_dir"].get<std::string>());
  EXPECT_TRUE(accounts::native_claude::valid_generation(generation));
  // Preparing again resumes the same generation.
  EXPECT_EQ(ok(call("claude_profile_prepare", R"({"alias":"me"})")), jsonio::compact(*prepared));

  std::string poll_args = R"({"alias":"me","generation":")" + generation + R"("})";
  // Not signed in yet is an ordinary state while the user is busy, so the poll gives null and not
  // an error.
  EXPECT_EQ(ok(call("claude_profile_poll", poll_args)), "null");
  sign_in(folder, "me@example.com");
  auto verified = jsonio::parse(ok(call("claude_profile_poll", poll_args)));
  ASSERT_TRUE(verified && verified->is_object());
  keys.clear();
  for (const auto& [k, v] : verified->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"alias", "generation", "acct", "email"}));
  EXPECT_EQ((*verified)["email"], "me@example.com");

  // The test program has no command-line program beside it: finish stops before the core call
  // and the sign-in stays pending. Both argument forms reach that step.
  std::string as_object = R"({"verified":)" + jsonio::compact(*verified) + "}";
  // In the array form position replaces the names, so the values must follow the order alias,
  // generation, acct, email.
  std::string as_array = R"({"verified":[")" + (*verified)["alias"].get<std::string>() + R"(",")" + generation +
                         R"(",")" + (*verified)["acct"].get<std::string>() + R"(","me@example.com"]})";
  for (const auto& args : {as_object, as_array})
    EXPECT_EQ(err(call("claude_profile_finish", args)), "bundled quillmore command-line tool unavailable") << args;
  // The same poll still gives the same answer, which shows that the failed finish used nothing up
  // and can be tried again.
  EXPECT_EQ(ok(call("claude_profile_poll", poll_args)), jsonio::compact(*verified));

  // Finish did not go through, so no profile has become the selected one.
  EXPECT_EQ(ok(call("claude_profile_selected")), "null");
  EXPECT_EQ(ok(call("claude_profile_cancel", poll_args)), "null");
  EXPECT_EQ(err(call("claude_profile_poll", poll_args)), "Claude setup was cancelled");
  // Cancelling what is no longer pending changes nothing and succeeds.
  EXPECT_EQ(ok(call("claude_profile_cancel", poll_args)), "null");
  // Cancelling gives up the pending setup but leaves its folder on disk.
  EXPECT_TRUE(fs::is_directory(folder));
}

// Prepare and cancel work without the Claude tool, while selected, poll and finish need it. A
// setup can therefore be started and dropped on a computer where the tool is missing.
TEST_F(ProfileCommands, WithoutClaudeOnPath) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(err(call("claude_profile_selected")), "Claude CLI unavailable");
  EXPECT_EQ(harness::code(call("claude_profile_selected")), "not_installed");
  auto prepared = jsonio::parse(ok(call("claude_profile_prepare", R"({"alias":"me"})")));
  ASSERT_TRUE(prepared && prepared->is_object());
  // `dump` returns the generation with its JSON quotes, so the text around it must not add any.
  std::string args = R"({"alias":"me","generation":)" + (*prepared)["generation"].dump() + "}";
  EXPECT_EQ(err(call("claude_profile_poll", args)), "Claude CLI unavailable");
  // There is no bundled program here either, so this error shows that finish looks for Claude
  // before it looks for its own tool.
  EXPECT_EQ(err(call("claude_profile_finish", R"({"verified":["me","g","a","e"]})")), "Claude CLI unavailable");
  EXPECT_EQ(ok(call("claude_profile_cancel", args)), "null");
  EXPECT_EQ(err(call("claude_profile_prepare", R"({"alias":"bad name"})")), "Invalid account name");
}

// ---- status line ----

class StatuslineCommands : public AccountCommands {
 protected:
  fs::path settings() { return home() / ".claude/settings.json"; }
};

TEST_F(StatuslineCommands, StatusReplies) {
  // The test program has neither a link in ~/.local/bin nor a command-line program beside it:
  // the proposal names the bare program.
  struct Case {
    // No value means that the settings file does not exist, which the status treats like one
    // without a status line.
    std::optional<std::string> file;
    // The existing command is wrapped in single quotes for `sh -c`, so each quote inside it is
    // closed, escaped and reopened: echo 'it' becomes 'echo '\''it'\'''. A `statusLine` that is a
    // bare string counts as no command. The last row shows that the proposal wraps whatever is
    // there, even a command that already runs the tap; `installed` is what tells the caller so.
    std::string reply;
  } cases[] = {
      {std::nullopt, R"({"installed":false,"current":null,"proposed":"'quillmore' statusline-tap"})"},
      {"{}", R"({"installed":false,"current":null,"proposed":"'quillmore' statusline-tap"})"},
      {R"({"statusLine":"echo hi"})", R"({"installed":false,"current":null,"proposed":"'quillmore' statusline-tap"})"},
      {R"({"statusLine":{"type":"command","command":"echo 'it'"}})",
       R"({"installed":false,"current":"echo 'it'","proposed":"'quillmore' statusline-tap -- sh -c 'echo '\\''it'\\'''"})"},
      {R"({"statusLine":{"command":"q statusline-tap -- sh -c x"}})",
       R"({"installed":true,"current":"q statusline-tap -- sh -c x","proposed":"'quillmore' statusline-tap -- sh -c 'q statusline-tap -- sh -c x'"})"},
  };
  for (const auto& c : cases) {
    // Removing the file first gives the row without a file a clean start.
    fs::remove(settings());
    if (c.file) write_file(settings(), *c.file);
    EXPECT_EQ(ok(call("statusline_status")), c.reply) << c.file.value_or("<none>");
  }
  // Broken JSON is an error here, unlike a missing file, because the current command cannot be
  // known.
  write_file(settings(), "{nope");
  EXPECT_EQ(err(call("statusline_status")), "~/.claude/settings.json isn't valid JSON");
  EXPECT_EQ(harness::code(call("statusline_status")), "refused");
}

// Install needs a program it can name and a command it can wrap, and it checks for the program
// first. The test clears these obstacles one at a time, then installs twice.
TEST_F(StatuslineCommands, InstallThroughTheLink) {
  write_file(settings(), R"({"statusLine":{"type":"command","command":"echo hi"}})");
  // No program to name: install fails before reading the settings.
  EXPECT_EQ(err(call("statusline_install")), "no quillmore binary: install the command-line tool first");
  // A dangling link is no program either.
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(root() / "missing", home() / ".local/bin/quillmore");
  EXPECT_EQ(err(call("statusline_install")), "no quillmore binary: install the command-line tool first");
  fs::remove(home() / ".local/bin/quillmore");
  // The link now has a target that exists, which is all that changed since the refusal above.
  write_file(root() / "opt/quillmore", "#!/bin/sh\n");
  fs::create_symlink(root() / "opt/quillmore", home() / ".local/bin/quillmore");

  auto link = (home() / ".local/bin/quillmore").string();
  auto status = ok(call("statusline_status"));
  // The command names the link in ~/.local/bin, not the file under opt that it points to, so the
  // settings stay valid when the link is moved to another copy.
  EXPECT_NE(status.find("'" + link + "' statusline-tap -- sh -c 'echo hi'"), std::string::npos) << status;
  EXPECT_EQ(ok(call("statusline_install")), "null");
  auto text = read_file(settings());
  // The command is read back by the status-line parser, so the test does not depend on how the
  // settings file is laid out.
  EXPECT_EQ(accounts::statusline::current(text).value().value_or(""), "'" + link + "' statusline-tap -- sh -c 'echo hi'");
  // A second install leaves the wrapped text alone.
  EXPECT_EQ(ok(call("statusline_install")), "null");
  EXPECT_EQ(read_file(settings()), text);
  EXPECT_TRUE(ok(call("statusline_status")).starts_with(R"({"installed":true,)"));

  // std::pair turns both literals into plain pointers, so the two elements have one type and can
  // share the list although their lengths differ.
  for (auto [file, error] : {std::pair{"{}", "no status line configured to wrap"},
                             std::pair{"{bad", "~/.claude/settings.json isn't valid JSON"}}) {
    write_file(settings(), file);
    EXPECT_EQ(err(call("statusline_install")), error);
    EXPECT_EQ(harness::code(call("statusline_install")), "refused") << file;
    // A refused install must not touch the file, not even to reformat it.
    EXPECT_EQ(read_file(settings()), file);
  }
  // A file that is not JSON: the status says what the install says, of the same kind.
  write_file(settings(), "{bad");
  auto shown = call("statusline_status"), installed = call("statusline_install");
  EXPECT_EQ(err(shown), err(installed));
  EXPECT_EQ(harness::code(shown), harness::code(installed));
  // With no file at all the two commands differ: status answers with a null `current`, while
  // install has nothing to wrap and fails as "not_found".
  fs::remove(settings());
  EXPECT_EQ(err(call("statusline_install")), "no ~/.claude/settings.json");
  EXPECT_EQ(harness::code(call("statusline_install")), "not_found");
}

// The home folder here has no link, so the choice rests on where the application's executable
// lies.
TEST(TapBinary, TranslocatedCopyAndFallbacks) {
  TempDir t;
  fs::create_directories(t / "home");
  auto moved =
      commands::accounts::tap_binary(t / "home", "/private/var/folders/x/AppTranslocation/y/Quillmore.app/tamberly");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Move Quillmore to /Applications first");
  EXPECT_EQ(moved.error().code, "refused");
  // From an ordinary folder, a quillmore beside the executable is used as the fallback for the
  // missing link.
  write_file(t / "bundle/quillmore", "#!/bin/sh\n");
  EXPECT_EQ(commands::accounts::tap_binary(t / "home", t / "bundle/tamberly").value_or("<none>"),
            t / "bundle/quillmore");
}

}  // namespace
