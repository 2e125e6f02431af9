#include "core/work/par_map.h"

#include <condition_variable>
#include <deque>
#include <system_error>

namespace work::detail {

namespace {

// One kept worker: it waits for a job, runs it, and offers itself again.
struct Worker {
  std::mutex lock;
  std::condition_variable wake;
  std::function<void()> job;  // under `lock`; empty while idle
};

// The kept workers, under POOL_LOCK. Workers are never destroyed: a worker may still be between
// its job's end and its next wait when the process exits.
struct Pool {
  std::vector<Worker*> idle;                 // the latest first to go
  std::deque<std::function<void()>> queued;  // jobs for workers that are starting
  std::size_t starting = 0;                  // workers started ahead of need, not serving yet
  std::size_t made = 0;                      // workers that exist or are starting
};
std::mutex POOL_LOCK;
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// Gives a worker whose job ended (or that just started) its next job: a queued one, or none, and
// then it waits idle.
void offer(Worker* w) {
  std::function<void()> next;
  {
    std::lock_guard guard(POOL_LOCK);
    Pool& p = pool();
    if (p.queued.empty()) {
      p.idle.push_back(w);
      return;
    }
    next = std::move(p.queued.front());
    p.queued.pop_front();
  }
  std::lock_guard guard(w->lock);
  w->job = std::move(next);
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
    offer(w);
  }
}

// A worker started ahead of need: it takes a job queued for it, or waits idle.
void serve_ahead(Worker* w) {
  {
    std::lock_guard guard(POOL_LOCK);
    --pool().starting;
  }
  offer(w);
  serve(w);
}

// Starts a worker's thread, running `body`, with `job` as its first job (none: it looks for one
// itself); false when there is no thread or no memory for one.
bool spawn(std::function<void(Worker*)> body, std::function<void()> job = {}) {
  try {
    auto fresh = std::make_unique<Worker>();
    fresh->job = std::move(job);
    std::thread([body = std::move(body), w = fresh.get()] { body(w); }).detach();
    fresh.release();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Counts `n` workers started ahead of need as not starting after all: the jobs queued for them
// run on the calling thread.
void withdraw(std::size_t n) {
  std::vector<std::function<void()>> stranded;
  {
    std::lock_guard guard(POOL_LOCK);
    Pool& p = pool();
    p.starting -= n;
    p.made -= n;
    while (p.queued.size() > p.starting) {
      stranded.push_back(std::move(p.queued.back()));
      p.queued.pop_back();
    }
  }
  for (auto& job : stranded) job();
}

// The first worker started ahead of need starts the others, so that the caller does not.
void start_others(Worker* self, std::size_t others) {
  std::size_t started = 0;
  while (started < others && spawn(serve_ahead)) ++started;
  if (started < others) withdraw(others - started);  // before this worker serves
  serve_ahead(self);
}

}  // namespace

bool run_on_worker(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard guard(POOL_LOCK);
    Pool& p = pool();
    if (!p.idle.empty()) {
      w = p.idle.back();
      p.idle.pop_back();
    } else if (p.starting > p.queued.size()) {
      p.queued.push_back(std::move(job));
      return true;
    } else {
      ++p.made;
    }
  }
  if (w == nullptr) {
    if (spawn(serve, std::move(job))) return true;
    std::lock_guard guard(POOL_LOCK);
    --pool().made;
    return false;
  }
  {
    std::lock_guard guard(w->lock);
    w->job = std::move(job);
  }
  w->wake.notify_one();
  return true;
}

}  // namespace work::detail

namespace work {

void start_workers() {
  std::size_t more = 0;
  {
    std::lock_guard guard(detail::POOL_LOCK);
    detail::Pool& p = detail::pool();
    const std::size_t want = online_processors() - 1;  // the caller of a map works too
    if (p.made >= want) return;
    more = want - p.made;
    p.made += more;
    p.starting += more;
  }
  if (!detail::spawn([others = more - 1](detail::Worker* self) { detail::start_others(self, others); }))
    detail::withdraw(more);  // nothing started
}

}  // namespace work
