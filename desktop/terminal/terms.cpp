#include "desktop/terminal/terms.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <thread>
#include <utility>

#include "core/fsutil/socket.h"
#include "core/jsonio.h"
#include "core/mulvo/discovery.h"
#include "core/process/run.h"
#include "core/text.h"
#include "mulvo/protocol.h"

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

// Acts on one line the attach child wrote back: the terminal it hands over (the descriptor came
// with the line) or its count of lines handled. Anything else is ignored.
void heard_line(ControlChannel& c, std::string_view line) {
  fsutil::Fd arrived = std::move(c.arriving);
  auto message = jsonio::parse(line);
  if (!message || !message->is_object()) return;
  const std::string type = message->value("type", "");
  auto count = message->find(type == "terminal.keys" ? "typed_most" : "lines");
  if (count == message->end() || !count->is_number_unsigned()) return;
  if (type == "terminal.handled") {
    c.lines_handled = std::max(c.lines_handled, count->get<std::uint64_t>());
    return;
  }
  // The terminal is taken once, and only one that never makes a write wait.
  const auto typed_most = count->get<std::uint64_t>();
  if (type != "terminal.keys" || c.keys || !arrived || typed_most == 0 || typed_most > cmd::SHORT_LINE ||
      !::isatty(arrived.get()) || !(::fcntl(arrived.get(), F_GETFL) & O_NONBLOCK))
    return;
  c.keys = std::make_shared<fsutil::Fd>(std::move(arrived));
  c.typed_most = static_cast<std::size_t>(typed_most);
}

// Reads what the attach child has written back, without waiting (under the order lock). Its end
// closed, the child has gone: the terminal it handed over is of no more use, and the control
// lines after this find the channel's end as before.
void hear_child(ControlChannel& c) {
  char buffer[1024];
  while (c.hears_child) {
    auto got = fsutil::receive_with_fds(c.fd.get(), buffer, MSG_DONTWAIT);
    if (!got && got.error() == std::errc::operation_would_block) return;
    if (!got || got->bytes == 0) {
      c.hears_child = false;
      c.keys.reset();
      c.arriving = {};
      return;
    }
    for (auto& taken : got->fds)
      if (!c.arriving) c.arriving = std::move(taken);
    c.heard.append(buffer, got->bytes);
    size_t start = 0;
    for (size_t end; (end = c.heard.find('\n', start)) != std::string::npos; start = end + 1)
      heard_line(c, std::string_view(c.heard).substr(start, end - start));
    c.heard.erase(0, start);
    if (c.heard.size() > cmd::SHORT_LINE) c.heard.clear();  // no line of the child's is this long
  }
}

}  // namespace

Terms::~Terms() {
  std::lock_guard lock(anchor_->mutex);
  anchor_->terms = nullptr;
}

std::uint32_t Terms::add(Terminal terminal) {
  std::lock_guard lock(table_mutex_);
  std::uint32_t id = next_id_++;
  table_.insert_or_assign(id, std::move(terminal));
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
    if (taken->backlog) taken->backlog->unlimit();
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
      if (t.backlog) t.backlog->unlimit();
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
    for (auto& [id, t] : table_) {
      children.push_back(t.child);
      if (t.backlog) t.backlog->unlimit();
    }
    table_.clear();
  }
  {
    std::lock_guard lock(releases_->mutex);
    for (const auto& r : releases_->entries) children.push_back(r.child);
  }
  for (auto& c : children) {
    if (!c) continue;
    std::lock_guard lock(c->mutex);
    if (c->child && !c->child->status()) c->child->kill_group(SIGKILL);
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
      bool ended = false, lost = false;
      for (;;) {
        {
          std::lock_guard lock(t.child->mutex);
          if (!t.child->child || t.child->child->status()) {
            ended = true;
          } else if (auto r = t.child->child->has_ended(); !r || *r) {
            ended = true;
            lost = !r;  // not ours to wait for: its id may belong to another process now
          }
        }
        if (ended || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::lock_guard lock(t.child->mutex);
      if (t.child->child && !lost) {
        if (!ended) {
          (void)t.child->child->take_stdin();
          (void)t.child->child->take_stdout();
        }
        // The child's group goes with it, ended or not: a tmux control client it started lives on
        // when the child was killed, reading a pipe nobody writes. The child is reaped only after
        // that, so its id still names its group.
        t.child->child->kill_and_reap();
      }
    }
    std::lock_guard lock(queue->mutex);
    std::erase_if(queue->entries, [&](const Release& r) { return r.child == t.child; });
  };
  // A release ends on its own within its deadlines; nothing waits for it. When no thread can
  // start it runs here, so that its entry never stays in the queue to refuse the pane's next
  // terminal.
  auto job = std::make_shared<decltype(body)>(std::move(body));
  try {
    std::thread([job] { (*job)(); }).detach();
  } catch (const std::system_error&) {
    (*job)();
  }
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.size() > 128 || target.front() == '-') return false;
  for (char c : target)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  return true;
}

