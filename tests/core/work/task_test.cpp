#include "core/work/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace work {
namespace {

// What a job gives or throws reaches the one who waits, whether it returns a value or nothing,
// and a failure a job takes from a task of its own reaches the outer task's waiter unchanged.
TEST(Task, GetGivesTheResultOrThrowsWhatTheJobThrew) {
  Task<std::string> made = task([] { return std::string(100, 'x'); });
  EXPECT_EQ(made.get(), std::string(100, 'x'));

  std::atomic<int> ran{0};
  Task<void> plain = task([&] { ++ran; });
  plain.get();
  EXPECT_EQ(ran.load(), 1);

  Task<int> failed = task([]() -> int { throw std::runtime_error("no value"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  Task<void> nested = task([] { task([] { throw std::logic_error("inner"); }).get(); });
  EXPECT_THROW(nested.get(), std::logic_error);
}

// A task that goes without `get` waits for its job, and what the job threw goes unseen.
TEST(Task, GoingWaitsForTheJob) {
  std::atomic<bool> done{false};
  {
    Task<void> unseen = task([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
      throw std::runtime_error("unseen");
    });
  }
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace work
