#include "desktop/shell/notice_worker.h"

#include <chrono>
#include <thread>

#include <glib.h>
#include <libnotify/notify.h>

#include "desktop/shell/main_loop.h"

namespace shell {

// Whether a server answered the capabilities, for the other threads.
struct NoticeServer::Learnt {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> answered;
};

struct NoticeWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;  // a call of run_and_wait ended, or the worker stops
  std::deque<std::pair<std::function<void(NoticeServer&)>, std::function<void()>>> queue;
  bool stopping = false;
  // Read and written on the event loop only: the answers handed back check it.
  bool gone = false;
  NoticeServer::Learnt learnt;
  NoticeServer server{learnt};  // the worker's own
};

NoticeWorker::NoticeWorker() : state_(std::make_shared<State>()) {
  // The thread holds the state, so a call the server still holds when the shell ends finds it.
  std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) return;
      auto [work, done] = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      work(state->server);
      work = nullptr;
      // Answered on the loop, unless the shell has gone by then.
      if (done)
        on_main([state, done = std::move(done)] {
          if (!state->gone) done();
        });
      lock.lock();
    }
  }).detach();
}

NoticeWorker::~NoticeWorker() {
  std::lock_guard lock(state_->mutex);
  state_->gone = true;
  state_->stopping = true;
  state_->queue.clear();
  state_->wake.notify_all();
  state_->finished.notify_all();
}

void NoticeWorker::run(std::function<void(NoticeServer&)> work, std::function<void()> done) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  state_->queue.emplace_back(std::move(work), std::move(done));
  state_->wake.notify_all();
}

bool NoticeWorker::run_and_wait(std::function<void(NoticeServer&)> work) {
  auto state = state_;  // the waiter keeps it should the worker go meanwhile
  auto ended = std::make_shared<bool>(false);
  run([state, ended, work = std::move(work)](NoticeServer& server) {
    work(server);
    std::lock_guard lock(state->mutex);
    *ended = true;
    state->finished.notify_all();
  });
  std::unique_lock lock(state->mutex);
  state->finished.wait(lock, [&] { return *ended || state->stopping; });
  return *ended;
}

const std::vector<std::string>& NoticeServer::capabilities() {
  if (!known_) {
    GList* caps = notify_get_server_caps();
    caps_.clear();
    for (GList* c = caps; c != nullptr; c = c->next) caps_.emplace_back(static_cast<const char*>(c->data));
    known_ = caps != nullptr;
    g_list_free_full(caps, g_free);
    std::lock_guard lock(learnt_.mutex);
    learnt_.answered = known_;
    learnt_.changed.notify_all();
  }
  return caps_;
}

bool NoticeServer::has(const char* capability) {
  for (const auto& c : capabilities())
    if (c == capability) return true;
  return false;
}

std::optional<bool> NoticeWorker::answered() {
  std::lock_guard lock(state_->learnt.mutex);
  return state_->learnt.answered;
}

std::optional<bool> NoticeWorker::answered_within(int ms) {
  std::unique_lock lock(state_->learnt.mutex);
  state_->learnt.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return state_->learnt.answered.has_value(); });
  return state_->learnt.answered;
}

}  // namespace shell
