// The notification server's calls, each of which may wait on the server for as long as the bus
// allows: they run one after another on a thread of their own, and each call's answer is handed
// back on the event loop, so that a server that never answers leaves the windows working.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// What a call on the worker may ask of the server besides its own call: its capabilities, asked
// the first time and kept once it answered. Only on the worker.
class NoticeServer {
 public:
  const std::vector<std::string>& capabilities();
  bool has(const char* capability);

  // Made by the worker, which tells the other threads through `learnt` what it learnt.
  struct Learnt;
  explicit NoticeServer(Learnt& learnt) : learnt_(learnt) {}

 private:
  Learnt& learnt_;
  std::vector<std::string> caps_;
  bool known_ = false;
};

class NoticeWorker {
 public:
  NoticeWorker();
  // Stops taking calls and drops the waiting ones; an answer still to come is never handed back.
  // A call the server is holding keeps the thread until the bus gives up on it.
  ~NoticeWorker();
  NoticeWorker(const NoticeWorker&) = delete;
  NoticeWorker& operator=(const NoticeWorker&) = delete;

  // Runs `work` on the worker, after every call queued before it, then `done` on the event loop
  // (unless the worker is gone by then). Called on the event loop or on any other thread.
  void run(std::function<void(NoticeServer&)> work, std::function<void()> done = {});
  // Runs `work` on the worker and waits for it on the calling thread, which is never the loop's:
  // true once it has run, false when the worker was let go before it ended.
  bool run_and_wait(std::function<void(NoticeServer&)> work);
  // Whether a server answered the capabilities, as the worker last learnt it; none before its
  // first try. Any thread.
  std::optional<bool> answered();
  // Waits at most `ms` for the first try to end, then `answered()`. Any thread.
  std::optional<bool> answered_within(int ms);

  // What the worker's thread shares with it, and keeps when the worker is gone.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace shell
