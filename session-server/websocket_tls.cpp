/*
 * Takes an accepted socket through the TLS handshake, if a context is given, and then through the
 * WebSocket one.
 */
#include "session-server/websocket_stream.h"

namespace session_server::websocket {

asio::awaitable<Accepted> accept(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) co_return co_await accept_plain(std::move(socket));
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  boost::system::error_code ec;
  co_await stream.async_handshake(redirect_error(use_awaitable, ec));
  if (ec) co_return Silent{};
  // Without this the TCP deadline would run on into the WebSocket handshake, which sets its own.
  beast::get_lowest_layer(stream).expires_never();
  co_return co_await handshake(ws::stream<TlsStream>(std::move(stream)));
}

}  // namespace session_server::websocket
