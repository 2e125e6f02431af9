// The shared state that lets a session outlive its connection: the outbound log's numbering,
// budget and replay, the registry's slots and eviction, expiry, the session actor, and the agent
// relay's queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "session-server/agent.h"
#include "session-server/session.h"
#include "tests/support/tempdir.h"

namespace {

using proto::Bytes;

proto::ChannelMessage out(std::uint64_t seq, std::size_t n) { return proto::Stdout{seq, Bytes(n, 'x')}; }

TEST(OutboundLog, NumbersTrimsAndReplays) {
  session_server::Watchers w;
  session_server::OutboundLog log(&w);
  EXPECT_EQ(log.after(0)->size(), 0u);  // empty, not none
  for (std::uint64_t i = 1; i <= 3; ++i) log.push(out(i, 1));
  EXPECT_EQ(log.after(0)->size(), 3u);
  EXPECT_EQ(log.after(3)->size(), 0u);
  EXPECT_EQ(log.after(7)->size(), 0u);  // a client claiming more than exists gets nothing
  log.trim(1);
  EXPECT_EQ(log.trimmed(), 1u);
  EXPECT_FALSE(log.after(0));
  EXPECT_EQ(log.after(1)->size(), 2u);
  log.trim(10);
  EXPECT_EQ(log.trimmed(), 3u);
  EXPECT_EQ(log.newest(), 3u);
  EXPECT_EQ(log.bytes(), 0u);
}

TEST(OutboundLog, AMessageTakenOutlivesItsDrop) {
  session_server::Watchers w;
  session_server::OutboundLog log(&w);
  log.push(out(1, 3));
  log.push(out(2, 1));
  auto first = log.at(1);
  EXPECT_FALSE(log.at(0));
  EXPECT_FALSE(log.at(3));  // not pushed yet
  log.trim(1);
  EXPECT_FALSE(log.at(1));
  // A channel still sending the dropped message holds it whole.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, out(1, 3));
  EXPECT_EQ(*log.at(2), out(2, 1));
}

// Buffers of dropped output come back for the next reads, but never one that a channel still
// holds: its bytes are on their way to the client.
TEST(OutboundLog, ReusesOnlyTheBuffersNothingHolds) {
  session_server::Watchers w;
  session_server::OutboundLog log(&w);
  auto full = [](std::uint64_t seq, char c) {
    return proto::ChannelMessage(proto::Stdout{seq, Bytes(session_server::OUTPUT_RECORD, c)});
  };
  log.push(full(1, 'a'));
  log.push(full(2, 'b'));
  auto held = log.at(1);
  const std::uint8_t* free_bytes = std::get<proto::Stdout>(*log.at(2)).data.data();
  log.trim(2);
  Bytes next = log.buffer_for_output();
  EXPECT_EQ(next.size(), session_server::OUTPUT_RECORD);
  EXPECT_EQ(next.data(), free_bytes);  // record 2's buffer, which nothing held
  std::fill(next.begin(), next.end(), 'z');
  EXPECT_EQ(*held, full(1, 'a'));
  Bytes fresh = log.buffer_for_output();
  EXPECT_EQ(fresh.size(), session_server::OUTPUT_RECORD);
}

TEST(OutboundLog, KeepsEightMebibytesOfOutput) {
  session_server::Watchers w;
  session_server::OutboundLog log(&w);
  log.push(out(1, session_server::OutboundLog::BUDGET));
  EXPECT_EQ(log.trimmed(), 0u);  // exactly the budget stays
  log.push(proto::Exit{2, 0});
  EXPECT_EQ(log.trimmed(), 0u);  // records without payload cost nothing
  log.push(out(3, 1));
  EXPECT_EQ(log.trimmed(), 1u);
  EXPECT_EQ(log.bytes(), 1u);
  log.push(proto::Exit{4, 9});
  EXPECT_EQ(log.completed_at()->second, 0);  // the first Exit counts
}

TEST(SessionRegistry, ReservesEvictsAndExpires) {
  session_server::SessionRegistry reg;
  std::vector<session_server::SessionReservation> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::move(*reg.reserve()));
  EXPECT_FALSE(reg.reserve());  // 64 reservations and no session: no slot
  held.pop_back();
  // 63 sessions: finished and detached ones can be evicted, earliest finish first.
  std::vector<std::shared_ptr<session_server::Session>> sessions;
  for (int i = 0; i < 63; ++i) {
    auto s = std::make_shared<session_server::Session>();
    if (i == 5 || i == 9) s->log.push(proto::Exit{1, 0});
    sessions.push_back(s);
    { auto guard = held.back().insert("t" + std::to_string(i), s); }
    held.pop_back();
  }
  auto one = reg.reserve();
  ASSERT_TRUE(one);
  EXPECT_EQ(reg.size() + reg.reserved(), 64u);
  auto two = reg.reserve();  // full: the session that finished first makes room
  ASSERT_TRUE(two);
  EXPECT_FALSE(reg.get_attached("t5"));
  EXPECT_TRUE(reg.get_attached("t9"));
  auto three = reg.reserve();
  ASSERT_TRUE(three);
  EXPECT_FALSE(reg.get_attached("t9"));
  EXPECT_FALSE(reg.reserve());  // running sessions are never evicted
  // Claims and attach guards.
  auto s = sessions[0];
  EXPECT_EQ(s->claim(0), std::make_pair(true, std::uint64_t(1)));
  EXPECT_EQ(s->claim(0), std::make_pair(true, std::uint64_t(2)));
  {
    auto a = reg.get_attached("t0");
    auto b = reg.get_attached("t0");
    EXPECT_EQ(s->attached, 2);
    EXPECT_FALSE(s->detached_at);
  }
  EXPECT_TRUE(s->detached_at);
  // Expiry: a running session after the detached lifetime; a finished one after a minute.
  EXPECT_TRUE(reg.remove_expired(std::chrono::hours(1), std::chrono::seconds(60)).empty());
  EXPECT_EQ(reg.remove_expired(std::chrono::seconds(0), std::chrono::seconds(60)).size(), 61u);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(SessionActor, ExitCodesParse) {
  struct Case {
    std::string line;
    std::int32_t code;
  } cases[] = {{" 3 ", 3}, {"-1", -1}, {"+7", 7}, {"abc", 255}, {"", 255}, {"2147483648", 255},
               {"-2147483648", INT32_MIN}, {"1 2", 255}};
  for (const auto& c : cases) EXPECT_EQ(session_server::parse_exit_line(c.line), c.code) << c.line;
}

// Runs a command through the shell wrapper and returns what it logged.
std::pair<std::string, std::vector<proto::ChannelMessage>> run(const std::string& command,
                                                               std::vector<std::pair<std::string, std::string>> env = {}) {
  boost::asio::io_context io;
  auto s = session_server::start_session(io.get_executor(), "/bin/sh", command, std::nullopt, false, nullptr, env);
  EXPECT_TRUE(s);
  while (!(*s)->actor_done) io.run_one();
  std::string text;
  auto all = *(*s)->log.after(0);
  for (auto& m : all)
    if (auto* o = std::get_if<proto::Stdout>(&m)) text.append(o->data.begin(), o->data.end());
  return {text, all};
}

TEST(SessionActor, ShellWrapperGivesACleanEnvironmentAndNumbersOutput) {
  auto [text, all] = run("echo hi; exit 5");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], proto::ChannelMessage(proto::Stdout{1, Bytes{'h', 'i', '\n'}}));
  EXPECT_EQ(all[1], proto::ChannelMessage(proto::Exit{2, 5}));
  testing_support::ScopedEnv lang("LANG", "C"), lc("LC_TIME", "C"), tz("TZ", std::nullopt), foo("FOO", "1");
  auto [env, _] = run("env | cut -d= -f1 | sort | tr '\\n' ' '; test -e /proc/self/fd/3 && echo fd3",
                      {{"EXTRA", "1"}});
  // PWD comes from the shell itself; FOO and descriptor 3 do not reach the command.
  EXPECT_EQ(env, "EXTRA HOME LANG LC_TIME LOGNAME PATH PWD SHELL USER ");
  auto [big, chunks] = run("head -c 100000 /dev/zero");
  EXPECT_EQ(big, std::string(100000, '\0'));
  for (auto& m : chunks)
    if (auto* o = std::get_if<proto::Stdout>(&m)) {
      EXPECT_LE(o->data.size(), session_server::OUTPUT_RECORD);
    }
  // The largest output record, with the largest sequence number, in its WebSocket frame (a
  // 4-byte header) fills one TLS record of 16 KiB at most.
  auto largest = proto::encode(proto::ChannelMessage(proto::Stdout{UINT64_MAX, Bytes(session_server::OUTPUT_RECORD)}));
  ASSERT_TRUE(largest);
  EXPECT_LE(largest->size() + 4, 16384u);
}

