#include "session-server/quic.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <span>

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "session-server/datagrams.h"
#include "session-server/server.h"
#include "session-server/session.h"

namespace session_server::quic {

namespace asio = boost::asio;
using asio::ip::udp;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::size_t SCID_LEN = 18;
constexpr auto FIRST_STREAM_LIMIT = std::chrono::seconds(5);
// How long a closing channel waits for the client to acknowledge what it was sent, before the
// connection closes all the same.
constexpr auto CLOSE_LINGER = std::chrono::seconds(5);
constexpr std::uint64_t SEND_BACKLOG = 4u << 20;  // queued unacknowledged bytes before send waits
// One send call carries up to this many bytes of equal-sized packets (UDP segmentation offload).
constexpr std::size_t BATCH_BYTES = 64000;
constexpr std::size_t BATCH_PACKETS = 64;
// Chunks of the send stream offered to one packet.
constexpr std::size_t MAX_VECS = 8;
// Datagrams taken from the socket before the connections they touched write their answers.
constexpr int RECEIVE_BATCH = 64;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

class QuicListener;

// Bytes of the send stream, kept until the peer acknowledged them: owned, or lying in a record
// that `keep` holds.
struct Chunk {
  proto::Bytes owned;
  std::shared_ptr<const void> keep;
  std::span<const std::uint8_t> bytes;
  std::size_t size() const { return bytes.size(); }
};

// One QUIC connection; its first bidirectional stream is the channel.
struct Conn : std::enable_shared_from_this<Conn> {
  QuicListener* listener = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  udp::endpoint remote_ep;
  std::unique_ptr<asio::steady_timer> timer;
  std::vector<std::string> cids;
  bool dead = false;
  std::shared_ptr<void> stranger;  // its place among the unauthenticated, until the handler has it
  bool dirty = false;  // has read packets since it last wrote
  bool awaiting_room = false;  // among the listener's connections to flush once the socket has room
  bool has_stream = false;
  bool stream_closed = false;  // both directions of the channel's stream are over
  // The handshake is done and the client's session ticket is yet to be made (Conn::flush).
  bool ticket_due = false;
  std::int64_t stream = -1;
  // Receive side.
  proto::FrameDecoder decoder;
  bool fin = false;
  std::shared_ptr<Waker> rx_waker, tx_waker;
  // Send side: chunks stay until the peer acknowledged them.
  std::deque<Chunk> chunks;
  std::uint64_t chunks_base = 0;  // stream offset of chunks.front()
  std::size_t send_index = 0;     // the chunk that holds offset `sent` (or the end)
  std::uint64_t send_base = 0;    // stream offset of chunks[send_index]
  std::uint64_t queued = 0;       // stream offset after the last queued byte
  std::uint64_t sent = 0;         // stream offset handed to the connection
  bool fin_requested = false, fin_sent = false;

  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), local_len},
                       {reinterpret_cast<sockaddr*>(&remote), remote_len},
                       nullptr};
  }
  void flush();
  // Flushes once the current handler is done, so that records queued back to back leave in
  // full batches.
  void schedule_flush();
  bool flush_pending = false;
  // Sets the timer for the connection's next expiry unless it is set to fire no later already:
  // firing early costs one look at the connection, setting a timer a system call, and the
  // expiry moves with nearly every packet.
  void arm_timer();
  ngtcp2_tstamp armed = UINT64_MAX;  // when the timer fires; UINT64_MAX while it is not set
  void close(std::uint64_t app_code = 0, std::string_view reason = {});
  void kill();
  // Credits `bytes` of the channel's stream back to the client once its reader took them.
  void consumed(std::size_t bytes);
};

