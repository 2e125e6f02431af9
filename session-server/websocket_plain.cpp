#include "session-server/websocket_stream.h"

namespace server::websocket {

asio::awaitable<Accepted> accept_plain(asio::ip::tcp::socket socket) {
  co_return co_await handshake(ws::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket))));
}

}  // namespace server::websocket
