#include "session-server/server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>

#include "session-server/agent.h"
#include "session-server/channel.h"
#include "core/fsutil/atomic.h"
#include "session-server/handover.h"
#include "session-server/quic.h"
#include "session-server/session.h"
#include "session-server/strangers.h"
#include "session-server/websocket.h"

namespace session_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using channel::Channel;
using channel::Task;

namespace {

// Refuses with a fixed reason (the text is copied before anything is awaited).
asio::awaitable<void> deny_with(std::shared_ptr<Channel> ch, const char* reason) {
  std::string text(reason);
  co_await channel::deny(std::move(ch), std::move(text));
}

constexpr auto HANDSHAKE_LIMIT = std::chrono::seconds(5);
constexpr std::size_t MANAGED_COMMAND_MAX = 4096;
constexpr auto RESULT_TTL = std::chrono::seconds(60);
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384:P-521";
// TLS 1.3 suites in the server's order, the server's choice winning: AES-128-GCM first, the
// cheapest to encrypt bulk output with on processors with AES instructions (ten rounds a block
// against AES-256's fourteen); the others stay allowed.
constexpr const char* TLS13_SUITES = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

bool valid_utf8(std::string_view s) { return proto::encode(proto::Welcome{std::string(s), ""}).has_value(); }

std::string welcome_user() {
  const char* user = std::getenv("USER");
  if (!user || !valid_utf8(user)) return {};
  return user;
}

std::uint64_t payload_bytes(const proto::ChannelMessage& m) {
  if (auto* o = std::get_if<proto::Stdout>(&m)) return o->data.size();
  if (auto* e = std::get_if<proto::Stderr>(&m)) return e->data.size();
  return 0;
}

ServerError io_error(const boost::system::error_code& ec) { return ServerError::io(ec.message()); }
ServerError io_error(const std::error_code& ec) { return ServerError::io(ec.message()); }

// The sends of one attachment. A client that stops reading leaves a send standing; it must not
// hold the attachment, and with it the session, for ever: a takeover or an abort cuts the send at
// once, and the attachment's watchdog cuts it when the device lost its authorization or the
// client has been silent (WebSocket) or the send has stood still (any channel) for the silence
// limit. A cut drops the connection; the attach loop then ends as the cut says.
struct SendWatch {
  enum class Cut { TakenOver, Aborted, Refused, Silent };
  bool sending = false;
  bool closing = false;  // the send is the attachment's goodbye: only the time limit cuts it
  Clock::time_point since{};
  Clock::time_point last_activity{};  // when the client last delivered a record
  std::optional<Cut> cut;
  bool over = false;  // the attachment has ended; the watchdog stops
  std::shared_ptr<Waker> tick;
};

}  // namespace

