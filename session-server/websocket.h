// The WebSocket side of the listener: TLS (when configured) and the WebSocket opening handshake
// on an accepted TCP connection, each within 5 seconds, yielding a record channel.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "session-server/channel.h"

namespace session_server::websocket {

// A TLS failure or time-out ends the connection silently (`Silent`); a failed WebSocket
// handshake carries the layer's text.
struct Silent {};
using Accepted = std::variant<std::shared_ptr<channel::Channel>, Silent, std::string>;

boost::asio::awaitable<Accepted> accept(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace session_server::websocket
