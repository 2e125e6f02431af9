// The phone commands through the dispatcher against the relay fake, and the watcher starter's
// cycle with its two questions answered by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/notify/fixture.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "desktop/commands/notify.h"

namespace {

using namespace notify_test;

using harness::err;
using harness::ok;

// The plain lower-case form. The list must give it back unchanged, and the push test tries other
// spellings of it.
constexpr const char* ID = "3f2b8c1a-9d4e-4f6a-8b7c-1e2d3c4b5a69";

TEST(PhoneCommands, ListNamesPhonesByTheirDevice) {
  notify_test::World world;
  harness::App app;
  // Drops whatever the fixture left in the notify folder, so the first list is taken with nothing
  // stored and must be an empty array, not an error.
  fs::remove_all(world.notify_dir());
  EXPECT_EQ(ok(app.call("phones_list")), "[]");
  EXPECT_TRUE(notify::store::configure({world.url() + "/", std::nullopt}));
  world.registered(ID);
  auto rows = jsonio::parse(ok(app.call("phones_list")));
  ASSERT_TRUE(rows && rows->is_array() && rows->size() == 1) << ok(app.call("phones_list"));
  const auto& row = (*rows)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  // The vectors compare names and order together, so adding, dropping or moving a key in the row
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "lastSeen", "alerts", "activeOnly", "needsYou", "done",
                                            "errors", "quota", "liveActivities", "quietHours", "quietStartMinute",
                                            "quietEndMinute", "timeZone"}));
  EXPECT_EQ(row["id"], ID);
  EXPECT_EQ(row["name"], "Phone");
  // The list was answered before this clock reading, so a larger value would be a time in the
  // future or in a finer unit.
  EXPECT_LE(row["lastSeen"].get<std::int64_t>(), notify::store::delivery::unix_now());
  // A grant whose device is gone is an "iPhone".
  world.unpair_all();
  // The name is resolved when the list is asked for: the same grant read as "Phone" a moment ago,
  // and its row must survive the unpairing.
  EXPECT_EQ((*jsonio::parse(ok(app.call("phones_list"))))[0]["name"], "iPhone");
}

TEST(PhoneCommands, TestPushReachesThePhone) {
  notify_test::World world;
  harness::App app;
  world.registered(ID);
  for (std::string bad : {"", "phone", "3f2b8c1a-9d4e-4f6a-8b7c-1e2d3c4b5a6", "{3f2b8c1a-9d4e-4f6a-8b7c-1e2d3c4b5a69"})
    EXPECT_EQ(err(app.call("phone_test_push", R"({"id":)" + jsonio::string_literal(bad) + "}")), "invalid phone id")
        << bad;
  // A missing key fails while the arguments are decoded, so the message names argument and
  // command; an empty string gets as far as the id check.
  EXPECT_EQ(err(app.call("phone_test_push", "{}")),
            "invalid args `id` for command `phone_test_push`: command phone_test_push missing required key id");
  // Upper case, and the URN form, name the same grant.
  std::string upper = "3F2B8C1A-9D4E-4F6A-8B7C-1E2D3C4B5A69";
  EXPECT_EQ(ok(app.call("phone_test_push", R"({"id":")" + upper + R"("})")), "null");
  EXPECT_EQ(ok(app.call("phone_test_push", R"({"id":"urn:uuid:)" + std::string(ID) + R"("})")), "null");
  auto posts = world.seen("POST");
  ASSERT_GE(posts.size(), 2u);
  auto opened = open_push(posts.back());
  EXPECT_EQ(opened.display["title"], "Test");
  EXPECT_EQ(opened.display["body"], "Push works");
  EXPECT_EQ(opened.display["state"], "done");
  EXPECT_EQ(opened.display["agent"], "");
  EXPECT_EQ(opened.body["kind"], "alert");
  // An id with no grant is the loading error.
  EXPECT_NE(err(app.call("phone_test_push", R"({"id":"00000000-0000-4000-8000-000000000000"})")), "<no error>");
}

// ---- the starter ----

struct FakeWatcher : commands::notify::Watcher {
  // The counter belongs to the test because the starter owns the watcher and may destroy it after
  // stopping it. It is atomic since the loop's thread adds to it while the test reads.
  std::atomic<int>* stops;
  explicit FakeWatcher(std::atomic<int>* s) : stops(s) {}
  void stop() override { ++*stops; }
};

TEST(WatcherStarter, StartsWhileWantedAndStopsAfter) {
  std::atomic<bool> wanted = false, can_start = false;
  std::atomic<int> starts = 0, stops = 0, cycles = 0;
  commands::notify::StarterIo io;
  io.step = std::chrono::milliseconds(1);
  io.wanted = [&] {
    ++cycles;
    return wanted.load();
  };
  io.start_watcher = [&]() -> std::unique_ptr<commands::notify::Watcher> {
    ++starts;
    if (!can_start) return nullptr;  // another program holds the watcher lock
    return std::make_unique<FakeWatcher>(&stops);
  };
  // Counts calls of `wanted` instead of sleeping. With cycles at 7, the wait ends once call 10 is
  // counted, so whatever followed calls 8 and 9 is finished; call 7 may still have read the old
  // flag.
  auto wait_cycles = [&](int n) {
    int target = cycles + n;
    while (cycles < target) std::this_thread::yield();
  };
  {
    std::jthread loop([&](std::stop_token stop) { commands::notify::starter_loop(stop, io); });
    wait_cycles(3);
    EXPECT_EQ(starts, 0);  // nothing to deliver: never started
    wanted = true;
    wait_cycles(3);
    EXPECT_GE(starts, 1);  // tried, refused, tried again
    {
      std::lock_guard lock(commands::notify::RUNNING.mutex);
      EXPECT_FALSE(commands::notify::RUNNING.value);
    }
    can_start = true;
    wait_cycles(3);
    // Read only after three cycles under the new flag; a start still under way would otherwise
    // look like a second one.
    int started = starts;
    wait_cycles(3);
    EXPECT_EQ(starts, started);  // a running watcher is left alone
    {
      std::lock_guard lock(commands::notify::RUNNING.mutex);
      EXPECT_TRUE(commands::notify::RUNNING.value);
    }
    wanted = false;
    wait_cycles(3);
    EXPECT_EQ(stops, 1);
  }
  // Leaving the block made the jthread request a stop and join, so the loop no longer uses the
  // locals its lambdas refer to.
  std::lock_guard lock(commands::notify::RUNNING.mutex);
  EXPECT_FALSE(commands::notify::RUNNING.value);
}

}  // namespace
