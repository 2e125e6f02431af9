/*
 * Runs the keychain wrapper, and the saved-login functions built on it, against an in-memory store
 * instead of the real Keychain. The fixture points the home folder at a temporary directory,
 * clears the two override variables and installs the store, so each test starts empty. Tests go in
 * through the wrapper and look at the result with peek, or arm a failure in the store first and
 * check which sentence the wrapper turns it into. The last tests cover how the data directory
 * chooses the service name under which logins are filed.
 */
#include "core/accounts/keychain.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "tests/support/tempdir.h"

namespace {

using accounts::Agent;
using platform::keychain::Failure;
using platform::keychain::MemoryStore;
using Op = platform::keychain::MemoryStore::Op;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Member order matters: home takes its value from tmp, and installed takes store, so tmp and store
// must be declared first. Destruction runs in reverse, so the store is uninstalled before it is
// destroyed.
class KeychainTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  // Both overrides start as nullopt so that a value in the developer's shell cannot change item
  // names or the keychain used. A test that needs one nests its own ScopedEnv.
  ScopedEnv data{"VOSSALINE_HOME", std::nullopt};
  ScopedEnv keychain_file{"VOSSALINE_KEYCHAIN", std::nullopt};
  MemoryStore store;
  platform::keychain::ScopedStore installed{store};
};

TEST_F(KeychainTest, KeychainOption) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> path;  // nullopt with `refused` false: no keychain
    bool refused = false;
  };
  // Unset, empty and non-UTF-8 values all succeed with no keychain chosen. A quote, backslash or
  // newline in the path is an error instead, while a relative name passes through unchanged.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {"bad\xff", std::nullopt},
           {"/tmp/test.keychain", "/tmp/test.keychain"},
           {"relative name", "relative name"},
           {"/tmp/a\"b", std::nullopt, true},
           {"/tmp/a\\b", std::nullopt, true},
           {"/tmp/a\nb", std::nullopt, true},
       }) {
    ScopedEnv set("VOSSALINE_KEYCHAIN", c.value);
    auto got = accounts::keychain::keychain();
    if (c.refused) {
      ASSERT_FALSE(got) << *c.value;
      EXPECT_EQ(got.error(), "Unsupported VOSSALINE_KEYCHAIN path");
    } else {
      ASSERT_TRUE(got) << got.error();
      // The result wraps an optional, so a success that holds nullopt is a valid outcome and
      // differs from an error.
      EXPECT_EQ(*got, c.path);
    }
  }
}

TEST_F(KeychainTest, ItemNames) {
  for (const char* good : {"Vossaline", "codex:work", "Claude Code-credentials", "a.b_c", "0"})
    EXPECT_TRUE(accounts::keychain::safe(good)) << good;
  // A plain space is accepted above, but tab and newline are refused, and so are bytes outside
  // ASCII such as the two that encode the accented letter.
  for (const char* bad : {"", "a/b", "tab\t", "quote\"", "caf\xc3\xa9", "a@b", "new\nline"})
    EXPECT_FALSE(accounts::keychain::safe(bad)) << bad;
}

