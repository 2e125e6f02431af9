/*
 * Runs `switching::switch_as` against the fixture's account files and keychain store, then checks
 * what each outcome leaves behind: the live login, the saved logins, the active mark and the
 * identity log. The Codex and Cursor worlds make the live login newer than its saved copy, so that
 * losing tokens shows. Faults come in through a replaced function of `switching::Io`, a failure
 * queued in the store, or a login changed mid-switch. The tests pin down this order: keep the
 * login being left, look at the live one again, write the target, save the mark, log.
 */
#include "core/accounts/switching.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/native_claude.h"
#include "tests/core/accounts/fixture.h"

namespace {

using accounts::Agent;
using platform::keychain::MemoryStore;
using namespace accounts_test;
namespace switching = accounts::switching;

// These tell the caller what is live after a switch failed at or after its write. In these tests
// that is the old login put back, the new login still in place, or a login that came from
// elsewhere and was not touched.
constexpr const char* ROLLED_BACK = "Account switch failed and was rolled back";
constexpr const char* NOT_RESTORED = "Account switch incomplete: login or account metadata could not be restored";
constexpr const char* LIVE_CHANGED =
    "Account switch incomplete: live login changed; rotated credentials were left untouched";

accounts::Error failure(const char* text) { return accounts::err(text); }

// What a live-login writer of `switching::Io` gives back.
using Written = std::expected<std::optional<jsonio::Json>, accounts::Error>;

// Codex tests use this fixture directly; the Cursor and Claude ones derive from it for `use` and
// `active`. A test may call `codex_world` again to reset logins, entries and mark.
class Switching : public AccountsTest {
 protected:
  // Saved codex:work (acc-1) and codex:home (acc-2); home is live, with tokens rotated since it
  // was saved.
  void codex_world() {
    save_saved(Agent::codex, "work", codex_login("acc-1"));
    // This copy is older than the live login set below, so a test can tell kept tokens
    // (`rotated_home()`) from ones that were not saved (`codex_login("acc-2")`).
    save_saved(Agent::codex, "home", codex_login("acc-2"));
    put_entry(Agent::codex, "work", "add", "acc-1");
    put_entry(Agent::codex, "home", "add", "acc-2");
    set_active(Agent::codex, "home");
    set_codex_live(rotated_home());
  }
  static jsonio::Json rotated_home() { return codex_login("acc-2", "user-1", "", "rotated"); }

  // Gives true when a switch was made and false when the alias was live already. `by` and `via`
  // are fixed here and come back in the log lines. A test that needs a fault copies
  // `switching::io()`, replaces a function and passes the copy.
  std::expected<bool, accounts::Error> use(Agent provider, const std::string& alias,
                                           const switching::Io& io = switching::io()) {
    return switching::switch_as(provider, alias, "local", "cli", io);
  }

  std::optional<std::string> active(Agent provider) {
    auto m = meta();
    auto it = m.active.find(provider);
    // A provider without a mark gives nullopt, so tests can tell a removed mark from any alias.
    if (it == m.active.end()) return std::nullopt;
    return it->second;
  }

  // What a failed switch must leave: the previous live login and active mark.
  void expect_untouched_codex() {
    EXPECT_EQ(codex_live(), rotated_home());
    EXPECT_EQ(active(Agent::codex), "home");
  }
};

TEST_F(Switching, CodexSwitchSavesTheLeftLoginAndRecordsTheSwitch) {
  codex_world();
  // `.value()` throws on an error, so a failed switch ends the test here, before checks that
  // assume success.
  ASSERT_EQ(use(Agent::codex, "work").value(), true);
  EXPECT_EQ(codex_live(), codex_login("acc-1"));
  // The rotated tokens must replace the older saved copy, or a later switch back to home would
  // bring in superseded ones.
  EXPECT_EQ(saved(Agent::codex, "home"), rotated_home());
  EXPECT_EQ(active(Agent::codex), "work");
  auto lines = accounts::identity::read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "switch");
  EXPECT_EQ(lines[0].alias, "work");
  EXPECT_EQ(lines[0].from_alias, "home");
  EXPECT_EQ(lines[0].acct, accounts::identity::codex_auth_acct(codex_login("acc-1")));
  EXPECT_EQ(lines[0].by, "local");
  EXPECT_EQ(lines[0].via, "cli");

