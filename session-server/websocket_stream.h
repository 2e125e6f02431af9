// The WebSocket channel over any stream, shared by the parts of the listener's WebSocket side:
// websocket_plain.cpp (loopback, no TLS), websocket_tls.cpp (the TLS and WebSocket handshakes)
// and websocket_tls_channel.cpp (the channel over TLS). Each instantiates the templates for its
// own stream, so the heavy instantiations compile in parallel. Private to those files.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "session-server/tls_stream.h"
#include "session-server/websocket.h"

namespace session_server::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::asio::redirect_error;
using boost::asio::use_awaitable;

template <class Stream>
class WsChannel final : public channel::Channel {
 public:
  explicit WsChannel(ws::stream<Stream> s) : ws_(std::move(s)) {}

  channel::Task<void> send_bytes(proto::Bytes payload) override {
    co_return co_await write({asio::buffer(payload), asio::const_buffer()});
  }

  channel::Task<void> send_shared(std::shared_ptr<const proto::ChannelMessage> record, bool more) override {
    auto split = proto::encode_split(*record);
    if (!split) co_return std::unexpected(ServerError::protocol(split.error()));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (ws_.is_open() && split->head.size() + split->tail.size() <= 0xffff)
        co_return co_await put(split->head, split->tail, more);
    }
    co_return co_await write({asio::buffer(split->head), asio::buffer(split->tail)});
  }

  channel::Task<std::optional<proto::Bytes>> next() override {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, redirect_error(use_awaitable, ec));
      if (ec == ws::error::closed) co_return std::optional<proto::Bytes>();
      if (ec) co_return std::unexpected(ServerError::websocket(ec.message()));
      if (!ws_.got_binary()) continue;  // text messages carry nothing of ours
      auto data = buffer.data();
      auto p = static_cast<const std::uint8_t*>(data.data());
      co_return std::optional<proto::Bytes>(proto::Bytes(p, p + data.size()));
    }
  }

  asio::awaitable<void> close() override {
    if (closed_) co_return;
    closed_ = true;
    boost::system::error_code ec;
    co_await ws_.async_close(ws::close_reason(), redirect_error(use_awaitable, ec));
  }

  channel::Task<void> ping() override {
    boost::system::error_code ec;
    co_await ws_.async_ping({}, redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(ServerError::websocket(ec.message()));
    co_return std::expected<void, ServerError>{};
  }

  bool websocket() const override { return true; }

  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // One message of `parts` in order. Every send goes through this one instantiation of the
  // write, which is among the heaviest templates of the server to compile.
  channel::Task<void> write(std::array<asio::const_buffer, 2> parts) {
    boost::system::error_code ec;
    ws_.binary(true);
    co_await ws_.async_write(parts, redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(ServerError::websocket(ec.message()));
    co_return std::expected<void, ServerError>{};
  }

  // One binary message of `head` and `tail` (together at most 64 KiB) sealed into TLS records
  // at once, beside the WebSocket layer (whose writes seal each message whole, so the two never
  // interleave within one): sent once a batch has gathered or, without `more`, at once with all
  // before it.
  channel::Task<void> put(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail, bool more) {
    auto& tls = ws_.next_layer();
    const std::size_t size = head.size() + tail.size();
    // The final frame of a binary message, not masked, its length in the fewest bytes: under 126
    // in the second byte, else in the 16 bits after a 126.
    const bool short_frame = size < 126;
    const std::array<std::uint8_t, 4> frame{0x82, static_cast<std::uint8_t>(short_frame ? size : 126),
                                            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(frame.data(), short_frame ? 2 : 4),
                                                   asio::buffer(head.data(), head.size()),
                                                   asio::buffer(tail.data(), tail.size())};
    boost::system::error_code ec;
    if (tls.put(pieces, ec) && (!more || tls.pending() >= TlsStream::BATCH))
      co_await tls.async_flush(redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(ServerError::websocket(ec.message()));
    co_return std::expected<void, ServerError>{};
  }

  ws::stream<Stream> ws_;
  bool closed_ = false;
};

template <class Stream>
asio::awaitable<Accepted> handshake(ws::stream<Stream> w) {
  ws::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(5);
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  w.set_option(opt);
  w.read_message_max(proto::MAX_FRAME);
  w.auto_fragment(false);
  w.write_buffer_bytes(128 * 1024);
  boost::system::error_code ec;
  co_await w.async_accept(redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return Silent{};
  if (ec) co_return ec.message();
  co_return std::shared_ptr<channel::Channel>(std::make_shared<WsChannel<Stream>>(std::move(w)));
}

// The WebSocket handshake on a plain TCP connection (websocket_plain.cpp).
asio::awaitable<Accepted> accept_plain(asio::ip::tcp::socket socket);

// The channel over TLS is instantiated once, in websocket_tls_channel.cpp.
extern template class WsChannel<TlsStream>;

}  // namespace session_server::websocket
