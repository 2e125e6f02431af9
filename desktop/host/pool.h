// The blocking pool that runs the long front-end commands: it grows by one thread whenever work
// arrives and no thread is idle, so one slow command never delays another; idle threads end
// after a while. Destroying the pool waits for the work already started.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace pool {

class Pool {
 public:
  explicit Pool(std::chrono::milliseconds idle_keep = std::chrono::seconds(10));
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work` on a pool thread. Returns false (and runs nothing) once the pool is stopping or
  // when no thread can be made and none is idle.
  bool spawn(std::function<void()> work);

  // Threads alive now (working or idle).
  std::size_t threads() const;

 private:
  void run();
  std::chrono::milliseconds idle_keep_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, gone_;
  std::deque<std::function<void()>> queue_;
  std::size_t alive_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pool
