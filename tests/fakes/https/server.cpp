#include "tests/fakes/https/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/http/testing.h"

namespace fakes {

namespace {

// httplib listens with a backlog of 5 (its shared library's setting), so a burst of connections
// overflows the accept queue and the dropped ones are resent by the kernel a second later. The
// server's listening socket, found by its port among this process's descriptors, gets a backlog
// that holds a burst (calling listen again on a listening socket only changes its backlog).
void widen_backlog(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in addr{};
    socklen_t addr_size = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      ::listen(fd, 128);
  }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test key generation failed");
  return Key(key, EVP_PKEY_free);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
              bool ca) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("test certificate signing failed");
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The keys that seal and open the server's session tickets; a ticket sealed under another name
// is not taken back.
struct TicketKeys {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 16> cipher{};
  std::array<unsigned char, 32> mac{};
};

// Where a server's own state hangs in its SSL_CTX, and the mark of a connection whose handshake
// has been counted.
int owner_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int counted_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void* owner(const SSL* ssl) { return SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), owner_index()); }

TicketKeys new_ticket_keys() {
  TicketKeys k;
  if (RAND_bytes(k.name.data(), int(k.name.size())) != 1 || RAND_bytes(k.cipher.data(), int(k.cipher.size())) != 1 ||
      RAND_bytes(k.mac.data(), int(k.mac.size())) != 1)
    throw std::runtime_error("test ticket keys failed");
  return k;
}

// The server's workers: before serving a connection, a worker takes the lowest scheduling
// priority when the server has been asked to stay in the background (and keeps it, as an
// unprivileged thread cannot raise it again).
class Workers : public httplib::ThreadPool {
 public:
  Workers(std::size_t count, const std::atomic<bool>& background) : ThreadPool(count), background_(background) {}

  void enqueue(std::function<void()> fn) override {
    ThreadPool::enqueue([this, fn = std::move(fn)] {
      if (background_.load()) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      fn();
    });
  }

 private:
  const std::atomic<bool>& background_;
};

}  // namespace

struct HttpsServer::Impl {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "quillmore test CA", 1, nullptr, nullptr, true);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false);
  std::string ca_pem = pem_of(ca.get());
  // What the next handshake presents and how it treats tickets; read on the connection threads.
  mutable std::mutex tls_mu;
  Key serving_key{nullptr, EVP_PKEY_free};
  Cert serving_cert{nullptr, X509_free};
  long serial = 2;
  Resumption resumption = Resumption::honour;
  TicketKeys tickets = new_ticket_keys();
  Handshakes handshakes;
  bool plain = false;
  std::atomic<bool> background{false};
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  mutable std::mutex mu;
  Handler handler;
  std::vector<Seen> seen;
  std::thread thread;
};

HttpsServer::HttpsServer(Handler handler, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->plain = mode == Mode::plain;
  if (impl_->plain)
    impl_->server = std::make_unique<httplib::Server>();
  else
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.get(), impl_->key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("test HTTPS server is not valid");
  if (!impl_->plain) serve_tls();
  // Enough workers that many streamed replies really run at once.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A chunk leaves when it is written, as a real streaming server sends it: not held back until
  // the client acknowledges the one before (which a client may delay by 40 ms).
  impl_->server->set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  // Route handlers (unlike a pre-routing handler) see the request body.
  auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.path = req.path;
    s.target = req.target;
    for (const auto& [k, v] : req.headers) s.headers.emplace(lower(k), v);
    s.body = req.body;
    Handler h;
    {
      std::lock_guard lock(impl->mu);
      impl->seen.push_back(s);
      h = impl->handler;
    }
    Reply reply = h ? h(s) : Reply{404, "", {}};
    if (reply.stall.count() > 0) std::this_thread::sleep_for(reply.stall);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty() && !reply.trickle) {
      res.set_content(reply.body, "application/json");
      return;
    }
    auto chunks = std::make_shared<std::vector<Chunk>>(std::move(reply.chunks));
    bool reset = reply.reset, stamped = reply.stamped, trickle = reply.trickle;
    res.set_chunked_content_provider("text/event-stream", [chunks, reset, stamped, trickle](size_t, httplib::DataSink& sink) {
      for (const auto& c : *chunks) {
        if (c.gap.count() > 0) std::this_thread::sleep_for(c.gap);
        std::string bytes = c.bytes;
        if (stamped)
          bytes = "data: " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count()) +
                  "\n";
        if (!bytes.empty() && !sink.write(bytes.data(), bytes.size())) return false;
      }
      if (reset) return false;  // the connection is closed with the body unfinished
      // A write fails once the client has closed its end.
      while (trickle && sink.write(" ", 1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (trickle) return false;
      sink.done();
      return true;
    });
  };
  // A thread for every connection held open at once (the streaming bench holds 50): httplib's
  // pool of one thread per core would queue the later connections behind the earlier ones' ends.
  impl_->server->new_task_queue = [impl] { return new Workers(64, impl->background); };
  impl_->server->Get(".*", handle);
  impl_->server->Post(".*", handle);
  impl_->server->Put(".*", handle);
  impl_->server->Delete(".*", handle);
  impl_->server->Patch(".*", handle);
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test HTTPS server could not bind");
  widen_backlog(impl_->port);
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // The socket is already bound and listening, so early connections queue until the loop runs;
  // waiting for the loop keeps `stop` in the destructor from racing its start.
  for (int i = 0; !impl_->server->is_running(); ++i) {
    if (i == 5000) throw std::runtime_error("test HTTPS server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (mode == Mode::trusted) http::testing::trust_ca(impl_->ca_pem);
}

// Every handshake takes the certificate being served and the ticket rule of the moment, under the
// lock, so that they can change between connections; tickets are sealed with the server's own
// keys, so that it can stop taking back the ones it issued.
void HttpsServer::serve_tls() {
  Impl* impl = impl_.get();
  impl->serving_key.reset(impl->key.get());
  EVP_PKEY_up_ref(impl->key.get());
  impl->serving_cert.reset(impl->cert.get());
  X509_up_ref(impl->cert.get());
  SSL_CTX* ctx = static_cast<httplib::SSLServer&>(*impl->server).ssl_context();
  SSL_CTX_set_ex_data(ctx, owner_index(), impl);

  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* ssl, void* arg) {
        auto* impl = static_cast<Impl*>(arg);
        std::lock_guard lock(impl->tls_mu);
        if (impl->resumption == Resumption::refuse) SSL_set_num_tickets(ssl, 0);
        return int(SSL_use_certificate(ssl, impl->serving_cert.get()) == 1 &&
                   SSL_use_PrivateKey(ssl, impl->serving_key.get()) == 1);
      },
      impl);

  SSL_CTX_set_tlsext_ticket_key_evp_cb(
      ctx, [](SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal) {
        auto* impl = static_cast<Impl*>(owner(ssl));
        std::lock_guard lock(impl->tls_mu);
        TicketKeys& k = impl->tickets;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, k.mac.data(), k.mac.size()),
                               OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        if (seal) {
          std::memcpy(name, k.name.data(), k.name.size());
          if (RAND_bytes(iv, 16) != 1) return -1;
        } else if (impl->resumption != Resumption::honour || std::memcmp(name, k.name.data(), k.name.size()) != 0) {
          return 0;  // not taken back: a full handshake follows
        }
        if (EVP_CipherInit_ex(cipher, EVP_aes_128_cbc(), nullptr, k.cipher.data(), iv, seal) != 1 ||
            EVP_MAC_CTX_set_params(mac, params) != 1)
          return -1;
        // A ticket taken back is replaced by a new one, as OpenSSL's own ticket keys do.
        return seal ? 1 : 2;
      });

  SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_DONE) || SSL_get_ex_data(ssl, counted_index())) return;
    SSL_set_ex_data(const_cast<SSL*>(ssl), counted_index(), const_cast<SSL*>(ssl));
    auto* impl = static_cast<Impl*>(owner(ssl));
    std::lock_guard lock(impl->tls_mu);
    ++(SSL_session_reused(ssl) ? impl->handshakes.resumed : impl->handshakes.full);
  });
}