// A command that closes its input early: input written after that finds no reader. The input
// fails quietly (whatever follows is dropped) and the command's output and exit still arrive;
// the write never raises a signal that would end the server. The command waits on a gate that
// opens only once that input has been dealt with.
TEST(SessionActor, InputTheCommandNoLongerReadsFailsQuietly) {
  testing_support::TempDir dir;
  const std::string gate = (dir / "gate").string();
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  boost::asio::io_context io;
  process::Command cmd("/bin/sh", {"-c", "read a; exec 0<&-; echo \"got $a\"; read b < " + gate + "; echo done"});
  auto s = session_server::start_session(io.get_executor(), "/bin/sh", "", cmd, false, nullptr, {});
  ASSERT_TRUE(s);
  session_server::Session& session = **s;
  auto out = [&] {
    std::string text;
    auto logged = session.log.after(session.log.trimmed());
    for (auto& m : *logged)
      if (auto* o = std::get_if<proto::Stdout>(&m)) text.append(o->data.begin(), o->data.end());
    return text;
  };
  session.push_input({proto::Stdin{1, Bytes{'x', '\n'}}, 0, nullptr});
  while (out().find("got x") == std::string::npos) io.run_one();
  session.push_input({proto::Stdin{2, Bytes{'y', '\n'}}, 0, nullptr});
  session.push_input({proto::StdinEof{3}, 0, nullptr});
  // The actor takes the end of input only once the write before it has finished.
  while (!session.input.empty()) io.run_one();
  std::ofstream(gate) << "go\n";
  while (!session.actor_done) io.run_one();
  EXPECT_EQ(out(), "got x\ndone\n");
  EXPECT_EQ(session.stdin_applied, 1u);
  ASSERT_TRUE(session.log.completed_at());
  EXPECT_EQ(session.log.completed_at()->second, 0);
}