class QuicChannel final : public channel::Channel {
 public:
  explicit QuicChannel(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~QuicChannel() override { abort(); }

  channel::Task<void> send_bytes(proto::Bytes payload) override {
    return send_frame(std::move(payload), {}, nullptr);
  }

  channel::Task<void> send_shared(std::shared_ptr<const proto::ChannelMessage> record, bool) override {
    auto split = proto::encode_split(*record);
    if (!split) return failed(ServerError::protocol(split.error()));
    return send_frame(std::move(split->head), split->tail, std::move(record));
  }

  channel::Task<std::optional<proto::Bytes>> next() override {
    auto c = c_;
    for (;;) {
      auto frame = c->decoder.next_frame();
      if (!frame) co_return std::unexpected(ServerError::io(frame.error().display()));
      if (*frame) {
        c->consumed((*frame)->size() + 4);
        co_return std::move(**frame);
      }
      if (c->fin) co_return std::optional<proto::Bytes>();
      if (c->dead) co_return std::unexpected(ServerError::io("connection closed"));
      co_await c->rx_waker->wait();
    }
  }

  // Ends the stream and returns once the client has ended its side of it too, or closed the
  // connection, or the linger time is up: the connection is closed right after. A client's stack
  // drops what it has not yet handed to its reader when the close arrives, and an
  // acknowledgement only says the bytes reached the stack, so a record (a refusal's Denied)
  // is delivered only by waiting for the client, which ends its side once it has read it.
  asio::awaitable<void> close() override {
    auto c = c_;
    if (c->dead) co_return;
    if (!c->fin_requested) {
      c->fin_requested = true;
      c->flush();
    }
    const auto until = Clock::now() + CLOSE_LINGER;
    while (!c->dead && !c->stream_closed && Clock::now() < until) co_await c->tx_waker->wait_until(until);
  }

  bool websocket() const override { return false; }
  void abort() override { c_->close(); }

 private:
  static channel::Task<void> failed(ServerError e) { co_return std::unexpected(std::move(e)); }

  // Queues the frame of a record made of `head` and then `tail`, which lies in what `keep`
  // holds. Neither is copied, but for a short head, which shares a chunk with the length prefix.
  channel::Task<void> send_frame(proto::Bytes head, std::span<const std::uint8_t> tail, std::shared_ptr<const void> keep) {
    auto c = c_;
    if (c->dead || c->fin_requested) co_return std::unexpected(ServerError::io("stream closed"));
    auto size = static_cast<std::uint32_t>(head.size() + tail.size());
    const bool joined = head.size() <= 64;
    // Sized once for what it carries: the prefix, and a short head after it.
    proto::Bytes prefix;
    prefix.reserve(4 + (joined ? head.size() : 0));
    for (int shift : {24, 16, 8, 0}) prefix.push_back(std::uint8_t(size >> shift));
    c->queued += prefix.size() + size;
    auto owned = [&c](proto::Bytes bytes) {
      auto& chunk = c->chunks.emplace_back(Chunk{std::move(bytes), nullptr, {}});
      chunk.bytes = chunk.owned;
    };
    if (joined) {
      prefix.insert(prefix.end(), head.begin(), head.end());
      owned(std::move(prefix));
    } else {
      owned(std::move(prefix));
      owned(std::move(head));
    }
    if (!tail.empty()) c->chunks.push_back(Chunk{{}, std::move(keep), tail});
    c->schedule_flush();
    while (!c->dead && c->queued - c->chunks_base > SEND_BACKLOG) co_await c->tx_waker->wait();
    if (c->dead) co_return std::unexpected(ServerError::io("connection closed"));
    co_return std::expected<void, ServerError>{};
  }

  std::shared_ptr<Conn> c_;
};

class QuicListener final : public Listener {
 public:
  QuicListener(asio::any_io_executor ex) : ex_(ex), socket_(ex) {}
  ~QuicListener() override {
    close(0, {});
    *alive_ = false;
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (priority_) gnutls_priority_deinit(priority_);
    if (ticket_key_.data) {
      gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
      gnutls_free(ticket_key_.data);
    }
  }

