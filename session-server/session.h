// Sessions that outlive their connection: the session record with its bounded input queue and
// its outbound log of numbered output kept for replay, the registry from resume token to
// session (64 slots), and the session's actor that runs the command.
//
// All of a server's sessions, connections and timers run on one thread of one I/O context, so
// this shared state needs no locks: every function here is called on that thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/fsutil/fd.h"
#include "core/process/child.h"
#include "session-proto/proto.h"

namespace session_server {

using Clock = std::chrono::steady_clock;

// A wake-up flag tasks can sleep on: `wake` is remembered until the next wait returns, and it
// ends every wait in progress. Several tasks may sleep on one waker at once; a sleeper may then
// return before its deadline or unwoken, so each checks what it waits for again.
class Waker {
 public:
  explicit Waker(boost::asio::any_io_executor ex) : timer_(ex) {}
  void wake() {
    fired_ = true;
    timer_.cancel();
    if (on_wake) on_wake();
  }
  // Runs at every wake, before the sleeping task does: lets a task that is busy elsewhere (in a
  // send) still see what woke it. It must not wake anything itself.
  std::function<void()> on_wake;
  // Returns at `deadline`, or at once when woken since the last wait.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline);
  boost::asio::awaitable<void> wait() { return wait_until(Clock::time_point::max()); }

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
  int sleeping_ = 0;
};

// Tasks to wake when something they watch changes.
class Watchers {
 public:
  void add(const std::shared_ptr<Waker>& w) { list_.push_back(w); }
  void notify();

 private:
  std::vector<std::weak_ptr<Waker>> list_;
};

// The most output bytes one Stdout or Stderr record carries: the largest record whose WebSocket
// frame (a 4-byte header around the variant index, a sequence number of up to 10 bytes, a 3-byte
// length and the bytes) fits in one TLS record of 16 KiB, so that every output record leaves the
// server as one TLS record; records that follow each other share socket writes.
inline constexpr std::size_t OUTPUT_RECORD = 16384 - 4 - 1 - 10 - 3;
// One read of a command's output fills up to this many records, a quarter of the command's
// 1 MiB pipe: a fast command's output then costs few reads, and the command few wake-ups.
inline constexpr std::size_t READ_RECORDS = 16;
// Output a detached session's actor may hold back beside its log, one read per stream: a
// hand-over passes it on with the log, so a handed-over log may exceed the budget by this much.
inline constexpr std::uint64_t HELD_OUTPUT = 2 * READ_RECORDS * OUTPUT_RECORD;

// Numbered output of one session. Position i (1-based) is the i-th Stdout, Stderr or Exit the
// session produced; the payload bytes retained stay within 8 MiB, oldest dropped first.
class OutboundLog {
 public:
  static constexpr std::uint64_t BUDGET = 8u << 20;
  explicit OutboundLog(Watchers* watchers) : watchers_(watchers) {}
  void push(proto::ChannelMessage message);
  // Drops messages up to position `acked`.
  void trim(std::uint64_t acked);
  // Copies of the messages after `position`; none when some of them were dropped already.
  std::optional<std::vector<proto::ChannelMessage>> after(std::uint64_t position) const;
  // The message at `position`, shared: it stays valid after the log has dropped it. Null when
  // dropped already or not pushed yet.
  std::shared_ptr<const proto::ChannelMessage> at(std::uint64_t position) const;
  // Payload bytes of the retained messages after `position`.
  std::uint64_t payload_after(std::uint64_t position) const;
  std::uint64_t newest() const { return trimmed_ + buffer_.size(); }
  std::uint64_t trimmed() const { return trimmed_; }
  std::uint64_t bytes() const { return bytes_; }
  // Payload bytes of every Stdout and Stderr ever pushed.
  std::uint64_t pushed_bytes() const { return pushed_bytes_; }
  // A buffer of OUTPUT_RECORD bytes for the next read of output: the bytes of a dropped record
  // that nothing holds any more when there is one (their content is stale), else a new one. A
  // fast command's output thus cycles through the same few buffers.
  proto::Bytes buffer_for_output();
  // The state a successor process takes over: `trimmed` messages already dropped, then `buffer`;
  // `completed` is the completion time and exit code when the session has finished.
  void restore(std::uint64_t trimmed, std::vector<proto::ChannelMessage> buffer,
               std::optional<std::pair<std::chrono::system_clock::time_point, std::int32_t>> completed);
  // Wall-clock time and code of the first Exit pushed.
  const std::optional<std::pair<std::chrono::system_clock::time_point, std::int32_t>>& completed_at() const {
    return completed_at_;
  }