// A detached session whose command writes both streams faster than anyone reads: once the log is
// full, both output readers sleep on the session's one waker until a client makes room. They
// must really sleep: with nothing else to do, the server thread has nothing left to run.
TEST(SessionActor, BothReadersOfAFullLogSleep) {
  using session_server::OutboundLog;
  boost::asio::io_context io;
  process::Command cmd("/bin/sh", {"-c", "yes out & yes err >&2; wait"});
  auto made = session_server::start_session(io.get_executor(), "/bin/sh", "", cmd, true, nullptr, {});
  ASSERT_TRUE(made);
  auto s = *made;
  while (s->log.bytes() + session_server::OUTPUT_RECORD <= OutboundLog::BUDGET) io.run_one();
  // Each reader has at most one read still to finish and hold beside the log; then nothing is
  // ready to run.
  int ran = 0;
  while (io.poll_one() && ran < 100000) ++ran;
  EXPECT_LT(ran, 100000) << "the output readers keep waking each other";
  EXPECT_LE(s->log.bytes(), OutboundLog::BUDGET);
  s->abort = true;
  s->actor_waker->wake();
  while (!s->actor_done) io.run_one();
}

// A FIFO the command waits on once. Each wait has a gate of its own: a command that opened the
// same FIFO again at once could find the test's last writer still holding it, read the end of
// that writer's words and go on without waiting.
std::string make_gate(const testing_support::TempDir& dir, const std::string& name) {
  auto path = (dir / name).string();
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  return path;
}

