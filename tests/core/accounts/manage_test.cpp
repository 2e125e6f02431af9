/*
 * Exercises adding and removing saved logins, and checks the account store, the keychain items and
 * the identity log after the calls. A test usually puts a live login in place or seeds entries
 * through the fixture, calls manage::add or manage::remove, and reads the outcome back with
 * meta(), saved() or the memory store's peek(). The rollback tests start from a prepared pair of
 * keychain items and make one step of a removal fail, so a failure has to be armed before the call
 * it should hit. Refusals are compared by their full message, which makes the wording part of what
 * is tested.
 */
#include "core/accounts/manage.h"

#include <sys/stat.h>

#include "core/accounts/identity.h"
#include "tests/core/accounts/fixture.h"

namespace {

using accounts::Agent;
using platform::keychain::MemoryStore;
using namespace accounts_test;
namespace manage = accounts::manage;

class Manage : public AccountsTest {
 protected:
  // The service name shared by the keychain items. Their account part is agent:alias, as in
  // codex:work, and the second copy of a login adds .prev, as in codex:work.prev.
  std::string service() { return *accounts::service(); }
};

TEST_F(Manage, AddSavesTheLiveCodexLogin) {
  set_codex_live(codex_login("acc-1", "user-1"));
  ASSERT_TRUE(manage::add(Agent::codex, "home"));
  auto m = meta();
  ASSERT_EQ(m.accounts.size(), 1u);
  EXPECT_EQ(m.accounts[0].source, "add");
  EXPECT_EQ(m.accounts[0].identity, "acc-1");
  EXPECT_EQ(m.active[Agent::codex], "home");
  // The saved copy is compared as a whole document, so a member dropped or changed while saving
  // fails here, not just a wrong token.
  EXPECT_EQ(saved(Agent::codex, "home"), codex_login("acc-1", "user-1"));
  auto lines = accounts::identity::read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].source, "observed");
  EXPECT_EQ(lines[0].alias, "home");
  // The log holds a fingerprint, a1: and 16 hex digits, where the store entry keeps the plain
  // acc-1. The literal pins its derivation: a change there would cut new lines off from those
  // already logged.
  EXPECT_EQ(lines[0].acct, "a1:9c8155e13949608a");

  // Both refusals apply to this call, since the alias is taken and the login is saved; the alias
  // is reported. With the free alias work, the same login is found under home.
  EXPECT_EQ(manage::add(Agent::codex, "home").error().message(), "codex:home already exists");
  EXPECT_EQ(manage::add(Agent::codex, "work").error().message(), "This Codex login is already saved as home");
  EXPECT_EQ(meta().accounts.size(), 1u);
}

// The saved row shows the e-mail the unsaved row showed: the live login's own, when it has one.
TEST_F(Manage, AddKeepsTheLoginsEmail) {
  // Without this, adding a Cursor login is refused before its tokens matter, as AddRefusals shows.
  approve_cursor();
  set_codex_live(codex_login("acc-1", "user-1", "a@example.com"));
  ASSERT_TRUE(manage::add(Agent::codex, "mail"));
  // codex_login leaves the email claim out when none is given, so this entry must have no e-mail
  // at all, not an empty string.
  set_codex_live(codex_login("acc-2", "user-2"));
  ASSERT_TRUE(manage::add(Agent::codex, "plain"));
  set_cursor_live(cursor_access("u1"), "r1");
  // The Cursor token carries just sub and exp; the e-mail has to come from this file.
  write_file(home() / ".cursor/cli-config.json", R"({"authInfo":{"email":"c@example.com"}})");
  ASSERT_TRUE(manage::add(Agent::cursor, "desk"));
  const std::map<std::string, std::optional<std::string>> want = {
      {"mail", "a@example.com"}, {"plain", std::nullopt}, {"desk", "c@example.com"}};
  // at() throws for an alias that isn't in the table, so an unexpected entry fails the test too.
  for (const auto& e : meta().accounts) EXPECT_EQ(e.email, want.at(e.alias)) << e.alias;
}

