#include "session-server/session.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "session-server/agent.h"
#include "core/codec.h"
#include "core/fsutil/fd.h"

namespace session_server {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;

asio::awaitable<void> Waker::wait_until(Clock::time_point deadline) {
  if (!fired_) {
    // Setting the timer ends the waits in progress on it: a sleeper that came first keeps its
    // deadline unless this one is sooner or it has passed. (Two sleepers that each set it would
    // end each other's wait, again and again, for as long as both sleep.)
    if (sleeping_ == 0 || deadline < timer_.expiry() || timer_.expiry() <= Clock::now()) timer_.expires_at(deadline);
    // Counted off again however the wait ends, its task's frame destroyed unresumed included.
    struct Sleeper {
      int& count;
      explicit Sleeper(int& c) : count(c) { ++count; }
      ~Sleeper() { --count; }
    } sleeper(sleeping_);
    boost::system::error_code ec;
    co_await timer_.async_wait(redirect_error(use_awaitable, ec));
  }
  fired_ = false;
}

void Watchers::notify() {
  std::erase_if(list_, [](const std::weak_ptr<Waker>& w) {
    auto p = w.lock();
    if (!p) return true;
    p->wake();
    return false;
  });
}

namespace {

std::uint64_t payload_size(const proto::ChannelMessage& m) {
  if (auto* o = std::get_if<proto::Stdout>(&m)) return o->data.size();
  if (auto* e = std::get_if<proto::Stderr>(&m)) return e->data.size();
  return 0;
}

}  // namespace

void OutboundLog::drop_front() {
  auto& front = buffer_.front();
  bytes_ -= payload_size(*front);
  if (front.use_count() == 1 && spare_.size() < READ_RECORDS) {  // enough for the next read
    proto::Bytes* data = nullptr;
    if (auto* o = std::get_if<proto::Stdout>(front.get())) data = &o->data;
    else if (auto* e = std::get_if<proto::Stderr>(front.get())) data = &e->data;
    if (data && data->capacity() >= OUTPUT_RECORD) spare_.push_back(std::move(*data));
  }
  buffer_.pop_front();
  ++trimmed_;
}

proto::Bytes OutboundLog::buffer_for_output() {
  if (spare_.empty()) return proto::Bytes(OUTPUT_RECORD);
  proto::Bytes b = std::move(spare_.back());
  spare_.pop_back();
  b.resize(OUTPUT_RECORD);
  return b;
}

void OutboundLog::push(proto::ChannelMessage message) {
  bytes_ += payload_size(message);
  pushed_bytes_ += payload_size(message);
  if (auto* exit = std::get_if<proto::Exit>(&message); exit && !completed_at_)
    completed_at_.emplace(std::chrono::system_clock::now(), exit->code);
  buffer_.push_back(std::make_shared<proto::ChannelMessage>(std::move(message)));
  while (bytes_ > BUDGET) drop_front();
  watchers_->notify();
}

void OutboundLog::restore(std::uint64_t trimmed, std::vector<proto::ChannelMessage> buffer,
                          std::optional<std::pair<std::chrono::system_clock::time_point, std::int32_t>> completed) {
  trimmed_ = trimmed;
  buffer_.clear();
  bytes_ = 0;
  for (auto& m : buffer) {
    bytes_ += payload_size(m);
    buffer_.push_back(std::make_shared<proto::ChannelMessage>(std::move(m)));
  }
  pushed_bytes_ = bytes_;
  completed_at_ = completed;
}

void OutboundLog::trim(std::uint64_t acked) {
  while (trimmed_ < acked && !buffer_.empty()) drop_front();
}

std::optional<std::vector<proto::ChannelMessage>> OutboundLog::after(std::uint64_t position) const {
  if (position < trimmed_) return std::nullopt;
  std::vector<proto::ChannelMessage> out;
  for (std::uint64_t i = position - trimmed_; i < buffer_.size(); ++i) out.push_back(*buffer_[i]);
  return out;
}

std::shared_ptr<const proto::ChannelMessage> OutboundLog::at(std::uint64_t position) const {
  if (position <= trimmed_ || position > newest()) return nullptr;
  return buffer_[position - trimmed_ - 1];
}

std::uint64_t OutboundLog::payload_after(std::uint64_t position) const {
  std::uint64_t total = 0;
  for (std::uint64_t i = position > trimmed_ ? position - trimmed_ : 0; i < buffer_.size(); ++i)
    total += payload_size(*buffer_[i]);
  return total;
}

std::pair<bool, std::uint64_t> Session::claim(std::uint64_t last_seq_seen) {
  if (last_seq_seen < log.trimmed()) return {false, owner};
  ++owner;
  watchers.notify();
  return {true, owner};
}

void HandoverCommit::decide(bool committed) {
  if (!r_ || r_->decision) return;
  r_->decision = committed;
  if (r_->decided) r_->decided->wake();
}

void Session::push_input(SessionInput in) {
  input.push_back(std::move(in));
  if (actor_waker) actor_waker->wake();
}

AttachGuard::AttachGuard(std::shared_ptr<Session> s) : session_(std::move(s)) {
  ++session_->attached;
  session_->detached_at.reset();
  if (session_->output_room) session_->output_room->wake();  // output held while detached may go on
}

AttachGuard::~AttachGuard() {
  if (!session_) return;
  if (--session_->attached == 0) session_->detached_at = Clock::now();
}

SessionReservation::~SessionReservation() {
  if (registry_) --registry_->reserved_;
}

AttachGuard SessionReservation::insert(std::string token, std::shared_ptr<Session> session) {
  SessionRegistry* r = std::exchange(registry_, nullptr);
  --r->reserved_;
  AttachGuard guard(session);
  r->sessions_[std::move(token)] = std::move(session);
  return guard;
}

std::optional<SessionReservation> SessionRegistry::reserve() {
  if (sessions_.size() + reserved_ < CAPACITY) {
    ++reserved_;
    return SessionReservation(this);
  }
  if (sessions_.empty()) return std::nullopt;
  auto best = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const Session& s = *it->second;
    if (s.attached != 0 || !s.detached_at || !s.log.completed_at()) continue;
    if (best == sessions_.end() || s.log.completed_at()->first < best->second->log.completed_at()->first) best = it;
  }
  if (best == sessions_.end()) return std::nullopt;
  sessions_.erase(best);
  ++reserved_;
  return SessionReservation(this);
}

