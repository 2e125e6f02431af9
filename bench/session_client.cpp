// A session client for the session benchmark, over TLS WebSocket (Boost.Beast) or QUIC (ngtcp2
// with GnuTLS), on the project's own record codec: fast enough that the server, not the client,
// is what is measured. Prints one JSON object.
//
//   session_client ws|quic bench  PORT CA TOKEN COMMAND
//       runs COMMAND, counts its output until Exit: {"bytes": N, "seconds": S}, timed from the
//       first output byte
//   session_client drain
//       reads standard input to its end, timed the same way: {"bytes": N, "seconds": S}
//   session_client ws|quic resume PORT CA TOKEN COMMAND INPUT
//       starts COMMAND resumably, takes its first output, drops the connection, resumes on a new
//       one and times Resume to the replayed output; does that again four times, then sends INPUT
//       and reads to Exit: {"resume_ms": MS, "reconnect_ms": MS, "tls_resumed": B, "later":
//       [[MS, MS], ...]}, the second the time the new connection took up to Welcome (connection,
//       TLS handshake, WebSocket upgrade, Hello), the third whether every new connection resumed
//       the TLS session of the one before with its ticket, "later" the two times of the later
//       resumes
//
// The server is reached on 127.0.0.1:PORT; its certificate must be issued for the transport's
// name by the certificate in CA.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "session-proto/proto.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* SERVER_NAME = "quillmore-transport";
// Resumes of one session after the first, each on a new connection after a drop.
constexpr int LATER_RESUMES = 4;

template <class Record>
proto::Bytes encoded(const Record& record) {
  auto bytes = proto::encode(record);
  if (!bytes) throw std::runtime_error(bytes.error().display());
  return std::move(*bytes);
}

// One connection to the server, after Hello and Welcome: records out, records in.
class Link {
 public:
  virtual ~Link() = default;
  virtual void write_bytes(const proto::Bytes& record) = 0;
  // The next record's bytes as they arrived (valid until the next read).
  virtual std::span<const std::uint8_t> read_bytes() = 0;
  // Leaves without a goodbye, as a client losing its network does.
  virtual void drop() = 0;
  // Lets go of what the dropped connection still holds, as a client does before it connects
  // again: what the next connection allocates then takes the memory freed here instead of
  // growing the heap (the first time two connections' worth of it would be live: a dozen new
  // pages, some 0.05 ms of a client's first resume here).
  virtual void discard() {}
  virtual void close() = 0;
  // Whether the connection resumed the TLS session of an earlier one.
  virtual bool resumed() const { return false; }

  template <class Record>
  void write(const Record& record) {
    write_bytes(encoded(record));
  }

  proto::ChannelMessage read() {
    auto m = proto::decode(read_bytes());
    if (!m) throw std::runtime_error(m.error().display());
    return std::move(*m);
  }

 protected:
  void greet(const std::string& token) {
    write(proto::Hello{token, "session-bench", ""});
    if (!proto::decode_welcome(read_bytes())) throw std::runtime_error("no Welcome");
  }
};

// The newest TLS session ticket the server gave, kept as a client keeps it to resume the TLS
// session of its next connection instead of a full handshake.
struct TicketStore {
  SSL_SESSION* newest = nullptr;
  ~TicketStore() {
    if (newest) SSL_SESSION_free(newest);
  }
  // Asio keeps its own data in the context's application data: the store has a slot of its own.
  static int slot() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static TicketStore& of(SSL_CTX* ctx) { return *static_cast<TicketStore*>(SSL_CTX_get_ex_data(ctx, slot())); }
  static int keep(SSL* ssl, SSL_SESSION* session) {
    TicketStore& store = of(SSL_get_SSL_CTX(ssl));
    // A copy of its own, as a client that writes its tickets away keeps them: a connection
    // that ends without a TLS close marks its own session as not to be resumed.
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    if (store.newest) SSL_SESSION_free(store.newest);
    store.newest = copy;
    return 0;  // the connection keeps its reference
  }
  void install(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, slot(), this);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &TicketStore::keep);
  }
};

