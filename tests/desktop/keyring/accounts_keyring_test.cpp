// The saved-account commands over the real Secret Service: a gnome-keyring on a private session
// bus holds the saved Codex and Cursor logins, in a collection of this test's own.
#include <gtest/gtest.h>

#include "core/accounts/keychain.h"
#include "tests/core/accounts/logins.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using namespace accounts_test;
using testing_support::KeyringSession;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using harness::err;
using harness::ok;

// Runs the account commands against a real keyring while everything else they touch lies in a
// temporary directory. The environment variables are declared before the application, so they are
// in place when it is built, and it is destroyed before they are. The collection is created under
// the same label that VOSSALINE_KEYCHAIN names, which ties the commands to this test's own
// secrets.
class KeyringAccounts : public ::testing::Test {
 protected:
  // Runs after the members are built, so the application already exists when its collection is
  // created.
  void SetUp() override {
    keyring = &KeyringSession::shared();
    collection = keyring->create_collection(label);
  }
  // Puts a login where Codex keeps the current one; account_add then saves whatever is there, so
  // this has to come first.
  void set_codex_live(const jsonio::Json& value) {
    write_file(dir / "home/.codex/auth.json", jsonio::pretty(value) + "\n");
  }

  KeyringSession* keyring = nullptr;
  TempDir dir;
  std::string label = (dir / "accounts.keychain").string();
  std::string collection;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv keychain{"VOSSALINE_KEYCHAIN", label};
  // The fake account tools come ahead of the system's directories, so they win over installed ones
  // of the same name.
  ScopedEnv path{"PATH", (testing_support::tests_dir() / "fakes/accounts").string() + ":/usr/bin:/bin"};
  ScopedEnv restart{"VOSSALINE_NO_DAEMON_RESTART", "1"};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  harness::App app;
};

TEST_F(KeyringAccounts, SaveSwitchAndLockedCollection) {
  set_codex_live(codex_login("acct-a", "user-a", "a@example.com"));
  EXPECT_EQ(ok(app.call("account_add", R"({"provider":"codex","alias":"work"})")), "null");
  set_codex_live(codex_login("acct-b", "user-b", "b@example.com"));
  EXPECT_EQ(ok(app.call("account_add", R"({"provider":"codex","alias":"home"})")), "null");
  // The second login is still in the file, so it is the live one until account_use puts "work"
  // back.
  EXPECT_EQ(ok(app.call("account_live", R"({"provider":"codex"})")), R"("home")");
  EXPECT_EQ(ok(app.call("account_use", R"({"provider":"codex","alias":"work"})")), "null");
  EXPECT_EQ(ok(app.call("account_live", R"({"provider":"codex"})")), R"("work")");

  // Cursor's live login lives in the keyring too, once its use is approved.
  write_file(dir / "data/cursor-keychain-approved", "approved\n");
  ASSERT_TRUE(accounts::keychain::write("cursor-access-token", "cursor-user", cursor_access("cursor-1")));
  ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", "refresh-1"));
  EXPECT_EQ(ok(app.call("account_add", R"({"provider":"cursor","alias":"c1"})")), "null");
  EXPECT_EQ(ok(app.call("account_live", R"({"provider":"cursor"})")), R"("c1")");

  auto rows = jsonio::parse(ok(app.call("accounts_list")));
  ASSERT_TRUE(rows && rows->is_array());
  std::vector<std::string> saved;
  for (const auto& row : *rows)
    if (row["switchable"] == true) saved.push_back(row["provider"].get<std::string>() + ":" + row["alias"].get<std::string>());
  // "home" is listed ahead of "work" although it was saved later, so the rows do not follow the
  // order of saving.
  EXPECT_EQ(saved, (std::vector<std::string>{"codex:home", "codex:work", "cursor:c1"}));

  keyring->lock(collection);
  // Switching needs the saved login from the locked collection. Had it changed the live file
  // before failing, the last check would not read "work".
  EXPECT_EQ(err(app.call("account_use", R"({"provider":"codex","alias":"home"})")), "Keychain is locked");
  // Cursor's live login is itself a keyring item, so even asking which account is live fails while
  // locked.
  EXPECT_EQ(err(app.call("account_live", R"({"provider":"cursor"})")), "Keychain is locked");
  // Nothing changed: the live Codex login is still the one switched to.
  keyring->unlock(collection);
  EXPECT_EQ(ok(app.call("account_live", R"({"provider":"codex"})")), R"("work")");
}

}  // namespace