  // Switching to the alias that is live already changes nothing and writes no line.
  EXPECT_EQ(use(Agent::codex, "work").value(), false);
  EXPECT_EQ(accounts::identity::read_log().size(), 1u);
}

TEST_F(Switching, AlreadyLiveCorrectsTheActiveMarkOnly) {
  codex_world();
  // The mark now says work while the live login is home's. The switch goes by the live login:
  // asking for home returns false and rewrites the mark, but leaves login and log alone.
  set_active(Agent::codex, "work");
  EXPECT_EQ(use(Agent::codex, "home").value(), false);
  EXPECT_EQ(active(Agent::codex), "home");
  EXPECT_EQ(codex_live(), rotated_home());
  EXPECT_EQ(log_text(), "");
}

TEST_F(Switching, ChecksBeforeTheLock) {
  codex_world();
  struct Case {
    std::string alias, by;
    const char* error;
  };
  // The refused `by` values are empty, hold a space, are one character too long, or hold bytes
  // outside ASCII (an é in UTF-8). The call after the loop shows the other side of the limit: 128
  // characters pass, even of '~', the last printable ASCII character.
  for (const auto& c : std::vector<Case>{{"a.b", "local", "Invalid account name"},
                                         {"work", "", "Invalid --by"},
                                         {"work", "a b", "Invalid --by"},
                                         {"work", std::string(129, 'x'), "Invalid --by"},
                                         {"work", "caf\xc3\xa9", "Invalid --by"}}) {
    auto result = switching::switch_as(Agent::codex, c.alias, c.by, "cli");
    ASSERT_FALSE(result) << c.alias << " " << c.by;
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_TRUE(switching::switch_as(Agent::codex, "work", std::string(128, '~'), "cli"));
  // No Cursor account x is saved either, yet the answer is about approval, so that check comes
  // before the account lookup.
  EXPECT_EQ(use(Agent::cursor, "x").error().message(), "Cursor's Keychain login isn't approved for Quillmore");
}

TEST_F(Switching, CodexRefusals) {
  codex_world();
  auto unknown = use(Agent::codex, "nope");
  EXPECT_EQ(unknown.error().message(), "Unknown account codex:nope");
  EXPECT_EQ(unknown.error().code(), "not_saved");

  // The entry now records acc-9 while the saved login is still acc-1. Making it live would sign in
  // an account other than the recorded one.
  put_entry(Agent::codex, "work", "add", "acc-9");
  EXPECT_EQ(use(Agent::codex, "work").error().message(),
            "Saved codex:work doesn't match its recorded account; switch refused");
  // Undoes the mismatch, which could otherwise stop the cases below before they reach the live
  // login check.
  put_entry(Agent::codex, "work", "add", "acc-1");

  // Overwriting an unsaved live login would lose it. In the second case, comparing account ids
  // alone would match home (acc-2) and store user-9's tokens under codex:home; the last check in
  // the loop rules that out.
  for (const auto& live : {codex_login("acc-3"),
                           // Another user of home's ChatGPT workspace: its account id is home's.
                           codex_login("acc-2", "user-9", "", "other")}) {
    set_codex_live(live);
    auto result = use(Agent::codex, "work");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "The live codex login isn't saved; `quillmore account add codex <alias>` first");
    EXPECT_EQ(codex_live(), live);
    EXPECT_EQ(saved(Agent::codex, "home"), codex_login("acc-2"));
  }
}

TEST_F(Switching, KeychainFailuresBeforeTheWriteLeaveEverything) {
  codex_world();
  const auto service = *accounts::service();
  // Keeping the left account's rotated tokens fails.
  store_.fail_next(MemoryStore::Op::write, service, "codex:home");
  // The left login is kept before the live write, so a failure there leaves nothing to undo, and
  // the keychain's own message comes back instead of ROLLED_BACK.
  EXPECT_EQ(use(Agent::codex, "work").error().message(), "Keychain write failed");
  expect_untouched_codex();
  EXPECT_EQ(saved(Agent::codex, "home"), codex_login("acc-2"));
  // Reading the target's saved login fails.
  store_.fail_next(MemoryStore::Op::read, service, "codex:work", platform::keychain::Failure::locked);
  EXPECT_EQ(use(Agent::codex, "work").error().message(), "Keychain is locked");
  expect_untouched_codex();
  EXPECT_EQ(log_text(), "");
}

