// Latency of an inline front-end command through the dispatcher, idle and with 50 slow pool
// commands in flight: the event loop must not feel the pool. Prints p50 and p99 in microseconds.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <latch>
#include <mutex>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/commands/assistant_streams.h"
#include "desktop/host/dispatch.h"
#include "desktop/live/mulvo.h"
#include "desktop/commands/notice.h"
#include "desktop/host/pool.h"
#include "core/secrets/state.h"
#include "desktop/terminal/terms.h"

namespace {

// Stands in for the desktop notification service: posts are dropped and show_plain reports
// success, so no notification work enters the measured times.
struct NullNotes : app::Notifications {
  bool bundled() override { return false; }
  void post(const commands::notice::Notice&) override {}
  void remove(const std::vector<std::string>&) override {}
  std::expected<void, std::string> show_plain(const std::string&, const std::string&,
                                              const std::optional<std::string>&) override {
    return {};
  }
};

// A shell without windows, menu or tray. Setters return success and the getters return fixed
// values; has_tray answers true although nothing is drawn. exit and request_quit do nothing, so a
// command cannot end the run through them.
struct NullShell : app::Shell {
  NullNotes notes;
  void exit(int) override {}
  void request_quit() override {}
  void relaunch() override {}
  std::expected<void, std::string> menu_set(const std::vector<commands::menu::Group>&) override { return {}; }
  bool has_tray() override { return true; }
  std::expected<void, std::string> tray_set(const app::TrayLook&) override { return {}; }
  std::uint32_t mouse_downs() override { return 0; }
  bool mouse_pressed() override { return false; }
  app::Notifications& notifications() override { return notes; }
};

// Discards events and reports each channel message as delivered.
struct NullEmitter : app::Emitter {
  void emit(std::string_view, std::string, const app::Target&) override {}
  bool channel_send(std::string_view, std::uint32_t, std::string) override { return true; }
};

// Times each round from just before dispatch to its return, on the calling thread, then sorts the
// samples to read the percentiles.
std::pair<double, double> measure(app::Handle& handle, int rounds) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    bool answered = false;
    // The callback writes to a local of this round, so the command named here has to reply before
    // dispatch returns.
    dispatch(handle, Call{"secrets_backend_status", "{}", "main", [&](app::Reply) { answered = true; }});
    auto t1 = std::chrono::steady_clock::now();
    // Only rounds answered inline become samples; a round without a reply leaves no time behind.
    if (answered) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 20000 samples these are the sorted entries 10000 and 19800.
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main() {
  NullShell shell;
  NullEmitter emitter;
  terminal::Terms terms;
  secrets::State secrets(std::vector<secrets::state::Secret>{});
  secrets.broker_listening = true;
  live::Mulvo mulvo(live::Endpoint::make(machine::Transport::local(), std::string("quillmore"), std::nullopt));
  commands::assistant::Streams streams;
  pool::Pool pool;
  app::Handle handle{shell, emitter, pool, terms, secrets, mulvo, streams};

  // The idle figure has to come first, before anything is spawned on the pool below.
  auto idle = measure(handle, 20000);
  std::printf("inline call, idle:               p50 %.2f us  p99 %.2f us\n", idle.first, idle.second);

  // Fifty slow commands: each holds a pool thread until released; more pool calls keep arriving.
  std::latch release(1);
  for (int i = 0; i < 50; ++i) pool.spawn([&] { release.wait(); });
  // These replies are ignored; the calls only add pool traffic while the second measurement runs.
  for (int i = 0; i < 200; ++i) dispatch(handle, Call{"quota_fleet", R"({"refresh":true})", "main", [](app::Reply) {}});
  auto loaded = measure(handle, 20000);
  std::printf("inline call, 50 slow in flight:  p50 %.2f us  p99 %.2f us\n", loaded.first, loaded.second);
  // The latch starts at one, so this single count frees all the waiting tasks.
  release.count_down();
  return 0;
}
