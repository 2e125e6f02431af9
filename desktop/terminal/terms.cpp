#include "terminal/terms.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "mulvo/discovery.h"

namespace terminal {

namespace {

// Writes all of `line` within `deadline`; false on timeout or error.
bool write_within(int fd, std::string_view line, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  size_t done = 0;
  while (done < line.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::uint32_t Terms::add(Terminal terminal) {
  std::lock_guard lock(table_mutex_);
  std::uint32_t id = ++next_id_;
  table_.emplace(id, std::move(terminal));
  return id;
}

bool Terms::contains(std::uint32_t id) const {
  std::lock_guard lock(table_mutex_);
  return table_.contains(id);
}

std::size_t Terms::size() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

std::size_t Terms::releasing() const {
  std::lock_guard lock(releases_->mutex);
  return releases_->entries.size();
}

void Terms::close(std::uint32_t id) {
  std::optional<Terminal> taken;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    taken = std::move(it->second);
    table_.erase(it);
    std::fprintf(stderr, "tamberly: term %u closed (%zu live)\n", id, table_.size());
    register_release(*taken);
  }
  spawn_release(std::move(*taken));
}

void Terms::release_all() {
  std::vector<Terminal> taken;
  {
    std::lock_guard lock(table_mutex_);
    for (auto& [id, t] : table_) {
      register_release(t);
      taken.push_back(std::move(t));
    }
    table_.clear();
  }
  for (auto& t : taken) spawn_release(std::move(t));
}

void Terms::kill_all() {
  std::vector<std::shared_ptr<AttachChild>> children;
  {
    std::lock_guard lock(table_mutex_);
    for (auto& [id, t] : table_) children.push_back(t.child);
    table_.clear();
  }
  {
    std::lock_guard lock(releases_->mutex);
    for (const auto& r : releases_->entries) children.push_back(r.child);
  }
  for (auto& c : children) {
    if (!c) continue;
    std::lock_guard lock(c->mutex);
    if (c->child && !c->child->status()) c->child->kill(SIGKILL);
  }
}

void Terms::register_release(const Terminal& terminal) {
  std::lock_guard lock(releases_->mutex);
  releases_->entries.push_back({terminal.target, terminal.child});
}

void Terms::spawn_release(Terminal terminal) {
  auto queue = releases_;
  auto wait = release_wait;
  auto body = [queue, wait, t = std::move(terminal)]() mutable {
    if (t.control) {
      std::lock_guard lock(t.control->mutex);
      if (t.control->fd) {
        if (!write_within(t.control->fd.get(), "{\"type\":\"terminal.release\"}\n", std::chrono::milliseconds(500))) {
          ::shutdown(t.control->fd.get(), SHUT_RDWR);
        } else {
          ::shutdown(t.control->fd.get(), SHUT_WR);
        }
      }
    }
    if (t.child) {
      auto end = std::chrono::steady_clock::now() + wait;
      bool ended = false;
      for (;;) {
        {
          std::lock_guard lock(t.child->mutex);
          if (!t.child->child) {
            ended = true;
          } else if (t.child->child->status()) {
            ended = true;
          } else if (auto r = t.child->child->try_wait(); !r || *r) {
            ended = true;
          }
        }
        if (ended || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        std::lock_guard lock(t.child->mutex);
        if (t.child->child) {
          (void)t.child->child->take_stdin();
          (void)t.child->child->take_stdout();
          t.child->child->kill_and_reap();
        }
      }
    }
    std::lock_guard lock(queue->mutex);
    std::erase_if(queue->entries, [&](const Release& r) { return r.child == t.child; });
  };
  try {
    // A release ends on its own within its deadlines; nothing waits for it.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
  }
}

std::expected<std::string, std::string> session() {
  auto s = mulvo::app_session();
  if (!s) return std::unexpected(s.error().message());
  return *s;
}

}  // namespace terminal