TEST_F(Switching, LiveLoginChangingDuringTheSwitchIsNotOverwritten) {
  codex_world();
  auto io = switching::io();
  int reads = 0;
  io.read_codex = [&]() -> std::expected<jsonio::Json, accounts::Error> {
    ++reads;
    // The first read gives the rotated tokens and later ones "rotated-again", so the second look
    // disagrees with the first and the switch stops before writing. The file itself does not
    // change, which is why `expect_untouched_codex` still holds.
    return reads == 1 ? rotated_home() : codex_login("acc-2", "user-1", "", "rotated-again");
  };
  EXPECT_EQ(use(Agent::codex, "work", io).error().message(), "The live Codex login changed during the switch; retry");
  expect_untouched_codex();
  // The account being left already kept its latest tokens.
  EXPECT_EQ(saved(Agent::codex, "home"), rotated_home());
}

TEST_F(Switching, ALoginWrittenJustBeforeTheWriteIsNotLost) {
  // Codex rewrites its file right after the switch's last look at it, before the switch's write.
  struct Case {
    const char* name;
    jsonio::Json written;
    // With nullopt the switch must succeed.
    std::optional<const char*> error;
  };
  for (const auto& c : std::vector<Case>{
           {"refreshed tokens of the account left", codex_login("acc-2", "user-1", "", "refreshed"), std::nullopt},
           {"a login of another account", codex_login("acc-7"),
            "The live Codex login changed during the switch; retry"},
           {"a login of another user of the same workspace", codex_login("acc-2", "user-9"),
            "The live Codex login changed during the switch; retry"}}) {
    codex_world();
    auto io = switching::io();
    int reads = 0;
    io.read_codex = [&]() {
      // The value is read before the file is replaced, so the second read hands the switch the old
      // login while the disk already holds `c.written`. The reads cannot reveal the change; it has
      // to come out at the write.
      auto value = accounts::codex::read_live();
      if (++reads == 2) set_codex_live(c.written);
      return value;
    };
    auto result = use(Agent::codex, "work", io);
    if (!c.error) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(codex_live(), codex_login("acc-1")) << c.name;
      // The account is the one being left, so its newest tokens, which neither read returned, must
      // end up in its saved copy.
      EXPECT_EQ(saved(Agent::codex, "home"), c.written) << c.name;
      EXPECT_EQ(active(Agent::codex), "work") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), *c.error) << c.name;
      // This login belongs to no saved alias, so it has to be live at the end, and home keeps the
      // rotated tokens saved earlier.
      EXPECT_EQ(codex_live(), c.written) << c.name;
      EXPECT_EQ(saved(Agent::codex, "home"), rotated_home()) << c.name;
      EXPECT_EQ(active(Agent::codex), "home") << c.name;
    }
  }
}

TEST_F(Switching, ALoginCodexIsWritingInPlaceIsNotLost) {
  // Codex truncates its file and has written half of refreshed tokens when the switch's write
  // lands; it writes the rest through the descriptor it holds just after.
  codex_world();
  // The exact text, newline included, is compared at the end, so a lost or misplaced half would
  // show.
  const std::string refreshed = jsonio::compact(codex_login("acc-2", "user-1", "", "refreshed")) + "\n";
  const auto path = home() / ".codex/auth.json";
  auto io = switching::io();
  // Copied before the member is replaced; calling `io.write_codex` inside the lambda would call
  // the lambda itself without end.
  auto real = io.write_codex;
  io.write_codex = [&](const jsonio::Json& value) {
    // Without O_CREAT the file must exist already, which `codex_world` sees to. After the
    // truncation the switch's write meets a file that holds no complete login.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    EXPECT_GE(fd, 0);
    std::size_t half = refreshed.size() / 2;
    EXPECT_EQ(::write(fd, refreshed.data(), half), static_cast<ssize_t>(half));
    auto written = real(value);
    // A descriptor stays tied to the file it opened, not to the path, so these bytes follow the
    // first half even if the path names another file by now. Subtracting `half` covers odd sizes:
    // 101 bytes go out as 50 and 51.
    EXPECT_EQ(::write(fd, refreshed.data() + half, refreshed.size() - half),
              static_cast<ssize_t>(refreshed.size() - half));
    ::close(fd);
    return written;
  };
  auto result = use(Agent::codex, "work", io);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), LIVE_CHANGED);
  // Codex's write went on into its own file, which is live again.
  EXPECT_EQ(read_file(path), refreshed);
  EXPECT_EQ(active(Agent::codex), "home");
}

