// Latency of a streamed chat: the time from the server's flush of a data line to the moment the
// stream hands its payload on, over HTTPS on 127.0.0.1 (the test server of tests/fakes, its
// certificate trusted by this process only; the key in an in-memory keychain). One stream alone,
// then many at once on the HTTP client's transfer loops.
//
//   stream_bench [lines per stream] [gap between lines in ms] [streams at once] [server: background|alongside]
//
// Defaults: 200 lines, 5 ms, 50 streams, background. A provider's servers do their TLS work on
// machines of their own; the test server does it on this process's processors, so by default its
// threads run at the lowest priority and take a processor only when the client leaves one idle
// (`alongside`: at the client's priority, competing with it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/accounts/keychain.h"
#include "core/assistant/vendor.h"
#include "core/assistant/stream.h"
#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 200;
  int gap = argc > 2 ? std::atoi(argv[2]) : 5;
  int streams = argc > 3 ? std::atoi(argv[3]) : 50;
  bool alongside = argc > 4 && std::string(argv[4]) == "alongside";

  platform::keychain::MemoryStore store;
  platform::keychain::ScopedStore scoped(store);
  if (!accounts::keychain::write(assistant::KEY_SERVICE, "openai", "sk-bench-12345678")) {
    std::fprintf(stderr, "keychain write failed\n");
    return 1;
  }

  // The server writes each line with its flush time; `stamp` is filled in as it is sent.
  fakes::HttpsServer server([&](const fakes::Seen&) {
    fakes::Reply r;
    for (int i = 0; i < lines; ++i) r.chunks.push_back({"", std::chrono::milliseconds(gap)});
    r.stamped = true;
    return r;
  });
  if (!alongside) server.serve_in_background();
  std::printf("test server %s\n", alongside ? "alongside the client" : "in the background");
  ::setenv("QUILLMORE_ASSISTANT_OPENAI_URL", server.url().c_str(), 1);
  auto body = jsonio::parse(R"({"model":"m","messages":[]})").value();

  auto one = [&](std::vector<double>& out, std::mutex& mu) {
    std::atomic<bool> cancel{false};
    std::vector<double> mine;
    auto error = assistant::stream::run(assistant::Vendor::openai, body, cancel, [&](std::string_view payload) {
      auto sent = std::stoll(std::string(payload));
      mine.push_back((now_ns() - sent) / 1e6);
    });
    std::lock_guard lock(mu);
    if (error) std::fprintf(stderr, "stream failed: %s\n", error->c_str());
    out.insert(out.end(), mine.begin(), mine.end());
  };

  std::mutex mu;
  std::vector<double> alone;
  one(alone, mu);
  std::printf("one stream, %d lines %d ms apart: flush to payload median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              lines, gap, pct(alone, 0.5), pct(alone, 0.99), pct(alone, 1.0));
  std::printf("  lines within 5 ms: %.1f%%\n",
              100.0 * std::count_if(alone.begin(), alone.end(), [](double ms) { return ms <= 5; }) /
                  std::max<std::size_t>(1, alone.size()));

  // Every stream at once, all on the HTTP client's transfer loops: this thread only starts them
  // and waits for their ends.
  std::vector<double> many;
  auto t = Clock::now();
  {
    std::condition_variable ended;
    int running = streams;
    auto never = std::make_shared<const std::atomic<bool>>(false);
    for (int i = 0; i < streams; ++i) {
      auto mine = std::make_shared<std::vector<double>>();
      assistant::stream::start(
          assistant::Vendor::openai, body, never,
          [mine](std::string_view payload) {
            auto sent = std::stoll(std::string(payload));
            mine->push_back((now_ns() - sent) / 1e6);
          },
          [&, mine](std::optional<std::string> error) {
            std::lock_guard lock(mu);
            if (error) std::fprintf(stderr, "stream failed: %s\n", error->c_str());
            many.insert(many.end(), mine->begin(), mine->end());
            if (--running == 0) ended.notify_all();
          });
    }
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return running == 0; });
  }
  double wall = std::chrono::duration<double>(Clock::now() - t).count();
  std::printf("%d streams at once: %zu lines in %.2f s; flush to payload median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              streams, many.size(), wall, pct(many, 0.5), pct(many, 0.99), pct(many, 1.0));
  std::printf("  lines within 5 ms: %.1f%%\n",
              100.0 * std::count_if(many.begin(), many.end(), [](double ms) { return ms <= 5; }) /
                  std::max<std::size_t>(1, many.size()));
  return 0;
}