class WsLink final : public Link {
 public:
  WsLink(asio::io_context& io, asio::ssl::context& tls, const std::string& port, const std::string& token)
      : ws_(io, tls) {
    tcp::resolver resolver(io);
    auto& socket = beast::get_lowest_layer(ws_);
    asio::connect(socket, resolver.resolve("127.0.0.1", port));
    socket.set_option(tcp::no_delay(true));
    SSL* ssl = ws_.next_layer().native_handle();
    if (!SSL_set_tlsext_host_name(ssl, SERVER_NAME)) throw std::runtime_error("cannot name the server");
    if (SSL_SESSION* ticket = TicketStore::of(tls.native_handle()).newest) SSL_set_session(ssl, ticket);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(SERVER_NAME));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    tls_resumed_ = SSL_session_reused(ssl) == 1;
    ws_.read_message_max(proto::MAX_FRAME + 64);
    ws_.handshake("127.0.0.1", "/");
    ws_.binary(true);
    greet(token);
  }

  void write_bytes(const proto::Bytes& record) override { ws_.write(asio::buffer(record)); }

  std::span<const std::uint8_t> read_bytes() override {
    for (;;) {
      buffer_.clear();
      ws_.read(buffer_);
      if (!ws_.got_binary()) continue;
      auto data = buffer_.data();
      return {static_cast<const std::uint8_t*>(data.data()), data.size()};
    }
  }

  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  void close() override {
    beast::error_code ec;
    ws_.close(ws::close_code::normal, ec);
  }

  bool resumed() const override { return tls_resumed_; }

 private:
  ws::stream<asio::ssl::stream<tcp::socket>> ws_;
  bool tls_resumed_ = false;
  beast::flat_buffer buffer_;
};

