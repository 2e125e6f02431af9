// The lines waiting for one connection, written by a thread of its own so that whoever queues a
// line never waits for the peer. The queue is bounded: a peer so far behind that `bound` lines
// already wait is cut off, its socket shut down both ways, which also ends the connection's
// reader. A failed write cuts it off the same way.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace mulvo::program {

class Outbox {
 public:
  // Starts the writer on the socket `fd`, which must stay open until the outbox is destroyed.
  Outbox(int fd, std::size_t bound);
  // Shuts the socket down both ways, then stops and joins the writer; lines not yet written are
  // dropped.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one line (its line feed included). False when the outbox is cut off, by this call
  // (the bound was reached) or earlier (an overflow or a failed write); the line is dropped then.
  bool push(std::string line);

 private:
  void write_lines(std::stop_token stop);
  // Under mu_.
  void cut_off();

  const int fd_;
  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::string> lines_;  // guarded by mu_
  bool cut_ = false;               // guarded by mu_
  std::jthread writer_;            // last: started once the rest is in place, joined first
};

}  // namespace mulvo::program
