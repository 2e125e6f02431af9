// The supervisor's own steps: low-quota alerts from the quota cache, presence answers, and a
// supervisor that fails.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/notify/fixture.h"
#include "core/fsutil/lock.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/notify/watch.h"
#include "core/notify/watch/policy.h"
#include "core/quota/cache.h"

namespace {

using namespace notify_test;
namespace policy = notify::watch::policy;

constexpr const char* PHONE_A = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e01";

// Each entry of `lefts` becomes one window labelled "5h"; std::nullopt stands for a window that
// has no figure for what is left.
quota::Row row(std::string provider, std::string name, bool active, std::optional<std::int64_t> fetched_at,
               std::vector<std::optional<double>> lefts) {
  quota::Row r;
  r.provider = std::move(provider);
  r.name = std::move(name);
  r.active = active;
  r.fetched_at = fetched_at;
  for (auto left : lefts) r.windows.push_back({"5h", left, std::nullopt});
  return r;
}

// Writes a fresh cache that holds just these rows, so a row left out of a later call is no longer
// in the cache. Two rows with the same provider and name would share a key, and the later one
// would win. ASSERT_TRUE returns from this helper alone; the calling test runs on after a failed
// save.
void save_cache(const World& world, std::vector<quota::Row> rows) {
  quota::cache::Cache cache;
  for (auto& r : rows) cache.accounts[quota::key(r.provider, r.name)] = r;
  ASSERT_TRUE(quota::cache::save(world.data(), cache));
}

TEST(NotifyQuota, FreshActiveRowsOfThisMacAreReportedAndAlertOnAFall) {
  World world;
  world.registered(PHONE_A);
  const std::int64_t now = notify::store::delivery::unix_now();
  auto grants = *notify::store::delivery::grants();
  auto devices = *machine::devices::devices();
  policy::QuotaMemory memory;

  // The ages sit on both edges: a reading 300 s old counts and one of 301 s does not, one 30 s
  // ahead of `now` counts and one of 31 s does not. The blank window and the inactive account are
  // left out too, so just `work` and `ahead` enter the memory.
  save_cache(world, {row("claude", "work", true, now - 300, {50.0, 10.0}),
                     row("codex", "stale", true, now - 301, {1.0}),
                     row("codex", "ahead", true, now + 30, {80.0}),
                     row("cursor", "future", true, now + 31, {1.0}),
                     row("cursor", "blank", true, now, {std::nullopt}),
                     row("claude", "idle", false, now, {1.0})});
  notify::watch::quota_alerts(grants, devices, now, memory);
  // The flag marks a row as low. One window at 10.0 is enough for `work`, although its other one
  // has 50.0; `ahead` at 80.0 is not low.
  EXPECT_EQ(memory, (policy::QuotaMemory{{{PHONE_A, "local:claude:work"}, true}, {{PHONE_A, "local:codex:ahead"}, false}}));
  EXPECT_TRUE(world.seen("POST").empty());  // first reports never alert

  // `ahead` falls from 80.0 to 9.5 and its flag turns, which makes the one alert. `work` rises to
  // 50.0 and raises none.
  save_cache(world, {row("claude", "work", true, now, {50.0}), row("codex", "ahead", true, now, {9.5})});
  notify::watch::quota_alerts(grants, devices, now, memory);
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 1u);
  auto opened = open_push(posts[0]);
  EXPECT_EQ(opened.display["agent"], "codex");
  // The memory key says "local", but the push must name this computer by its own id.
  EXPECT_EQ(opened.display["route"]["machine"], *machine::id());

  // Switched off for the phone: nothing is examined and its memory stays as it was.
  auto g = grants[0];
  g.settings.quota = false;
  save_cache(world, {row("claude", "work", true, now, {5.0})});
  auto before = memory;
  notify::watch::quota_alerts({g}, devices, now, memory);
  EXPECT_EQ(memory, before);
}