std::string Endpoint::text() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool loopback(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// Collected by `prepare_handover`, released by `commit_handover`. Dropping it unreleased closes
// the duplicates and tells every actor that answered to carry on.
struct PreparedHandover {
  std::vector<std::pair<std::string, fsutil::Fd>> fds;
  std::vector<std::pair<std::string, HandoverCommit>> commits;
};

struct Server::Impl {
  asio::io_context io{1};
  asio::signal_set signals{io};
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<const auth::Auth> auth;
  std::string shell;
  SessionRegistry registry;
  std::optional<std::pair<CommandFilter, AuthorizationCheck>> managed;
  std::unique_ptr<quic::Listener> quic;
  // Connections not yet past the bearer token, per transport (a QUIC one from its first packet).
  Strangers tcp_strangers, quic_strangers;
  std::vector<std::pair<std::string, std::string>> env;
  Clock::duration detached_ttl{};
  bool stopping = false;
  bool shutting = false;
  std::optional<ServerError> fatal;
  asio::thread_pool blocking{1};  // identity-provider fetches, off the server thread

  bool authorized() const { return !managed || managed->second(); }

  Task<proto::Bytes> next_within(std::shared_ptr<Channel> ch, Clock::duration limit);
  Task<void> handle_connection(std::shared_ptr<Channel> ch, std::shared_ptr<void> unauthenticated_slot);
  // Serves an attached client until it detaches: replays the output it has not seen, pumps its
  // records into the session's input, and detaches as the session, the client or a cut says.
  struct Attachment;
  Task<void> attach(std::shared_ptr<Channel> ch, std::string token, std::shared_ptr<Session> s, AttachGuard guard,
                    std::uint64_t last_seq_seen);
  std::chrono::milliseconds silence_limit{};
  // The attach tick: every second in managed mode, else every 15 s; never longer than a third
  // of the silence limit, so that pings and drops keep their timing under a shorter limit, and
  // never shorter than 10 ms.
  Clock::duration tick_period() const {
    Clock::duration base = managed ? std::chrono::seconds(1) : std::chrono::seconds(15);
    return std::clamp<Clock::duration>(silence_limit / 3, std::chrono::milliseconds(10), base);
  }
  void cut_send(SendWatch& watch, SendWatch::Cut why, std::shared_ptr<Channel> ch) {
    watch.cut = why;
    // Dropped from a fresh handler: the cut may come from inside a wake-up of the session's
    // watchers, where no channel code runs.
    asio::post(io, [ch = std::move(ch)] { ch->abort(); });
  }
  asio::awaitable<void> watch_sends(std::shared_ptr<SendWatch> watch, std::shared_ptr<Channel> ch,
                                    Clock::duration period);
  asio::awaitable<void> tcp_connection(tcp::socket socket);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> authorization_ticks();
  asio::awaitable<void> expire_sessions();
  asio::awaitable<void> shut_down();
  Task<void> hand_over();
  Task<PreparedHandover> prepare_handover(const std::filesystem::path& runtime_dir);
  std::vector<std::pair<std::string, fsutil::Fd>> commit_handover(PreparedHandover prepared);
  std::expected<void, ServerError> take_over();
  void arm_signals();
  void abort_all();
};

Task<proto::Bytes> Server::Impl::next_within(std::shared_ptr<Channel> ch, Clock::duration limit) {
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(io, limit);
  timer.async_wait([ch, fired](const boost::system::error_code& ec) {
    if (ec) return;
    *fired = true;
    ch->abort();
  });
  auto r = co_await ch->next();
  timer.cancel();
  if (*fired) co_return std::unexpected(ServerError::of(ServerError::Kind::HandshakeTimeout));
  if (!r) co_return std::unexpected(r.error());
  if (!*r) co_return std::unexpected(ServerError::of(ServerError::Kind::ClientClosed));
  co_return std::move(**r);
}

Task<void> Server::Impl::handle_connection(std::shared_ptr<Channel> ch, std::shared_ptr<void> unauthenticated_slot) {
  auto hello_bytes = co_await next_within(ch, HANDSHAKE_LIMIT);
  if (!hello_bytes) co_return std::unexpected(hello_bytes.error());
  auto hello = proto::decode_hello(*hello_bytes);
  if (!hello) co_return std::unexpected(ServerError::protocol(hello.error()));
  const auth::AuthError rejected{auth::AuthError::Kind::Rejected, {}, {}};
  if (!authorized()) {
    co_await ch->close();
    co_return std::unexpected(ServerError::auth(rejected));
  }
  std::expected<void, auth::AuthError> verdict;
  if (auth->oidc) {
    // A key-set fetch blocks; it runs on the side so that other connections go on. The check is
    // a named value moved into the spawn, never a temporary of the co_await expression: GCC 12
    // frees what such a temporary holds twice, with the copy the spawn made (on the pool's
    // thread) and again when this coroutine ends.
    auto check = [a = auth, token = hello->token]() -> asio::awaitable<std::expected<void, auth::AuthError>> {
      co_return a->verify(token);
    };
    verdict = co_await asio::co_spawn(blocking, std::move(check), use_awaitable);
  } else {
    verdict = auth->verify(hello->token);
  }
  if (!verdict) {
    co_await ch->close();
    co_return std::unexpected(ServerError::auth(verdict.error()));
  }
  unauthenticated_slot.reset();
  proto::Welcome welcome{welcome_user(), std::string(proto::VERSION)};
  auto welcomed = co_await ch->send(welcome);
  if (!welcomed) co_return std::unexpected(welcomed.error());

  auto request_bytes = co_await next_within(ch, HANDSHAKE_LIMIT);
  if (!request_bytes) co_return std::unexpected(request_bytes.error());
  auto request = proto::decode_exec_request(*request_bytes);
  if (!request) co_return std::unexpected(ServerError::protocol(request.error()));
  if (!authorized()) {
    co_await ch->close();
    co_return std::unexpected(ServerError::auth(rejected));
  }

  if (auto* resume = std::get_if<proto::Resume>(&*request)) {
    auto found = registry.get_attached(resume->token);
    if (!found) {
      co_await deny_with(ch, "unknown resume token");
      co_return std::unexpected(ServerError::of(ServerError::Kind::UnknownResumeToken));
    }
    co_return co_await attach(ch, resume->token, found->first, std::move(found->second), resume->last_seq_seen);
  }
  if (auto* agent = std::get_if<proto::AgentChannel>(&*request)) {
    auto found = registry.get_attached(agent->token);
    if (!found) {
      co_await deny_with(ch, "unknown resume token");
      co_return std::unexpected(ServerError::of(ServerError::Kind::UnknownResumeToken));
    }
    if (!found->first->agent) {
      co_await deny_with(ch, "agent forwarding not enabled");
      co_return std::unexpected(ServerError::of(ServerError::Kind::AgentForwardingNotRequested));
    }
    // The guard keeps the session counted as attached while its agent channel runs.
    auto result = co_await agent::handle_agent_channel(ch, found->first->agent);
    ch->abort();
    co_return result;
  }

  auto& exec = std::get<proto::Exec>(*request);
  auto reservation = registry.reserve();
  if (!reservation) {
    co_await deny_with(ch, "too many sessions");
    co_return std::expected<void, ServerError>{};
  }
  std::optional<process::Command> ready;
  if (managed) {
    const char* refusal = nullptr;
    if (exec.forward_agent) refusal = "agent forwarding disabled";
    else if (exec.command.size() > MANAGED_COMMAND_MAX) refusal = "command too large";
    else if (auto cmd = managed->first(exec.command)) ready = std::move(*cmd);
    else refusal = "command not allowed";
    if (refusal) {
      co_await deny_with(ch, refusal);
      co_return std::expected<void, ServerError>{};
    }
  }
  std::shared_ptr<AgentHub> hub;
  if (exec.forward_agent) {
    auto h = start_agent_hub(io.get_executor());
    if (!h) co_return std::unexpected(io_error(h.error()));
    hub = *h;
  }
  auto token = new_resume_token();
  if (!token) co_return std::unexpected(io_error(token.error()));
  auto session = start_session(io.get_executor(), shell, exec.command, std::move(ready), exec.resumable, hub, env);
  if (!session) co_return std::unexpected(io_error(session.error()));
  AttachGuard guard = reservation->insert(*token, *session);
  co_return co_await attach(ch, *token, *session, std::move(guard), 0);
}

// One client attached to a session: what the attach loop keeps between its steps. It lives in the
// frame of `attach`, which awaits every step; the helper tasks it starts share with it only what
// they hold by shared pointer.
struct Server::Impl::Attachment {
  using Ok = std::expected<void, ServerError>;
  // What a step leaves: the loop goes on to its next step, starts its round again, or the
  // attachment has ended with `result`.
  struct Step {
    enum Kind { next, again, ended } kind = next;
    Ok result{};
  };
  static Step ended(Ok result = {}) { return {Step::ended, std::move(result)}; }
  enum class End { Close, Drop, Quiet };

  // Client records are read by a helper task, one at a time, so that output can be sent while a
  // read is pending; the next record is read only once the previous one was taken.
  struct Inbox {
    std::optional<std::expected<std::optional<proto::Bytes>, ServerError>> slot;
    std::shared_ptr<Waker> reader;
    bool stop = false;
  };

  Impl& impl;
  std::shared_ptr<Channel> ch;
  std::string token;
  std::shared_ptr<Session> s;
  // Counts this connection as attached. It is let go the moment the attachment ends, before any
  // goodbye to a client that may never take it, so that the session detaches and ages at once.
  std::optional<AttachGuard> attached;
  std::uint64_t owner = 0;
  // Made by `start`.
  std::shared_ptr<Waker> waker{};
  std::shared_ptr<Inbox> inbox{};
  std::shared_ptr<SendWatch> watch{};
  Clock::duration period{};
  Clock::time_point next_tick{};
  std::uint64_t cursor = 0;  // the last log record this client has been sent
  std::optional<std::uint64_t> exit_position{};
  std::uint64_t acked_stdin = 0;
  std::optional<proto::ChannelMessage> pending{};  // a client record waiting for room in the input

  // Starts the reader of client records and the watchdog of sends.
  void start();
  static asio::awaitable<void> read_records(std::shared_ptr<Channel> ch, std::shared_ptr<Inbox> inbox,
                                            std::shared_ptr<Waker> waker);
  void sending(bool closing = false) {
    watch->sending = true;
    watch->closing = closing;
    watch->since = Clock::now();
  }

  // The steps of one round of the attach loop.
  // Output the client has not seen, sent from the log itself.
  asio::awaitable<Step> replay();
  // The stdin acknowledgement, when the actor applied more input.
  asio::awaitable<Step> acknowledge_input();
  // The tick: authorization, and the silence of a WebSocket client.
  asio::awaitable<Step> tick(Clock::time_point now);
  // One client record into the session's input, or the record waiting for room.
  asio::awaitable<Step> pump_input();
  asio::awaitable<Step> take(std::expected<std::optional<proto::Bytes>, ServerError> record);

  // Detaching.
  asio::awaitable<void> detach(End how);
  // Ends the session: it is no longer resumable and its actor is asked to abort.
  void forget() {
    impl.registry.remove(token);
    request_abort(*s);
  }
  asio::awaitable<void> refuse() {
    forget();
    co_await detach(End::Close);
  }
  // A send that failed: when it was cut short, the attachment ends as the cut says; otherwise
  // with the send's error.
  Task<void> send_failed(ServerError error);
};

Task<void> Server::Impl::attach(std::shared_ptr<Channel> ch, std::string token, std::shared_ptr<Session> s,
                                AttachGuard guard, std::uint64_t last_seq_seen) {
  using Ok = std::expected<void, ServerError>;
  using Step = Attachment::Step;
  Attachment a{.impl = *this, .ch = ch, .token = token, .s = s, .attached = std::move(guard)};
  auto [claimed, owner] = s->claim(last_seq_seen);
  if (!claimed) {
    co_await deny_with(ch, "replay budget exhausted");
    co_return Ok{};
  }
  a.owner = owner;
  // What this client has been sent so far, in payload bytes, for the actor's output pacing.
  if (last_seq_seen >= s->log.trimmed()) {
    std::uint64_t pending_bytes = s->log.payload_after(last_seq_seen);
    s->owner_sent_bytes = s->log.pushed_bytes() - std::min(pending_bytes, s->log.pushed_bytes());
  }
  std::optional<std::string> started_token;
  if (s->resumable) started_token = token;
  proto::ChannelMessage started = proto::Started{started_token};
  auto started_sent = co_await ch->send(started);
  if (!started_sent) {
    // A session nobody can come back to ends with the one client it had.
    if (!s->resumable) {
      registry.remove(token);
      request_abort(*s);
    }
    co_return std::unexpected(started_sent.error());
  }

  a.start();
  a.next_tick = Clock::now();
  a.cursor = last_seq_seen;

  for (;;) {
    if (!authorized()) {
      co_await a.refuse();
      co_return Ok{};
    }
    if (s->owner != owner) {
      co_await a.detach(Attachment::End::Close);
      co_return Ok{};
    }
    // Flush: output the client has not seen, then the stdin acknowledgement.
    if (auto step = co_await a.replay(); step.kind == Step::ended) co_return std::move(step.result);
    if (auto step = co_await a.acknowledge_input(); step.kind == Step::ended) co_return std::move(step.result);
    if (s->owner != owner) continue;

    auto now = Clock::now();
    if (now >= a.next_tick) {
      if (auto step = co_await a.tick(now); step.kind == Step::ended) co_return std::move(step.result);
      continue;
    }
    auto step = co_await a.pump_input();
    if (step.kind == Step::ended) co_return std::move(step.result);
    if (step.kind == Step::again) continue;
    // Nothing more will come: the actor has ended, and this client has been sent all the log holds
    // or claimed at its resume to have seen more than that.
    if (s->actor_done && !a.exit_position && a.cursor >= s->log.newest()) {
      registry.remove(token);
      co_await a.detach(Attachment::End::Close);
      co_return std::unexpected(ServerError::of(ServerError::Kind::NoExitCode));
    }
    co_await a.waker->wait_until(a.next_tick);
  }
}

void Server::Impl::Attachment::start() {
  waker = std::make_shared<Waker>(impl.io.get_executor());
  s->watchers.add(waker);

  inbox = std::make_shared<Inbox>();
  inbox->reader = std::make_shared<Waker>(impl.io.get_executor());
  asio::co_spawn(impl.io, read_records(ch, inbox, waker), asio::detached);

  period = impl.tick_period();
  watch = std::make_shared<SendWatch>();
  watch->last_activity = Clock::now();
  watch->tick = std::make_shared<Waker>(impl.io.get_executor());
  // A takeover or an abort wins over a send in progress at once (every claim and abort wakes the
  // session's watchers); a close is left to the watchdog alone.
  waker->on_wake = [impl = &impl, watch = watch, ch = ch, session = s.get(), owner = owner] {
    if (!watch->sending || watch->closing || watch->cut) return;
    if (session->owner != owner) impl->cut_send(*watch, SendWatch::Cut::TakenOver, ch);
    else if (session->abort) impl->cut_send(*watch, SendWatch::Cut::Aborted, ch);
  };
  asio::co_spawn(impl.io, impl.watch_sends(watch, ch, period), asio::detached);
}

asio::awaitable<void> Server::Impl::Attachment::read_records(std::shared_ptr<Channel> ch,
                                                             std::shared_ptr<Inbox> inbox,
                                                             std::shared_ptr<Waker> waker) {
  for (;;) {
    while (inbox->slot && !inbox->stop) co_await inbox->reader->wait();
    if (inbox->stop) co_return;
    auto r = co_await ch->next();
    if (inbox->stop) co_return;
    bool end = !r || !*r;
    inbox->slot = std::move(r);
    waker->wake();
    if (end) co_return;
  }
}

asio::awaitable<Server::Impl::Attachment::Step> Server::Impl::Attachment::replay() {
  if (exit_position) co_return Step{};
  // Each record goes out as the log holds it, shared, so the log may move on meanwhile.
  const std::uint64_t end = s->log.newest();
  while (cursor < end) {
    auto m = s->log.at(cursor + 1);
    if (!m) {
      forget();
      attached.reset();
      inbox->stop = true;
      inbox->reader->wake();
      sending(true);
      co_await deny_with(ch, "replay budget exhausted");
      co_await detach(End::Drop);
      co_return ended();
    }
    if (s->owner != owner) {
      co_await detach(End::Close);
      co_return ended();
    }
    if (s->abort || !impl.authorized()) {
      co_await refuse();
      co_return ended();
    }
    const bool is_exit = std::holds_alternative<proto::Exit>(*m);
    const std::uint64_t bytes = payload_bytes(*m);
    if (is_exit) exit_position = cursor + 1;
    sending();
    // Records that follow at once may leave together.
    auto sent = co_await ch->send_shared(std::move(m), !is_exit && cursor + 1 < end);
    watch->sending = false;
    if (!sent) co_return ended(co_await send_failed(std::move(sent.error())));
    ++cursor;
    if (s->owner == owner) {
      s->owner_sent_bytes += bytes;
      if (s->output_room) s->output_room->wake();
    }
    if (exit_position) break;
  }
  co_return Step{};
}

asio::awaitable<Server::Impl::Attachment::Step> Server::Impl::Attachment::acknowledge_input() {
  if (s->stdin_applied <= acked_stdin) co_return Step{};
  acked_stdin = s->stdin_applied;
  proto::ChannelMessage ack = proto::Ack{acked_stdin};
  sending();
  auto sent = co_await ch->send(ack);
  watch->sending = false;
  if (!sent) co_return ended(co_await send_failed(std::move(sent.error())));
  co_return Step{};
}

asio::awaitable<Server::Impl::Attachment::Step> Server::Impl::Attachment::tick(Clock::time_point now) {
  next_tick = now + period;
  if (!impl.authorized()) {
    co_await refuse();
    co_return ended();
  }
  if (ch->websocket()) {
    auto idle = now - watch->last_activity;
    if (idle >= impl.silence_limit) {
      if (!s->resumable) forget();
      co_await detach(End::Drop);
      co_return ended();
    }
    if (idle >= impl.silence_limit / 3) {
      sending();
      auto pinged = co_await ch->ping();
      watch->sending = false;
      if (!pinged) co_return ended(co_await send_failed(std::move(pinged.error())));
    }
  }
  co_return Step{};
}

asio::awaitable<Server::Impl::Attachment::Step> Server::Impl::Attachment::pump_input() {
  if (pending) {
    if (s->actor_done) {
      // The command has ended: input for it goes nowhere, but the output it left, its exit
      // included, is still owed to this client.
      pending.reset();
      co_return Step{Step::again};
    }
    if (!s->input_full()) {
      s->push_input(SessionInput{std::move(*pending), owner, nullptr});
      pending.reset();
      co_return Step{Step::again};
    }
    co_return Step{};
  }
  if (!inbox->slot) co_return Step{};
  auto r = std::move(*inbox->slot);
  inbox->slot.reset();
  inbox->reader->wake();
  watch->last_activity = Clock::now();
  co_return co_await take(std::move(r));
}

asio::awaitable<Server::Impl::Attachment::Step> Server::Impl::Attachment::take(
    std::expected<std::optional<proto::Bytes>, ServerError> r) {
  if (!r) {
    if (!s->resumable) {
      forget();
      co_await detach(End::Drop);
      co_return ended(std::unexpected(r.error()));
    }
    co_await detach(End::Drop);
    co_return ended();
  }
  if (!*r) {
    if (!s->resumable) forget();
    co_await detach(End::Drop);
    co_return ended();
  }
  auto m = proto::decode(**r);
  if (!m) {
    co_await detach(End::Drop);
    co_return ended(std::unexpected(ServerError::protocol(m.error())));
  }
  if (auto* ack = std::get_if<proto::Ack>(&*m)) {
    if (s->owner != owner) {
      co_await detach(End::Close);
      co_return ended();
    }
    // Output not sent yet cannot have been received: an acknowledgement past this client's
    // cursor drops no more than it was sent, so the output behind it stays in the log for it.
    const std::uint64_t acked = std::min(ack->seq, cursor);
    // A client that acknowledges output it was sent is kept to the log's room from now on (an
    // acknowledgement of none, which only shows that the client is there, tells nothing of how
    // it reads).
    if (acked > 0) s->client_acknowledges = true;
    s->log.trim(acked);
    if (s->output_room) s->output_room->wake();  // the room it made may let output go on
    if (exit_position && ack->seq >= *exit_position) {
      impl.registry.remove(token);
      co_await detach(End::Close);
      co_return ended();
    }
  } else if (std::holds_alternative<proto::Cancel>(*m)) {
    if (s->owner == owner) forget();
    co_await detach(End::Close);
    co_return ended();
  } else {
    pending = std::move(*m);
  }
  co_return Step{Step::again};
}

asio::awaitable<void> Server::Impl::Attachment::detach(End how) {
  attached.reset();
  inbox->stop = true;
  inbox->reader->wake();
  waker->on_wake = nullptr;
  if (how == End::Close && !watch->cut) {
    sending(true);
    co_await ch->close();
  }
  ch->abort();
  watch->over = true;
  watch->sending = false;
  watch->tick->wake();
}

Task<void> Server::Impl::Attachment::send_failed(ServerError error) {
  auto cut = watch->cut;
  // A session that is not resumable ends with its client, however the send failed; one taken
  // over belongs to its new client.
  if (cut == SendWatch::Cut::Refused || (cut != SendWatch::Cut::TakenOver && !s->resumable)) forget();
  co_await detach(End::Drop);
  if (cut) co_return Ok{};
  co_return std::unexpected(std::move(error));
}

asio::awaitable<void> Server::Impl::watch_sends(std::shared_ptr<SendWatch> watch, std::shared_ptr<Channel> ch,
                                                Clock::duration period) {
  for (;;) {
    co_await watch->tick->wait_until(Clock::now() + period);
    if (watch->over) co_return;
    if (!watch->sending || watch->cut) continue;
    const auto since = ch->websocket() && !watch->closing ? watch->last_activity : watch->since;
    if (!authorized()) cut_send(*watch, SendWatch::Cut::Refused, ch);
    else if (Clock::now() - since >= silence_limit) cut_send(*watch, SendWatch::Cut::Silent, ch);
  }
}

asio::awaitable<void> Server::Impl::tcp_connection(tcp::socket socket) {
  // The place is given up by shutting the connection down through a duplicate of its socket: the
  // duplicate lives as long as the place, so it can never name another connection's socket, and
  // whatever the task is waiting for (TLS, WebSocket or Hello) fails at once.
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  auto handle = fsutil::duplicate(socket.native_handle());
  if (ec || !handle) co_return;  // gone already, or out of descriptors: the socket closes here
  auto held = std::make_shared<fsutil::Fd>(std::move(*handle));
  auto slot = tcp_strangers.enter(peer.address().to_string(), [held] { ::shutdown(held->get(), SHUT_RDWR); });
  auto accepted = co_await websocket::accept(std::move(socket), tls);
  auto* ch = std::get_if<std::shared_ptr<Channel>>(&accepted);
  if (!ch) co_return;  // TLS failure, time-out or a refused WebSocket upgrade
  auto result = co_await handle_connection(*ch, std::move(slot));
  (*ch)->abort();
  (void)result;  // diagnostics of single connections are not recorded
}

namespace {

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
    case EPERM: case ETIMEDOUT: case EHOSTUNREACH: case ENETUNREACH: case ENETDOWN: case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
    if (stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (transient_accept_error(ec)) {
        // Out of descriptors or a connection gone before it was taken: wait and try again.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(redirect_error(use_awaitable, ec));
        continue;
      }
      fatal = io_error(ec);
      abort_all();
      io.stop();
      co_return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, tcp_connection(std::move(socket)), asio::detached);
  }
}

