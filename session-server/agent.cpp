/*
 * Carries connections made to a local socket as numbered streams over an agent channel.
 * start_agent_hub creates the socket and starts the accept loop, which gives each connection its
 * own relay_stream. That task announces an id and queues outgoing messages on the hub, while
 * handle_agent_channel sends them and sorts arriving data into the stream queues by id. The tasks
 * share AgentHub::Impl without a lock, so they need an executor that runs them one at a time.
 */
#include "session-server/agent.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/fsutil/fd.h"
#include "session-server/session.h"

namespace session_server {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;
using Local = asio::local::stream_protocol;

namespace {

// A bounded queue one task fills and another drains.
template <class T>
struct Queue {
  // A limit for callers to respect: push does not enforce it, so a writer tests full() first and
  // waits on `room` or gives up.
  static constexpr std::size_t CAPACITY = 64;
  explicit Queue(asio::any_io_executor ex)
      : waker(std::make_shared<Waker>(ex)), room(std::make_shared<Waker>(ex)) {}
  std::deque<T> items;
  std::shared_ptr<Waker> waker;  // the reader's
  std::shared_ptr<Waker> room;   // the writer's, woken when an item was taken
  bool closed = false;
  bool full() const { return items.size() >= CAPACITY; }
  void push(T item) {
    items.push_back(std::move(item));
    waker->wake();
  }
  // The queue must not be empty, as front() on an empty deque is undefined.
  T pop() {
    T item = std::move(items.front());
    items.pop_front();
    room->wake();
    return item;
  }
  // Wakes the writer waiting for room as well: it learns that no room will come.
  void close() {
    // Items already queued stay. The readers look at `closed` only once the queue is empty, so
    // what was pushed before is still taken out.
    closed = true;
    waker->wake();
    room->wake();
  }
};

}  // namespace

struct AgentHub::Impl {
  asio::any_io_executor ex;
  std::unique_ptr<Local::acceptor> acceptor;
  std::shared_ptr<Queue<proto::ChannelMessage>> channel;  // the attached agent channel's outgoing queue
  Watchers channel_watchers;
  // Bytes from the client waiting for each local connection, by stream id. Data for an id with no
  // entry is dropped.
  std::map<std::uint64_t, std::shared_ptr<Queue<proto::Bytes>>> streams;
  // Only counts up, also across agent channels, so a late message for an ended stream cannot reach
  // a newer one.
  std::uint64_t next_id = 1;

  // Answers false, dropping the message, when no channel is attached or its queue is closed.
  bool send_to_channel(proto::ChannelMessage m) {
    if (!channel || channel->closed) return false;
    channel->push(std::move(m));  // callers wait for room first; close messages may exceed by one
    return true;
  }
};

// `impl` and `dir` may be unset if starting failed early. The error_code overloads keep a failed
// close or removal from throwing out of the destructor.
AgentHub::~AgentHub() {
  if (impl && impl->acceptor) {
    boost::system::error_code ec;
    impl->acceptor->close(ec);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

namespace {

// Copies local bytes to the channel itself and spawns a second task for the other direction.
// Holding the shared pointer keeps the hub alive as long as the connection is relayed.
asio::awaitable<void> relay_stream(std::shared_ptr<AgentHub> hub, Local::socket sock) {
  AgentHub::Impl& h = *hub->impl;
  // Wait up to 5 s for an agent channel.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  auto waker = std::make_shared<Waker>(h.ex);
  h.channel_watchers.add(waker);
  while (!h.channel && Clock::now() < deadline) co_await waker->wait_until(deadline);
  // Returning destroys `sock`, which closes the local connection.
  if (!h.channel) co_return;
  std::uint64_t id = h.next_id++;
  auto incoming = std::make_shared<Queue<proto::Bytes>>(h.ex);
  // Entered before AgentOpen is queued, so the client's first data for this id finds its queue.
  h.streams[id] = incoming;
  if (!h.send_to_channel(proto::AgentOpen{id})) {
    h.streams.erase(id);
    co_return;
  }
  // Shared because both directions and `stop` use the socket, and either task may finish last.
  auto socket = std::make_shared<Local::socket>(std::move(sock));
  auto stopped = std::make_shared<bool>(false);
  // Ends both directions, whichever calls it first; `stopped` makes the second call do nothing, so
  // AgentClose is queued at most once. Closing the socket ends a pending read, and closing
  // `incoming` wakes the writing task.
  auto stop = [hub, id, socket, stopped, incoming] {
    if (*stopped) return;
    *stopped = true;
    auto& hh = *hub->impl;
    if (auto it = hh.streams.find(id); it != hh.streams.end() && it->second == incoming) hh.streams.erase(it);
    hh.send_to_channel(proto::AgentClose{id});
    boost::system::error_code ec;
    socket->shutdown(Local::socket::shutdown_send, ec);
    socket->close(ec);
    incoming->close();
  };
  // Data from the client to the local connection.
  asio::co_spawn(
      h.ex,
      [socket, incoming, stopped, stop]() -> asio::awaitable<void> {
        for (;;) {
          if (*stopped) co_return;
          if (incoming->items.empty()) {
            // Reached only with an empty queue, so bytes that came before the client's AgentClose
            // are still written.
            if (incoming->closed) break;
            co_await incoming->waker->wait();
            continue;
          }
          // `b` has to live until the write is done, because asio::buffer only points at it.
          proto::Bytes b = incoming->pop();
          boost::system::error_code ec;
          co_await asio::async_write(*socket, asio::buffer(b), redirect_error(use_awaitable, ec));
          if (ec) break;
        }
        stop();
      },
      asio::detached);
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    // Read the local connection only while the agent channel has room. The channel may end, and
    // its queue go, while this waits: the waker is held until the wait is over.
    while (!*stopped && h.channel && !h.channel->closed && h.channel->full()) {
      auto room = h.channel->room;
      co_await room->wait();
    }
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
    // `stop` ran during the read and has already dealt with AgentClose, so no data may follow it.
    if (*stopped) co_return;
    if (ec || n == 0) break;
    if (!h.send_to_channel(proto::AgentData{id, proto::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))}))
      break;
  }
  stop();
}

// Only a weak pointer is held while waiting. A shared one would keep the hub alive for good, and
// its destructor, which closes the acceptor and so ends this loop, would not run.
asio::awaitable<void> accept_agent_connections(std::weak_ptr<AgentHub> weak) {
  for (;;) {
    auto hub = weak.lock();
    if (!hub) co_return;
    Local::acceptor* acceptor = hub->impl->acceptor.get();
    hub.reset();
    boost::system::error_code ec;
    Local::socket sock = co_await acceptor->async_accept(redirect_error(use_awaitable, ec));
    if (ec) co_return;
    hub = weak.lock();
    if (!hub) co_return;
    asio::co_spawn(hub->impl->ex, relay_stream(hub, std::move(sock)), asio::detached);
  }
}

}  // namespace