void HttpsServer::serve_in_background() { impl_->background = true; }

void HttpsServer::set_resumption(Resumption resumption) {
  std::lock_guard lock(impl_->tls_mu);
  impl_->resumption = resumption;
}

void HttpsServer::renew_certificate(bool trusted) {
  Key key = new_key();
  Key other_ca_key{nullptr, EVP_PKEY_free};
  Cert other_ca{nullptr, X509_free};
  if (!trusted) {
    other_ca_key = new_key();
    other_ca = new_cert(other_ca_key.get(), "quillmore test CA", 1, nullptr, nullptr, true);
  }
  std::lock_guard lock(impl_->tls_mu);
  X509* issuer = trusted ? impl_->ca.get() : other_ca.get();
  EVP_PKEY* issuer_key = trusted ? impl_->ca_key.get() : other_ca_key.get();
  impl_->serving_cert = new_cert(key.get(), "127.0.0.1", ++impl_->serial, issuer, issuer_key, false);
  impl_->serving_key = std::move(key);
  impl_->tickets = new_ticket_keys();
}

HttpsServer::Handshakes HttpsServer::handshakes() const {
  std::lock_guard lock(impl_->tls_mu);
  return impl_->handshakes;
}

HttpsServer::~HttpsServer() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

SseReply sse_reply(const std::string& provider, const std::vector<std::string>& texts) {
  SseReply out;
  auto add = [&](const std::string& event, const std::string& data) {
    if (!event.empty()) out.body += "event: " + event + "\n";
    out.body += "data: " + data + "\n\n";
    out.data.push_back(data);
  };
  auto quoted = [](const std::string& t) {
    std::string q = "\"";
    for (char c : t) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  if (provider == "anthropic") {
    add("message_start", R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})");
    add("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    out.body += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
    out.data.push_back(R"({"type": "ping"})");
    for (const auto& t : texts)
      add("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + quoted(t) + "}}");
    add("content_block_stop", R"({"type":"content_block_stop","index":0})");
    add("message_stop", R"({"type":"message_stop"})");
    return out;
  }
  // OpenAI's shape; OpenRouter's adds comment lines while the model is busy.
  if (provider == "openrouter") out.body += ": OPENROUTER PROCESSING\n\n";
  for (const auto& t : texts) {
    add("", R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" + quoted(t) +
                "}}]}");
    if (provider == "openrouter") out.body += ": OPENROUTER PROCESSING\n\n";
  }
  add("", "[DONE]");
  return out;
}

std::vector<Chunk> chunked(const std::string& body, const std::vector<std::size_t>& sizes,
                           std::chrono::milliseconds gap) {
  std::vector<Chunk> out;
  std::size_t at = 0;
  for (auto n : sizes) {
    if (at >= body.size()) break;
    out.push_back({body.substr(at, n), gap});
    at += std::min(n, body.size() - at);
  }
  if (at < body.size()) out.push_back({body.substr(at), gap});
  return out;
}

std::string HttpsServer::url() const {
  return (impl_->plain ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(impl_->port);
}

int HttpsServer::port() const { return impl_->port; }

const std::string& HttpsServer::ca_pem() const { return impl_->ca_pem; }

std::vector<Seen> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void HttpsServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace fakes
