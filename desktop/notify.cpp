/*
 * Keeps one starter thread in a shared slot and, at exit, ends it before the watcher.
 */
#include "notify.h"

#include <system_error>

namespace notify {

StarterSlot STARTER;
RunningSlot RUNNING;

std::expected<void, std::string> start(std::function<void(std::shared_ptr<std::atomic<bool>>)> loop) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Created before the slot is touched, so a failed spawn leaves the earlier starter in place.
  std::jthread thread;
  try {
    thread = std::jthread([loop = std::move(loop), stop] { loop(stop); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  std::lock_guard lock(STARTER.mutex);
  if (STARTER.value) {
    // The earlier starter is left to run on; it ends with the process.
    STARTER.value->thread.detach();
  }
  // Assigning over a joinable jthread would join it, hence the detach above.
  STARTER.value = Starter{stop, std::move(thread)};
  return {};
}

void stop_all() {
  {
    std::lock_guard lock(STARTER.mutex);
    if (STARTER.value) {
      STARTER.value->stop->store(true);
      if (STARTER.value->thread.joinable()) STARTER.value->thread.join();
      STARTER.value.reset();
    }
  }
  // Read after the join, so a watcher stored by that thread is found.
  std::lock_guard lock(RUNNING.mutex);
  if (auto watcher = std::move(RUNNING.value)) watcher->stop();
}

}  // namespace notify
