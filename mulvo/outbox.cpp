/*
 * Passes lines from any thread to a single writer, which joins all that wait into one batch and
 * sends it with the mutex released, so a slow peer delays the writer but not push. Overflow, a
 * failed write and destruction all end in the same cut-off, which is final.
 */
#include "mulvo/outbox.h"

#include <sys/socket.h>

#include "core/fsutil/fd.h"

namespace mulvo::program {

Outbox::Outbox(int fd, std::size_t bound)
    : fd_(fd), bound_(bound), writer_([this](std::stop_token stop) { write_lines(std::move(stop)); }) {}

Outbox::~Outbox() {
  {
    std::lock_guard lock(mu_);
    cut_off();  // wakes a writer blocked on a peer that does not read
  }
  // cut_off notifies nobody, so an idle writer wakes only through this request.
  writer_.request_stop();
  writer_.join();
}

bool Outbox::push(std::string line) {
  std::lock_guard lock(mu_);
  if (cut_) return false;
  if (lines_.size() >= bound_) {
    cut_off();
    return false;
  }
  lines_.push_back(std::move(line));
  ready_.notify_one();
  return true;
}

void Outbox::cut_off() {
  if (cut_) return;
  cut_ = true;
  lines_.clear();
  ::shutdown(fd_, SHUT_RDWR);
}

void Outbox::write_lines(std::stop_token stop) {
  std::string batch;
  std::unique_lock lock(mu_);
  while (ready_.wait(lock, stop, [&] { return !lines_.empty() || cut_; }) && !cut_) {
    batch.clear();
    for (auto& line : lines_) batch += line;
    lines_.clear();
    lock.unlock();
    bool written = fsutil::write_all(fd_, batch).has_value();
    lock.lock();
    if (!written) cut_off();
  }
}

}  // namespace mulvo::program