TEST_F(Manage, AddWritesALineOnlyWithALiveFingerprint) {
  approve_cursor();
  set_cursor_live(cursor_access("u1"), "r1");
  ASSERT_TRUE(manage::add(Agent::cursor, "a"));  // no ~/.cursor/cli-config.json
  // The add succeeds, yet nothing is logged: the fingerprint needs the userId from
  // cli-config.json, and the token's sub is not used in its place.
  EXPECT_EQ(log_text(), "");
  // The login is still live, so the removal is forced. It also frees both alias and login, which
  // the second add would otherwise be refused for.
  ASSERT_TRUE(manage::remove(Agent::cursor, "a", true));
  write_file(home() / ".cursor/cli-config.json", R"({"authInfo":{"userId":42}})");
  ASSERT_TRUE(manage::add(Agent::cursor, "a"));
  auto lines = accounts::identity::read_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].acct, "a1:5d669c84cd8733af");
  // No Codex login was put in place in this test, and the approved Cursor one does not count for
  // another agent.
  EXPECT_EQ(manage::add(Agent::codex, "other").error().message(), "Codex login unavailable");
}

TEST_F(Manage, AddRefusals) {
  // Claude is turned away before the alias is looked at: an invalid or empty name gets the same
  // message as a good one.
  for (const char* alias : {"work", "bad name", ""})
    EXPECT_EQ(manage::add(Agent::claude, alias).error().message(), "Set up Claude with a native profile in Accounts");
  // The refusal also comes before the lock file is created, so it leaves no trace in the data
  // folder.
  EXPECT_FALSE(std::filesystem::exists(data() / "accounts.lock"));
  EXPECT_EQ(manage::add(Agent::cursor, "a").error().message(), "Cursor's Keychain login isn't approved for Quillmore");
  // No Codex login is live here either, so this message shows that the name is checked before the
  // login is read.
  EXPECT_EQ(manage::add(Agent::codex, "-x").error().message(), "Invalid account name");
}

TEST_F(Manage, AddCursorChecksMatchesAndKeepsAFailedSaveHarmless) {
  approve_cursor();
  set_cursor_live(cursor_access("u1"), "r1");
  // The failure is used up by the first add. The second one, with the same alias, succeeds because
  // the failed add left no entry behind.
  store_.fail_next(MemoryStore::Op::write, service(), "cursor:a");
  EXPECT_EQ(manage::add(Agent::cursor, "a").error().message(), "Keychain write failed");
  EXPECT_TRUE(meta().accounts.empty());
  ASSERT_TRUE(manage::add(Agent::cursor, "a"));
  // The identity is the sub claim of the access token, which cursor_access("u1") sets to u1.
  EXPECT_EQ(meta().find(Agent::cursor, "a")->identity, "u1");
  EXPECT_EQ(manage::add(Agent::cursor, "b").error().message(), "This Cursor login is already saved as a");
}

TEST_F(Manage, RemoveRefusesTheLiveLoginWithoutForce) {
  set_codex_live(codex_login("acc-1"));
  ASSERT_TRUE(manage::add(Agent::codex, "work"));
  EXPECT_EQ(manage::remove(Agent::codex, "work", false).error().message(),
            "codex:work is the live login; pass --force to remove it anyway");
  auto unknown = manage::remove(Agent::codex, "nope", false);
  EXPECT_EQ(unknown.error().message(), "Unknown account codex:nope");
  // Callers can tell an unknown account by this code without comparing the message.
  EXPECT_EQ(unknown.error().code(), "not_saved");
  ASSERT_TRUE(manage::remove(Agent::codex, "work", true));
  EXPECT_TRUE(meta().accounts.empty());
  // Removing the active account drops the agent's active alias altogether; no other account takes
  // its place.
  EXPECT_FALSE(meta().active.contains(Agent::codex));
  EXPECT_EQ(store_.peek(service(), "codex:work"), std::nullopt);
  // Its identity-log lines stay.
  EXPECT_EQ(accounts::identity::read_log().size(), 1u);
}

TEST_F(Manage, RemoveWithAnUnreadableLiveLogin) {
  // The entry and its item are seeded directly because there is no live login for manage::add to
  // save. Unforced removal must compare against the live login, so it refuses when that can't be
  // read; force goes ahead without it.
  put_entry(Agent::codex, "work", "add", "acc-1");
  save_saved(Agent::codex, "work", codex_login("acc-1"));
  EXPECT_EQ(manage::remove(Agent::codex, "work", false).error().message(), "Codex login unavailable");
  EXPECT_EQ(meta().accounts.size(), 1u);
  EXPECT_TRUE(manage::remove(Agent::codex, "work", true));
}