TEST_F(Switching, GuardedWriteFindsOutWhatAFailedWriteDid) {
  struct Case {
    const char* name;
    // Stands in for the live writes of one switch, including the one that puts the old login back.
    // An error does not say whether the file changed, so the outcome has to be judged from what is
    // live afterwards.
    std::function<Written(const jsonio::Json&)> write;
    const char* error;
    jsonio::Json live_after;
  };
  int writes = 0;
  auto real = switching::io().write_codex;
  const jsonio::Json stranger = codex_login("acc-7");
  std::vector<Case> cases = {
      {"nothing written",
       [](const jsonio::Json&) -> Written { return std::unexpected(failure("Codex login write failed")); },
       "Codex login write failed", rotated_home()},
      {"written after all, put back",
       [&](const jsonio::Json& v) -> Written {
         (void)real(v);
         // Call 1 writes acc-1 but reports failure; call 2 puts home's rotated login back and
         // reports success, hence ROLLED_BACK.
         if (++writes == 1) return std::unexpected(failure("Codex login write failed"));
         return {};
       },
       ROLLED_BACK, rotated_home()},
      {"written after all, cannot be put back",
       [&](const jsonio::Json& v) -> Written {
         // Only call 1 reaches the file. The call meant to restore home writes nothing, so acc-1
         // stays live while the mark still says home.
         if (++writes == 1) (void)real(v);
         return std::unexpected(failure("Codex login write failed"));
       },
       NOT_RESTORED, codex_login("acc-1")},
      {"someone else wrote",
       [&](const jsonio::Json&) -> Written {
         (void)real(stranger);
         // The file now holds acc-7, neither the login being left nor the target, so putting home
         // back would destroy it.
         return std::unexpected(failure("Codex login write failed"));
       },
       LIVE_CHANGED, stranger},
  };
  for (const auto& c : cases) {
    codex_world();
    // The writers share this counter by reference and use it to tell the first write from the
    // restoring one, so each case must start at 0.
    writes = 0;
    auto io = switching::io();
    io.write_codex = c.write;
    auto result = use(Agent::codex, "work", io);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(codex_live(), c.live_after) << c.name;
    EXPECT_EQ(active(Agent::codex), "home") << c.name;
  }
  EXPECT_EQ(log_text(), "");
}

TEST_F(Switching, FailedActiveMarkRollsTheLiveLoginBack) {
  codex_world();
  auto io = switching::io();
  // The mark is saved after the live write, so acc-1 is already in place when this fails and has
  // to be taken out again.
  io.save_store = [](const accounts::store::Meta&) -> std::expected<void, accounts::Error> {
    return std::unexpected(failure("accounts.json write failed"));
  };
  EXPECT_EQ(use(Agent::codex, "work", io).error().message(), ROLLED_BACK);
  expect_untouched_codex();

  // The live login cannot be written back either.
  codex_world();
  int writes = 0;
  auto real = io.write_codex;
  io.write_codex = [&](const jsonio::Json& v) -> Written {
    // `io.save_store` still fails from above: the first write goes through, the failing mark
    // starts the rollback, and the rollback's write is refused.
    if (++writes == 1) return real(v);
    return std::unexpected(failure("Codex login write failed"));
  };
  EXPECT_EQ(use(Agent::codex, "work", io).error().message(), NOT_RESTORED);
  EXPECT_EQ(codex_live(), codex_login("acc-1"));
  EXPECT_EQ(active(Agent::codex), "home");
}

TEST_F(Switching, RollbackLeavesALiveLoginThatChangedAgainAlone) {
  codex_world();
  auto io = switching::io();
  const jsonio::Json stranger = codex_login("acc-7");
  io.save_store = [&](const accounts::store::Meta&) -> std::expected<void, accounts::Error> {
    // This runs between the live write and the rollback, so the rollback finds acc-7 where the
    // switch had put acc-1. It may overwrite only what the switch itself wrote.
    set_codex_live(stranger);
    return std::unexpected(failure("accounts.json write failed"));
  };
  EXPECT_EQ(use(Agent::codex, "work", io).error().message(), LIVE_CHANGED);
  EXPECT_EQ(codex_live(), stranger);
}