  std::expected<void, ServerError> open(const std::string& address, const std::filesystem::path& cert,
                                        const std::filesystem::path& key) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected(ServerError::io("invalid address " + address));
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return std::unexpected(ServerError::io(ec.message()));
    unsigned long port = std::stoul(address.substr(colon + 1));
    if (gnutls_certificate_allocate_credentials(&cred_) != 0) return std::unexpected(ServerError::io("out of memory"));
    int rv = gnutls_certificate_set_x509_key_file(cred_, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv != 0) return std::unexpected(ServerError::io(gnutls_strerror(rv)));
    rv = gnutls_session_ticket_key_generate(&ticket_key_);
    if (rv != 0) return std::unexpected(ServerError::io(gnutls_strerror(rv)));
    // The cipher is chosen in this order, not the client's: AES-128-GCM first, the cheapest of
    // the three on processors with AES instructions, and the one every client offers. Parsed
    // once here rather than for every connection.
    rv = gnutls_priority_init(&priority_,
                              "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
                              "-CIPHER-ALL:"
                              "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:"
                              "+GROUP-SECP256R1:+GROUP-SECP384R1",
                              nullptr);
    if (rv != 0) {
      priority_ = nullptr;
      return std::unexpected(ServerError::io(gnutls_strerror(rv)));
    }
    socket_.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) socket_.bind(udp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    if (ec) return std::unexpected(ServerError::io(ec.message()));
    local_ = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(ServerError::io(ec.message()));
    return {};
  }

  std::optional<Endpoint> local_addr() const override { return Endpoint{local_.address().to_string(), local_.port()}; }

  void serve(Handler handler, Admit admit, Warn warn) override {
    handler_ = std::move(handler);
    admit_ = std::move(admit);
    warn_ = std::move(warn);
    asio::co_spawn(ex_, receive_loop(), asio::detached);
  }

