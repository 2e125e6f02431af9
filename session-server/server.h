// The session server: a TLS WebSocket listener on TCP (and a QUIC endpoint when enabled) whose
// clients authenticate with a bearer token, run commands as sessions that outlive their
// connection, and resume them with replay of the output they missed.
//
// Configure a Server (bind, TLS, QUIC, managed hooks, settings), then `run` it: the call serves
// on the calling thread until SIGTERM, or, in managed mode, until the authorization hook says no.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session-server/auth.h"
#include "session-server/error.h"
#include "core/process/child.h"

namespace session_server {

// Turns a client's command text into the process to run, or refuses it with a reason (which is
// never sent to the client).
using CommandFilter = std::function<std::expected<process::Command, std::string>(const std::string&)>;
// Whether the server may still serve; called from the server thread.
using AuthorizationCheck = std::function<bool()>;

// A bound address as text: "host:port", IPv6 in brackets.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string text() const;
};

class Server {
 public:
  // Binds a TCP listener on the first address `address` ("host:port") resolves to.
  static std::expected<Server, ServerError> bind(const std::string& address, auth::Auth auth, std::string shell);
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Loads the PEM certificate chain and private key; TLS 1.2 and 1.3, no client certificates.
  std::expected<void, ServerError> enable_tls(const std::filesystem::path& cert, const std::filesystem::path& key);
  // A QUIC endpoint on `address` with application protocol "mulvo-eternal/1".
  std::expected<void, ServerError> enable_quic_endpoint(const std::string& address, const std::filesystem::path& cert,
                                                        const std::filesystem::path& key);
  std::optional<Endpoint> quic_addr() const;
  std::expected<Endpoint, ServerError> local_addr() const;
  // Managed mode: commands go through `filter`, agent forwarding is refused, `check` is asked
  // in every handshake, every attach tick and once a second, and shut-down aborts every session.
  void set_managed(CommandFilter filter, AuthorizationCheck check);

  std::chrono::milliseconds detached_ttl{std::chrono::hours(24 * 7)};
  // An attached WebSocket client silent this long, or a send to any client standing still this
  // long (the client stopped reading), ends the attachment; a silent WebSocket client is pinged
  // after a third of it.
  std::chrono::milliseconds silence_limit{std::chrono::seconds(45)};
  std::vector<std::pair<std::string, std::string>> env;
  // Connections of each transport that have not yet presented the bearer token. A newcomer
  // beyond this many takes the place of the oldest one from the address holding the most.
  std::size_t max_unauthenticated = 64;

  // Serves until shut down. Success after SIGTERM or a lost authorization (every session
  // aborted in managed mode); an error when accepting fails for good.
  std::expected<void, ServerError> run();
  // A callable, safe from any thread, that shuts a running server down as SIGTERM would.
  std::function<void()> stopper() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether an address text is a loopback address (127.0.0.0/8 or ::1).
bool loopback(const std::string& host);

}  // namespace session_server