std::uint64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What QUIC connections share, as a client keeps it between them: the certificate authority, the
// TLS priorities (parsed once), and the newest TLS session ticket the server gave, to resume that
// TLS session on the next connection instead of a full handshake.
struct QuicTickets {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::vector<std::uint8_t> newest;
  explicit QuicTickets(const std::string& ca) {
    if (gnutls_certificate_allocate_credentials(&cred) != 0 ||
        gnutls_certificate_set_x509_trust_file(cred, ca.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
      throw std::runtime_error("cannot load the certificate authority");
    // One key share, X25519, as common clients send, and the server's first choice. GnuTLS would
    // otherwise make a second (P-256) that the server never uses: some 60 µs of the client's
    // part of every new connection.
    if (gnutls_priority_init(&priority,
                             "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519",
                             nullptr) != 0) {
      priority = nullptr;
      throw std::runtime_error("cannot set up TLS");
    }
  }
  ~QuicTickets() {
    if (priority) gnutls_priority_deinit(priority);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  QuicTickets(const QuicTickets&) = delete;
  QuicTickets& operator=(const QuicTickets&) = delete;
};

// QUIC v1 with the application protocol "mulvo-eternal/1"; the records travel as 4-byte
// length-prefixed frames on the first bidirectional stream. Stream data is credited back as soon
// as it has been cut into frames, so the server's sending is bounded by the network alone.
class QuicLink final : public Link {
 public:
  QuicLink(const std::string& port, QuicTickets& tickets, const std::string& token) : tickets_(tickets) {
    open_socket(port);
    start_tls();
    start_conn();
    pump([this] { return ready_; });
    if (ngtcp2_conn_open_bidi_stream(conn_, &stream_, nullptr) != 0) throw std::runtime_error("no stream");
    greet(token);
  }

  ~QuicLink() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (fd_ >= 0) ::close(fd_);
  }

  void write_bytes(const proto::Bytes& record) override {
    // Kept until the connection ends: the stream may send any of it again.
    outbox_.push_back(proto::frame(record));
    queued_ += outbox_.back().size();
    flush();
  }

  std::span<const std::uint8_t> read_bytes() override {
    for (;;) {
      auto frame = decoder_.next_frame();
      if (!frame) throw std::runtime_error(frame.error().display());
      if (*frame) {
        current_ = std::move(**frame);
        return current_;
      }
      if (fin_) throw std::runtime_error("the server ended the stream");
      pump([] { return false; }, true);
    }
  }

  // Nothing more is sent or read on the connection. Its socket stays open until the link goes,
  // once the next connection is up: the kernel switches its receive path for coalesced datagrams
  // on for the first socket that asks for them and off when the last one closes, some 0.05 to
  // 0.15 ms each, so a socket closed before its successor opens pays both on every reconnect.
  void drop() override {}
  void discard() override {
    if (conn_) ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_) gnutls_deinit(tls_);
    tls_ = nullptr;
    decoder_ = proto::FrameDecoder();
    std::deque<proto::Bytes>().swap(outbox_);
  }

  void close() override {
    if (!conn_) return;
    std::uint8_t buf[1500];
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path p = path();
    auto n = ngtcp2_conn_write_connection_close(conn_, &p, nullptr, buf, sizeof buf, &ccerr, now_ns());
    if (n > 0) (void)::send(fd_, buf, static_cast<std::size_t>(n), 0);
  }

  bool resumed() const override { return tls_ && gnutls_session_is_resumed(tls_) != 0; }

 private:
  // A connected UDP socket towards the server on the loopback address.
  void open_socket(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("no UDP socket");
    int rcvbuf = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // Datagrams the server sent in one segmented write may arrive still joined, as a modern
    // client's socket takes them (best effort: the kernel may not offer it).
    int gro = 1;
    ::setsockopt(fd_, SOL_UDP, UDP_GRO, &gro, sizeof gro);
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    remote_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), sizeof remote_) != 0)
      throw std::runtime_error("cannot reach the server");
    socklen_t len = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len);
  }

  // The client's TLS session: TLS 1.3 only, the kept ticket offered, every new ticket kept.
  void start_tls() {
    if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set(tls_, tickets_.priority) != 0 || ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0 ||
        gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, tickets_.cred) != 0)
      throw std::runtime_error("cannot set up TLS");
    if (!tickets_.newest.empty() &&
        gnutls_session_set_data(tls_, tickets_.newest.data(), tickets_.newest.size()) != 0)
      throw std::runtime_error("cannot offer the session ticket");
    // Every ticket the server sends replaces the kept one.
    gnutls_handshake_set_hook_function(
        tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
        [](gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
          auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
          auto& store = static_cast<QuicLink*>(ref->user_data)->tickets_;
          gnutls_datum_t data{};
          if (gnutls_session_get_data2(session, &data) == 0) {
            store.newest.assign(data.data, data.data + data.size);
            gnutls_free(data.data);
          }
          return 0;
        });
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, SERVER_NAME, std::strlen(SERVER_NAME));
    gnutls_session_set_verify_cert(tls_, SERVER_NAME, 0);
    static const char alpn_text[] = "mulvo-eternal/1";
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_text)), sizeof alpn_text - 1};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicLink*>(ref->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
  }

  static ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
      cid->datalen = cidlen;
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<QuicLink*>(user)->ready_ = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t len, void* user, void*) {
      auto* self = static_cast<QuicLink*>(user);
      if (id == self->stream_) {
        self->decoder_.push(std::span(data, len));
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->fin_ = true;
      }
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };

    return cb;
  }

  // The QUIC connection over the socket and the TLS session.
  void start_conn() {
    ngtcp2_callbacks cb = callbacks();
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.max_window = 64u << 20;
    settings.max_stream_window = 32u << 20;
    // No probes for a larger path size: what the client sends (input) fits in the smallest
    // packets, and the probes would leave with the Finished, ahead of the Hello, each taking
    // its time on both sides. The server probes its own direction, the one output travels in.
    settings.no_pmtud = 1;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 16u << 20;
    params.initial_max_stream_data_bidi_remote = 1u << 20;
    params.initial_max_data = 32u << 20;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 45 * NGTCP2_SECONDS;
    ngtcp2_path p = path();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0)
      throw std::runtime_error("cannot start QUIC");
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    p.local.addrlen = sizeof local_;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    p.remote.addrlen = sizeof remote_;
    return p;
  }

  // Writes every packet the connection has: stream data first, then acknowledgements and the rest.
  void flush() {
    std::uint8_t buf[1500];
    for (;;) {
      ngtcp2_vec vec{};
      std::size_t vcnt = 0;
      std::int64_t sid = -1;
      if (stream_ >= 0 && sent_ < queued_) {
        while (send_index_ < outbox_.size() && send_base_ + outbox_[send_index_].size() <= sent_)
          send_base_ += outbox_[send_index_++].size();
        auto& f = outbox_[send_index_];
        vec.base = f.data() + (sent_ - send_base_);
        vec.len = static_cast<std::size_t>(send_base_ + f.size() - sent_);
        vcnt = 1;
        sid = stream_;
      }
      ngtcp2_ssize datalen = -1;
      ngtcp2_path p = path();
      auto n = ngtcp2_conn_writev_stream(conn_, &p, nullptr, buf, sizeof buf, &datalen,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, sid, vcnt ? &vec : nullptr, vcnt, now_ns());
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        n = ngtcp2_conn_writev_stream(conn_, &p, nullptr, buf, sizeof buf, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                      nullptr, 0, now_ns());
        datalen = -1;
      }
      if (n < 0) throw std::runtime_error(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n)));
      if (datalen > 0) sent_ += static_cast<std::uint64_t>(datalen);
      if (n == 0) break;
      (void)::send(fd_, buf, static_cast<std::size_t>(n), 0);
    }
    // Paced from the first round-trip sample on, as the server does: before it ngtcp2 would pace
    // at its initial guess of 333 ms and hold the Finished back some 25 ms.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, now_ns());
  }

  // Receives and answers until `done` holds; `read_once` returns after the first batch of
  // datagrams (the caller looks at what came). What the last batch calls for (its
  // acknowledgement, the Finished that ends the handshake) is left to the caller's next write,
  // or to the next call, so that it shares a packet with the caller's answer: the Hello leaves
  // with the Finished, the Resume with the acknowledgement of the Welcome.
  template <class Done>
  void pump(Done done, bool read_once = false) {
    flush();
    while (!done()) {
      auto expiry = ngtcp2_conn_get_expiry(conn_);
      auto now = now_ns();
      int wait_ms = expiry <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((expiry - now) / 1000000 + 1, 1000));
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, wait_ms);
      bool got = false;
      if (ready > 0) {
        std::uint8_t buf[65536];
        for (int i = 0; i < 64; ++i) {
          iovec iov{buf, sizeof buf};
          alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
          msghdr msg{};
          msg.msg_iov = &iov;
          msg.msg_iovlen = 1;
          msg.msg_control = control;
          msg.msg_controllen = sizeof control;
          ssize_t n = ::recvmsg(fd_, &msg, 0);
          if (n <= 0) break;
          // Joined datagrams come with their size; each is one packet.
          auto size = static_cast<std::size_t>(n), segment = size;
          for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
            int gso = 0;
            std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
            if (gso > 0) segment = static_cast<std::size_t>(gso);
          }
          for (std::size_t off = 0; off < size; off += segment) {
            ngtcp2_path p = path();
            ngtcp2_pkt_info pi{};
            int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, buf + off, std::min(segment, size - off), now_ns());
            if (rv != 0) throw std::runtime_error(std::string("QUIC: ") + ngtcp2_strerror(rv));
          }
          got = true;
        }
      }
      if (ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
        int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
        if (rv != 0) throw std::runtime_error(std::string("QUIC: ") + ngtcp2_strerror(rv));
      }
      if (done() || (got && read_once)) return;
      flush();
    }
  }

  QuicTickets& tickets_;
  int fd_ = -1;
  sockaddr_in local_{}, remote_{};
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  bool ready_ = false;
  bool fin_ = false;
  std::int64_t stream_ = -1;
  proto::FrameDecoder decoder_;
  proto::Bytes current_;
  std::deque<proto::Bytes> outbox_;
  std::uint64_t queued_ = 0, sent_ = 0, send_base_ = 0;
  std::size_t send_index_ = 0;
};