TEST(NotifyIdle, AnswersAreReusedForAMinute) {
  World world;
  std::atomic<int> asked{0};
  std::atomic<std::uint64_t> idle{299};
  // The probe refers to this test's locals, so it has to be replaced, as it is further down,
  // before they go out of scope.
  platform::idle::set_probe([&] {
    ++asked;
    return std::optional<std::uint64_t>(idle.load());
  });
  machine::devices::Device device;
  device.fp = PHONE;
  device.machines = {{"local", "This Mac", "", "", true, false}};
  // 299 s without input still counts as being at the Mac; 300 s, asked afresh below, does not.
  EXPECT_TRUE(notify::idle::active_mac(device));
  idle = 300;
  EXPECT_TRUE(notify::idle::active_mac(device));  // the cached answer
  EXPECT_EQ(asked, 1);
  notify::idle::forget_answers();
  EXPECT_FALSE(notify::idle::active_mac(device));
  notify::idle::forget_answers();
  // A probe that has no answer reads as nobody at the Mac.
  platform::idle::set_probe([] { return std::nullopt; });
  EXPECT_FALSE(notify::idle::active_mac(device));
}

TEST(NotifyWatch, AFailedSupervisorIsAnErrorAndFreesTheLock) {
  World world;
  world.unpair_all();
  // The phone is paired with m1 alone, so the supervisor's work is about a remote machine and goes
  // through the fleet reader set below. The id has to match the one in the catalog.
  world.pair_phone(PHONE, {"m1"});
  world.registered(PHONE_A);
  testing_support::write_file(world.root() / "catalog.json",
                              R"([{"id":"m1","label":"Studio","target":"u@studio","session":"default","enabled":true,"selected":false}])");
  ScopedEnv mulvo("TAMBERLY_MULVO", fakes::mulvo_program().string());
  ScopedEnv catalog("FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string());
  // Drops a machine list kept from before, so that the catalog above is read. The second call,
  // after the join, keeps this list from later tests.
  machine::profiles::forget_list();
  notify::watch::set_fleet_accounts([](const machine::Machine&, const fs::path&, std::int64_t)
                                        -> std::optional<std::vector<quota::output::QuotaAccount>> {
    throw std::runtime_error("fleet cache unreadable");
  });
  auto watch = notify::watch::Watch::start("s1");
  ASSERT_TRUE(watch) << watch.error();
  // The reader throws inside the supervisor, and join hands the exception back as an error. The
  // reader and the list are reset before the first assertion on the result, so a failing check
  // cannot leave them in place for other tests.
  auto joined = watch->join();
  notify::watch::set_fleet_accounts(nullptr);
  machine::profiles::forget_list();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "notify watcher failed: fleet cache unreadable");
  EXPECT_TRUE(watch->ended());  // what tells the application's starter to start a new one
  // The lock taken here is a temporary and is let go at the end of the statement. `watch` still
  // exists, so the lock is freed by the supervisor's end and not by its destructor.
  EXPECT_TRUE(fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock"));
}

// A supervisor that fails in a later cycle, while the observer of this computer it started in an
// earlier one is running, ends the same way: the observer is stopped and joined, the failure is
// the watcher's error and the lock is free. The fleet reader fails only when asked a second time.
TEST(NotifyWatch, AFailureWhileAnObserverRunsIsStillAnError) {
  World world;
  world.unpair_all();
  // Unlike the test before, "local" is paired as well, which gives the supervisor an observer of
  // this computer to run.
  world.pair_phone(PHONE, {"local", "m1"});
  world.registered(PHONE_A);
  testing_support::write_file(
      world.root() / "catalog.json",
      R"([{"id":"m1","label":"Studio","target":"u@studio","session":"default","enabled":true,"selected":false}])");
  ScopedEnv mulvo("TAMBERLY_MULVO", fakes::mulvo_program().string());
  ScopedEnv catalog("FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string());
  machine::profiles::forget_list();
  std::atomic<int> asked{0};
  notify::watch::set_fleet_accounts([&](const machine::Machine&, const fs::path&,
                                        std::int64_t) -> std::optional<std::vector<quota::output::QuotaAccount>> {
    // The first call returns no accounts and the cycle completes; the second one throws.
    if (++asked > 1) throw std::runtime_error("fleet cache unreadable");
    return std::nullopt;
  });
  auto watch = notify::watch::Watch::start("s1");
  ASSERT_TRUE(watch) << watch.error();
  // Must come before the reader is reset and `asked` goes away, since the supervisor calls the
  // reader, which refers to `asked`, until it ends.
  auto joined = watch->join();
  notify::watch::set_fleet_accounts(nullptr);
  machine::profiles::forget_list();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "notify watcher failed: fleet cache unreadable");
  // Exactly two calls: no cycle follows the one that failed.
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock"));
}

}  // namespace