  void close(std::uint64_t code, std::string_view reason) override {
    if (closed_) return;
    closed_ = true;
    auto all = conns_;
    for (auto& [k, c] : all) c->close(code, reason);
    conns_.clear();
    waiting_.clear();
    // The closes that found the socket full get the room it has now, and no wait.
    writer_.flush(socket_.native_handle());
    writer_.clear();
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // Sends `len` bytes of packets of `segment` bytes each (the last may be shorter), in one call
  // where the system segments datagrams itself. Packets the socket has no room for wait in the
  // writer, in order, and leave once it is writable again.
  void send(const Conn& c, const std::uint8_t* data, std::size_t len, std::size_t segment) {
    if (!writer_.send(socket_.native_handle(), std::span(data, len), segment,
                      reinterpret_cast<const sockaddr*>(&c.remote), c.remote_len))
      wait_writable();
  }
  // While packets wait for room in the socket, connections build no more: each is flushed again,
  // in turn, once they have left.
  bool blocked() const { return writer_.blocked(); }
  void flush_later(const std::shared_ptr<Conn>& c);
  std::uint8_t* batch_buffer() { return batch_.data(); }
  void mark_dirty(const std::shared_ptr<Conn>& c);
  void add_cid(const std::string& k, const std::shared_ptr<Conn>& c) {
    conns_[k] = c;
    c->cids.push_back(k);
  }
  void forget(Conn& c) {
    for (auto& k : c.cids) {
      auto it = conns_.find(k);
      if (it != conns_.end() && it->second.get() == &c) conns_.erase(it);
    }
  }
  void stream_opened(const std::shared_ptr<Conn>& c) {
    auto ch = std::make_shared<QuicChannel>(c);
    asio::co_spawn(ex_, handler_(ch, std::move(c->stranger)), asio::detached);
  }
  std::shared_ptr<void> admit(const udp::endpoint& from, const std::shared_ptr<Conn>& c) {
    return admit_(from.address().to_string(), [weak = std::weak_ptr<Conn>(c)] {
      if (auto conn = weak.lock()) conn->close();
    });
  }
  asio::any_io_executor executor() const { return ex_; }

 private:
  asio::awaitable<void> receive_loop();
  // One datagram: to the connection its destination id names, else to a new one when it opens
  // one.
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  // The stages of `on_packet`: a connection opened by the client's first packet (none when the
  // packet opens none or a step fails), made of a new connection's state and its TLS session;
  // feeding a connection the packet.
  std::shared_ptr<Conn> accept(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  std::shared_ptr<Conn> new_conn(const udp::endpoint& from);
  bool start_tls(Conn& c);
  void feed(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t len);
  // Waits, once, for the socket to take datagrams again.
  void wait_writable();
  void on_writable();

  asio::any_io_executor ex_;
  udp::socket socket_;
  udp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  // Seals the session tickets of this listener's connections: a client that comes back with one
  // resumes its TLS session, without the certificate and its signature.
  gnutls_datum_t ticket_key_{};
  gnutls_priority_t priority_ = nullptr;
  std::map<std::string, std::shared_ptr<Conn>> conns_;
  Handler handler_;
  Admit admit_;
  Warn warn_;
  bool closed_ = false;
  datagrams::Writer writer_;
  bool write_waiting_ = false;
  // Connections that have more to send once the socket has room.
  std::deque<std::shared_ptr<Conn>> waiting_;
  // Outlives the listener for a wait whose completion is already queued when it goes.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(BATCH_BYTES + 2048);
  std::vector<std::shared_ptr<Conn>> dirty_;

  friend struct Setup;
};

void Conn::kill() {
  if (dead) return;
  dead = true;
  stranger.reset();
  listener->forget(*this);
  if (timer) timer->cancel();
  rx_waker->wake();
  tx_waker->wake();
}

void Conn::close(std::uint64_t app_code, std::string_view reason) {
  if (dead || !conn) {
    kill();
    return;
  }
  std::uint8_t buf[1500];
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  ngtcp2_path p = path();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &p, nullptr, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) listener->send(*this, buf, static_cast<std::size_t>(n), 0);
  kill();
}

void Conn::flush() {
  if (dead) return;
  auto self = shared_from_this();
  if (listener->blocked()) {
    listener->flush_later(self);
    return;
  }
  // Packets are written back to back into the listener's batch buffer and leave together: all of
  // one size but the last, as many as the congestion controller's send quantum allows.
  std::uint8_t* batch = listener->batch_buffer();
  // Packets are as large as the path allows; a probe of a larger path size needs room beyond it.
  const std::size_t max_packet = std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1500);
  constexpr std::size_t ROOM = 1500;
  const std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), max_packet);
  const std::size_t max_count =
      std::max<std::size_t>(1, std::min({BATCH_PACKETS, BATCH_BYTES / max_packet, quantum / max_packet}));
  std::size_t used = 0, count = 0, segment = 0;
  auto send_batch = [&] {
    if (used) listener->send(*this, batch, used, segment);
    used = count = segment = 0;
  };
  const ngtcp2_tstamp ts = now_ns();
  for (;;) {
    // A full socket: what is built leaves first, the rest is built when the socket has room.
    if (listener->blocked()) break;
    ngtcp2_vec vec[MAX_VECS];
    std::size_t vcnt = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (has_stream && !fin_sent) {
      if (sent < queued) {
        // The unsent part of the chunk that holds offset `sent`, and the chunks after it up to a
        // packet's worth: a record's length prefix and its bytes fill one packet in one call.
        while (send_index < chunks.size() && send_base + chunks[send_index].size() <= sent)
          send_base += chunks[send_index++].size();
        std::uint64_t offered = 0;
        for (std::size_t i = send_index; i < chunks.size() && vcnt < MAX_VECS && offered < max_packet; ++i) {
          auto skip = i == send_index ? static_cast<std::size_t>(sent - send_base) : 0;
          vec[vcnt].base = const_cast<std::uint8_t*>(chunks[i].bytes.data()) + skip;
          vec[vcnt].len = chunks[i].size() - skip;
          offered += vec[vcnt++].len;
        }
        sid = stream;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin_requested && sent + offered == queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else if (fin_requested) {
        sid = stream;
        flags = NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    std::uint8_t* out = batch + used;
    ngtcp2_ssize datalen = -1;
    // Every packet goes to the connection's one remote address: the path the library would copy
    // out for each of them is not asked for.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, nullptr, nullptr, out, ROOM, &datalen, flags, sid,
                                               vcnt ? vec : nullptr, vcnt, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent == queued) fin_sent = true;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // Nothing more fits on the stream now: send what the connection itself has.
      n = ngtcp2_conn_writev_stream(conn, nullptr, nullptr, out, ROOM, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                    nullptr, 0, ts);
      datalen = -1;
    }
    if (n < 0) {
      send_batch();
      kill();
      return;
    }
    if (datalen >= 0 && sid >= 0) {
      sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent == queued) fin_sent = true;
    }
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && size > segment) {
      // Larger than the batch's packets: the batch leaves first, this packet starts the next.
      std::uint8_t keep[1500];
      std::memcpy(keep, out, size);
      send_batch();
      std::memcpy(batch, keep, size);
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    if (count >= max_count || size < segment) send_batch();
  }
  send_batch();
  // Packets are paced from the first round-trip sample on. Before it the pace would follow the
  // initial guess of 333 ms: the first flight would hold back the next packet by some 25 ms, and
  // with it the end of the handshake and the Welcome of every new connection.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (ticket_due) {
    // One session ticket, made once the flight that ends the handshake has left: with it the
    // Welcome, when the Hello came with the client's Finished. Making a ticket is a good part of
    // what the server does for the Finished, and the client needs it only for its next
    // connection. It leaves with the next flush.
    ticket_due = false;
    if (gnutls_session_ticket_send(tls, 1, 0) == 0) schedule_flush();
  }
  if (listener->blocked()) {
    // Flushed again once the socket has room, and its timer set then: a pacing or loss timer
    // due now would only find the socket full again.
    listener->flush_later(self);
    return;
  }
  arm_timer();
}

