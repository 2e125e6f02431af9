// The Secrets screen's storing commands through the dispatcher, with a private data folder and
// an in-memory keyring.
#include <gtest/gtest.h>

#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/secrets/registry.h"
#include "tests/support/tempdir.h"

namespace {

using harness::App;

using harness::err;
using harness::ok;

// Member order matters: the environment variable and the in-memory keyring are in place before
// `app` is constructed, and `app` is destroyed before either is taken away. Otherwise the
// application could reach the user's real data folder or keyring.
struct Storing : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::ScopedEnv home{"VOSSALINE_HOME", (dir / "data").string()};
  platform::keychain::MemoryStore store;
  platform::keychain::ScopedStore scope{store};
  App app;

  void SetUp() override {
    // No listener or page is started in these tests, so both flags are set by hand.
    app.secrets.broker_listening = true;
    app.secrets.ui_ready = true;
  }
  // Files a request as an agent's need for a secret would and returns its id, which the reply
  // carries as a JSON string.
  std::string ask(const std::string& name, const std::string& provider) {
    auto id = app.call("secrets_request", R"({"name":")" + name + R"(","provider":")" + provider + "\"}");
    return jsonio::parse(ok(id))->get<std::string>();
  }
  // The value goes through string_literal because some tests send control characters; `ops` is
  // pasted in as a ready JSON array. Success and failure come back in one string, "null" or the
  // error text, so a test can compare either directly.
  std::string submit(const std::string& id, const std::string& value, const std::string& ops) {
    auto r = app.call("secrets_submit", R"({"requestId":")" + id + R"(","value":)" + jsonio::string_literal(value) +
                                            R"(,"allowedOperations":)" + ops + "}");
    return r && *r ? **r : err(r);
  }
  // Reads the request's state from the broker, under the mutex that guards it. A result follows
  // the status after one space, so for "saved {...}" the JSON starts at offset 6, which is where
  // the tests cut.
  std::string status(const std::string& id) {
    std::lock_guard lock(app.secrets.mutex);
    auto r = app.secrets.broker->status(id);
    return r.status + (r.result ? " " + *r.result : "");
  }
};

TEST_F(Storing, SubmitStoresReplacesAndFinishesTheRequest) {
  auto first = ask("gh", "github");
  // In order: an empty value, one byte over the limit of 8192, a tab, the control character U+0085
  // in its two UTF-8 bytes, and an operation listed twice.
  struct Refusal {
    std::string value, ops;
  } refusals[] = {{"", "[]"}, {std::string(8193, 'v'), "[]"}, {"a\tb", "[]"}, {"a\xc2\x85", "[]"},
                  {"v", R"(["github_user","github_user"])"}};
  for (const auto& r : refusals) EXPECT_EQ(submit(first, r.value, r.ops), "invalid_input") << r.value.size();
  EXPECT_EQ(status(first), "pending");  // refused before the request was touched
  // Exactly 8192 bytes is still accepted, and the earlier refusals have not spoiled the request.
  EXPECT_EQ(submit(first, std::string(8192, 'v') , R"(["github_user"])"), "null");
  auto saved = status(first);
  ASSERT_EQ(saved.substr(0, 6), "saved ");
  auto secret_id = jsonio::parse(saved.substr(6))->at("secret_id").get<std::string>();
  // A request that is already finished gives "conflict", while an id that was never issued gives
  // "not_found".
  EXPECT_EQ(submit(first, "v", "[]"), "conflict");
  EXPECT_EQ(submit("nope", "v", "[]"), "not_found");

  auto registry = testing_support::read_file(secrets::registry::path());
  // The registry file records the secret's id but must not contain its value, which belongs in the
  // keyring.
  EXPECT_EQ(registry.find(std::string(8192, 'v')), std::string::npos);
  EXPECT_NE(registry.find(secret_id), std::string::npos);
  auto info = jsonio::parse(ok(app.call("secrets_info", R"({"secretId":")" + secret_id + "\"}")));
  EXPECT_EQ((*info)["secret"]["version"], 1);
  EXPECT_EQ((*info)["allowed_operations"], jsonio::Json::array({"github_user"}));

  // The same name, provider and project replace the value under the same id.
  auto second = ask("gh", "github");
  // An empty list replaces the earlier permission rather than adding to it, so the secret ends up
  // with no allowed operations.
  EXPECT_EQ(submit(second, "new-value", "[]"), "null");
  EXPECT_EQ(status(second), "saved {\"secret_id\":\"" + secret_id + "\"}");
  info = jsonio::parse(ok(app.call("secrets_info", R"({"secretId":")" + secret_id + "\"}")));
  EXPECT_EQ((*info)["secret"]["version"], 2);
  EXPECT_EQ((*info)["allowed_operations"], jsonio::Json::array());
  // The file is byte for byte the same although the version went from 1 to 2 and the operations
  // changed, so neither is recorded there.
  EXPECT_EQ(testing_support::read_file(secrets::registry::path()), registry);

  // Operations of another provider finish the request with "invalid_input".
  auto stripe = ask("st", "stripe");
  // One foreign operation is enough to refuse the whole list, even next to a valid one.
  EXPECT_EQ(submit(stripe, "v", R"(["github_user","stripe_balance"])"), "invalid_input");
  EXPECT_EQ(status(stripe), "invalid_input");
  auto generic = ask("gen", "generic");
  // A generic secret cannot borrow another provider's operation either.
  EXPECT_EQ(submit(generic, "v", R"(["stripe_balance"])"), "invalid_input");
}