std::optional<std::pair<std::shared_ptr<Session>, AttachGuard>> SessionRegistry::get_attached(
    const std::string& token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return std::make_pair(it->second, AttachGuard(it->second));
}

void SessionRegistry::remove(const std::string& token) { sessions_.erase(token); }

std::vector<std::pair<std::string, std::shared_ptr<Session>>> SessionRegistry::entries() const {
  return {sessions_.begin(), sessions_.end()};
}

std::vector<std::pair<std::string, std::shared_ptr<Session>>> SessionRegistry::remove_expired(
    Clock::duration detached_ttl, Clock::duration result_ttl) {
  auto now = Clock::now();
  auto wall = std::chrono::system_clock::now();
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = *it->second;
    bool expired = false;
    if (s.detached_at) {
      auto idle = std::max(Clock::duration::zero(), now - *s.detached_at);
      if (!s.log.completed_at()) {
        expired = idle >= detached_ttl;
      } else if (s.attached == 0 && idle >= result_ttl) {
        auto done = s.log.completed_at()->first;
        expired = done <= wall && wall - done >= result_ttl;
      }
    }
    if (expired) {
      out.emplace_back(it->first, it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::expected<std::string, std::error_code> new_resume_token() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fsutil::last_error());
  fsutil::Fd owner(fd);
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::read(fd, raw + got, sizeof raw - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fsutil::last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    got += static_cast<std::size_t>(n);
  }
  return codec::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::int32_t parse_exit_line(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  std::size_t i = 0;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i == line.size()) return 255;
  std::int64_t v = 0;
  for (; i < line.size(); ++i) {
    if (line[i] < '0' || line[i] > '9') return 255;
    v = v * 10 + (line[i] - '0');
    if (v > std::int64_t(INT32_MAX) + 1) return 255;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return 255;
  return static_cast<std::int32_t>(v);
}

void request_abort(Session& session) {
  session.abort = true;
  if (session.output_room) session.output_room->wake();
  if (session.kill) session.kill();
  if (session.actor_waker) session.actor_waker->wake();
  session.watchers.notify();
}

namespace {

using Descriptor = asio::posix::stream_descriptor;

// The one task family that owns a session's process and pipes.
struct Actor : std::enable_shared_from_this<Actor> {
  std::shared_ptr<Session> s;
  std::optional<process::Child> child;
  pid_t pgid = 0;
  std::unique_ptr<Descriptor> in, out, err, exit_pipe, pidfd;
  bool out_open = true, err_open = true;
  std::optional<std::int32_t> exit_code;
  std::uint64_t seq = 0;
  std::uint64_t applied = 0;
  bool stdin_failed = false;
  bool finished = false;
  // A command taken over from an earlier server process: not our child.
  bool adopted = false;
  // While a hand-over is pending the output readers stay parked, so that nothing is read from
  // the pipes after the log was copied; `reading` counts reads in flight.
  bool paused = false;
  int reading = 0;
  std::shared_ptr<Waker> readers_idle;
  // Output read while no client was attached that did not fit in the log without dropping
  // unacknowledged output, oldest first (true: standard error). At most one read per stream.
  std::deque<std::pair<bool, proto::Bytes>> held;

  static void close(std::unique_ptr<Descriptor>& d) {
    if (!d) return;
    boost::system::error_code ec;
    d->close(ec);
    d.reset();
  }

  void finish() {
    if (finished) return;
    finished = true;
    close(in);
    close(out);
    close(err);
    close(exit_pipe);
    close(pidfd);
    s->actor_done = true;
    // Hand-over requests still queued get no answer.
    for (auto& item : s->input)
      if (item.handover) {
        item.handover->closed = true;
        item.handover->replied->wake();
      }
    s->actor_waker->wake();
    s->watchers.notify();
  }

  // Kills the process group and reaps the child. A taken-over group is signalled only while its
  // wrapper has not reported the exit, so that a group id reused since is never hit.
  void kill_all() {
    if (pgid > 1 && (!adopted || !exit_code)) ::kill(-pgid, SIGKILL);
    if (child) (void)child->wait();
  }

  // Parks the readers at a point where no read is in flight.
  asio::awaitable<void> pause_readers() {
    paused = true;
    for (auto* d : {out.get(), err.get(), exit_pipe.get()}) {
      boost::system::error_code ec;
      if (d) d->cancel(ec);
    }
    while (reading > 0 && !finished) co_await readers_idle->wait();
  }

  void resume_readers() {
    paused = false;
    s->output_room->wake();
  }

  void read_done() {
    --reading;
    if (paused && reading == 0) readers_idle->wake();
  }

  std::expected<SessionHandover, std::error_code> snapshot() {
    SessionHandover h;
    std::pair<const char*, Descriptor*> named[] = {
        {"stdin", in.get()}, {"stdout", out.get()}, {"stderr", err.get()}, {"exit", exit_pipe.get()}};
    for (auto [name, d] : named) {
      if (!d) continue;
      auto dup = fsutil::duplicate(d->native_handle());
      if (!dup) return std::unexpected(dup.error());
      h.fds.emplace_back(name, std::move(*dup));
    }
    h.pgid = pgid;
    h.exit_code = exit_code;
    if (s->log.completed_at()) h.completed_at = s->log.completed_at()->first;
    h.trimmed = s->log.trimmed();
    h.buffer = s->log.after(h.trimmed).value_or(std::vector<proto::ChannelMessage>{});
    std::uint64_t next = seq;
    for (const auto& [is_err, data] : held) {
      if (is_err) h.buffer.emplace_back(proto::Stderr{++next, data});
      else h.buffer.emplace_back(proto::Stdout{++next, data});
    }
    h.stdin_applied = applied;
    return h;
  }

  // Answers a hand-over request, then waits for the server's decision. Committed: the actor
  // ends without touching the command, which lives on through the duplicates. Abandoned: the
  // readers resume as if nothing happened. Returns whether the actor has ended.
  asio::awaitable<bool> hand_over(std::shared_ptr<HandoverRequest> req) {
    co_await pause_readers();
    if (finished) {
      req->closed = true;
      req->replied->wake();
      co_return true;
    }
    req->reply = snapshot();
    bool answered = req->reply->has_value();
    req->replied->wake();
    if (answered) {
      while (!req->decision) co_await req->decided->wait();
      if (*req->decision) {
        if (child) child->release();
        child.reset();
        pgid = 0;
        finish();
        co_return true;
      }
    }
    resume_readers();
    co_return false;
  }

  void abort_now() {
    if (finished) return;
    kill_all();
    finish();
  }

  void fail_input() {
    if (finished) return;
    kill_all();
    s->log.push(proto::Exit{s->log.newest() + 1, 255});
    finish();
  }

  // Logs held output while it fits; whether none is left.
  bool log_held() {
    while (!held.empty() && !finished) {
      auto& [is_err, data] = held.front();
      if (s->output_blocked(data.size())) return false;
      if (is_err) s->log.push(proto::Stderr{++seq, std::move(data)});
      else s->log.push(proto::Stdout{++seq, std::move(data)});
      held.pop_front();
    }
    maybe_exit();
    return true;
  }

  void maybe_exit() {
    if (finished || !exit_code || out_open || err_open || !held.empty()) return;
    s->log.push(proto::Exit{++seq, *exit_code});
    finish();
  }

  // Logs the output still held as the log makes room, and the exit after it: what is left to do
  // once the streams have ended.
  asio::awaitable<void> log_rest() {
    auto self = shared_from_this();
    while (!finished && (paused || !log_held())) co_await s->output_room->wait();
  }

  asio::awaitable<void> read_output(bool is_err) {
    auto self = shared_from_this();
    // One read fills up to READ_RECORDS buffers of a record each, so that a fast command's
    // output is taken in large reads and its records reach the attached client together. A
    // buffer that comes back mostly full becomes its record's data; a short one is copied out,
    // so the log never holds much more memory than output.
    std::array<proto::Bytes, READ_RECORDS> bufs;
    std::array<asio::mutable_buffer, READ_RECORDS> views;
    for (auto& b : bufs) b = s->log.buffer_for_output();
    for (;;) {
      while (!finished && (paused || !log_held() || s->output_blocked())) co_await s->output_room->wait();
      Descriptor* d = (is_err ? err : out).get();
      if (finished || !d) co_return;
      for (std::size_t i = 0; i < READ_RECORDS; ++i) views[i] = asio::buffer(bufs[i]);
      boost::system::error_code ec;
      ++reading;
      std::size_t n = co_await d->async_read_some(views, redirect_error(use_awaitable, ec));
      read_done();
      if (finished) co_return;
      if (ec == asio::error::operation_aborted && paused) continue;
      if (ec || n == 0) {
        (is_err ? err_open : out_open) = false;
        close(is_err ? err : out);
        co_await log_rest();
        co_return;
      }
      for (std::size_t i = 0; n > 0; ++i) {
        std::size_t take = std::min(n, OUTPUT_RECORD);
        n -= take;
        proto::Bytes data;
        if (take >= OUTPUT_RECORD / 2) {
          bufs[i].resize(take);
          data = std::exchange(bufs[i], s->log.buffer_for_output());
        } else {
          data.assign(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(take));
        }
        held.emplace_back(is_err, std::move(data));
      }
      log_held();
    }
  }

  void exit_known(std::int32_t code) {
    exit_code = code;
    if (child) (void)child->wait();
    maybe_exit();
  }

  // The shell wrapper reports the command's status as one line on the exit pipe.
  asio::awaitable<void> read_exit_line() {
    auto self = shared_from_this();
    std::string line;
    char buf[16];
    for (;;) {
      while (!finished && paused) co_await s->output_room->wait();
      if (finished || !exit_pipe) co_return;
      boost::system::error_code ec;
      ++reading;
      std::size_t n = co_await exit_pipe->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
      read_done();
      if (finished) co_return;
      if (ec == asio::error::operation_aborted && paused) continue;
      if (ec || n == 0) {
        close(exit_pipe);
        exit_known(255);
        co_return;
      }
      line.append(buf, n);
      if (auto nl = line.find('\n'); nl != std::string::npos) {
        close(exit_pipe);
        exit_known(parse_exit_line(line.substr(0, nl)));
        co_return;
      }
    }
  }

  // A prepared command's status comes from the process itself.
  asio::awaitable<void> wait_exit() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    co_await pidfd->async_wait(Descriptor::wait_read, redirect_error(use_awaitable, ec));
    if (finished) co_return;
    auto status = child->wait();
    std::int32_t code = status && status->exited() ? status->code() : 255;
    exit_known(code);
  }

  asio::awaitable<void> run_input() {
    auto self = shared_from_this();
    for (;;) {
      if (finished) co_return;
      if (s->abort) {
        abort_now();
        co_return;
      }
      if (s->input.empty()) {
        co_await s->actor_waker->wait();
        continue;
      }
      SessionInput item = std::move(s->input.front());
      s->input.pop_front();
      s->watchers.notify();  // room in the queue
      if (item.handover) {
        if (co_await hand_over(std::move(item.handover))) co_return;
        continue;
      }
      if (item.owner != s->owner) continue;
      if (auto* data = std::get_if<proto::Stdin>(&item.message)) {
        if (stdin_failed || data->seq <= applied) continue;
        if (data->seq != applied + 1 || !in) {
          fail_input();
          co_return;
        }
        boost::system::error_code ec;
        co_await asio::async_write(*in, asio::buffer(data->data), redirect_error(use_awaitable, ec));
        if (finished) co_return;
        if (ec) {
          stdin_failed = true;
          close(in);
        } else {
          applied = data->seq;
          s->stdin_applied = applied;
          s->watchers.notify();
        }
      } else if (auto* eof = std::get_if<proto::StdinEof>(&item.message)) {
        if (stdin_failed || eof->seq <= applied) continue;
        if (eof->seq != applied + 1) {
          fail_input();
          co_return;
        }
        applied = eof->seq;
        s->stdin_applied = applied;
        close(in);
        s->watchers.notify();
      }
      // Every other record is not for the actor.
    }
  }
};

std::unique_ptr<Descriptor> adopt(asio::any_io_executor ex, fsutil::Fd fd) {
  return std::make_unique<Descriptor>(ex, fd.release());
}

// A command that closes its standard input, or ends while a child of its own keeps its output
// open, leaves the actor writing to a pipe without a reader. That write must fail (input failed,
// output goes on) instead of raising SIGPIPE, whose default ends the whole server with every
// session in it. Commands still start with every signal at its default (process::Child).
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::expected<std::shared_ptr<Session>, std::error_code> start_session(
    asio::any_io_executor ex, const std::string& shell, const std::string& command,
    std::optional<process::Command> prepared, bool resumable, std::shared_ptr<AgentHub> agent,
    const std::vector<std::pair<std::string, std::string>>& env) {
  ignore_broken_pipes();
  auto in = fsutil::make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = fsutil::make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = fsutil::make_pipe();
  if (!err) return std::unexpected(err.error());
  std::optional<std::pair<fsutil::Fd, fsutil::Fd>> exit_pipe;

  process::Command cmd;
  bool wrapped = !prepared;
  if (wrapped) {
    auto ep = fsutil::make_pipe();
    if (!ep) return std::unexpected(ep.error());
    exit_pipe = std::move(*ep);
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "\"$0\" -c \"$1\" 3>&-; echo \"$?\" >&3", shell, command};
    cmd.clear_env = true;
    cmd.set_env("SHELL", shell);
    const char* path = std::getenv("PATH");
    cmd.set_env("PATH", path ? path : "/usr/bin:/bin");
    if (const passwd* pw = ::getpwuid(::getuid())) {
      cmd.set_env("USER", pw->pw_name);
      cmd.set_env("LOGNAME", pw->pw_name);
      cmd.set_env("HOME", pw->pw_dir);
    }
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = kv.substr(0, eq);
      if (name == "TZ" || name == "LANG" || name.starts_with("LC_"))
        cmd.set_env(std::string(name), std::string(kv.substr(eq + 1)));
    }
    cmd.pass_fds.emplace_back(exit_pipe->second.get(), 3);
  } else {
    cmd = std::move(*prepared);
  }
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  if (agent) cmd.set_env("SSH_AUTH_SOCK", agent->socket_path.string());
  cmd.in = process::Stdio::from_fd(in->first.get());
  cmd.out = process::Stdio::from_fd(out->second.get());
  cmd.err = process::Stdio::from_fd(err->second.get());
  cmd.new_process_group = true;

  // A roomy pipe lets a fast command run ahead while output is being sent: fewer wake-ups of both.
  for (auto* p : {&*out, &*err}) (void)::fcntl(p->first.get(), F_SETPIPE_SZ, 1 << 20);  // best effort
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  // The child has its copies; ours of its ends go now so that end of file reaches us.
  in->first.reset();
  out->second.reset();
  err->second.reset();
  if (exit_pipe) exit_pipe->second.reset();

  auto actor = std::make_shared<Actor>();
  actor->readers_idle = std::make_shared<Waker>(ex);
  actor->pgid = child->pid();
  if (!wrapped) {
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    if (pfd < 0) return std::unexpected(fsutil::last_error());  // the child is killed with its handle
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    actor->pidfd = adopt(ex, fsutil::Fd(pfd));
  }
  actor->child.emplace(std::move(*child));
  actor->in = adopt(ex, std::move(in->second));
  actor->out = adopt(ex, std::move(out->first));
  actor->err = adopt(ex, std::move(err->first));
  if (exit_pipe) actor->exit_pipe = adopt(ex, std::move(exit_pipe->first));

  auto session = std::make_shared<Session>();
  session->actor_waker = std::make_shared<Waker>(ex);
  session->output_room = std::make_shared<Waker>(ex);
  session->agent = std::move(agent);
  session->resumable = resumable;
  actor->s = session;
  session->kill = [weak = std::weak_ptr<Actor>(actor)] {
    if (auto a = weak.lock()) a->abort_now();
  };

  // The tasks hold the actor from the moment they are spawned, before they first run.
  asio::co_spawn(ex, [actor] { return actor->read_output(false); }, asio::detached);
  asio::co_spawn(ex, [actor] { return actor->read_output(true); }, asio::detached);
  if (wrapped) asio::co_spawn(ex, [actor] { return actor->read_exit_line(); }, asio::detached);
  else asio::co_spawn(ex, [actor] { return actor->wait_exit(); }, asio::detached);
  asio::co_spawn(ex, [actor] { return actor->run_input(); }, asio::detached);
  return session;
}