void Conn::schedule_flush() {
  if (flush_pending || dead) return;
  flush_pending = true;
  asio::post(listener->executor(), [self = shared_from_this()] {
    self->flush_pending = false;
    self->flush();
  });
}

void Conn::arm_timer() {
  if (dead) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry >= armed) return;
  armed = expiry;
  auto at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry)));
  timer->expires_at(at);
  std::weak_ptr<Conn> weak = shared_from_this();
  timer->async_wait([weak](const boost::system::error_code& ec) {
    auto c = weak.lock();
    if (ec || !c || c->dead) return;
    c->armed = UINT64_MAX;
    int rv = ngtcp2_conn_handle_expiry(c->conn, now_ns());
    if (rv != 0) {
      c->kill();  // idle time-out or a lost handshake
      return;
    }
    c->flush();
  });
}

Conn* conn_of(void* user) { return static_cast<Conn*>(user); }

void Conn::consumed(std::size_t bytes) {
  if (dead) return;
  ngtcp2_conn_extend_max_stream_offset(conn, stream, bytes);
  ngtcp2_conn_extend_max_offset(conn, bytes);
  schedule_flush();  // the new credit leaves with the next packet
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* user, void*) {
  Conn* c = conn_of(user);
  if (id != c->stream) {
    // Bytes of a stream that is not served are dropped here, so they are credited at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // The channel's stream is credited only as its records are taken (Conn::consumed): a client
  // whose input is not consumed is held to the stream window instead of filling this buffer.
  c->decoder.push(std::span(data, len));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->fin = true;
  c->rx_waker->wake();
  return 0;
}

int on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  Conn* c = conn_of(user);
  bool client_bidi = (id & 0x3) == 0;
  if (!client_bidi || c->has_stream) {
    ngtcp2_conn_shutdown_stream(conn, id, 0);  // only the first bidirectional stream is served
    return 0;
  }
  c->has_stream = true;
  c->stream = id;
  c->listener->stream_opened(c->shared_from_this());
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
  Conn* c = conn_of(user);
  if (id != c->stream) return 0;
  std::uint64_t acked = offset + len;
  while (!c->chunks.empty() && c->chunks_base + c->chunks.front().size() <= acked) {
    c->chunks_base += c->chunks.front().size();
    c->chunks.pop_front();
    if (c->send_index > 0) --c->send_index;
    else c->send_base = c->chunks_base;
  }
  c->tx_waker->wake();
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  Conn* c = conn_of(user);
  if (id == c->stream) {
    c->fin = true;
    c->stream_closed = true;
    c->rx_waker->wake();
    c->tx_waker->wake();
  }
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
  Conn* c = conn_of(user);
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  c->listener->add_cid(cid_key(cid->data, cid->datalen), c->shared_from_this());
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user) {
  Conn* c = conn_of(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 ||
      std::string_view(reinterpret_cast<char*>(alpn.data), alpn.size) != ALPN)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->ticket_due = true;
  // The client must open its stream soon after the handshake.
  auto t = std::make_shared<asio::steady_timer>(c->listener->executor(), FIRST_STREAM_LIMIT);
  std::weak_ptr<Conn> weak = c->shared_from_this();
  t->async_wait([t, weak](const boost::system::error_code& ec) {
    auto conn = weak.lock();
    if (!ec && conn && !conn->has_stream) conn->close();
  });
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

void to_sockaddr(const udp::endpoint& ep, sockaddr_storage& ss, socklen_t& len) {
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

}  // namespace

void QuicListener::flush_later(const std::shared_ptr<Conn>& c) {
  if (!c->awaiting_room) {
    c->awaiting_room = true;
    waiting_.push_back(c);
  }
  wait_writable();
}

void QuicListener::wait_writable() {
  if (write_waiting_ || closed_) return;
  write_waiting_ = true;
  socket_.async_wait(udp::socket::wait_write, [this, alive = alive_](const boost::system::error_code& ec) {
    if (!*alive) return;
    write_waiting_ = false;
    if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    on_writable();
  });
}

void QuicListener::on_writable() {
  if (!writer_.flush(socket_.native_handle())) {
    wait_writable();
    return;
  }
  // Each connection in turn writes what it held back; one that fills the socket again goes to
  // the end of the line, and those after it wait for the next room.
  while (!waiting_.empty() && !writer_.blocked()) {
    auto c = std::move(waiting_.front());
    waiting_.pop_front();
    c->awaiting_room = false;
    c->flush();
  }
}

void QuicListener::mark_dirty(const std::shared_ptr<Conn>& c) {
  if (c->dirty) return;
  c->dirty = true;
  dirty_.push_back(c);
}

asio::awaitable<void> QuicListener::receive_loop() {
  // A wait can complete after the listener has gone (its completion already queued): the flag
  // that outlives it is read before anything of the listener.
  const std::shared_ptr<bool> alive = alive_;
  datagrams::Reader reader;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  for (;;) {
    co_await socket_.async_wait(udp::socket::wait_read, redirect_error(use_awaitable, ec));
    if (!*alive || closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    // Everything waiting is read first; each connection then answers once for all of it. What
    // is left, or arrives meanwhile, wakes the next wait.
    reader.drain(socket_.native_handle(), RECEIVE_BATCH, [this](const datagrams::Datagram& d) {
      if (closed_) return false;
      udp::endpoint from;
      if (d.from_len > from.capacity()) return true;
      std::memcpy(from.data(), d.from, d.from_len);
      from.resize(d.from_len);
      on_packet(d.bytes.data(), d.bytes.size(), from);
      return true;
    });
    // The answers leave after the tasks these datagrams woke have run: a reply the channel's
    // reader makes at once (the Welcome to a Hello, the replay after a Resume) shares the
    // acknowledgement's packet instead of following it in a write of its own.
    auto touched = std::move(dirty_);
    dirty_.clear();
    for (auto& c : touched) {
      c->dirty = false;
      c->schedule_flush();
    }
  }
}

namespace {

ngtcp2_callbacks server_callbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.handshake_completed = on_handshake_completed;
  return cb;
}

ngtcp2_settings server_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = 333 * NGTCP2_MILLISECONDS;
  settings.handshake_timeout = 5 * NGTCP2_SECONDS;
  // The stream's window stays at its initial size: with credit given back only for records
  // taken, it is the most input a client can leave waiting here.
  settings.max_stream_window = 0;
  settings.max_window = 64u << 20;
  return settings;
}

// The transport parameters of a connection the client opened to `original_dcid`.
ngtcp2_transport_params server_params(const ngtcp2_cid& original_dcid) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = 1250000;
  params.initial_max_stream_data_bidi_local = 1250000;
  params.initial_max_data = 16u << 20;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 45 * NGTCP2_SECONDS;
  params.original_dcid = original_dcid;
  return params;
}

}  // namespace