TEST_F(KeychainTest, WriteReadDelete) {
  // A missing item is a normal result: reading gives nullopt and removing succeeds, neither is an
  // error.
  EXPECT_EQ(accounts::keychain::read("svc", "acct").value(), std::nullopt);
  EXPECT_TRUE(accounts::keychain::remove("svc", "acct"));

  // Any bytes survive, including text that happens to look like hex and binary data.
  for (const std::string& payload : {std::string("cafe"), std::string("token"),
                                    std::string("\x00\xff\n", 3), std::string()}) {
    ASSERT_TRUE(accounts::keychain::write("svc", "acct", payload));
    // The empty payload must come back as an empty string, not as nullopt, which stands for a
    // missing item.
    EXPECT_EQ(accounts::keychain::read("svc", "acct").value(), payload);
  }
  // Four writes under one service and account leave a single item, so a write replaces what was
  // there.
  EXPECT_EQ(store.size(), 1u);
  ASSERT_TRUE(accounts::keychain::remove("svc", "acct"));
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(KeychainTest, WriteRefusesBadNamesAndLargePayloadsBeforeTouchingTheStore) {
  const std::string limit(accounts::keychain::max_payload, 'x');
  struct Case {
    std::string service, account;
    std::size_t size;
    const char* error;
  };
  // The size case is one byte over max_payload; the write at the end of the test uses exactly
  // max_payload and succeeds, so the limit is inclusive.
  for (const Case& c : std::vector<Case>{
           {"", "acct", 1, "Unsupported Keychain item name"},
           {"svc", "a/b", 1, "Unsupported Keychain item name"},
           {"svc", "acct", limit.size() + 1, "Keychain payload too large"},
       }) {
    auto written = accounts::keychain::write(c.service, c.account, std::string(c.size, 'x'));
    ASSERT_FALSE(written) << c.error;
    EXPECT_EQ(written.error().message(), c.error);
  }
  {
    ScopedEnv bad("VOSSALINE_KEYCHAIN", "/tmp/a\"b");
    auto written = accounts::keychain::write("svc", "acct", "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "Unsupported VOSSALINE_KEYCHAIN path");
    EXPECT_EQ(accounts::keychain::read("svc", "acct").error().message(), "Unsupported VOSSALINE_KEYCHAIN path");
    EXPECT_EQ(accounts::keychain::remove("svc", "acct").error().message(), "Unsupported VOSSALINE_KEYCHAIN path");
  }
  // Zero calls of every kind show that names, size and keychain path are checked before the store
  // is reached, for read and remove as well as write.
  EXPECT_EQ(store.calls(Op::write) + store.calls(Op::read) + store.calls(Op::remove), 0u);

  ASSERT_TRUE(accounts::keychain::write("svc", "acct", limit));
  EXPECT_EQ(store.peek("svc", "acct"), limit);
}

TEST_F(KeychainTest, OversizedItemsAreNotRead) {
  // Planted through the store directly, so the wrapper's own write limit plays no part. An item of
  // exactly max_read bytes is readable and one more byte makes the read fail.
  ASSERT_TRUE(store.write({"svc", "big", std::nullopt}, std::string(accounts::keychain::max_read, 'x')));
  EXPECT_TRUE(accounts::keychain::read("svc", "big"));
  ASSERT_TRUE(store.write({"svc", "big", std::nullopt}, std::string(accounts::keychain::max_read + 1, 'x')));
  EXPECT_EQ(accounts::keychain::read("svc", "big").error().message(), "Keychain read failed");
}

TEST_F(KeychainTest, StoreFailuresBecomeTheirSentences) {
  struct Case {
    Op op;
    Failure failure;
    const char* message;
  };
  // Unavailable and locked give the same sentence for all three operations; only the general
  // failure names the operation that failed.
  for (const Case& c : std::vector<Case>{
           {Op::read, Failure::unavailable, "Keychain unavailable"},
           {Op::read, Failure::locked, "Keychain is locked"},
           {Op::read, Failure::failed, "Keychain read failed"},
           {Op::write, Failure::unavailable, "Keychain unavailable"},
           {Op::write, Failure::locked, "Keychain is locked"},
           {Op::write, Failure::failed, "Keychain write failed"},
           {Op::remove, Failure::unavailable, "Keychain unavailable"},
           {Op::remove, Failure::locked, "Keychain is locked"},
           {Op::remove, Failure::failed, "Keychain delete failed"},
       }) {
    // The item is reset before the failure is armed. The other way round, this write would use up
    // the failure meant for the write cases.
    ASSERT_TRUE(accounts::keychain::write("svc", "acct", "old"));
    store.fail_next(c.op, "svc", "acct", c.failure);
    // Only the chosen branch of the conditional runs, so a single operation meets the armed
    // failure.
    std::string error = c.op == Op::read    ? accounts::keychain::read("svc", "acct").error().message()
                        : c.op == Op::write ? accounts::keychain::write("svc", "acct", "new").error().message()
                                            : accounts::keychain::remove("svc", "acct").error().message();
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(store.peek("svc", "acct"), "old") << c.message;
  }
}

TEST_F(KeychainTest, WriteCountsOnlyWhenItReadsBack) {
  ASSERT_TRUE(accounts::keychain::write("svc", "acct", "old"));
  store.lose_next_write("svc", "acct");
  // The store drops this write, so reading back does not find "new" and the wrapper reports a
  // failure.
  auto lost = accounts::keychain::write("svc", "acct", "new");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "Keychain write failed");

  // A read failure is armed, yet it surfaces from write, because write reads the item back. The
  // caller gets the reason the check failed, not a general write error.
  store.fail_next(Op::read, "svc", "acct", Failure::locked);
  auto unverified = accounts::keychain::write("svc", "acct", "new");
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().message(), "Keychain is locked");
}