TEST_F(Switching, RestoreActiveWritesOnlyWhenTheFileDiffers) {
  codex_world();
  auto record = meta();
  int saves = 0;
  auto io = switching::io();
  io.save_store = [&](const accounts::store::Meta& m) {
    ++saves;
    return accounts::store::save(m);
  };
  // Only the record in memory says work; the file still says home. Restoring home then needs no
  // save, which shows that the comparison is with the file and not with `record`.
  record.active[Agent::codex] = "work";
  EXPECT_TRUE(switching::restore_active(record, Agent::codex, "home", io));
  EXPECT_EQ(saves, 0);
  // Here nullopt asks for no mark at all. The file still has home, so this takes one save.
  EXPECT_TRUE(switching::restore_active(record, Agent::codex, std::nullopt, io));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(active(Agent::codex), std::nullopt);
}

TEST_F(Switching, CodexDaemonRestartFollowsACompleteSwitch) {
  codex_world();
  auto log = root() / "codex.log";
  ScopedEnv log_env("FAKE_CODEX_LOG", log.string());
  // Clearing the variable lets the restart run, and the fake codex's log then shows what it was
  // asked to do.
  ScopedEnv restart("VOSSALINE_NO_DAEMON_RESTART", std::nullopt);
  ASSERT_EQ(use(Agent::codex, "work").value(), true);
  EXPECT_EQ(read_file(log), "app-server daemon restart\n");

  ScopedEnv fail("FAKE_CODEX_EXIT", "1");
  // This error does not mean the switch was undone: the restart comes after the mark and the log
  // line, so both switches are in the log.
  EXPECT_EQ(use(Agent::codex, "home").error().message(), "login switched, but daemon restart failed");
  // The switch itself is complete and recorded.
  EXPECT_EQ(active(Agent::codex), "home");
  EXPECT_EQ(accounts::identity::read_log().size(), 2u);
}

// A Cursor login is two keychain items written one after the other, so a failure between them can
// leave a mixed pair, which a Codex login in one file does not face in this form.
class CursorSwitching : public Switching {
 protected:
  void cursor_world() {
    // Without approval, `use` would stop at the refusal that ChecksBeforeTheLock expects.
    approve_cursor();
    put_entry(Agent::cursor, "a", "add", "u1");
    put_entry(Agent::cursor, "b", "add", "u2");
    save_saved(Agent::cursor, "a", {{"access", cursor_access("u1")}, {"refresh", "ra"}});
    save_saved(Agent::cursor, "b", {{"access", cursor_access("u2")}, {"refresh", "rb"}});
    set_active(Agent::cursor, "b");
    // The suffix makes the live access token differ from b's saved one, yet it still counts as
    // u2's.
    set_cursor_live(cursor_access("u2") + "new", "rb");
  }
  // The login live in cursor_world, which cursor:b keeps once a switch leaves it.
  static jsonio::Json left_b() { return {{"access", cursor_access("u2") + "new"}, {"refresh", "rb"}}; }

  // A switch to cursor:a during which the keychain locks between the access token's write and the
  // refresh token's; the keychain is unlocked again afterwards, the login left half written.
  std::expected<bool, accounts::Error> half_switch_to_a() {
    std::expected<bool, accounts::Error> result;
    {
      HookedStore hooked(store_, [&](std::string_view service) {
        // By now u1's access token is stored. The lock fails this write and also the attempt to
        // put the old access token back, so u1's access token stays beside refresh token rb.
        if (service == "cursor-refresh-token") store_.set_locked(std::nullopt, true);
        return HookedStore::Write::store;
      });
      result = use(Agent::cursor, "a");
    }
    store_.set_locked(std::nullopt, false);
    return result;
  }
};

TEST_F(CursorSwitching, SwitchWritesBothTokens) {
  cursor_world();
  ASSERT_EQ(use(Agent::cursor, "a").value(), true);
  EXPECT_EQ(cursor_item("cursor-access-token"), cursor_access("u1"));
  EXPECT_EQ(cursor_item("cursor-refresh-token"), "ra");
  EXPECT_EQ(saved(Agent::cursor, "b"), (jsonio::Json{{"access", cursor_access("u2") + "new"}, {"refresh", "rb"}}));
  EXPECT_EQ(active(Agent::cursor), "a");
  auto lines = accounts::identity::read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].from_alias, "b");
  // Cursor lines carry no account id, unlike Codex ones.
  EXPECT_EQ(lines[0].acct, std::nullopt);
}

