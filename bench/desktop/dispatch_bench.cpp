// An inline command's reply time through the real dispatcher, alone and while 50 slow pool
// tasks (each standing for a long pool command such as a fleet quota run) occupy the pool.
// Prints p50 and p99 in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "desktop/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

std::pair<double, double> inline_latency(harness::App& app, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto reply = app.call("terminal_clipboard_content");
    const auto t1 = Clock::now();
    if (!reply) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main() {
  harness::App app;
  inline_latency(app, 1000);
  const auto alone = inline_latency(app, 20000);
  std::atomic<int> running{0};
  for (int i = 0; i < 50; ++i)
    app.pool.spawn([&running] {
      running++;
      std::this_thread::sleep_for(std::chrono::seconds(3));
      running--;
    });
  while (running.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto loaded = inline_latency(app, 20000);
  const int still = running.load();
  std::printf(
      "{\"dispatcher_inline_us\": {\"alone\": {\"p50\": %.1f, \"p99\": %.1f}, "
      "\"with_50_slow_pool_tasks\": {\"p50\": %.1f, \"p99\": %.1f, \"tasks_in_flight_at_end\": %d}}}\n",
      alone.first, alone.second, loaded.first, loaded.second, still);
  return 0;
}
