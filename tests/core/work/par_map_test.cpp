#include "core/work/par_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <stdexcept>

namespace work {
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

// The calling thread works on the items too, beside at most one kept worker per further item,
// on no more threads than asked for (one per processor unless told).
TEST(ParMap, TheCallerAndAtMostOneThreadPerItemWork) {
  for (std::size_t width : {std::size_t{0}, std::size_t{1}, 2 * online_processors()})
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, 4 * online_processors()}) {
      std::mutex lock;
      std::set<std::thread::id> threads;
      std::vector<int> items(n);
      auto note = [&](int) {
        std::lock_guard g(lock);
        threads.insert(std::this_thread::get_id());
        return 0;
      };
      auto got = width == 0 ? par_map(items, note) : par_map(items, note, width);
      EXPECT_EQ(got.size(), n);
      EXPECT_LE(threads.size(), std::min(n, width == 0 ? online_processors() : width)) << width;
      if (n == 1 || width == 1) {
        EXPECT_TRUE(threads.contains(std::this_thread::get_id())) << width;
      }
    }
}

TEST(ParMap, NestedAndConcurrentCallsFinish) {
  // Every worker runs an item that maps again (as a report inside a report does), while
  // another thread maps at the same time: each call gets all its results.
  const std::size_t outer = 4 * online_processors();
  std::vector<int> items(outer);
  for (std::size_t i = 0; i < outer; ++i) items[i] = static_cast<int>(i);
  std::vector<int> inner(50);
  for (int i = 0; i < 50; ++i) inner[static_cast<std::size_t>(i)] = i;
  auto sum_inner = [&](int base) {
    int sum = 0;
    for (int v : par_map(inner, [&](int i) { return base + i; })) sum += v;
    return sum;
  };
  std::vector<int> other;
  std::jthread beside([&] { other = par_map(items, sum_inner); });
  auto got = par_map(items, sum_inner);
  beside.join();
  for (std::size_t i = 0; i < outer; ++i) {
    EXPECT_EQ(got[i], 50 * static_cast<int>(i) + 1225);
    EXPECT_EQ(other[i], got[i]);
  }
}

TEST(ParMap, AFailureEndsTheCallAfterTheOtherItems) {
  std::vector<int> items(50);
  for (int i = 0; i < 50; ++i) items[static_cast<std::size_t>(i)] = i;
  std::atomic<int> done{0};
  EXPECT_THROW(par_map(items,
                       [&](int i) {
                         if (i == 3) throw std::runtime_error("boom");
                         ++done;
                         return i;
                       }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 49);
}

}  // namespace
}  // namespace work
