// The threads of the usage and insights readers: a reader started beside the caller's work, and
// the order-preserving parallel map, which applies a function to every item of a list on
// min(online processors, items) worker threads started for this call and returns the results in
// item order, as if the function had run in a loop.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace usage {

// The number of online processors, at least 1.
inline std::size_t online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Starts `fn` on a thread of its own, which the returned thread joins at its end; when no thread
// can start, runs `fn` on the calling thread before it returns an empty one. `fn` must not throw.
template <class F>
std::jthread beside(F fn) {
  try {
    return std::jthread(fn);
  } catch (const std::system_error&) {
    fn();
    return {};
  }
}

// Items are handed out one at a time, so a slow item holds back only its own worker. `f` runs
// concurrently on several threads and must lock what it writes. When `f` throws for an item,
// the other items are still processed, and the first exception is rethrown after every worker
// has ended.
template <class T, class F>
auto par_map(const std::vector<T>& items, F&& f)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const std::size_t n = items.size();
  std::vector<std::optional<R>> slots(n);
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failure;
  {
    const std::size_t workers = std::max<std::size_t>(1, std::min(online_processors(), n));
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    // Joined at the end of this scope; a failure to start a thread leaves the started ones to
    // finish every item (the counter is shared) before the exception leaves.
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= n) return;
          try {
            R result = f(items[i]);
            std::lock_guard guard(lock);
            slots[i].emplace(std::move(result));
          } catch (...) {
            std::lock_guard guard(lock);
            if (!failure) failure = std::current_exception();
          }
        }
      });
    }
  }
  if (failure) std::rethrow_exception(failure);
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace usage