TEST_F(KeychainTest, SeparateKeychain) {
  ScopedEnv named("VOSSALINE_KEYCHAIN", (tmp / "test.keychain").string());
  // Naming a keychain does not create it: until the store knows the path, writes fail as
  // unavailable.
  auto missing = accounts::keychain::write("svc", "acct", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Keychain unavailable");

  store.add_keychain((tmp / "test.keychain").string());
  ASSERT_TRUE(accounts::keychain::write("svc", "acct", "x"));
  EXPECT_EQ(store.peek("svc", "acct", (tmp / "test.keychain").string()), "x");
  // Without a path, peek looks in the default keychain, which must stay empty when another one is
  // named.
  EXPECT_EQ(store.peek("svc", "acct"), std::nullopt);

  store.set_locked((tmp / "test.keychain").string(), true);
  EXPECT_EQ(accounts::keychain::read("svc", "acct").error().message(), "Keychain is locked");
  EXPECT_EQ(accounts::keychain::write("svc", "acct", "y").error().message(), "Keychain is locked");
  EXPECT_EQ(accounts::keychain::remove("svc", "acct").error().message(), "Keychain is locked");
}

TEST_F(KeychainTest, JsonItems) {
  jsonio::Json value = {{"b", 1}, {"a", {{"token", "t"}}}};
  ASSERT_TRUE(accounts::keychain::write_json("svc", "acct", value));
  // The stored text is compact and keeps insertion order, with "b" before "a".
  EXPECT_EQ(store.peek("svc", "acct"), R"({"b":1,"a":{"token":"t"}})");
  auto back = accounts::keychain::read_json("svc", "acct");
  // The first check is for an error, the second for a missing item; both must pass before the
  // double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, value);
  EXPECT_EQ(accounts::keychain::read_json("svc", "none").value(), std::nullopt);

  ASSERT_TRUE(accounts::keychain::write("svc", "acct", "{not json"));
  EXPECT_EQ(accounts::keychain::read_json("svc", "acct").error().message(), "Keychain item is unreadable");
}

std::string hex(std::string_view bytes) {
  std::string out;
  // Taking each byte as unsigned char keeps it in the range 0 to 255, so it always gives two
  // digits; "/" becomes 2f.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST_F(KeychainTest, ServiceFollowsTheDataDirectory) {
  EXPECT_EQ(*accounts::service(), "Vossaline");
  {
    ScopedEnv empty("VOSSALINE_HOME", "");
    EXPECT_EQ(*accounts::service(), "Vossaline");
  }
  // The example of a resolved folder.
  EXPECT_EQ(hex("/private/tmp/a"), "2f707269766174652f746d702f61");

  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // The link and the trailing slash both vanish from the name, so different spellings of one
  // folder share the same items.
  ScopedEnv linked("VOSSALINE_HOME", (tmp / "link").string() + "/");
  EXPECT_EQ(*accounts::service(), "Vossaline " + hex((tmp / "real").string()));

  // A folder that does not exist still gets a name, taken from the path as given.
  ScopedEnv absent("VOSSALINE_HOME", "/nonexistent/quillmore");
  EXPECT_EQ(*accounts::service(), "Vossaline " + hex("/nonexistent/quillmore"));

  ScopedEnv relative("VOSSALINE_HOME", "not-there");
  EXPECT_EQ(*accounts::service(),
            "Vossaline " + hex((std::filesystem::current_path() / "not-there").string()));
}

TEST_F(KeychainTest, SavedLogins) {
  jsonio::Json login = {{"auth_mode", "chatgpt"}};
  ASSERT_TRUE(accounts::save_secret(Agent::codex, "work", login));
  EXPECT_EQ(store.peek("Vossaline", "codex:work"), R"({"auth_mode":"chatgpt"})");
  EXPECT_EQ(accounts::secret(Agent::codex, "work").value(), login);

  auto missing = accounts::secret(Agent::cursor, "home");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Saved cursor login home is missing from the Keychain");
  // The code lets a caller tell a login that was never saved from one that is merely locked away,
  // which has its own code below.
  EXPECT_EQ(missing.error().code(), "not_saved");

  store.fail_next(Op::read, "Vossaline", "codex:work", Failure::locked);
  auto locked = accounts::secret(Agent::codex, "work");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code(), "keychain_locked");

  ASSERT_TRUE(accounts::delete_secret(Agent::codex, "work"));
  // Deleting a second time succeeds, because a missing item already counts as removed.
  ASSERT_TRUE(accounts::delete_secret(Agent::codex, "work"));
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(KeychainTest, SavedLoginsOfAnotherDataDirectoryAreMissing) {
  ASSERT_TRUE(accounts::save_secret(Agent::claude, "a", jsonio::Json::object()));
  // Changing the data directory changes the service name, so the login saved a line earlier is no
  // longer found. With an override set, the message also gives advice that the plain one leaves
  // out.
  ScopedEnv other("VOSSALINE_HOME", tmp.path().string());
  auto missing = accounts::secret(Agent::claude, "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Saved claude login a is missing from the Keychain; remove this alias with --force and "
            "re-add its live login if it was saved under an older override");
  ASSERT_TRUE(accounts::save_secret(Agent::claude, "a", jsonio::Json::array()));
  EXPECT_EQ(store.peek("Vossaline " + hex(tmp.path().string()), "claude:a"), "[]");
  // The item saved under the default service name is still there beside the new one.
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
