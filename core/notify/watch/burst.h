// Bursts of events: a reader thread moves the items of an event stream into an unbounded
// channel, and the observer takes them out in bursts. A burst is every item that arrived within
// 750 ms of its first one, cut short as soon as 50 ms pass without another.
//
// The reader thread is detached: it lives until its stream ends. Dropping the `Bursts` shuts its
// own duplicate of the stream's socket down, which ends a blocked read and so the thread; items
// the thread still reads meanwhile are dropped with the channel.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/mulvo/api.h"

namespace notify::watch::burst {

inline constexpr std::chrono::milliseconds BURST_SPAN{750};
inline constexpr std::chrono::milliseconds BURST_GAP{50};

template <class T>
class Bursts {
 public:
  // Yields the next item, an error (which ends the stream) or none at its end.
  using Source = std::function<std::optional<mulvo::Result<T>>()>;

  Bursts(Source source, std::optional<mulvo::api::Closer> closer) : chan_(std::make_shared<Channel>()), closer_(std::move(closer)) {
    std::thread([chan = chan_, source = std::move(source)]() mutable {
      while (true) {
        auto item = source();
        if (!item || !*item) break;
        std::lock_guard lock(chan->mu);
        if (chan->receiver_gone) break;
        chan->items.push_back(std::move(**item));
        chan->cv.notify_one();
      }
      source = nullptr;  // closes the stream before the channel reports its end
      std::lock_guard lock(chan->mu);
      chan->sender_gone = true;
      chan->cv.notify_one();
    }).detach();  // ends with its stream; the destructor makes sure the stream ends
  }

  ~Bursts() {
    if (closer_) closer_->close_stream();
    std::lock_guard lock(chan_->mu);
    chan_->receiver_gone = true;
    chan_->items.clear();
  }

  Bursts(const Bursts&) = delete;
  Bursts& operator=(const Bursts&) = delete;

  // Waits without a time limit for the first item; none when the channel is closed and empty.
  std::optional<std::vector<T>> next() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(chan_->mu);
    chan_->cv.wait(lock, [&] { return !chan_->items.empty() || chan_->sender_gone; });
    if (chan_->items.empty()) return std::nullopt;
    std::vector<T> burst;
    burst.push_back(std::move(chan_->items.front()));
    chan_->items.pop_front();
    const auto deadline = Clock::now() + BURST_SPAN;
    while (true) {
      auto now = Clock::now();
      if (now >= deadline) break;
      auto wait = std::min<Clock::duration>(deadline - now, BURST_GAP);
      if (!chan_->cv.wait_for(lock, wait, [&] { return !chan_->items.empty() || chan_->sender_gone; })) break;
      if (chan_->items.empty()) break;
      burst.push_back(std::move(chan_->items.front()));
      chan_->items.pop_front();
    }
    return burst;
  }

 private:
  struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  std::shared_ptr<Channel> chan_;
  std::optional<mulvo::api::Closer> closer_;
};

}  // namespace notify::watch::burst