// Reads to Exit, acknowledges it and gives the output bytes seen on the way; `on_output` runs
// at every output record.
std::size_t until_exit(Link& c, const std::function<void()>& on_output = [] {}) {
  std::size_t total = 0;
  for (;;) {
    auto m = c.read();
    if (auto* out = std::get_if<proto::Stdout>(&m)) total += out->data.size(), on_output();
    else if (auto* err = std::get_if<proto::Stderr>(&m)) total += err->data.size(), on_output();
    else if (auto* exit = std::get_if<proto::Exit>(&m)) {
      c.write(proto::ChannelMessage(proto::Ack{exit->seq}));
      return total;
    } else if (auto* denied = std::get_if<proto::Denied>(&m)) {
      throw std::runtime_error("denied: " + denied->reason);
    }
  }
}

// Opens a connection of the transport named on the command line.
struct Opener {
  std::string transport, port, ca, token;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  TicketStore tickets;
  std::unique_ptr<QuicTickets> quic_tickets;

  std::unique_ptr<Link> open() {
    if (transport == "quic") {
      if (!quic_tickets) quic_tickets = std::make_unique<QuicTickets>(ca);
      return std::make_unique<QuicLink>(port, *quic_tickets, token);
    }
    if (!tls) {
      tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      tls->set_verify_mode(asio::ssl::verify_peer);
      tls->load_verify_file(ca);
      // Key shares as phones' TLS stacks offer them, X25519 first, not this machine's defaults.
      if (SSL_CTX_set1_groups_list(tls->native_handle(), "X25519:P-256") != 1)
        throw std::runtime_error("cannot set the TLS key exchange groups");
      tickets.install(tls->native_handle());
    }
    return std::make_unique<WsLink>(io, *tls, port, token);
  }
};

