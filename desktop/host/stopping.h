// Pauses of the application's background loops that end as soon as their thread is asked to
// stop, so that the exit never waits out a pause.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace stopping {

// Waits `duration`, or less when `stop` is requested meanwhile; whether stop was requested.
inline bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return stop.stop_requested();
}

}  // namespace stopping
