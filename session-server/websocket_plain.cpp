/*
 * Runs the WebSocket handshake straight on an accepted TCP socket, with no TLS between.
 */
#include "session-server/websocket_stream.h"

namespace session_server::websocket {

asio::awaitable<Accepted> accept_plain(asio::ip::tcp::socket socket) {
  co_return co_await handshake(ws::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket))));
}

}  // namespace session_server::websocket
