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

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "session-server/websocket.h"

namespace session_server::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::asio::redirect_error;
using boost::asio::use_awaitable;

// The layer beneath TLS. TLS writes one record of at most 16 KiB at a time, one write after the
// other; while the channel holds its writes (a run of output records whose next one is ready),
// the records gather here and leave together in one socket write once `BATCH` bytes have
// gathered, or with the first write made while not holding. A held write completes at once, so
// TLS goes on to the next record.
template <class Next>
class WriteBatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::socket_type;
  static constexpr std::size_t BATCH = 256 * 1024;

  explicit WriteBatch(Next next) : next_(std::move(next)) {}
  WriteBatch(WriteBatch&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  void hold(bool on) { holding_ = on; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, size = std::size_t(0), started = false, through = false](
            auto& self, boost::system::error_code ec = {}, std::size_t written = 0) mutable {
          if (!started) {
            started = true;
            if (!holding_ && pending_.size() == 0) {
              through = true;  // nothing held: straight through
              next_.async_write_some(buffers, std::move(self));
              return;
            }
            size = asio::buffer_size(buffers);
            pending_.commit(asio::buffer_copy(pending_.prepare(size), buffers));
            if (holding_ && pending_.size() < BATCH) {
              asio::post(next_.get_executor(), std::move(self));
              return;
            }
            flushing_ = true;
            asio::async_write(next_, pending_.data(), std::move(self));
            return;
          }
          if (through) {
            self.complete(ec, written);
            return;
          }
          if (flushing_) {
            flushing_ = false;
            pending_.consume(pending_.size());
            self.complete(ec, ec ? 0 : size);
            return;
          }
          self.complete(ec, size);
        },
        token, next_);
  }

 private:
  Next next_;
  beast::flat_buffer pending_;
  bool holding_ = false;
  bool flushing_ = false;
};

// The end of the connection, after TLS ended its side: the layer beneath ends it.
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteBatch<Next>& s, Handler&& handler) {
  using ws::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(beast::role_type role, WriteBatch<Next>& s, boost::system::error_code& ec) {
  using ws::teardown;
  teardown(role, s.next_layer(), ec);
}

// Whether the stream is TLS over a `WriteBatch`.
template <class Stream>
struct Batched : std::false_type {};
template <class Next>
struct Batched<beast::ssl_stream<WriteBatch<Next>>> : std::true_type {};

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
    hold(more);
    auto sent = co_await write({asio::buffer(split->head), asio::buffer(split->tail)});
    hold(false);
    co_return sent;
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

  void hold(bool on) {
    if constexpr (Batched<Stream>::value) ws_.next_layer().next_layer().hold(on);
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
using TlsStream = beast::ssl_stream<WriteBatch<beast::tcp_stream>>;
extern template class WsChannel<TlsStream>;

}  // namespace session_server::websocket
