// The QUIC side of the server: one UDP endpoint speaking QUIC with the application protocol
// "mulvo-eternal/1"; the first bidirectional stream of every connection becomes a record channel
// of 4-byte length-prefixed frames.
#pragma once
#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "session-server/channel.h"
#include "session-server/error.h"

namespace session_server {
struct Endpoint;
}

namespace session_server::quic {

inline constexpr std::string_view ALPN = "mulvo-eternal/1";

// Runs one connection's channel; `stranger` is the connection's place among the unauthenticated
// ones, to be dropped once the client has presented its token.
using Handler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<channel::Channel>, std::shared_ptr<void> stranger)>;
// Gives a new connection from `peer` its place among the unauthenticated ones (held as long as
// the returned handle); `evict` closes that connection when a newcomer needs the place.
using Admit = std::function<std::shared_ptr<void>(std::string peer, std::function<void()> evict)>;
// Takes the listener's warnings ("quic handshake failed: ..." for a connection that failed before
// its handshake was done); unset, they are not recorded.
using Warn = std::function<void(const std::string& text)>;

class Listener {
 public:
  // Binds a UDP socket on `address` ("host:port") and loads the PEM certificate chain and key.
  static std::expected<std::unique_ptr<Listener>, ServerError> open(boost::asio::any_io_executor ex,
                                                                    const std::string& address,
                                                                    const std::filesystem::path& cert,
                                                                    const std::filesystem::path& key);
  virtual ~Listener() = default;
  virtual std::optional<Endpoint> local_addr() const = 0;
  // Starts accepting: every new connection is admitted with `admit`, and `handler` gets the
  // channel of its first stream. Stream data is credited back to the client as the channel's
  // reader takes records, so input nobody consumes stays within the stream's window. A datagram
  // that fails a connection before its handshake is done costs that connection alone: it is
  // dropped, and so is the connection when it has nothing to close with, while the listener
  // serves on.
  virtual void serve(Handler handler, Admit admit, Warn warn) = 0;
  // Closes every connection (with the application error `code` and `reason`) and the socket.
  virtual void close(std::uint64_t code = 0, std::string_view reason = {}) = 0;
};

}  // namespace session_server::quic
