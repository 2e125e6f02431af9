#include "desktop/shell/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

// The shell posts to its loop from worker threads from the moment it exists: the first screen's
// prefetched commands report progress while the windows are still being built. Such work runs
// on the loop's thread once the loop gets to it, never on the worker that posted it.
TEST(MainLoop, WorkPostedFromAnotherThreadRunsOnTheLoopThreadOnly) {
  std::thread loop([] {
    shell::own_main_context();
    bool ran = false;
    std::thread::id ran_on;
    std::thread worker([&] {
      shell::on_main([&] {
        ran = true;
        ran_on = std::this_thread::get_id();
      });
    });
    worker.join();
    EXPECT_FALSE(ran) << "ran on the posting thread before the loop ran";
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    bool direct = false;
    shell::on_main([&] { direct = true; });
    EXPECT_TRUE(direct) << "work asked for on the loop's own thread runs at once";
    // The program never gives the context back; the test does, for the tests after it.
    g_main_context_release(g_main_context_default());
  });
  loop.join();
}

}  // namespace