std::shared_ptr<Session> adopt_session(asio::any_io_executor ex, SessionHandover state) {
  ignore_broken_pipes();
  auto session = std::make_shared<Session>();
  session->actor_waker = std::make_shared<Waker>(ex);
  session->output_room = std::make_shared<Waker>(ex);
  session->resumable = true;
  session->stdin_applied = state.stdin_applied;
  std::optional<std::pair<std::chrono::system_clock::time_point, std::int32_t>> completed;
  if (state.completed_at && state.exit_code) completed.emplace(*state.completed_at, *state.exit_code);
  // What the predecessor held beside its log comes back as held output, numbered as it was, so
  // that this log keeps to its budget too: a later hand-over then passes on no more than the
  // budget and one read per stream again. A finished session's log stays as it came.
  std::deque<std::pair<bool, proto::Bytes>> held;
  if (!completed) {
    std::uint64_t bytes = 0;
    for (const auto& m : state.buffer) bytes += payload_size(m);
    while (bytes > OutboundLog::BUDGET && !state.buffer.empty()) {
      auto& m = state.buffer.back();
      auto* o = std::get_if<proto::Stdout>(&m);
      auto* e = std::get_if<proto::Stderr>(&m);
      if (!o && !e) break;
      bytes -= payload_size(m);
      held.emplace_front(e != nullptr, std::move(o ? o->data : e->data));
      state.buffer.pop_back();
    }
  }
  std::uint64_t newest = state.trimmed + state.buffer.size();
  session->log.restore(state.trimmed, std::move(state.buffer), completed);

  auto actor = std::make_shared<Actor>();
  actor->readers_idle = std::make_shared<Waker>(ex);
  actor->adopted = true;
  actor->s = session;
  actor->pgid = state.pgid;
  actor->seq = newest;
  actor->applied = state.stdin_applied;
  actor->exit_code = state.exit_code;
  actor->held = std::move(held);
  for (auto& [name, fd] : state.fds) {
    if (name == "stdin") actor->in = adopt(ex, std::move(fd));
    else if (name == "stdout") actor->out = adopt(ex, std::move(fd));
    else if (name == "stderr") actor->err = adopt(ex, std::move(fd));
    else if (name == "exit") actor->exit_pipe = adopt(ex, std::move(fd));
  }
  actor->out_open = actor->out != nullptr;
  actor->err_open = actor->err != nullptr;
  session->kill = [weak = std::weak_ptr<Actor>(actor)] {
    if (auto a = weak.lock()) a->abort_now();
  };
  if (completed) {
    // Nothing more will come: the exit is in the log already.
    actor->finish();
    return session;
  }
  actor->maybe_exit();
  if (actor->finished) return session;
  auto read_stdout = [actor] { return actor->read_output(false); };
  auto log_rest = [actor] { return actor->log_rest(); };
  if (actor->out) asio::co_spawn(ex, read_stdout, asio::detached);
  // With both streams at their end, what is held is still to be logged, and the exit after it.
  if (!actor->out && !actor->err && !actor->held.empty()) asio::co_spawn(ex, log_rest, asio::detached);
  if (actor->err) asio::co_spawn(ex, [actor] { return actor->read_output(true); }, asio::detached);
  if (actor->exit_pipe) asio::co_spawn(ex, [actor] { return actor->read_exit_line(); }, asio::detached);
  asio::co_spawn(ex, [actor] { return actor->run_input(); }, asio::detached);
  return session;
}

}  // namespace session_server