TEST_F(Manage, RemoveNativeProfileTouchesOnlyTheStore) {
  put_entry(Agent::claude, "me", "native", "a1:x");
  put_entry(Agent::claude, "p", "native_pending");
  set_active(Agent::claude, "me");
  std::filesystem::create_directories(data() / "claude-profiles/me/g");
  // Taken after the setup and compared at the end, so the difference covers the removals, refused
  // one included. Claude profiles must cause no keychain read or delete.
  auto calls = store_.calls(MemoryStore::Op::read) + store_.calls(MemoryStore::Op::remove);
  EXPECT_EQ(manage::remove(Agent::claude, "me", false).error().message(),
            "This Claude profile is selected; select another before removing it");
  // The pending profile is not the active one, so it goes without force.
  ASSERT_TRUE(manage::remove(Agent::claude, "p", false));
  ASSERT_TRUE(manage::remove(Agent::claude, "me", true));
  EXPECT_TRUE(meta().accounts.empty());
  EXPECT_TRUE(meta().active.empty());
  EXPECT_EQ(store_.calls(MemoryStore::Op::read) + store_.calls(MemoryStore::Op::remove), calls);
  // The profile folder outlives its entry; removal doesn't delete it.
  EXPECT_TRUE(std::filesystem::exists(data() / "claude-profiles/me/g"));
}

// Failure cases of a removal. The account ids differ on purpose: acc-1 in the item of work, acc-0
// in its .prev copy and acc-2 for home, so an item restored with the other's content is noticed.
class RemoveRollback : public Manage {
 protected:
  void SetUp() override {
    put_entry(Agent::codex, "work", "add", "acc-1");
    put_entry(Agent::codex, "home", "add", "acc-2");
    set_active(Agent::codex, "work");
    save_saved(Agent::codex, "work", codex_login("acc-1"));
    save_saved(Agent::codex, "work.prev", codex_login("acc-0"));
    before_ = meta();
  }
  // Compares the whole store, active alias included, and both items of work with the state SetUp
  // left.
  void expect_all_back() {
    EXPECT_EQ(meta(), before_);
    EXPECT_EQ(saved(Agent::codex, "work"), codex_login("acc-1"));
    EXPECT_EQ(saved(Agent::codex, "work.prev"), codex_login("acc-0"));
  }
  // Passed as the last argument of manage::remove in place of the real store save. It writes
  // nothing, so accounts.json keeps its old content.
  static std::expected<void, accounts::Error> failing_save(const accounts::store::Meta&) {
    return std::unexpected(accounts::err("accounts.json write failed"));
  }
  // The store as SetUp left it, which a failed removal has to return to.
  accounts::store::Meta before_;
};

TEST_F(RemoveRollback, RemovesBothItems) {
  // Force is needed because no live Codex login exists here, and the check against it would end
  // the removal first.
  ASSERT_TRUE(manage::remove(Agent::codex, "work", true));
  EXPECT_EQ(store_.peek(service(), "codex:work"), std::nullopt);
  EXPECT_EQ(store_.peek(service(), "codex:work.prev"), std::nullopt);
  EXPECT_EQ(meta().accounts.size(), 1u);
  EXPECT_FALSE(meta().active.contains(Agent::codex));
}

TEST_F(RemoveRollback, ALockedKeychainStopsBeforeAnythingIsDeleted) {
  // The failure is on the read of the second item, and its own cause reaches the caller, not a
  // general removal error.
  store_.fail_next(MemoryStore::Op::read, service(), "codex:work.prev", platform::keychain::Failure::locked);
  EXPECT_EQ(manage::remove(Agent::codex, "work", true).error().message(), "Keychain is locked");
  expect_all_back();
}

TEST_F(RemoveRollback, FailedDeletesPutTheItemsBack) {
  store_.fail_next(MemoryStore::Op::remove, service(), "codex:work");
  EXPECT_EQ(manage::remove(Agent::codex, "work", true).error().message(), "Keychain delete failed");
  expect_all_back();
  EXPECT_EQ(store_.calls(MemoryStore::Op::remove), 1u);  // the .prev item was never deleted

  // Here the first delete has gone through when the second fails, so codex:work has to be written
  // back as well as the store entry.
  store_.fail_next(MemoryStore::Op::remove, service(), "codex:work.prev");
  EXPECT_EQ(manage::remove(Agent::codex, "work", true).error().message(), "Keychain delete failed");
  expect_all_back();

  // The delete and the write that restores the item both fail, so the removal reports itself
  // incomplete. The store is still put back, since its restore does not depend on the keychain.
  store_.fail_next(MemoryStore::Op::remove, service(), "codex:work");
  store_.fail_next(MemoryStore::Op::write, service(), "codex:work");
  EXPECT_EQ(manage::remove(Agent::codex, "work", true).error().message(),
            "Account removal incomplete: saved login could not be restored");
  EXPECT_EQ(meta(), before_);
}

