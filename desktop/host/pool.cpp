#include "desktop/host/pool.h"

#include <system_error>

namespace pool {

Pool::Pool(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

Pool::~Pool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return alive_ == 0; });
}

bool Pool::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    // Each pool thread owns itself: it leaves when idle for `idle_keep_`, and the destructor
    // waits on `alive_` instead of a join handle, so no handle outlives its thread.
    std::thread(&Pool::run, this).detach();
    ++alive_;
  } catch (const std::system_error&) {
    if (idle_ == 0) {
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

std::size_t Pool::threads() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

void Pool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, idle_keep_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;
  }
  if (--alive_ == 0) gone_.notify_all();
}

}  // namespace pool