void Server::Impl::abort_all() {
  for (auto& [token, session] : registry.entries()) {
    registry.remove(token);
    request_abort(*session);
  }
}

asio::awaitable<void> Server::Impl::shut_down() {
  if (stopping || shutting) co_return;
  shutting = true;
  if (!managed) {
    // Unmanaged: the sessions go to the service manager's store for the next server process.
    auto handed = co_await hand_over();
    if (!handed) {
      // The server carries on serving every session as before.
      shutting = false;
      std::fprintf(stderr, "shutdown handover failed: %s\n", handed.error().display().c_str());
      arm_signals();
      co_return;
    }
  }
  stopping = true;
  // Sessions never outlive the server unless they were handed over: the rest are removed and
  // their process groups killed.
  abort_all();
  boost::system::error_code ec;
  acceptor.close(ec);
  if (quic) quic->close();
  asio::steady_timer pause(io, std::chrono::milliseconds(100));
  co_await pause.async_wait(redirect_error(use_awaitable, ec));
  io.stop();
}

Task<void> Server::Impl::hand_over() {
  using Ok = std::expected<void, ServerError>;
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (!runtime || !*runtime) co_return Ok{};
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (!notify || !*notify) co_return std::unexpected(ServerError{ServerError::Kind::Handover, "systemd notify socket unavailable"});
  std::string socket = notify;
  std::filesystem::path dir = runtime;
  auto prepared = co_await prepare_handover(dir);
  if (!prepared) co_return std::unexpected(prepared.error());
  for (std::size_t i = 0; i < prepared->fds.size(); ++i) {
    const auto& [name, fd] = prepared->fds[i];
    if (auto stored = handover::store_fd(socket, name, fd.get()); !stored) {
      // The sessions stay here: the state file goes, and the store is asked to let go of the
      // copies it took, which would otherwise keep the pipes open (a command's input would
      // never reach its end).
      std::error_code ignored;
      std::filesystem::remove(dir / handover::STATE_FILE, ignored);
      for (std::size_t j = 0; j < i; ++j) (void)handover::remove_stored(socket, prepared->fds[j].first);
      co_return std::unexpected(io_error(stored.error()));
    }
  }
  if (quic) quic->close(0, "server restarting");
  (void)commit_handover(std::move(*prepared));  // this process's duplicates close here
  co_return Ok{};
}

