// A small HTTPS server on 127.0.0.1 for tests of the provider clients. It makes a fresh test
// certificate authority and a server certificate for 127.0.0.1 and localhost, adds that authority
// to the trust store of this test process only (http::testing::trust_ca), serves on a free port
// from its own thread and answers every request with the handler's reply.
#pragma once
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

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