 private:
  void drop_front();
  Watchers* watchers_;
  // Shared with the channels still sending them, so that output is never copied on its way out.
  std::deque<std::shared_ptr<proto::ChannelMessage>> buffer_;
  std::vector<proto::Bytes> spare_;  // bytes of dropped records, for buffer_for_output
  std::uint64_t trimmed_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t pushed_bytes_ = 0;
  std::optional<std::pair<std::chrono::system_clock::time_point, std::int32_t>> completed_at_;
};

struct AgentHub;

// What a session's actor gives up when its session is handed to a successor process, and what a
// successor starts an actor from: duplicates of its pipes by short name ("stdin", "stdout",
// "stderr", "exit"; only those still open), the command's process group, its exit code and
// completion time once known, the output log and the client input applied.
struct SessionHandover {
  std::vector<std::pair<std::string, fsutil::Fd>> fds;
  pid_t pgid = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::chrono::system_clock::time_point> completed_at;
  std::uint64_t trimmed = 0;
  std::vector<proto::ChannelMessage> buffer;
  std::uint64_t stdin_applied = 0;
};

// One hand-over request between the server and a session's actor. The actor answers once
// (`reply`, or `closed` when it ended without answering) and then, until `decision` is set,
// does nothing else: its output readers stay parked, so nothing is read past the snapshot.
struct HandoverRequest {
  std::optional<std::expected<SessionHandover, std::error_code>> reply;
  bool closed = false;
  std::optional<bool> decision;  // true: committed, the actor ends leaving the command running
  std::shared_ptr<Waker> replied, decided;
};

// The server's end of a request that was answered: `commit` releases the actor; dropping it
// unsent abandons the hand-over and the actor carries on as before.
class HandoverCommit {
 public:
  explicit HandoverCommit(std::shared_ptr<HandoverRequest> r) : r_(std::move(r)) {}
  HandoverCommit(HandoverCommit&&) noexcept = default;
  HandoverCommit& operator=(HandoverCommit&&) = delete;
  ~HandoverCommit() { decide(false); }
  void commit() { decide(true); }

 private:
  void decide(bool committed);
  std::shared_ptr<HandoverRequest> r_;
};

// One client record for the actor, with the owner generation of the attachment that read it;
// or a hand-over request, which the actor serves whoever owns the session.
struct SessionInput {
  proto::ChannelMessage message;
  std::uint64_t owner = 0;
  std::shared_ptr<HandoverRequest> handover;
};

struct Session {
  static constexpr std::size_t INPUT_CAPACITY = 8;

  Session() : log(&watchers) {}
  Session(const Session&) = delete;

  Watchers watchers;                   // attach loops: output, owner, abort, room and actor end
  std::deque<SessionInput> input;      // at most INPUT_CAPACITY, read by the actor alone
  std::shared_ptr<Waker> actor_waker;  // wakes the actor for input
  std::function<void()> kill;          // the actor's abort: kills the process group at once
  // Wakes the actor's output readers when the owner caught up or a client attached.
  std::shared_ptr<Waker> output_room;
  // Payload bytes the owning attachment has been sent (counted like `OutboundLog::pushed_bytes`).
  std::uint64_t owner_sent_bytes = 0;
  // Whether `payload` more bytes of output must wait, both to be read from the command and, once
  // read, to be logged. While a client is attached, output goes on only while that client is less
  // than half the log's budget behind, so a fast command cannot push unsent output out of the log
  // (nor can output held from before, when a client resumes far behind). While none is, output
  // goes on only while the log has room for it: the log then keeps everything after the last
  // acknowledgement, and the rest waits in the command's pipe until a client resumes or the
  // session expires. Once a client has acknowledged output, the log keeps to that room while one
  // is attached too: output sent is not yet received, and a connection that goes away takes
  // what was in its buffers with it, which the client's resume then asks for again.
  bool output_blocked(std::uint64_t payload = OUTPUT_RECORD) const {
    const bool full = log.bytes() + payload > OutboundLog::BUDGET;
    if (attached > 0)
      return log.pushed_bytes() - owner_sent_bytes >= OutboundLog::BUDGET / 2 || (client_acknowledges && full);
    return full;
  }
  // Whether a client has acknowledged output of this session (an acknowledgement of none does
  // not count): one that never does is paced by what it has been sent alone, so that it never
  // waits for an acknowledgement it will not send.
  bool client_acknowledges = false;
  bool abort = false;
  bool actor_done = false;             // the actor has ended; nothing more will be logged
  OutboundLog log;
  std::uint64_t stdin_applied = 0;
  std::uint64_t owner = 0;
  std::shared_ptr<AgentHub> agent;
  int attached = 0;
  std::optional<Clock::time_point> detached_at = Clock::now();
  bool resumable = false;