Task<PreparedHandover> Server::Impl::prepare_handover(const std::filesystem::path& runtime_dir) {
  struct Answer {
    std::string token;
    std::shared_ptr<Session> session;
    SessionHandover state;
    HandoverCommit commit;
  };
  std::vector<Answer> answers;
  constexpr auto LIMIT = std::chrono::seconds(5);
  for (auto& [token, s] : registry.entries()) {
    auto req = std::make_shared<HandoverRequest>();
    req->replied = std::make_shared<Waker>(io.get_executor());
    req->decided = std::make_shared<Waker>(io.get_executor());
    // The commit exists from the moment the request may reach the actor, so that every way out
    // of here releases an actor that answered.
    HandoverCommit commit(req);
    auto room = std::make_shared<Waker>(io.get_executor());
    s->watchers.add(room);
    bool placed = false;
    auto deadline = Clock::now() + LIMIT;
    while (!s->actor_done && Clock::now() < deadline) {
      if (!s->input_full()) {
        s->push_input(SessionInput{proto::Cancel{}, 0, req});
        placed = true;
        break;
      }
      co_await room->wait_until(deadline);
    }
    std::optional<SessionHandover> state;
    const char* missing = "request timed out or actor stopped";
    if (placed) {
      missing = "actor response timed out or stopped";
      deadline = Clock::now() + LIMIT;
      while (!req->reply && !req->closed && Clock::now() < deadline) co_await req->replied->wait_until(deadline);
      if (req->reply) {
        if (!*req->reply) co_return std::unexpected(io_error(req->reply->error()));
        state = std::move(**req->reply);
      }
    }
    if (!state) {
      // A finished session is handed over from its log alone.
      const auto& done = s->log.completed_at();
      if (!done) co_return std::unexpected(ServerError{ServerError::Kind::Handover, missing});
      state.emplace();
      state->exit_code = done->second;
      state->completed_at = done->first;
      state->trimmed = s->log.trimmed();
      state->buffer = s->log.after(state->trimmed).value_or(std::vector<proto::ChannelMessage>{});
      state->stdin_applied = s->stdin_applied;
    }
    answers.push_back(Answer{token, s, std::move(*state), std::move(commit)});
  }

  PreparedHandover prepared;
  handover::Records records;
  for (auto& a : answers) {
    for (auto& [name, fd] : a.state.fds) prepared.fds.emplace_back(a.token + "." + name, std::move(fd));
    handover::SessionRecord r;
    r.pgid = a.state.pgid;
    r.exit_code = a.state.exit_code;
    r.trimmed = a.state.trimmed;
    r.buffer = std::move(a.state.buffer);
    r.stdin_applied = a.state.stdin_applied;
    r.forward_agent = a.session->agent != nullptr;
    r.completed_at = a.state.completed_at;
    records.emplace_back(a.token, std::move(r));
  }
  auto text = handover::write_sessions(records);
  if (!text) co_return std::unexpected(ServerError::io(text.error()));
  // Resume tokens and output: private, and never seen half written.
  auto written = fsutil::atomic_write(runtime_dir / handover::STATE_FILE, *text, 0600);
  if (!written) co_return std::unexpected(io_error(written.error()));
  for (auto& a : answers) prepared.commits.emplace_back(a.token, std::move(a.commit));
  co_return prepared;
}

