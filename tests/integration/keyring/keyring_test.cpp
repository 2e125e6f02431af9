// The Keychain layer against a real gnome-keyring on a private session bus.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/accounts/keychain.h"
#include "core/jsonio.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using accounts::Agent;
using testing_support::KeyringSession;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Writes, reads and removes secrets through the keychain layer and checks what happens when the
// store is missing, locked or stopped. The fixture hands each test the keyring session shared by
// the process, a temporary home and a service name of its own. Tests that lock a collection or
// stop the daemon change state others depend on, so they undo it before finishing. The last test
// covers the one item kept in a credentials file instead, where mode_of checks the permissions.
mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a failed stat gives mode 0 after the recorded failure instead of stray bits.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override { keyring = &KeyringSession::shared(); }

  // Two outcomes have to be told apart: an absent item is a successful read holding nullopt, while
  // a failed read is recorded as a test failure before nullopt is returned.
  std::optional<std::string> read(const std::string& account) {
    auto payload = accounts::keychain::read(service, account);
    EXPECT_TRUE(payload) << payload.error();
    return payload ? *payload : std::nullopt;
  }

  // Points to the shared session, which this fixture does not own and which outlives the single
  // test.
  KeyringSession* keyring = nullptr;
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv data{"VOSSALINE_HOME", std::nullopt};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
  ScopedEnv keychain_file{"VOSSALINE_KEYCHAIN", std::nullopt};
  // Tests of one process share the keyring; each keeps to a service of its own.
  std::string service =
      std::string("Quillmore Test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(KeyringTest, ItemsRoundTrip) {
  EXPECT_EQ(read("acct"), std::nullopt);
  // Removing an item that does not exist counts as success.
  ASSERT_TRUE(accounts::keychain::remove(service, "acct"));

  // Exactly the largest permitted payload, so the limit itself has to be accepted.
  const std::string large(accounts::keychain::max_payload, 'z');
  // The binary payload needs its explicit length of 4, since a plain C string would end at the
  // leading zero byte. Each pass overwrites the item of the one before.
  for (const std::string& payload :
       {std::string(R"({"token":"a"})"), std::string("cafe"), std::string("\x00\x01\xff\n", 4), large}) {
    auto written = accounts::keychain::write(service, "acct", payload);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read("acct"), payload);
  }
  ASSERT_TRUE(accounts::keychain::write(service, "other", "second"));
  // The last payload of the loop is still there after a second account was written under the same
  // service.
  EXPECT_EQ(read("acct"), large);

  ASSERT_TRUE(accounts::keychain::remove(service, "acct"));
  EXPECT_EQ(read("acct"), std::nullopt);
  EXPECT_EQ(read("other"), "second");
}

TEST_F(KeyringTest, SavedLoginsAreKeptPerDataDirectory) {
  jsonio::Json login = {{"auth_mode", "chatgpt"}, {"tokens", {{"account_id", "a1"}}}};
  ASSERT_TRUE(accounts::save_secret(Agent::codex, "work", login));
  {
    // Inside this block the same agent and alias belong to another data folder: the login saved
    // above is not found, and saving and deleting here leaves it untouched.
    ScopedEnv other("VOSSALINE_HOME", (tmp / "data").string());
    auto missing = accounts::secret(Agent::codex, "work");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "not_saved");
    ASSERT_TRUE(accounts::save_secret(Agent::codex, "work", jsonio::Json::array()));
    EXPECT_EQ(accounts::secret(Agent::codex, "work").value(), jsonio::Json::array());
    ASSERT_TRUE(accounts::delete_secret(Agent::codex, "work"));
  }
  EXPECT_EQ(accounts::secret(Agent::codex, "work").value(), login);
  ASSERT_TRUE(accounts::delete_secret(Agent::codex, "work"));
  EXPECT_FALSE(accounts::secret(Agent::codex, "work"));
}