std::shared_ptr<Conn> QuicListener::new_conn(const udp::endpoint& from) {
  auto c = std::make_shared<Conn>();
  c->listener = this;
  c->rx_waker = std::make_shared<Waker>(ex_);
  c->tx_waker = std::make_shared<Waker>(ex_);
  c->timer = std::make_unique<asio::steady_timer>(ex_);
  c->remote_ep = from;
  to_sockaddr(from, c->remote, c->remote_len);
  to_sockaddr(local_, c->local, c->local_len);
  return c;
}

bool QuicListener::start_tls(Conn& c) {
  // No early data (0-RTT): what a client sends in it could be replayed by anyone who saw it, and
  // a Resume or a command taken twice is not harmless. A resumed session still runs a key
  // exchange on one of the groups below (psk_dhe_ke): the priorities hold no PSK-only one.
  // The session ticket is sent by Conn::flush, after the flight that ends the handshake.
  if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET) != 0) return false;
  if (gnutls_priority_set(c.tls, priority_) != 0 || ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0 ||
      gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
      gnutls_session_ticket_enable_server(c.tls, &ticket_key_) != 0)
    return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                      static_cast<unsigned>(ALPN.size())};
  gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

std::shared_ptr<Conn> QuicListener::accept(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  auto c = new_conn(from);
  ngtcp2_cid scid;
  scid.datalen = SCID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, SCID_LEN);
  const ngtcp2_callbacks cb = server_callbacks();
  const ngtcp2_settings settings = server_settings();
  const ngtcp2_transport_params params = server_params(hd.dcid);
  ngtcp2_path p = c->path();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, 15 * NGTCP2_SECONDS);
  if (!start_tls(*c)) return nullptr;
  c->stranger = admit(from, c);
  add_cid(cid_key(scid.data, scid.datalen), c);
  add_cid(cid_key(hd.dcid.data, hd.dcid.datalen), c);
  return c;
}