TEST_F(CursorSwitching, KeychainFailuresKeepTheLiveLogin) {
  cursor_world();
  const auto access = cursor_access("u2") + "new";
  // The refresh token cannot be written: the access token is put back, the switch reports it.
  store_.fail_next(MemoryStore::Op::write, "cursor-refresh-token", "cursor-user");
  // The two-token write undoes its own first half, so the error is the keychain's and not
  // ROLLED_BACK.
  EXPECT_EQ(use(Agent::cursor, "a").error().message(), "Keychain write failed");
  EXPECT_EQ(cursor_item("cursor-access-token"), access);
  EXPECT_EQ(cursor_item("cursor-refresh-token"), "rb");
  EXPECT_EQ(active(Agent::cursor), "b");

  // Keeping the left account's tokens fails: nothing live changes.
  store_.fail_next(MemoryStore::Op::write, *accounts::service(), "cursor:b");
  EXPECT_EQ(use(Agent::cursor, "a").error().message(), "Keychain write failed");
  EXPECT_EQ(cursor_item("cursor-access-token"), access);

  store_.set_locked(std::nullopt, true);
  auto locked = use(Agent::cursor, "a");
  EXPECT_EQ(locked.error().message(), "Keychain is locked");
  EXPECT_EQ(locked.error().code(), "keychain_locked");
  // The last case must get as far as saving the mark, so the store has to be open again.
  store_.set_locked(std::nullopt, false);

  // The active mark cannot be saved: both tokens go back.
  auto io = switching::io();
  io.save_store = [](const accounts::store::Meta&) -> std::expected<void, accounts::Error> {
    return std::unexpected(failure("accounts.json write failed"));
  };
  EXPECT_EQ(use(Agent::cursor, "a", io).error().message(), ROLLED_BACK);
  EXPECT_EQ(cursor_item("cursor-access-token"), access);
  EXPECT_EQ(cursor_item("cursor-refresh-token"), "rb");
  EXPECT_EQ(log_text(), "");
}

TEST_F(CursorSwitching, ALoginWrittenJustBeforeTheWriteIsNotLost) {
  // Cursor rewrites its tokens right after the switch's last look at them, before the switch's write.
  struct Case {
    const char* name;
    std::string access, refresh;
    // True when the tokens written belong to the account being left, so the switch goes ahead and
    // keeps them as b's saved login.
    bool switched;
  };
  for (const auto& c :
       std::vector<Case>{{"refreshed tokens of the account left", cursor_access("u2") + "r", "rb2", true},
                         {"a login of another account", cursor_access("u7"), "r7", false}}) {
    cursor_world();
    const jsonio::Json written = {{"access", c.access}, {"refresh", c.refresh}};
    auto io = switching::io();
    int reads = 0;
    io.read_cursor = [&]() {
      auto value = accounts::cursor::read_live();
      // Replaced after `value` was read, so the switch holds the older pair while the keychain has
      // the newer one.
      if (++reads == 2) set_cursor_live(c.access, c.refresh);
      return value;
    };
    auto result = use(Agent::cursor, "a", io);
    if (c.switched) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(cursor_item("cursor-access-token"), cursor_access("u1")) << c.name;
      EXPECT_EQ(cursor_item("cursor-refresh-token"), "ra") << c.name;
      EXPECT_EQ(saved(Agent::cursor, "b"), written) << c.name;
      EXPECT_EQ(active(Agent::cursor), "a") << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), "The live Cursor login changed during the switch; retry") << c.name;
      EXPECT_EQ(cursor_item("cursor-access-token"), c.access) << c.name;
      EXPECT_EQ(cursor_item("cursor-refresh-token"), c.refresh) << c.name;
      EXPECT_EQ(active(Agent::cursor), "b") << c.name;
    }
  }
}

TEST_F(CursorSwitching, KeychainLockedMidSwitchSaysWhatIsLeftLive) {
  cursor_world();
  auto result = half_switch_to_a();
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error().message(),
      "Cursor login may be left half written: its refresh token could not be written (Keychain is locked) and the "
      "previous login could not be put back (Keychain is locked); switch again to put it back");
  // The code survives the longer message, so a locked keychain can still be recognised without
  // reading the text.
  EXPECT_EQ(result.error().code(), "keychain_locked");
  EXPECT_EQ(active(Agent::cursor), "b");
  // The account left keeps the login that was live.
  EXPECT_EQ(saved(Agent::cursor, "b"), left_b());
  EXPECT_EQ(log_text(), "");
}