std::vector<std::pair<std::string, fsutil::Fd>> Server::Impl::commit_handover(PreparedHandover prepared) {
  for (auto& [token, commit] : prepared.commits) {
    commit.commit();
    registry.remove(token);
  }
  return std::move(prepared.fds);
}

namespace {

// Checks one handed-over pipe: a FIFO open in the direction its name says.
std::expected<void, std::string> check_pipe(const std::string& name, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::unexpected("descriptor " + name + " is not a pipe");
  int flags = ::fcntl(fd, F_GETFL);
  int want = name.ends_with(".stdin") ? O_WRONLY : O_RDONLY;
  if (flags < 0 || (flags & O_ACCMODE) != want) return std::unexpected("descriptor " + name + " is open the wrong way");
  return {};
}

}  // namespace

std::expected<void, ServerError> Server::Impl::take_over() {
  auto passed = handover::take_passed_fds();
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (!runtime || !*runtime) return {};
  std::filesystem::path file = std::filesystem::path(runtime) / handover::STATE_FILE;
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto refuse = [&](const std::string& why) {
    return std::unexpected(ServerError{ServerError::Kind::Handover, "cannot take over " + file.string() + ": " + why});
  };
  // The largest file a server writes: every slot holding a full log, four characters a byte.
  constexpr std::size_t LIMIT = SessionRegistry::CAPACITY * (OutboundLog::BUDGET * 4 + (1u << 20));
  auto text = handover::load_state_file(file, LIMIT);
  if (!text) return refuse(text.error());
  auto records = handover::read_sessions(*text, SessionRegistry::CAPACITY, OutboundLog::BUDGET + HELD_OUTPUT);
  if (!records) return refuse(records.error());

  // Everything is checked before anything is adopted: a refused file changes nothing.
  std::vector<SessionHandover> states;
  for (auto& [token, r] : *records) {
    std::string where = "session " + token.substr(0, 8) + "…: ";
    SessionHandover h;
    std::vector<std::string> parts;
    for (auto& [name, fd] : passed) {
      if (!fd || !name.starts_with(token + ".")) continue;
      std::string part = name.substr(token.size() + 1);
      if (part != "stdin" && part != "stdout" && part != "stderr" && part != "exit")
        return refuse(where + "unknown descriptor " + part);
      if (std::ranges::find(parts, part) != parts.end()) return refuse(where + "descriptor " + part + " passed twice");
      if (auto ok = check_pipe(name, fd.get()); !ok) return refuse(where + ok.error());
      parts.push_back(part);
    }
    if (!r.completed_at && !r.exit_code) {
      if (std::ranges::find(parts, "exit") == parts.end())
        return refuse(where + "a running session without its exit descriptor");
      // Its group is killed on abort: never this server's own, init's or all processes.
      if (r.pgid <= 1 || r.pgid == ::getpgrp() || r.pgid == ::getpid())
        return refuse(where + "process group " + std::to_string(r.pgid) + " cannot be a session's");
      if (::kill(-r.pgid, 0) != 0 && errno != ESRCH)
        return refuse(where + "process group " + std::to_string(r.pgid) + " is not this user's");
    }
    for (auto& part : parts) h.fds.emplace_back(part, fsutil::Fd());
    h.pgid = r.pgid;
    h.exit_code = r.exit_code;
    h.completed_at = r.completed_at;
    h.trimmed = r.trimmed;
    h.buffer = std::move(r.buffer);
    h.stdin_applied = r.stdin_applied;
    states.push_back(std::move(h));
  }
  // The checked descriptors move from the passed list to their sessions.
  for (std::size_t i = 0; i < records->size(); ++i)
    for (auto& [part, fd] : states[i].fds)
      for (auto& [name, owned] : passed)
        if (owned && name == (*records)[i].first + "." + part) fd = std::move(owned);

  const char* notify = std::getenv("NOTIFY_SOCKET");
  for (std::size_t i = 0; i < records->size(); ++i) {
    const std::string& token = (*records)[i].first;
    std::vector<std::string> names;
    for (auto& [part, fd] : states[i].fds) names.push_back(token + "." + part);
    auto reservation = registry.reserve();
    auto session = adopt_session(io.get_executor(), std::move(states[i]));
    if (reservation) (void)reservation->insert(token, session);
    // The store's copies would keep a pipe open after the session ends (stdin would never
    // reach end of file): this process holds the sessions now.
    if (notify && *notify)
      for (auto& n : names) (void)handover::remove_stored(notify, n);
  }
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return {};
}