TEST_F(RemoveRollback, FailedSavePutsEverythingBack) {
  EXPECT_EQ(manage::remove(Agent::codex, "work", true, failing_save).error().message(), "accounts.json write failed");
  expect_all_back();

  // The store cannot be put back: the file changed and every save fails.
  auto changing_save = [&](const accounts::store::Meta& m) -> std::expected<void, accounts::Error> {
    // Really saves the new state and then reports failure, so the file no longer matches the start
    // and the attempt to restore it fails the same way.
    auto partial = m;
    (void)accounts::store::save(partial);
    return std::unexpected(accounts::err("accounts.json write failed"));
  };
  EXPECT_EQ(manage::remove(Agent::codex, "work", true, changing_save).error().message(),
            "Account removal incomplete: metadata or saved login could not be restored");
  // Even then the login itself survives, because items are deleted after a successful save.
  EXPECT_EQ(saved(Agent::codex, "work"), codex_login("acc-1"));
}

TEST_F(RemoveRollback, FailedSaveDeletesNoItem) {
  // The store is saved before any item is deleted: a failed save leaves the items alone, so a
  // failing item write never comes into play.
  store_.fail_next(MemoryStore::Op::write, service(), "codex:work.prev");
  EXPECT_EQ(manage::remove(Agent::codex, "work", true, failing_save).error().message(), "accounts.json write failed");
  expect_all_back();
  EXPECT_EQ(store_.calls(MemoryStore::Op::remove), 0u);
}

TEST_F(RemoveRollback, ItemsLeftByACutRemovalGoWithTheNextRemoval) {
  // A removal killed between its store save and its item deletes: the entry is gone, its items
  // are not. Removing the alias again deletes them; after that it is unknown.
  auto cut = before_;
  std::erase_if(cut.accounts, [](const auto& e) { return e.alias == "work"; });
  cut.active.erase(Agent::codex);
  ASSERT_TRUE(accounts::store::save(cut));
  // Succeeds without force and without a live login: with the entry gone, the leftover items alone
  // make the alias known.
  ASSERT_TRUE(manage::remove(Agent::codex, "work", false));
  EXPECT_EQ(store_.peek(service(), "codex:work"), std::nullopt);
  EXPECT_EQ(store_.peek(service(), "codex:work.prev"), std::nullopt);
  EXPECT_EQ(meta(), cut);
  EXPECT_EQ(manage::remove(Agent::codex, "work", false).error().message(), "Unknown account codex:work");
}

}  // namespace

namespace {

// A FIFO in place of the store or a login, or a login linked to a device, is refused at once with
// the file's name; nothing waits on it or reads it until memory runs out.
TEST_F(Manage, NonRegularStateFilesAreRefusedByName) {
  std::filesystem::create_directories(data());
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that skipped
  // the file type check would hang here.
  ASSERT_EQ(::mkfifo((data() / "accounts.json").c_str(), 0600), 0);
  auto store = accounts::store::load();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), (data() / "accounts.json").string() + ": not a regular file");
  // Clears the way for the second half, where manage::add has to get past the store to reach the
  // login.
  std::filesystem::remove(data() / "accounts.json");

  std::filesystem::create_directories(home() / ".codex");
  for (bool fifo : {true, false}) {
    // The first pass finds nothing to remove, the second removes the FIFO; both mkfifo and
    // create_symlink fail on an existing path. On a link, remove() deletes the link and not its
    // target.
    std::filesystem::remove(home() / ".codex/auth.json");
    if (fifo)
      ASSERT_EQ(::mkfifo((home() / ".codex/auth.json").c_str(), 0600), 0);
    else
      std::filesystem::create_symlink("/dev/zero", home() / ".codex/auth.json");
    EXPECT_EQ(manage::add(Agent::codex, "home").error().message(),
              "Codex login unavailable: " + (home() / ".codex/auth.json").string() + ": not a regular file");
  }
}

}  // namespace