TEST_F(CursorSwitching, TheNextSwitchPutsAHalfWrittenLoginBackFirst) {
  struct Case {
    std::string alias;
    std::string access, refresh;
  };
  // Both cases start with u1's access token and rb live. Going to b must end with b's own pair,
  // going to a with a's.
  for (const auto& c : std::vector<Case>{{"b", cursor_access("u2") + "new", "rb"}, {"a", cursor_access("u1"), "ra"}}) {
    cursor_world();
    ASSERT_FALSE(half_switch_to_a());
    auto next = use(Agent::cursor, c.alias);
    ASSERT_TRUE(next) << c.alias << ": " << next.error().message();
    EXPECT_EQ(cursor_item("cursor-access-token"), c.access) << c.alias;
    EXPECT_EQ(cursor_item("cursor-refresh-token"), c.refresh) << c.alias;
    EXPECT_EQ(active(Agent::cursor), c.alias) << c.alias;
    // Keeping the mixed pair as if it were a login would store u1's access token with rb under an
    // alias; this check and the next rule that out.
    EXPECT_EQ(saved(Agent::cursor, "b"), left_b()) << c.alias;
    EXPECT_EQ(saved(Agent::cursor, "a"), (jsonio::Json{{"access", cursor_access("u1")}, {"refresh", "ra"}}));
  }
}

// These tests judge a switch by the active mark and the log; the login itself sits in a profile
// folder that the entry names by its generation.
class ClaudeSwitching : public Switching {
 protected:
  // A committed native profile of `alias` for the account email/org.
  void native_profile(const std::string& alias, const std::string& email) {
    std::string generation = *accounts::native_claude::new_generation();
    auto folder = data() / "claude-profiles" / alias / generation;
    // The email goes into the JSON unescaped, so it must hold no quote or backslash.
    write_file(folder / ".claude.json",
               R"({"oauthAccount":{"emailAddress":")" + email + R"(","organizationUuid":"org-1"}})");
    // The whole metadata is read, extended and saved, so profiles made earlier in a test stay.
    auto m = meta();
    accounts::store::Entry entry;
    entry.provider = Agent::claude;
    entry.alias = alias;
    entry.added_at = "2026-01-01T00:00:00Z";
    entry.source = "native";
    // Must come from the same email and organization as the file above, or the switch refuses the
    // profile as changed.
    entry.identity = accounts::native_claude::profile_acct(email, "org-1");
    entry.native_generation = generation;
    m.put(entry);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(accounts::store::save(m));
  }
};

TEST_F(ClaudeSwitching, SelectsTheCommittedProfile) {
  native_profile("me", "me@example.com");
  native_profile("work", "w@example.com");
  set_active(Agent::claude, "me");
  ASSERT_EQ(use(Agent::claude, "work").value(), true);
  EXPECT_EQ(active(Agent::claude), "work");
  auto lines = accounts::identity::read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].acct, accounts::native_claude::profile_acct("w@example.com", "org-1"));
  EXPECT_EQ(lines[0].from_alias, "me");
  EXPECT_EQ(use(Agent::claude, "work").value(), false);
}

TEST_F(ClaudeSwitching, Refusals) {
  EXPECT_EQ(use(Agent::claude, "x").error().message(), "Unknown account claude:x");
  put_entry(Agent::claude, "pending", "native_pending");
  EXPECT_EQ(use(Agent::claude, "pending").error().message(), "Set up this Claude account with native sign-in first");
  // This entry says native, but the test writes no profile folder for it.
  put_entry(Agent::claude, "bare", "native");
  EXPECT_EQ(use(Agent::claude, "bare").error().message(), "Claude profile unavailable");
  native_profile("me", "me@example.com");
  write_file(data() / "claude-profiles/me" / *meta().find(Agent::claude, "me")->native_generation / ".claude.json",
             R"({"oauthAccount":{"emailAddress":"other@example.com","organizationUuid":"org-1"}})");
  EXPECT_EQ(use(Agent::claude, "me").error().message(), "Claude profile identity changed; sign in again");
  EXPECT_EQ(active(Agent::claude), std::nullopt);
}

}  // namespace
