// A job started beside the caller that carries what it gives back, or what it threw, to the one
// who waits for it: `get` waits and returns the result, or throws the job's exception again on
// the waiting thread, as if the job had run there.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/work/par_map.h"

namespace work {

template <class T>
class Task {
 public:
  // No job: `get` may not be called.
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  // A task that goes waits for its job; what the job gave or threw goes unseen.
  ~Task() = default;

  // Starts `fn` on a kept worker, beside the caller (on the calling thread before it returns when
  // no worker can start).
  template <class F>
  static Task start(F fn) {
    Task t;
    t.outcome_ = std::make_shared<Outcome>();
    t.running_ = beside([outcome = t.outcome_, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          outcome->value.emplace();
        } else {
          outcome->value.emplace(fn());
        }
      } catch (...) {
        outcome->failure = std::current_exception();
      }
    });
    return t;
  }

  // Waits for the job and gives its result, or throws what it threw. Once only.
  T get() {
    running_.join();
    std::shared_ptr<Outcome> outcome = std::move(outcome_);
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

 private:
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr failure;
  };
  std::shared_ptr<Outcome> outcome_;
  Beside running_;  // last, so that the job is waited for before its outcome may go
};

// `Task::start` with the task's type taken from `fn`.
template <class F>
Task<std::invoke_result_t<F&>> task(F fn) {
  return Task<std::invoke_result_t<F&>>::start(std::move(fn));
}

}  // namespace work