TEST_F(Storing, PermissionsAndDelete) {
  auto req = ask("st", "stripe");
  ASSERT_EQ(submit(req, "sk-1", R"(["stripe_balance"])"), "null");
  auto id = jsonio::parse(status(req).substr(6))->at("secret_id").get<std::string>();
  const std::string sid = R"({"secretId":")" + id + "\"";
  // Refused without a trace: the version checked below is 2, counting the first store and the one
  // accepted change.
  EXPECT_EQ(err(app.call("secrets_permissions", sid + R"(,"allowedOperations":["github_user"]})")), "invalid_input");
  EXPECT_EQ(ok(app.call("secrets_permissions", sid + R"(,"allowedOperations":[]})")), "null");
  auto info = jsonio::parse(ok(app.call("secrets_info", sid + "}")));
  EXPECT_EQ((*info)["secret"]["version"], 2);
  // An id of the wrong form is "invalid_input"; "not_found" is kept for well-formed ids with no
  // record.
  EXPECT_EQ(err(app.call("secrets_info", R"({"secretId":"x"})")), "invalid_input");
  // The same deletion succeeds from the default window further down, so it is the tray window that
  // is refused here.
  EXPECT_EQ(err(app.call("secrets_delete", sid + "}", "tray")), "forbidden");

  // Ids are compared with case, so the uppercase spelling names no secret and must not delete this
  // one.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(err(app.call("secrets_delete", R"({"secretId":")" + upper + "\"}")), "not_found");
  // A failed item removal puts the record back.
  store.fail_next(platform::keychain::MemoryStore::Op::remove, std::string(secrets::keychain::service), id);
  EXPECT_EQ(err(app.call("secrets_delete", sid + "}")), "storage_unavailable");
  EXPECT_NE(testing_support::read_file(secrets::registry::path()).find(id), std::string::npos);
  // The failure was set for one removal only, so a retry finds both record and item and finishes
  // the job.
  EXPECT_EQ(ok(app.call("secrets_delete", sid + "}")), "null");
  EXPECT_EQ(testing_support::read_file(secrets::registry::path()), "[]");
  // The item has to go together with the record, or its value would stay in the keyring with
  // nothing pointing to it.
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(ok(app.call("secrets_list")), "[]");
  EXPECT_EQ(err(app.call("secrets_info", sid + "}")), "not_found");
}

// An item whose allowed operations belong to another provider was not written by the
// application for its record: every command that reads it refuses it and leaves it as it is.
TEST_F(Storing, AnItemAllowingAnotherProvidersOperationIsRefused) {
  auto req = ask("gh", "github");
  ASSERT_EQ(submit(req, "tok", R"(["github_user"])"), "null");
  auto id = jsonio::parse(status(req).substr(6))->at("secret_id").get<std::string>();
  // Id, name, provider and version match the stored record, so the foreign operation is the one
  // thing wrong with the item.
  secrets::state::Secret record{id, "gh", secrets::Service::github, std::nullopt, 1};
  const auto forged = secrets::registry::envelope(record, "tok", {secrets::Operation::stripe_balance});
  ASSERT_TRUE(secrets::keychain::write(id, forged));
  const std::string sid = R"({"secretId":")" + id + "\"";
  EXPECT_EQ(err(app.call("secrets_info", sid + "}")), "storage_mismatch");
  EXPECT_EQ(err(app.call("secrets_permissions", sid + R"(,"allowedOperations":["github_user"]})")), "storage_mismatch");
  auto again = ask("gh", "github");
  // Replacing a value involves the existing item, so the submission meets the mismatch too. The
  // page is told "storage_mismatch", while the waiting request ends with the more general
  // "storage_unavailable".
  EXPECT_EQ(submit(again, "tok-2", R"(["github_user"])"), "storage_mismatch");
  EXPECT_EQ(status(again), "storage_unavailable");
  auto item = secrets::keychain::read(id);
  ASSERT_TRUE(item && *item);
  // Comparing the whole item shows that none of the refused commands rewrote or repaired it.
  EXPECT_EQ(**item, forged);
}

// A keyring that reports a write as done but keeps the old item: the submission and the
// permission change both fail instead of answering success, and the secret reads as it was.
TEST_F(Storing, AWriteTheKeyringLostIsAFailureAndChangesNothing) {
  const std::string service(secrets::keychain::service);
  auto first = ask("gh", "github");
  ASSERT_EQ(submit(first, "tok-1", R"(["github_user"])"), "null");
  auto id = jsonio::parse(status(first).substr(6))->at("secret_id").get<std::string>();
  // Taken straight from the store, so the comparison at the end does not depend on the
  // application's own view.
  const auto stored = store.peek(service, id);
  const std::string sid = R"({"secretId":")" + id + "\"";
  const auto info_before = ok(app.call("secrets_info", sid + "}"));

  auto again = ask("gh", "github");
  // The loss covers one write and is therefore armed again before the permission change. Since the
  // write itself reports success, it can only be noticed by looking at the item afterwards.
  store.lose_next_write(service, id);
  EXPECT_EQ(submit(again, "tok-2", R"(["github_user"])"), "storage_unavailable");
  EXPECT_EQ(status(again), "storage_unavailable");  // the agent is not told "saved"

  store.lose_next_write(service, id);
  EXPECT_EQ(err(app.call("secrets_permissions", sid + R"(,"allowedOperations":[]})")), "storage_unavailable");

  // The item and the reply are both compared: the first shows that the keyring is unchanged, the
  // second that the application has not moved on to a version or permissions that were never
  // stored.
  EXPECT_EQ(store.peek(service, id), stored);
  EXPECT_EQ(ok(app.call("secrets_info", sid + "}")), info_before);
}

}  // namespace
