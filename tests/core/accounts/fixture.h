// A private world for the account tests: its own HOME and data directory, the in-memory
// keychain, the fake agent tools first on PATH, and no daemon restart unless a test asks.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/accounts/keychain.h"
#include "core/accounts/store.h"
#include "tests/core/accounts/logins.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "tests/support/tempdir.h"

namespace accounts_test {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The fixture's keychain with a hook that runs before every write: it may change the keychain
// first (lock it, rewrite an item as an agent would) and decides what the write then does.
// Installed over the fixture's store while alive.
class HookedStore final : public platform::keychain::Store {
 public:
  // store_then_fail leaves the payload in the inner store while the caller sees a failure, and
  // fail leaves the inner store as the hook left it.
  enum class Write { store, store_then_fail, fail };
  using Hook = std::function<Write(std::string_view service)>;
  HookedStore(platform::keychain::MemoryStore& inner, Hook hook) : inner_(inner), hook_(std::move(hook)) {}

  platform::keychain::Result<std::optional<std::string>> read(const platform::keychain::Item& item) override {
    return inner_.read(item);
  }
  platform::keychain::Result<void> write(const platform::keychain::Item& item, std::string_view payload) override {
    // The hook runs before the inner write, so a lock or a rewrite it makes is already in place
    // when the payload arrives.
    Write what = hook_(item.service);
    if (what == Write::fail) return std::unexpected(platform::keychain::Failure::failed);
    auto written = inner_.write(item, payload);
    // Only a write that succeeded is turned into a failure here; an error of the inner store
    // passes through unchanged below.
    if (written && what == Write::store_then_fail) return std::unexpected(platform::keychain::Failure::failed);
    return written;
  }
  platform::keychain::Result<void> remove(const platform::keychain::Item& item) override { return inner_.remove(item); }

 private:
  platform::keychain::MemoryStore& inner_;
  Hook hook_;
  // Declared last, so the store is installed only once inner_ and hook_ are ready, and is taken
  // out before they are destroyed.
  platform::keychain::ScopedStore scope_{*this};
};

class AccountsTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so dir_ exists before the environment
  // guards take their paths from it.
  AccountsTest()
      : home_env_("HOME", (dir_.path() / "home").string()),
        data_env_("VOSSALINE_HOME", (dir_.path() / "data").string()),
        user_env_("USER", "tester"),
        path_env_("PATH", (testing_support::tests_dir() / "fakes/accounts").string() + ":/usr/bin:/bin"),
        restart_env_("VOSSALINE_NO_DAEMON_RESTART", "1"),
        keychain_env_("VOSSALINE_KEYCHAIN", std::nullopt),
        claude_dir_env_("CLAUDE_CONFIG_DIR", std::nullopt),
        codex_home_env_("CODEX_HOME", std::nullopt) {
    // Only the home is created. The data directory stays absent, which lets a test check that a
    // read does not create it and an append does.
    std::filesystem::create_directories(home());
  }

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path root() const { return dir_.path(); }

  // A failed ASSERT returns from this helper only; the test body goes on with the failure
  // recorded.
  void save_saved(accounts::Agent provider, const std::string& alias, const jsonio::Json& value) {
    ASSERT_TRUE(accounts::save_secret(provider, alias, value));
  }
  // Every error becomes nullopt, so an empty result does not tell a missing login from one that
  // could not be read.
  std::optional<jsonio::Json> saved(accounts::Agent provider, const std::string& alias) const {
    auto value = accounts::secret(provider, alias);
    if (!value) return std::nullopt;
    return *value;
  }
  void set_codex_live(const jsonio::Json& value) {
    write_file(home() / ".codex/auth.json", jsonio::pretty(value) + "\n");
  }
  // The file must exist and hold valid JSON, since the parse result is used unchecked; call
  // set_codex_live first.
  jsonio::Json codex_live() const { return *jsonio::parse(read_file(home() / ".codex/auth.json")); }
  void set_cursor_live(const std::string& access, const std::string& refresh) {
    ASSERT_TRUE(accounts::keychain::write("cursor-access-token", "cursor-user", access));
    ASSERT_TRUE(accounts::keychain::write("cursor-refresh-token", "cursor-user", refresh));
  }
  // Looks into store_ itself, so a HookedStore installed on top has no part in the answer.
  std::optional<std::string> cursor_item(const std::string& service) const {
    return store_.peek(service, "cursor-user");
  }
  void approve_cursor() { write_file(data() / "cursor-keychain-approved", "approved\n"); }

  // Loads the whole store and saves it back, so entries a test put earlier survive. The fixed
  // added_at keeps the result independent of the clock.
  void put_entry(accounts::Agent provider, const std::string& alias, const std::string& source,
                 std::optional<std::string> identity = std::nullopt) {
    auto m = accounts::store::load();
    ASSERT_TRUE(m);
    accounts::store::Entry entry;
    entry.provider = provider;
    entry.alias = alias;
    entry.added_at = "2026-01-01T00:00:00Z";
    entry.source = source;
    entry.identity = std::move(identity);
    m->put(entry);
    ASSERT_TRUE(accounts::store::save(*m));
  }
  // A function that returns a value cannot use ASSERT, so a failed load is recorded and an empty
  // store is returned.
  accounts::store::Meta meta() const {
    auto m = accounts::store::load();
    EXPECT_TRUE(m);
    return m ? *m : accounts::store::Meta{};
  }
  // Does not check that the alias has an entry; a test that needs one calls put_entry first.
  void set_active(accounts::Agent provider, const std::string& alias) {
    auto m = meta();
    m.active[provider] = alias;
    ASSERT_TRUE(accounts::store::save(m));
  }
  // A log that does not exist yet reads as empty text.
  std::string log_text() const {
    auto path = data() / "identity-log.jsonl";
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }

  // Declared first and so destroyed last, after the environment variables that point into it are
  // restored.
  TempDir dir_;
  ScopedEnv home_env_, data_env_, user_env_, path_env_, restart_env_, keychain_env_, claude_dir_env_, codex_home_env_;
  platform::keychain::MemoryStore store_;
  // Must follow store_: the registration has to end before the store it refers to is destroyed.
  platform::keychain::ScopedStore scoped_store_{store_};
};

}  // namespace accounts_test