std::expected<process::Command, fault::Error> mulvo(const std::string& session) {
  auto command = machine::Transport::local().command(session, {});
  if (!command) return std::unexpected(command.error().fault());
  return std::move(*command);
}

std::expected<jsonio::Json, fault::Error> api(const std::string& session, const std::vector<std::string>& args,
                                              std::chrono::milliseconds deadline) {
  using fault::Kind;
  auto command = mulvo(session);
  if (!command) return std::unexpected(command.error());
  for (const auto& a : args) command->arg(a);
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  // A deadline and caps: a multiplexer that hangs must not hold a pool thread for ever.
  process::RunOptions options;
  options.timeout = deadline;
  options.out_cap = 16 << 20;
  auto done = process::run(std::move(*command), options);
  if (!done) {
    const bool started = done.error().kind != process::Failure::Kind::not_started;
    return fault::fail(
        done.error().fault_kind(),
        (started ? "mulvo " + joined + " failed: " : std::string("spawn mulvo: ")) + done.error().message());
  }
  auto value = jsonio::parse(done->out);
  if (!value) {
    // A multiplexer that failed says why on its error output; one that succeeded owed a reply.
    return fault::fail(done->status.success() ? Kind::invalid_reply : Kind::tool_failed,
                       "mulvo " + joined + " failed: " + std::string(text::trim(text::lossy_utf8(done->err))));
  }
  auto failed = [&](Kind kind) { return fault::fail(kind, "mulvo " + joined + ": " + jsonio::compact(*value)); };
  if (!value->is_object()) return failed(Kind::invalid_reply);
  if (auto it = value->find("result"); it != value->end()) return *it;
  auto error = value->find("error");
  if (error == value->end() || !error->is_object()) return failed(Kind::invalid_reply);
  // The server's refusal: "unavailable" when the command line could not reach it, a code that
  // names a kind (not_found, unsupported) as that kind, and any other the multiplexer's failure.
  auto code_at = error->find("code");
  const std::string code = code_at != error->end() && code_at->is_string() ? code_at->get<std::string>() : "";
  if (code == "unavailable") return failed(Kind::unreachable);
  Kind kind = fault::from_code(code);
  return failed(kind == Kind::other ? Kind::tool_failed : kind);
}

