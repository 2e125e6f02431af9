// The process's worker threads, kept for its next job by every reader that works on several: a
// job started beside the caller's work (work/task.h carries its result), and the
// order-preserving parallel map, which applies a function to every item of a list on the calling
// thread and min(processors, items) - 1 workers and returns the results in item order, as if the
// function had run in a loop.
#pragma once
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace work {

// The number of processors this process may run on (its affinity, which a container or
// `taskset` narrows; the online processors when that cannot be read), at least 1. Read once.
inline std::size_t online_processors() {
  static const std::size_t count = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&set));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{1};
  }();
  return count;
}

namespace detail {

// Runs `job` on one of the process's kept worker threads: an idle one, one being started ahead
// of need (`start_workers`), or one started for it when there is neither, so that a job never
// waits for another map's (maps run beside each other and inside each other's items). A worker
// stays for the next job instead of ending with its map: starting and ending a thread costs more
// than many maps' items. False when no worker is idle and none can start (no thread or no
// memory for one).
bool run_on_worker(std::function<void()> job);

}  // namespace detail

// Starts, beside the caller, the kept workers a map on every processor uses, unless they exist:
// a report calls this first, so that its maps and readers find their workers waiting instead of
// each starting threads (on some machines a tenth of a millisecond each, which also holds up
// every other thread's page faults).
void start_workers();

// A job started by `beside`; waited for when it goes (or by `join`).
class Beside {
 public:
  Beside() = default;
  explicit Beside(std::shared_ptr<std::latch> done) : done_(std::move(done)) {}
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&& other) noexcept {
    join();
    done_ = std::move(other.done_);
    return *this;
  }
  ~Beside() { join(); }
  void join() {
    if (done_) done_->wait();
    done_.reset();
  }

 private:
  std::shared_ptr<std::latch> done_;
};

// Starts `fn` on a kept worker, beside the caller; when none can start, runs `fn` on the calling
// thread before it returns an empty handle. `fn` must not throw.
template <class F>
Beside beside(F fn) {
  auto held = std::make_shared<F>(std::move(fn));
  auto done = std::make_shared<std::latch>(1);
  if (!detail::run_on_worker([held, done] {
        (*held)();
        done->count_down();
      })) {
    (*held)();
    return {};
  }
  return Beside(std::move(done));
}

// Destroys `value` on a kept worker (on the calling thread when none can start), so that
// freeing a large structure of many small parts holds up no caller.
template <class T>
void release_beside(T value) {
  // When no worker starts, the job goes at once, and the value with it.
  detail::run_on_worker([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

// Items are handed out one at a time, so a slow item holds back only its own worker. `f` runs
// concurrently on several threads and must lock what it writes. When `f` throws for an item,
// the other items are still processed, and the first exception is rethrown after every worker
// has ended. `threads` (the calling thread included, at least 1) is how many threads share the
// items, one per processor unless a caller asks for more.
template <class T, class F>
auto par_map(const std::vector<T>& items, F&& f, std::size_t threads = online_processors())
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const std::size_t n = items.size();
  std::vector<std::optional<R>> slots(n);
  std::atomic<std::size_t> next{0};
  std::mutex lock;
  std::exception_ptr failure;
  auto work = [&] {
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
  };
  {
    const std::size_t helpers = std::max<std::size_t>(1, std::min(threads, n)) - 1;
    std::latch done(static_cast<std::ptrdiff_t>(helpers));
    for (std::size_t w = 0; w < helpers; ++w) {
      // A helper that cannot start leaves its share to the others (the counter is shared).
      const bool started = detail::run_on_worker([&] {
        work();
        done.count_down();
      });
      if (!started) done.count_down();
    }
    work();
    done.wait();
  }
  if (failure) std::rethrow_exception(failure);
  std::vector<R> results;
  results.reserve(n);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace work