TEST_F(KeyringTest, SeparateCollectionNamedByTheKeychainOption) {
  std::string label = (tmp / "test.keychain").string();
  ScopedEnv named("VOSSALINE_KEYCHAIN", label);
  // Both calls run while the list is being built, before the first result is checked. No
  // collection has this label yet, and writing does not create one.
  for (auto result : {accounts::keychain::write(service, "acct", "x"),
                      accounts::keychain::remove(service, "acct")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Keychain unavailable");
  }
  EXPECT_EQ(accounts::keychain::read(service, "acct").error().message(), "Keychain unavailable");

  keyring->create_collection(label);
  ASSERT_TRUE(accounts::keychain::write(service, "acct", "in the named collection"));
  EXPECT_EQ(read("acct"), "in the named collection");
  {
    // Back on the default collection for this block, where the item written to the named one must
    // not show up.
    ScopedEnv default_one("VOSSALINE_KEYCHAIN", std::nullopt);
    EXPECT_EQ(read("acct"), std::nullopt);
  }
  ASSERT_TRUE(accounts::keychain::remove(service, "acct"));
  EXPECT_EQ(read("acct"), std::nullopt);
}

TEST_F(KeyringTest, LockedCollectionRefusesEveryOperationAndKeepsItsItems) {
  std::string label = (tmp / "locked.keychain").string();
  std::string collection = keyring->create_collection(label);
  ScopedEnv named("VOSSALINE_KEYCHAIN", label);
  ASSERT_TRUE(accounts::keychain::write(service, "acct", "kept"));

  keyring->lock(collection);
  EXPECT_EQ(accounts::keychain::read(service, "acct").error().message(), "Keychain is locked");
  // An absent item also reports the lock, so a caller cannot take a locked collection for an empty
  // one.
  EXPECT_EQ(accounts::keychain::read(service, "absent").error().message(), "Keychain is locked");
  EXPECT_EQ(accounts::keychain::write(service, "acct", "new").error().message(), "Keychain is locked");
  EXPECT_EQ(accounts::keychain::remove(service, "acct").error().message(), "Keychain is locked");
  auto saved = accounts::save_secret(Agent::cursor, "a", jsonio::Json::object());
  ASSERT_FALSE(saved);
  // The saved-login layer turns the lock into an error code of its own.
  EXPECT_EQ(saved.error().code(), "keychain_locked");

  keyring->unlock(collection);
  // The old value shows that neither the write nor the removal took effect while locked.
  EXPECT_EQ(read("acct"), "kept");
}

TEST_F(KeyringTest, LockedDefaultCollection) {
  ASSERT_TRUE(accounts::keychain::write(service, "acct", "kept"));
  std::string collection = keyring->default_collection();
  keyring->lock(collection);
  auto locked = accounts::keychain::read(service, "acct");
  // Unlocked before the first check, because a failing ASSERT returns at once and would leave the
  // shared default collection locked for later tests.
  keyring->unlock(collection);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Keychain is locked");
  EXPECT_EQ(read("acct"), "kept");
}

TEST_F(KeyringTest, NoSecretServiceIsUnavailable) {
  ASSERT_TRUE(accounts::keychain::write(service, "acct", "kept"));
  keyring->stop_daemon();
  auto read_result = accounts::keychain::read(service, "acct");
  auto write_result = accounts::keychain::write(service, "acct", "new");
  auto remove_result = accounts::keychain::remove(service, "acct");
  // The three results are only collected while the daemon is down. It is started again before they
  // are checked, so a failure cannot leave other tests without it.
  keyring->start_daemon();
  EXPECT_EQ(read_result.error().message(), "Keychain unavailable");
  EXPECT_EQ(write_result.error().message(), "Keychain unavailable");
  EXPECT_EQ(remove_result.error().message(), "Keychain unavailable");
  // A restarted daemon is found again, with the items it had.
  EXPECT_EQ(read("acct"), "kept");
}

TEST_F(KeyringTest, ClaudeCodeLoginIsItsCredentialsFile) {
  // This item name selects the file instead of the keyring.
  const char* item = "Claude Code-credentials";
  jsonio::Json login = {{"claudeAiOauth", {{"accessToken", "at"}, {"refreshToken", "rt"}}}};
  // In ~/.claude by default; the folder is made private when it has to be made.
  ASSERT_TRUE(accounts::keychain::write_json(item, "someone", login));
  EXPECT_EQ(testing_support::read_file(tmp / ".claude" / ".credentials.json"),
            jsonio::compact(login));
  EXPECT_EQ(mode_of(tmp / ".claude" / ".credentials.json"), 0600u);
  EXPECT_EQ(mode_of(tmp / ".claude"), 0700u);

  ScopedEnv config("CLAUDE_CONFIG_DIR", (tmp / "profile").string());
  // The keychain option does not apply: the file is Claude Code's own store.
  ScopedEnv named("VOSSALINE_KEYCHAIN", (tmp / "no-such.keychain").string());
  // No credentials file in the new folder reads as an absent item, not as an error, even though
  // the keychain option names a collection that was never made.
  EXPECT_EQ(accounts::keychain::read_json(item, "someone").value(), std::nullopt);
  testing_support::write_file(tmp / "profile" / ".credentials.json", R"({"claudeAiOauth":{}})");
  EXPECT_EQ(accounts::keychain::read_json(item, "someone").value(),
            jsonio::Json({{"claudeAiOauth", jsonio::Json::object()}}));
  ASSERT_TRUE(accounts::keychain::write_json(item, "someone", login));
  // The file was there already, put in place by the test helper, and after the rewrite it must be
  // private to its owner.
  EXPECT_EQ(mode_of(tmp / "profile" / ".credentials.json"), 0600u);

  ASSERT_TRUE(accounts::keychain::remove(item, "someone"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "profile" / ".credentials.json"));
  // The file is gone already, and a second removal still succeeds. The login in the default folder
  // stays, as only the configured folder is touched.
  ASSERT_TRUE(accounts::keychain::remove(item, "someone"));
  EXPECT_TRUE(std::filesystem::exists(tmp / ".claude" / ".credentials.json"));
}

}  // namespace
