// The process-wide slots of the notification-watcher starter thread and of the running watcher.
// The setup step fills the starter slot; the exit takes both: it stops and joins the starter,
// then stops the watcher without waiting for it.
#pragma once
#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace notify {

// A running agent watcher as the exit sees it: `stop` returns at once.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void stop() = 0;
};

struct Starter {
  std::shared_ptr<std::atomic<bool>> stop;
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
std::expected<void, std::string> start(std::function<void(std::shared_ptr<std::atomic<bool>>)> loop);

// The exit's two steps: take the starter out, set its flag and join it; then take the running
// watcher out and stop it without waiting.
void stop_all();

}  // namespace notify