  // Takes ownership for a new attachment unless the log lost output after `last_seq_seen`:
  // (claimed, owner generation).
  std::pair<bool, std::uint64_t> claim(std::uint64_t last_seq_seen);
  bool input_full() const { return input.size() >= INPUT_CAPACITY; }
  void push_input(SessionInput in);
};

// Sets the abort flag and wakes the actor; it kills the command's process group.
void request_abort(Session& session);

// Counts one attached connection for as long as it lives.
class AttachGuard {
 public:
  explicit AttachGuard(std::shared_ptr<Session> s);
  AttachGuard(AttachGuard&& o) noexcept : session_(std::move(o.session_)) {}
  AttachGuard& operator=(AttachGuard&&) = delete;
  ~AttachGuard();

 private:
  std::shared_ptr<Session> session_;
};

class SessionRegistry;

// One held slot of the registry; released when dropped unfilled.
class SessionReservation {
 public:
  explicit SessionReservation(SessionRegistry* r) : registry_(r) {}
  SessionReservation(SessionReservation&& o) noexcept : registry_(std::exchange(o.registry_, nullptr)) {}
  SessionReservation& operator=(SessionReservation&&) = delete;
  ~SessionReservation();
  AttachGuard insert(std::string token, std::shared_ptr<Session> session);

 private:
  SessionRegistry* registry_;
};

class SessionRegistry {
 public:
  static constexpr std::size_t CAPACITY = 64;
  // A slot, evicting the finished detached session that finished first when all are taken;
  // none when no slot can be had.
  std::optional<SessionReservation> reserve();
  std::optional<std::pair<std::shared_ptr<Session>, AttachGuard>> get_attached(const std::string& token);
  void remove(const std::string& token);
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> entries() const;
  // Running sessions detached for `detached_ttl`, finished ones detached and finished for
  // `result_ttl`.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> remove_expired(Clock::duration detached_ttl,
                                                                                Clock::duration result_ttl);
  std::size_t size() const { return sessions_.size(); }
  std::size_t reserved() const { return reserved_; }

 private:
  friend class SessionReservation;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::size_t reserved_ = 0;
};

// 32 bytes from /dev/urandom as 64 lowercase hexadecimal digits.
std::expected<std::string, std::error_code> new_resume_token();

// Starts the command: through the shell wrapper (`shell -c command`, with a clean environment
// and the exit status reported on a pipe) or, when `prepared` is given, that command as it is.
// The child leads a new process group. The session's actor runs on `ex` until the command's
// output and exit are logged, or until abort. Input the command no longer reads fails the
// session's input (later input is dropped) while its output and exit still arrive: the first
// session makes this process ignore SIGPIPE.
std::expected<std::shared_ptr<Session>, std::error_code> start_session(
    boost::asio::any_io_executor ex, const std::string& shell, const std::string& command,
    std::optional<process::Command> prepared, bool resumable, std::shared_ptr<AgentHub> agent,
    const std::vector<std::pair<std::string, std::string>>& env);

// Starts an actor for a session handed over by an earlier server process: its pipes, process
// group and log come from `state`. The command is not this process's child; its group is
// signalled on abort only while its exit code is still unknown.
std::shared_ptr<Session> adopt_session(boost::asio::any_io_executor ex, SessionHandover state);

// The exit code an exit-status line names: a trimmed signed 32-bit decimal, else 255.
std::int32_t parse_exit_line(std::string_view line);

}  // namespace session_server