std::expected<std::uint32_t, fault::Error> Terms::open(const machine::Transport& transport, const std::string& session,
                                                       const std::string& target, std::uint16_t cols,
                                                       std::uint16_t rows, const std::string& mode,
                                                       events::Channel channel) {
  using fault::Kind;
  if (!valid_target(target)) return fault::fail(Kind::invalid_input, "invalid terminal target");
  bool observe = mode == "observe";
  std::vector<std::string> args = {"terminal", "session", observe ? "observe" : "control", target,
                                   "--cols", std::to_string(cols), "--rows", std::to_string(rows)};
  if (mode == "takeover") args.push_back("--takeover");
  auto command = transport.command(session, args);
  if (!command) return std::unexpected(command.error().fault());
  // A child on this computer in control may hand its tmux client's terminal over (a child over ssh
  // cannot, and gets no such word).
  const bool straight = transport.is_local() && !observe;
  if (straight) command->set_env(mulvo::program::HAND_OVER_ENV, "1");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return fault::fail(Kind::busy, std::strerror(errno));
  fsutil::Fd ours(pair[0]), theirs(pair[1]);
  timeval timeout{0, 500'000};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
    return fault::fail(Kind::other, std::strerror(errno));  // a fault of ours: the option is valid
  // The child leads a process group of its own, with the tmux clients it starts, so that ending
  // the group at the exit ends them too: tmux keeps a control client whose reader was killed.
  command->new_process_group = true;
  command->in = process::Stdio::from_fd(theirs.get());
  command->out = process::Stdio::pipe();
  command->err = process::Stdio::pipe();

  ControlTarget key{transport.is_local() ? std::nullopt : std::optional(transport.target()), session, target};
  auto same = [&](const Release& r) {
    return r.target.machine == key.machine && r.target.session == key.session && r.target.pane == key.pane;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::unique_lock table(table_mutex_);
  while (true) {
    bool found;
    {
      std::lock_guard queue(releases_->mutex);
      found = std::any_of(releases_->entries.begin(), releases_->entries.end(), same);
    }
    if (!found) break;
    table.unlock();
    if (std::chrono::steady_clock::now() >= deadline)
      return fault::fail(Kind::busy, "previous terminal control is still releasing");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    table.lock();
  }
  auto child = process::Child::spawn(*command);
  if (!child) return fault::fail(Kind::not_installed, "spawn terminal control: " + child.error().message());
  theirs = {};
  std::uint32_t id = next_id_++;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  Terminal terminal;
  terminal.target = key;
  terminal.child = std::make_shared<AttachChild>();
  terminal.child->child.emplace(std::move(*child));
  terminal.control = std::make_shared<ControlChannel>();
  terminal.control->fd = std::move(ours);
  terminal.control->hears_child = straight;
  terminal.backlog = std::make_shared<events::Backlog>();
  // A channel that refuses a frame belongs to a page that has gone (one reloaded while this open
  // was under way never learns the id): nobody will close the terminal, so its relay does, and the
  // attach child lets go of the pane instead of living on until the exit.
  events::Channel relayed = [anchor = anchor_, id, channel = std::move(channel),
                             released = false](std::string message) mutable {
    if (channel(std::move(message))) return true;
    if (!std::exchange(released, true)) {
      std::lock_guard lock(anchor->mutex);
      if (anchor->terms) anchor->terms->close(id);
    }
    return false;
  };
  try {
    // The end of the frames is the child's end (or its page's): the terminal it handed over goes
    // then, so that its tmux client ends with it rather than with the channel.
    std::thread([relayed = std::move(relayed), out = std::move(out), backlog = terminal.backlog,
                 control = std::weak_ptr(terminal.control)]() mutable {
      events::relay_frames(std::move(relayed), std::move(out), std::move(backlog));
      if (auto c = control.lock()) {
        std::lock_guard order(c->order_mutex);
        hear_child(*c);  // a descriptor on its way is taken out of the socket, and closed
        c->hears_child = false;
        c->keys.reset();
        c->arriving = {};
      }
    }).detach();
    std::thread(events::log_stderr, std::move(err)).detach();
  } catch (const std::system_error& e) {
    // The system had no thread to give: trying again later may work.
    return fault::fail(Kind::busy, e.what());
  }
  table_.insert_or_assign(id, std::move(terminal));
  std::fprintf(stderr, "tamberly: term %u open (%zu live)\n", id, table_.size());
  table.unlock();
  if (!observe) {
    if (auto sent = send(id, cmd::Events{}); !sent) return std::unexpected(sent.error());
  }
  return id;
}

std::expected<std::shared_ptr<ControlChannel>, fault::Error> Terms::control_for(std::uint32_t id,
                                                                                const cmd::TermCmd& message) const {
  if (const auto* resize = std::get_if<cmd::Resize>(&message))
    if (auto ok = cmd::check_resize(*resize); !ok) return fault::fail(fault::Kind::invalid_input, ok.error());
  return control_for(id);
}

std::expected<std::shared_ptr<ControlChannel>, fault::Error> Terms::control_for(std::uint32_t id) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(id);
  if (it == table_.end()) return fault::fail(fault::Kind::not_found, "no such terminal");
  return it->second.control;
}

std::expected<void, fault::Error> Terms::send(std::uint32_t id, const cmd::TermCmd& message) {
  if (auto now = send_now(id, message)) return *now;
  return flush(id);
}

std::optional<std::expected<void, fault::Error>> Terms::send_now(std::uint32_t id, const cmd::TermCmd& message) {
  auto found = control_for(id, message);
  if (!found) return std::unexpected(found.error());
  ControlChannel& control = **found;
  const bool types = std::holds_alternative<cmd::Input>(message) || std::holds_alternative<cmd::Key>(message);
  std::expected<bool, std::string> written = false;
  {
    std::lock_guard order(control.order_mutex);
    if (control.failed) return fault::fail(fault::Kind::unreachable, *control.failed);
    if (types && control.hears_child) hear_child(control);
    // Straight to the terminal the child handed over, with nothing before it that could still
    // be on its way through the child; what the terminal does not take at once keeps its turn.
    if (types && control.keys && !control.writing && control.queued.empty() &&
        control.lines_handled >= control.last_typing)
      if (auto keys = cmd::keys_of(message, control.typed_most)) {
        ssize_t n;
        do n = ::write(control.keys->get(), keys->data(), keys->size());
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(keys->size())) return std::expected<void, fault::Error>();
        if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
          control.queued.push_back({keys->substr(static_cast<size_t>(std::max<ssize_t>(n, 0))), false, control.keys});
          ++control.lines_queued;
          return std::nullopt;
        }
        // Nothing went: the terminal is lost to us, and the child types from here on.
        control.keys.reset();
      }
    auto lines = cmd::encode_lines(message);
    // Only a line with nothing before it may go at once: all else keeps its turn.
    if (!control.writing && control.queued.empty() && lines.size() == 1) {
      std::unique_lock lock(control.mutex, std::try_to_lock);
      if (lock) written = cmd::write_control_line_now(control.fd.get(), lines.front());
      if (!written) control.failed = written.error();
      if (written && *written) {
        ++control.lines_sent;
        if (types) control.last_typing = control.lines_sent;
      }
    }
    if (written && !*written) {
      for (auto& line : lines) control.queued.push_back({std::move(line), types, nullptr});
      control.lines_queued += lines.size();
    }
  }
  if (!written) {
    close(id);
    return fault::fail(fault::Kind::unreachable, written.error());
  }
  if (!*written) return std::nullopt;
  return std::expected<void, fault::Error>();
}

