// A small HTTPS server on 127.0.0.1 for tests of the provider clients. It makes a fresh test
// certificate authority and a server certificate for 127.0.0.1 and localhost, adds that authority
// to the trust store of this test process only (http::testing::trust_ca), serves on a free port
// from its own thread and answers every request with the handler's reply.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct Seen {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One piece of a streamed body, sent and flushed after waiting `gap`.
struct Chunk {
  std::string bytes;
  std::chrono::milliseconds gap{0};
};

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), headers(std::move(headers)) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before the head is sent.
  std::chrono::milliseconds stall{0};
  // When not empty, the body is streamed instead of `body`: chunked transfer encoding, type
  // "text/event-stream", every chunk written and flushed on its own.
  std::vector<Chunk> chunks;
  // After the last chunk the connection is dropped without ending the body.
  bool reset = false;
  // After the last chunk the body goes on without end, one blank every 20 ms, until the client
  // goes away: a reply that is always slow, however long the client waits.
  bool trickle = false;
  // Each chunk is sent as "data: " and the monotonic clock's nanoseconds at its write, then a
  // line feed (for latency measurements); the chunks' bytes are not used.
  bool stamped = false;
};

// A provider's streamed chat reply in its own event shape ("anthropic", "openai" or
// "openrouter"), one event per text, ending the way that provider ends a reply. `data` holds, in
// order, the payload of every "data:" line in it.
struct SseReply {
  std::string body;
  std::vector<std::string> data;
};
SseReply sse_reply(const std::string& provider, const std::vector<std::string>& texts);

// `body` cut into chunks of the given sizes (the rest as one last chunk), each after `gap`.
std::vector<Chunk> chunked(const std::string& body, const std::vector<std::size_t>& sizes,
                           std::chrono::milliseconds gap = std::chrono::milliseconds(0));

class HttpsServer {
 public:
  using Handler = std::function<Reply(const Seen&)>;

  enum class Mode {
    trusted,    // HTTPS with a certificate this process trusts
    untrusted,  // HTTPS with a certificate of an authority nobody trusts
    plain,      // plain HTTP (the local servers some agents run)
  };
  explicit HttpsServer(Handler handler, Mode mode = Mode::trusted);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // "https://127.0.0.1:<port>" ("http://" for a plain server)
  std::string url() const;
  const std::string& ca_pem() const;
  int port() const;
  // Every request answered so far, in order.
  std::vector<Seen> requests() const;
  // Replaces the handler for later requests.
  void set_handler(Handler handler);

  // Connections accepted from now on are served by threads of the lowest scheduling priority, so
  // that the server's own work (its TLS handshakes above all) takes this machine's processors
  // only when the client's threads leave one idle, as a provider's servers, which run elsewhere,
  // never take them from the client. For measurements of the client's latency.
  void serve_in_background();

  // What later handshakes do with a TLS session a client brings back.
  enum class Resumption {
    honour,  // session tickets are issued and taken back (the default)
    refuse,  // no tickets are issued: every handshake is a full one
    forget,  // tickets are issued, but none brought back is taken, as once they have expired
  };
  void set_resumption(Resumption resumption);
  // Later handshakes present a new certificate for a new key, issued by this server's authority
  // or, when `trusted` is false, by one nobody trusts. Tickets issued before are no longer taken
  // back, as at a server whose ticket keys changed with its certificate.
  void renew_certificate(bool trusted);
  // The handshakes completed so far.
  struct Handshakes {
    int full = 0;
    int resumed = 0;
  };
  Handshakes handshakes() const;

 private:
  struct Impl;
  void serve_tls();
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
