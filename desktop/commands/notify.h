// The process-wide slots of the notification-watcher starter thread and of the running watcher.
// The setup step fills the starter slot; the exit takes both: it stops and joins the starter,
// then stops the watcher without waiting for it.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"

namespace commands::notify {

// A running agent watcher as the exit sees it: `stop` returns at once. `ended` is true once its
// supervisor has ended by itself, which a failure does.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void stop() = 0;
  virtual bool ended() const { return false; }
};

// The starter thread; it is asked to stop through its own stop token.
struct Starter {
  std::jthread thread;
};

struct StarterSlot {
  std::mutex mutex;
  std::optional<Starter> value;
};

struct RunningSlot {
  std::mutex mutex;
  std::unique_ptr<Watcher> value;
};

extern StarterSlot STARTER;
extern RunningSlot RUNNING;

// Fills STARTER with a thread running `loop(stop)`; a value already there is detached, not
// stopped. Errors: "failed to spawn thread".
std::expected<void, std::string> start(std::function<void(std::stop_token)> loop);

// The exit's first move, made together with the other threads' so that none waits for another:
// asks the starter to stop, without waiting.
void request_stop();

// The exit's two steps: take the starter out, ask it to stop and join it; then take the running
// watcher out and stop it without waiting.
void stop_all();

// The starter thread's body: every 5 s (20 steps of 250 ms, ended at once by a stop request)
// starts the agent watcher while a phone grant or an unconfirmed relay revocation exists, and
// stops it once neither does. A start that fails (another program's watcher holds the lock) is
// tried again next cycle, and so is one whose watcher has ended by itself: that watcher is
// stopped, which frees its lock, and a new one started in the cycle after. `start_watcher` and `wanted` are the two questions it asks, injectable
// for tests.
struct StarterIo {
  std::function<bool()> wanted;
  std::function<std::unique_ptr<Watcher>()> start_watcher;
  std::chrono::milliseconds step{250};
};
StarterIo starter_io();
void starter_loop(std::stop_token stop, const StarterIo& io = starter_io());

namespace command {

app::Reply phones_list();
app::Reply phone_test_push(std::string_view id);

}  // namespace command

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in notify.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"phones_list", R::pool, {}, "Phone[]"},
        {"phone_test_push", R::pool, {{"id", text}}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::notify