std::expected<void, fault::Error> Terms::flush(std::uint32_t id) {
  auto found = control_for(id);
  if (!found) return std::unexpected(found.error());
  ControlChannel& control = **found;
  std::unique_lock order(control.order_mutex);
  const std::uint64_t mine = control.lines_queued;
  while (control.lines_done < mine && !control.failed) {
    if (control.writing) {
      control.order_changed.wait(order);
      continue;
    }
    control.writing = true;
    while (!control.queued.empty() && !control.failed) {
      Queued next = std::move(control.queued.front());
      control.queued.pop_front();
      order.unlock();
      std::expected<void, std::string> written;
      if (next.keys) {
        written = cmd::write_keys(next.keys->get(), next.bytes);
        // As a control line that fails: the child reads the end of its input.
        if (!written) ::shutdown(control.fd.get(), SHUT_RDWR);
      } else {
        std::lock_guard lock(control.mutex);
        written = cmd::write_control_line(control.fd.get(), next.bytes);
      }
      order.lock();
      ++control.lines_done;
      if (!written) control.failed = written.error();
      if (written && !next.keys) {
        ++control.lines_sent;
        if (next.types) control.last_typing = control.lines_sent;
      }
    }
    if (control.failed) {
      control.lines_done += control.queued.size();
      control.queued.clear();
    }
    control.writing = false;
    control.order_changed.notify_all();
  }
  if (control.failed) {
    std::string error = *control.failed;
    order.unlock();
    close(id);
    return fault::fail(fault::Kind::unreachable, std::move(error));
  }
  return {};
}

void Terms::parsed(std::uint32_t id, std::uint64_t total) {
  std::shared_ptr<events::Backlog> backlog;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end()) return;
    backlog = it->second.backlog;
  }
  if (backlog) backlog->parsed(total);
}

std::expected<std::string, std::string> session() {
  auto s = mulvo::app_session();
  if (!s) return std::unexpected(s.error().message());
  return *s;
}

}  // namespace terminal