void QuicListener::feed(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t len) {
  ngtcp2_path p = c->path();
  ngtcp2_pkt_info pi{};
  int r = ngtcp2_conn_read_pkt(c->conn, &p, &pi, data, len, now_ns());
  if (r != 0) {
    if (!ngtcp2_conn_get_handshake_completed(c->conn) && warn_)
      warn_(std::string("quic handshake failed: ") + ngtcp2_strerror(r));
    // A connection told to drop (its first packet was unusable, or it would need a Retry, which
    // is not offered) has no keys to protect a close with: it goes without a word.
    if (r == NGTCP2_ERR_DRAINING || r == NGTCP2_ERR_CLOSING || r == NGTCP2_ERR_DROP_CONN || r == NGTCP2_ERR_RETRY)
      c->kill();
    else
      c->close(0);
    return;
  }
  mark_dirty(c);
}

void QuicListener::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (len == 0) return;  // an empty datagram holds no packet (and the decoder wants a byte)
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, SCID_LEN);
  if (rv != 0) return;  // version negotiation is not offered: QUIC v1 only
  std::shared_ptr<Conn> c;
  if (auto it = conns_.find(cid_key(vc.dcid, vc.dcidlen)); it != conns_.end()) c = it->second;
  if (!c) c = accept(data, len, from);
  if (!c || c->dead) return;
  feed(c, data, len);
}

std::expected<std::unique_ptr<Listener>, ServerError> Listener::open(asio::any_io_executor ex,
                                                                     const std::string& address,
                                                                     const std::filesystem::path& cert,
                                                                     const std::filesystem::path& key) {
  auto l = std::make_unique<QuicListener>(ex);
  if (auto r = l->open(address, cert, key); !r) return std::unexpected(r.error());
  return l;
}

}  // namespace session_server::quic