void Server::Impl::arm_signals() {
  signals.async_wait([this](const boost::system::error_code& e, int) {
    if (!e) asio::co_spawn(io, shut_down(), asio::detached);
  });
}

asio::awaitable<void> Server::Impl::authorization_ticks() {
  asio::steady_timer timer(io);
  for (;;) {
    if (stopping) co_return;
    if (!managed->second()) {
      co_await shut_down();
      co_return;
    }
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
  }
}

asio::awaitable<void> Server::Impl::expire_sessions() {
  auto period = std::chrono::duration_cast<Clock::duration>(detached_ttl / 10);
  if (period > std::chrono::seconds(6)) period = std::chrono::seconds(6);
  if (period <= std::chrono::milliseconds(10)) period = std::chrono::milliseconds(10);
  asio::steady_timer timer(io);
  auto next = Clock::now();
  for (;;) {
    for (auto& [token, session] : registry.remove_expired(detached_ttl, RESULT_TTL))
      if (!session->log.completed_at()) request_abort(*session);
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, ServerError> Server::bind(const std::string& address, auth::Auth auth, std::string shell) {
  auto impl = std::make_unique<Impl>();
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(ServerError::io("invalid address " + address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(host, port, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (results.empty()) return std::unexpected(ServerError::io("address resolved to nothing"));
  for (const auto& r : results) {
    tcp::acceptor a(impl->io);
    ec.clear();
    a.open(r.endpoint().protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(r.endpoint(), ec);
    if (!ec) a.listen(128, ec);
    if (!ec) {
      impl->acceptor = std::move(a);
      break;
    }
  }
  if (ec) return std::unexpected(io_error(ec));
  impl->auth = std::make_shared<const auth::Auth>(std::move(auth));
  impl->shell = std::move(shell);
  return Server(std::move(impl));
}

std::expected<void, ServerError> Server::enable_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  if (!ec) ctx->use_certificate_chain_file(cert.string(), ec);
  if (!ec) ctx->use_private_key_file(key.string(), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(ServerError::io(ec.message()));
  // Key exchange groups of our own, not the machine's defaults: X25519 and P-256 have fast
  // implementations, the larger NIST curves cost about 1.5 ms per operation, three operations per
  // handshake. Clients offering only those are still served. A library that lacks one of the
  // groups keeps its defaults.
  if (SSL_CTX_set1_groups_list(ctx->native_handle(), TLS_GROUPS) != 1) ERR_clear_error();
  if (SSL_CTX_set_ciphersuites(ctx->native_handle(), TLS13_SUITES) == 1)
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  else ERR_clear_error();
  impl_->tls = std::move(ctx);
  return {};
}

std::expected<void, ServerError> Server::enable_quic_endpoint(const std::string& address,
                                                              const std::filesystem::path& cert,
                                                              const std::filesystem::path& key) {
  auto endpoint = quic::Listener::open(impl_->io.get_executor(), address, cert, key);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (impl_->quic) impl_->quic->close();
  impl_->quic = std::move(*endpoint);
  return {};
}

std::optional<Endpoint> Server::quic_addr() const {
  if (!impl_->quic) return std::nullopt;
  return impl_->quic->local_addr();
}

std::expected<Endpoint, ServerError> Server::local_addr() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec));
  return Endpoint{ep.address().to_string(), ep.port()};
}

void Server::set_managed(CommandFilter filter, AuthorizationCheck check) {
  impl_->managed.emplace(std::move(filter), std::move(check));
}

std::function<void()> Server::stopper() const {
  Impl* impl = impl_.get();
  auto ex = impl->io.get_executor();
  return [impl, ex] {
    asio::post(ex, [impl] { asio::co_spawn(impl->io, impl->shut_down(), asio::detached); });
  };
}

std::expected<void, ServerError> Server::run() {
  Impl& s = *impl_;
  if (!s.tls) {
    auto local = local_addr();
    if (!local) return std::unexpected(local.error());
    if (!loopback(local->host))
      return std::unexpected(ServerError::io("plain WebSocket is served only on a loopback address"));
  }
  s.detached_ttl = detached_ttl;
  s.silence_limit = silence_limit;
  s.env = env;
  s.tcp_strangers.set_capacity(max_unauthenticated);
  s.quic_strangers.set_capacity(max_unauthenticated);
  if (!s.managed) {
    if (auto taken = s.take_over(); !taken) return std::unexpected(taken.error());
  }
  boost::system::error_code ec;
  s.signals.add(SIGTERM, ec);
  if (ec) return std::unexpected(io_error(ec));
  s.arm_signals();
  asio::co_spawn(s.io, s.expire_sessions(), asio::detached);
  if (s.quic) {
    s.quic->serve(
        [&s](std::shared_ptr<Channel> ch, std::shared_ptr<void> stranger) -> asio::awaitable<void> {
          auto result = co_await s.handle_connection(ch, std::move(stranger));
          (void)result;
          ch->abort();
        },
        [&s](std::string peer, std::function<void()> evict) {
          return s.quic_strangers.enter(std::move(peer), std::move(evict));
        },
        {});  // diagnostics of single connections are not recorded
  }
  if (s.managed) asio::co_spawn(s.io, s.authorization_ticks(), asio::detached);
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.io.run();
  s.signals.cancel(ec);
  if (s.fatal) return std::unexpected(*s.fatal);
  return {};
}

}  // namespace session_server