// A client resuming a detached session is sent everything after its last acknowledgement, even
// when the actor holds output beside a full log: that output waits for room as a new read would,
// instead of pushing out of the log what the client has not been sent. The command writes all
// but one record's room of the log, then two records at once, so that one of them stays held.
TEST(SessionActor, OutputHeldBesideAFullLogWaitsForAResumingClient) {
  using session_server::OutboundLog;
  using session_server::OUTPUT_RECORD;
  testing_support::TempDir dir;
  const std::string gate = make_gate(dir, "gate"), end = make_gate(dir, "end"), written = (dir / "written").string();
  const std::uint64_t first = OutboundLog::BUDGET - OUTPUT_RECORD - 1, second = 2 * OUTPUT_RECORD;
  boost::asio::io_context io;
  process::Command cmd("/bin/sh",
                       {"-c", "head -c " + std::to_string(first) + " /dev/zero; read g < " + gate + "; head -c " +
                                  std::to_string(second) + " /dev/zero; : > " + written + "; read g < " + end});
  auto made = session_server::start_session(io.get_executor(), "/bin/sh", "", cmd, true, nullptr, {});
  ASSERT_TRUE(made);
  auto s = *made;
  while (s->log.bytes() < first) io.run_one();
  std::ofstream(gate) << "go\n";
  // Both records are in the pipe before the actor reads again, so that one read takes both.
  for (int i = 0; i < 15000 && !std::filesystem::exists(written); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a hang detector
  while (s->log.bytes() < first + OUTPUT_RECORD) io.run_one();
  io.poll();
  ASSERT_EQ(s->log.bytes(), first + OUTPUT_RECORD);  // the second record is held
  ASSERT_EQ(s->log.trimmed(), 0u);

  // The client resumes from the start, as the server's attach does it.
  session_server::AttachGuard guard(s);
  ASSERT_TRUE(s->claim(0).first);
  s->owner_sent_bytes = 0;
  io.poll();
  EXPECT_EQ(s->log.trimmed(), 0u);
  // Sent and acknowledged record by record, it gets every byte in order.
  std::uint64_t cursor = 0, bytes = 0;
  while (bytes < first + second) {
    ASSERT_GE(cursor, s->log.trimmed()) << "output the client was not sent was dropped";
    if (auto m = s->log.at(cursor + 1)) {
      ++cursor;
      if (auto* o = std::get_if<proto::Stdout>(m.get())) {
        bytes += o->data.size();
        s->owner_sent_bytes += o->data.size();
      }
      s->log.trim(cursor);
      s->output_room->wake();
      continue;
    }
    io.run_one();
  }
  EXPECT_EQ(bytes, first + second);
  std::ofstream(end) << "end\n";
  while (!s->actor_done) io.run_one();
}

// Waits, as a hang detector, until the command has made `path`: it has written what comes before.
void await_file(const std::string& path) {
  for (int i = 0; i < 15000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(path));
}

// Hands the session over as a restart does and returns what its actor passed on; the actor ends.
session_server::SessionHandover hand_over(boost::asio::io_context& io, session_server::Session& s) {
  auto req = std::make_shared<session_server::HandoverRequest>();
  req->replied = std::make_shared<session_server::Waker>(io.get_executor());
  req->decided = std::make_shared<session_server::Waker>(io.get_executor());
  s.push_input({proto::Cancel{}, 0, req});
  while (!req->reply && !req->closed) io.run_one();
  EXPECT_TRUE(req->reply && *req->reply);
  auto state = std::move(**req->reply);
  session_server::HandoverCommit(req).commit();
  while (!s.actor_done) io.run_one();
  return state;
}

std::uint64_t payload(const std::vector<proto::ChannelMessage>& buffer) {
  std::uint64_t total = 0;
  for (auto& m : buffer) {
    if (auto* o = std::get_if<proto::Stdout>(&m)) total += o->data.size();
    if (auto* e = std::get_if<proto::Stderr>(&m)) total += e->data.size();
  }
  return total;
}

// A detached session handed over with output held beside its full log, and handed over again
// after a client came and went and the command wrote both streams: what the second hand-over
// passes on stays within what a successor takes over (the log's budget and one read per stream),
// as it did the first time. The command writes all but one record's room of the log, then two
// records, one of them held; later a full read's worth to each stream.
TEST(SessionActor, EveryHandOverPassesOnAtMostTheBudgetAndOneReadPerStream) {
  using session_server::HELD_OUTPUT;
  using session_server::OutboundLog;
  using session_server::OUTPUT_RECORD;
  using session_server::READ_RECORDS;
  testing_support::TempDir dir;
  const std::string gate = make_gate(dir, "gate"), again_gate = make_gate(dir, "again"),
                    last_gate = make_gate(dir, "last"), mark = (dir / "mark").string();
  const std::uint64_t first = OutboundLog::BUDGET - OUTPUT_RECORD - 1, read = READ_RECORDS * OUTPUT_RECORD;
  auto bytes = [](std::uint64_t n) { return "head -c " + std::to_string(n) + " /dev/zero"; };
  boost::asio::io_context io;
  process::Command cmd("/bin/sh", {"-c", bytes(first) + "; read g < " + gate + "; " + bytes(2 * OUTPUT_RECORD) +
                                             "; : > " + mark + "1; read g < " + again_gate + "; " + bytes(read) + "; " +
                                             bytes(read) + " >&2; : > " + mark + "2; read g < " + last_gate});
  auto made = session_server::start_session(io.get_executor(), "/bin/sh", "", cmd, true, nullptr, {});
  ASSERT_TRUE(made);
  auto s = *made;
  while (s->log.bytes() < first) io.run_one();
  std::ofstream(gate) << "go\n";
  await_file(mark + "1");
  io.poll();
  ASSERT_EQ(s->log.bytes(), first + OUTPUT_RECORD);  // the second record is held
  auto state = hand_over(io, *s);
  EXPECT_LE(payload(state.buffer), OutboundLog::BUDGET + HELD_OUTPUT);

  // The successor: a client resumes from the newest record and leaves again while the command
  // is quiet, so that a read of each stream is waiting when it writes.
  auto next = session_server::adopt_session(io.get_executor(), std::move(state));
  {
    session_server::AttachGuard guard(next);
    ASSERT_TRUE(next->claim(next->log.newest()).first);
    next->owner_sent_bytes = next->log.pushed_bytes();
    io.poll();
  }
  std::ofstream(again_gate) << "go\n";
  await_file(mark + "2");
  io.poll();
  auto again = hand_over(io, *next);
  EXPECT_LE(payload(again.buffer), OutboundLog::BUDGET + HELD_OUTPUT);
  for (std::size_t i = 0; i < again.buffer.size(); ++i) {
    auto seq = std::visit(
        [](auto& m) -> std::uint64_t {
          if constexpr (requires { m.seq; }) return m.seq;
          return 0;
        },
        again.buffer[i]);
    ASSERT_EQ(seq, again.trimmed + i + 1);
  }

  auto last = session_server::adopt_session(io.get_executor(), std::move(again));
  session_server::request_abort(*last);
  while (!last->actor_done) io.run_one();

  // Held output taken over with both streams at their end still reaches a client, the exit after
  // it.
  session_server::SessionHandover ended;
  ended.exit_code = 6;
  ended.buffer = {proto::Stdout{1, Bytes(OutboundLog::BUDGET, 'a')}, proto::Stderr{2, Bytes(OUTPUT_RECORD, 'b')}};
  auto closed = session_server::adopt_session(io.get_executor(), std::move(ended));
  session_server::AttachGuard guard(closed);
  ASSERT_TRUE(closed->claim(1).first);
  closed->owner_sent_bytes = closed->log.pushed_bytes();
  while (!closed->actor_done) io.run_one();
  ASSERT_EQ(closed->log.newest(), 3u);
  ASSERT_TRUE(closed->log.at(2));
  EXPECT_EQ(*closed->log.at(2), proto::ChannelMessage(proto::Stderr{2, Bytes(OUTPUT_RECORD, 'b')}));
  EXPECT_EQ(*closed->log.at(3), proto::ChannelMessage(proto::Exit{3, 6}));
}

// An agent channel whose client reads nothing: every send stands until the channel is dropped,
// and the client ends when the test says.
class DeafChannel final : public session_server::channel::Channel {
 public:
  using Error = session_server::ServerError;
  template <class T>
  using Task = session_server::channel::Task<T>;
  explicit DeafChannel(boost::asio::any_io_executor ex)
      : dropped_(std::make_shared<session_server::Waker>(ex)), heard_(std::make_shared<session_server::Waker>(ex)) {}
  Task<void> send_bytes(proto::Bytes) override { return stand(); }
  Task<void> send_shared(std::shared_ptr<const proto::ChannelMessage>, bool) override { return stand(); }
  Task<std::optional<proto::Bytes>> next() override {
    while (!finished_ && !aborted_) co_await heard_->wait();
    co_return std::optional<proto::Bytes>();
  }
  boost::asio::awaitable<void> close() override { co_return; }
  bool websocket() const override { return false; }
  void abort() override {
    aborted_ = true;
    dropped_->wake();
    heard_->wake();
  }
  void finish() {
    finished_ = true;
    heard_->wake();
  }

 private:
  Task<void> stand() {
    while (!aborted_) co_await dropped_->wait();
    co_return std::unexpected(Error::io("dropped"));
  }
  std::shared_ptr<session_server::Waker> dropped_, heard_;
  bool aborted_ = false, finished_ = false;
};

// A local agent connection whose data filled the queue of an agent channel that stopped taking
// it ends when that channel goes, as it would with room in the queue: the command's agent client
// learns at once that no answer will come, and the relay touches nothing of the queue gone.
TEST(AgentRelay, AConnectionWaitingForRoomEndsWithItsChannel) {
  boost::asio::io_context io;
  auto hub = session_server::start_agent_hub(io.get_executor());
  ASSERT_TRUE(hub);
  auto ch = std::make_shared<DeafChannel>(io.get_executor());
  boost::asio::co_spawn(
      io,
      [ch, hub = *hub]() -> boost::asio::awaitable<void> {
        (void)co_await session_server::agent::handle_agent_channel(ch, hub);
        ch->abort();  // as the server drops an agent channel's connection
      },
      boost::asio::detached);
  io.poll();
  fsutil::Fd local(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, (*hub)->socket_path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(local.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Written until the relay takes no more: the queue is full and the relay waits for room.
  const std::string chunk(65536, 'x');
  for (;;) {
    std::size_t wrote = 0;
    for (ssize_t n; (n = ::write(local.get(), chunk.data(), chunk.size())) > 0;) wrote += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    if (io.poll() == 0 && wrote == 0) break;
  }
  ch->finish();
  io.poll();
  pollfd p{local.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  // Closed with what was written still unread: the end shows as a reset.
  char c;
  EXPECT_EQ(::read(local.get(), &c, 1), -1);
  EXPECT_EQ(errno, ECONNRESET) << "the local connection is still open";
}

}  // namespace
