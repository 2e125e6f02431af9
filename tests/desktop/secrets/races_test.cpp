// The broker's stored set under concurrent use: submissions, deletions, permission changes and
// agents' "use" and "wait" calls on threads of their own, against a private data folder and an
// in-memory keyring. Built under ThreadSanitizer too; whatever the interleaving, the registry
// file, the broker's list and the keyring items end up describing the same secrets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/platform/keychain_memory.h"
#include "desktop/commands/secrets.h"
#include "core/secrets/registry.h"
#include "core/secrets/server.h"
#include "core/secrets/wire.h"
#include "tests/support/tempdir.h"

namespace {

using secrets::Operation;
using secrets::Service;

struct Races : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::ScopedEnv home{"VOSSALINE_HOME", (dir / "data").string()};
  platform::keychain::MemoryStore store;
  platform::keychain::ScopedStore scope{store};
  std::optional<secrets::State> state;
  secrets::server::Hooks hooks;
  std::atomic<int> changes{0};
  std::atomic<bool> leaked{false};  // the provider saw a value no submission stored

  void SetUp() override {
    ASSERT_TRUE(secrets::registry::ensure());
    state.emplace(secrets::registry::load());
    state->broker_listening = true;
    state->ui_ready = true;
    hooks.changed = [this] { changes.fetch_add(1); };
    hooks.execute = [this](Operation, std::string_view value) -> std::expected<std::string, std::string> {
      if (value.substr(0, 4) != "tok-") leaked = true;
      return std::string(R"({"id":1,"login":"octo"})");
    };
  }

  // One exchange through the connection handler, as an agent's connection would run it.
  std::string exchange(const std::string& line) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair";
    state->connections.fetch_add(1);
    std::thread server([&, fd = fds[1]] { secrets::server::handle(*state, fsutil::Fd(fd), hooks); });
    std::string bytes = line + "\n";
    (void)!::write(fds[0], bytes.data(), bytes.size());
    std::string reply;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
    server.join();
    ::close(fds[0]);
    return reply;
  }

  std::vector<std::string> stored_ids() {
    std::lock_guard lock(state->mutex);
    std::vector<std::string> ids;
    for (const auto& s : state->broker->secrets()) ids.push_back(s.id);
    return ids;
  }
};

