#include "usage/par_map.h"

#include <condition_variable>
#include <system_error>

namespace usage::detail {

namespace {

// One kept worker: it waits for a job, runs it, and offers itself again.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::function<void()> job;  // under `lock`; empty while idle
};

std::mutex IDLE_LOCK;
// Idle workers, the latest first to go. Workers are never destroyed: a worker may still be
// between its job's end and its next wait when the process exits.
std::vector<Worker*>& idle() {
  static auto* workers = new std::vector<Worker*>;
  return *workers;
}

void serve(Worker* w) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(w->lock);
      w->wake.wait(guard, [&] { return static_cast<bool>(w->job); });
      job = std::move(w->job);
      w->job = nullptr;
    }
    job();
    job = nullptr;  // what the job holds goes before the worker is offered again
    std::lock_guard guard(IDLE_LOCK);
    idle().push_back(w);
  }
}

}  // namespace

bool run_on_worker(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard guard(IDLE_LOCK);
    if (!idle().empty()) {
      w = idle().back();
      idle().pop_back();
    }
  }
  if (w == nullptr) {
    try {
      auto fresh = std::make_unique<Worker>();
      fresh->job = std::move(job);
      std::thread(serve, fresh.get()).detach();
      fresh.release();
      return true;
    } catch (const std::exception&) {  // no thread, or no memory for one
      return false;
    }
  }
  {
    std::lock_guard guard(w->lock);
    w->job = std::move(job);
  }
  w->wake.notify_one();
  return true;
}

}  // namespace usage::detail