// The clock of a transfer runs from its first output byte to its end, so that connecting,
// logging in and starting the command count for no transport.
void print_transfer(std::size_t bytes, Clock::time_point first, Clock::time_point end) {
  std::printf("{\"bytes\": %zu, \"seconds\": %.6f}\n", bytes, std::chrono::duration<double>(end - first).count());
}

int bench(Opener& opener, const std::string& command) {
  auto c = opener.open();
  c->write(proto::ExecRequest(proto::Exec{command, false, false}));
  std::optional<Clock::time_point> first;
  std::size_t total = until_exit(*c, [&] {
    if (!first) first = Clock::now();
  });
  auto end = Clock::now();
  c->close();
  print_transfer(total, first.value_or(end), end);
  return 0;
}

// Standard input to its end, timed like a transfer: the other side of `ssh HOST COMMAND |`.
int drain() {
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  std::optional<Clock::time_point> first;
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!first) first = Clock::now();
    total += static_cast<std::size_t>(n);
  }
  auto end = Clock::now();
  print_transfer(total, first.value_or(end), end);
  return 0;
}

// One drop and resume of the session `token` names: the new connection's set-up (up to Welcome)
// and Resume to the replayed output, in milliseconds. The connection stays in `link`; `token`
// becomes the one its Started gave, when it gave one.
struct Resumed {
  double reconnect_ms, resume_ms;
};
Resumed drop_and_resume(Opener& opener, std::unique_ptr<Link>& link, std::string& token) {
  link->drop();
  auto r0 = Clock::now();
  link->discard();
  link = opener.open();
  auto t0 = Clock::now();
  link->write(proto::ExecRequest(proto::Resume{token, 0}));
  auto started = link->read();
  auto* s = std::get_if<proto::Started>(&started);
  if (!s) throw std::runtime_error("resume refused");
  if (!std::holds_alternative<proto::Stdout>(link->read())) throw std::runtime_error("no replay");
  auto t1 = Clock::now();
  if (s->resume_token) token = *s->resume_token;
  return {std::chrono::duration<double, std::milli>(t0 - r0).count(),
          std::chrono::duration<double, std::milli>(t1 - t0).count()};
}

int resume(Opener& opener, const std::string& command, const std::string& input) {
  auto link = opener.open();
  link->write(proto::ExecRequest(proto::Exec{command, true, false}));
  auto started = link->read();
  auto* s = std::get_if<proto::Started>(&started);
  if (!s || !s->resume_token) throw std::runtime_error("no resumable Started");
  std::string token = *s->resume_token;
  if (!std::holds_alternative<proto::Stdout>(link->read())) throw std::runtime_error("no first output");
  // The first resume of the process, then more on the same session, as a client that has been
  // running a while meets a dropped connection: its code and memory are warm, its ticket fresh.
  Resumed first = drop_and_resume(opener, link, token);
  bool tls_resumed = link->resumed();
  std::string later;
  for (int i = 0; i < LATER_RESUMES; ++i) {
    Resumed r = drop_and_resume(opener, link, token);
    tls_resumed = tls_resumed && link->resumed();
    char item[64];
    std::snprintf(item, sizeof item, "%s[%.3f, %.3f]", later.empty() ? "" : ", ", r.resume_ms, r.reconnect_ms);
    later += item;
  }
  link->write(proto::ChannelMessage(proto::Stdin{1, proto::Bytes(input.begin(), input.end())}));
  until_exit(*link);
  link->close();
  std::printf("{\"resume_ms\": %.3f, \"reconnect_ms\": %.3f, \"tls_resumed\": %s, \"later\": [%s]}\n", first.resume_ms,
              first.reconnect_ms, tls_resumed ? "true" : "false", later.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string transport = argc > 1 ? argv[1] : "";
  if (transport == "drain" && argc == 2) return drain();
  std::string what = argc > 2 ? argv[2] : "";
  bool known = transport == "ws" || transport == "quic";
  if (!known || !((what == "bench" && argc == 7) || (what == "resume" && argc == 8))) {
    std::fprintf(stderr,
                 "usage: session_client ws|quic bench PORT CA TOKEN COMMAND\n"
                 "       session_client drain\n"
                 "       session_client ws|quic resume PORT CA TOKEN COMMAND INPUT\n");
    return 2;
  }
  try {
    Opener opener{transport, argv[3], argv[4], argv[5], {}, {}, {}, {}};
    return what == "bench" ? bench(opener, argv[6]) : resume(opener, argv[6], argv[7]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "session_client: %s\n", e.what());
    return 1;
  }
}
