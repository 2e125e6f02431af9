/*
 * Checks that par_map returns results in item order, runs its work on other threads, and passes on
 * a failure only after the remaining items have run. The callbacks share counters and a set with
 * the test, hence the atomics and the mutex.
 */
#include "usage/par_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>

namespace usage {
namespace {

TEST(ParMap, KeepsItemOrderAndRunsEachItemOnce) {
  std::vector<int> items(200);
  for (int i = 0; i < 200; ++i) items[static_cast<std::size_t>(i)] = i;
  std::atomic<int> calls{0};
  auto got = par_map(items, [&](int i) {
    ++calls;
    // Earlier items finish later.
    if (i < 8) std::this_thread::sleep_for(std::chrono::milliseconds(8 - i));
    return i * 2;
  });
  ASSERT_EQ(got.size(), items.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i) * 2);
  EXPECT_EQ(calls.load(), 200);
  EXPECT_TRUE(par_map(std::vector<int>{}, [](int i) { return i; }).empty());
}

TEST(ParMap, WorksOffTheCallingThreadWithAtMostOneWorkerPerItem) {
  std::mutex lock;
  std::set<std::thread::id> threads;
  auto got = par_map(std::vector<int>{1}, [&](int) {
    std::lock_guard g(lock);
    threads.insert(std::this_thread::get_id());
    return 0;
  });
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(ParMap, AFailureEndsTheCallAfterTheOtherItems) {
  std::vector<int> items(50);
  for (int i = 0; i < 50; ++i) items[static_cast<std::size_t>(i)] = i;
  std::atomic<int> done{0};
  EXPECT_THROW(par_map(items,
                       [&](int i) {
                         // Thrown before the count goes up, so 49 of the 50 items are counted when
                         // the exception reaches the caller.
                         if (i == 3) throw std::runtime_error("boom");
                         ++done;
                         return i;
                       }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 49);
}

}  // namespace
}  // namespace usage