std::expected<std::shared_ptr<AgentHub>, std::error_code> start_agent_hub(asio::any_io_executor ex) {
  std::error_code fec;
  std::string tmpl = (std::filesystem::temp_directory_path(fec) / "mulvo-eternal-agentXXXXXX").string();
  // Checked before mkdtemp, so no folder is created from a path that could not be determined.
  if (fec) return std::unexpected(fec);
  // mkdtemp fills in the X's in place and creates the folder for this user alone, so `tmpl` then
  // holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(fsutil::last_error());
  auto hub = std::make_shared<AgentHub>();
  hub->dir = tmpl;  // removed again by the hub's destructor on every failure below
  hub->socket_path = hub->dir / "agent.sock";
  // The endpoint constructor throws on an overlong path, so the length is tested first and
  // answered as an error value.
  if (hub->socket_path.string().size() > 103) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  hub->impl = std::make_unique<AgentHub::Impl>();
  hub->impl->ex = ex;
  boost::system::error_code ec;
  auto acceptor = std::make_unique<Local::acceptor>(ex);
  // Each step runs only if the one before succeeded, which leaves the first failure in `ec`.
  acceptor->open(Local(), ec);
  if (!ec) acceptor->bind(Local::endpoint(hub->socket_path.string()), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  hub->impl->acceptor = std::move(acceptor);
  // Spawned after the acceptor is stored, since the loop takes it from the hub. The argument
  // becomes a weak pointer.
  asio::co_spawn(ex, accept_agent_connections(hub), asio::detached);
  return hub;
}

namespace agent {

channel::Task<void> handle_agent_channel(std::shared_ptr<channel::Channel> ch, std::shared_ptr<AgentHub> hub) {
  AgentHub::Impl& h = *hub->impl;
  auto outgoing = std::make_shared<Queue<proto::ChannelMessage>>(h.ex);
  // A newer channel takes the place of the current one, whose sending task finishes what is queued
  // and ends.
  if (h.channel) h.channel->close();
  h.channel = outgoing;
  h.channel_watchers.notify();
  // Shared because the sending task can outlive this function.
  auto send_error = std::make_shared<std::optional<ServerError>>();
  asio::co_spawn(
      h.ex,
      [ch, outgoing, send_error]() -> asio::awaitable<void> {
        for (;;) {
          if (outgoing->items.empty()) {
            if (outgoing->closed) co_return;
            co_await outgoing->waker->wait();
            continue;
          }
          auto m = outgoing->pop();
          auto sent = co_await ch->send(m);
          if (!sent) {
            *send_error = sent.error();
            ch->abort();
            co_return;
          }
        }
      },
      asio::detached);
  std::expected<void, ServerError> result;
  for (;;) {
    auto r = co_await ch->next();
    // Looked at before `r`, so that after the sending task aborts the channel its own error is
    // returned, not whatever next() gave.
    if (send_error->has_value()) {
      result = std::unexpected(**send_error);
      break;
    }
    if (!r) {
      result = std::unexpected(r.error());
      break;
    }
    // An empty optional ends the loop with success.
    if (!*r) break;
    auto m = proto::decode(**r);
    if (!m) {
      result = std::unexpected(ServerError::protocol(m.error()));
      break;
    }
    if (auto* d = std::get_if<proto::AgentData>(&*m)) {
      if (auto it = h.streams.find(d->id); it != h.streams.end() && !it->second->closed) {
        // A client that floods a stream its local peer does not read loses that stream.
        if (it->second->full()) {
          // The relay still writes what was queued, then calls `stop`, which tells the client with
          // AgentClose.
          it->second->close();
          h.streams.erase(it);
        } else {
          it->second->push(std::move(d->data));
        }
      }
    } else if (auto* c = std::get_if<proto::AgentClose>(&*m)) {
      // Closing lets the relay write the bytes already queued. Ids that are gone are passed over,
      // as are messages of other kinds.
      if (auto it = h.streams.find(c->id); it != h.streams.end()) {
        it->second->close();
        h.streams.erase(it);
      }
    }
  }
  // If a second channel has replaced this one, h.channel is its queue and must stay; only the
  // current holder clears it.
  if (h.channel == outgoing) {
    h.channel.reset();
    h.channel_watchers.notify();
  }
  // Lets the sending task end once its queue is empty, and wakes relays waiting for room, which
  // then check the channel again.
  outgoing->close();
  co_return result;
}

}  // namespace agent

}  // namespace session_server