TEST_F(Races, SubmitDeleteUseAndWaitLeaveOneConsistentStore) {
  constexpr int rounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> saved{0};
  const std::function<void()> changed = [this] { changes.fetch_add(1); };

  // Two front-end submitters: "gh" is replaced in place, "gh-N" added anew each round.
  auto submitter = [&](int who) {
    for (int i = 0; i < rounds; ++i) {
      std::string name = (i % 2) ? "gh" : "gh-" + std::to_string(who) + "-" + std::to_string(i);
      auto id = commands::secrets::secrets_request("main", *state, name, Service::github, std::nullopt, changed);
      ASSERT_TRUE(id) << id.error();
      std::string value = "tok-" + std::to_string(who) + "-" + std::to_string(i);
      auto r = commands::secrets::secrets_submit("main", *state, *id, value, {"github_user"}, changed);
      EXPECT_TRUE(value.find_first_not_of('\0') == std::string::npos) << "the submitted value was not wiped";
      if (r) saved.fetch_add(1);
      else  // the secret it replaces was deleted before or while the value was stored
        EXPECT_TRUE(r.error().message() == "not_found" || r.error().message() == "storage_unavailable") << r.error();
    }
  };
  // An agent waiting for requests while they are answered.
  auto waiter = [&] {
    while (!done) {
      std::lock_guard lock(state->mutex);
      for (const auto& p : state->broker->pending()) (void)state->broker->status(p.id);
    }
  };
  // The front end deleting whatever is stored, and changing permissions of what it sees.
  auto deleter = [&] {
    while (!done) {
      for (const auto& id : stored_ids()) {
        (void)commands::secrets::secrets_permissions("main", *state, id, {"github_user"}, changed);
        auto r = commands::secrets::secrets_delete("main", *state, id, changed);
        if (!r) {
          EXPECT_EQ(r.error().message(), "not_found");
        }
      }
      std::this_thread::yield();
    }
  };
  // Agents running the allowed operation with whatever is stored.
  auto user = [&] {
    const std::set<std::string> words = {"{\"status\":\"done\",\"result\":{\"id\":1,\"login\":\"octo\"}}\n",
                                         "{\"status\":\"not_found\"}\n", "{\"status\":\"storage_unavailable\"}\n"};
    while (!done) {
      for (const auto& id : stored_ids()) {
        auto reply = exchange(R"({"cmd":"use","secret_id":")" + id + R"(","operation":"github_user"})");
        EXPECT_TRUE(words.contains(reply)) << reply;
      }
      (void)exchange(R"({"cmd":"list","project":null,"limit":50,"offset":0})");
    }
  };

  {
    std::jthread w(waiter), d(deleter), u1(user), u2(user);
    {
      std::jthread s1(submitter, 1), s2(submitter, 2);
    }
    done = true;
  }
  EXPECT_FALSE(leaked);
  EXPECT_GT(saved.load(), 0);
  EXPECT_EQ(state->connections.load(), 0);

  // What is left: every record has its item and every item its record, on disk as in memory.
  auto ids = stored_ids();
  auto on_disk = secrets::registry::load();
  ASSERT_TRUE(on_disk);
  std::vector<std::string> disk_ids;
  for (const auto& s : *on_disk) disk_ids.push_back(s.id);
  EXPECT_EQ(disk_ids, ids);
  EXPECT_EQ(store.size(), ids.size());
  for (const auto& id : ids)
    EXPECT_TRUE(store.peek(std::string(secrets::keychain::service), id)) << id;
  // No request is left claimed.
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->broker->pending().empty());
}

// Two agents ask for the same new name and both requests are answered at once: whichever stores
// second finds the secret the first one created and replaces its value, so the name stays one
// secret (one id for both agents) instead of two records a later replacement or deletion would
// treat apart. The write lock, held here, keeps both submissions waiting after their claim.
TEST_F(Races, TwoAnswersForOneNewNameStoreOneSecret) {
  const std::function<void()> changed;
  auto first = commands::secrets::secrets_request("main", *state, "gh", Service::github, std::nullopt, changed);
  auto second = commands::secrets::secrets_request("main", *state, "gh", Service::github, std::nullopt, changed);
  ASSERT_TRUE(first && second);
  std::expected<void, fault::Error> done[2] = {fault::fail(fault::Kind::busy), fault::fail(fault::Kind::busy)};
  {
    std::unique_lock write(state->write_mutex);
    auto answer = [&](int i, const std::string& id) {
      std::string value = "tok-" + std::to_string(i);
      done[i] = commands::secrets::secrets_submit("main", *state, id, value, {"github_user"}, changed);
    };
    std::jthread a(answer, 0, *first), b(answer, 1, *second);
    // A claimed request leaves the pending list: both have looked for the name by then.
    while (true) {
      {
        std::lock_guard lock(state->mutex);
        if (state->broker->pending().empty()) break;
      }
      std::this_thread::yield();
    }
    write.unlock();
  }
  ASSERT_TRUE(done[0]) << done[0].error();
  ASSERT_TRUE(done[1]) << done[1].error();
  auto ids = stored_ids();
  ASSERT_EQ(ids.size(), 1u);
  std::lock_guard lock(state->mutex);
  for (const auto& id : {*first, *second}) {
    auto status = state->broker->status(id);
    EXPECT_EQ(status.status, "saved");
    EXPECT_EQ(status.result, "{\"secret_id\":\"" + ids[0] + "\"}");
  }
  auto on_disk = secrets::registry::load();
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
