// The server's TLS stream against OpenSSL's own client through asio: messages made of pieces of
// any size arrive whole and in order, held output leaves once enough has gathered or with the
// next write that does not hold, input of any size reads back, and both ways of ending.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cli/resumable/bootstrap.h"
#include "session-server/tls_stream.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using session_server::websocket::TlsStream;

// Bytes that tell their place: byte i of the whole transfer is a function of i.
std::vector<std::uint8_t> marked_bytes(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 + ((from + i) >> 13));
  return v;
}

// A connected pair: the server's stream, handshaken, on an I/O thread of its own; OpenSSL's client
// stream on the test's thread.
class TlsPair {
 public:
  TlsPair() : server_ctx_(asio::ssl::context::tls_server), client_ctx_(asio::ssl::context::tls_client) {
    auto cert = resumable::make_certificate();
    EXPECT_TRUE(cert);
    server_ctx_.use_certificate_chain(asio::buffer(cert->first));
    server_ctx_.use_private_key(asio::buffer(cert->second), asio::ssl::context::pem);
    client_ctx_.set_verify_mode(asio::ssl::verify_none);

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.emplace(client_io_, client_ctx_);
    client_->next_layer().connect(acceptor.local_endpoint());
    // A reader that waits this long has found a fault: the server holds what it should send.
    timeval patience{300, 0};
    ::setsockopt(client_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    server_.emplace(boost::beast::tcp_stream(acceptor.accept()), server_ctx_);
    auto handshake = run([this]() -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      co_await server_->async_handshake(asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    });
    client_->handshake(asio::ssl::stream_base::client);
    EXPECT_FALSE(handshake.get()) << "server handshake";
  }
  ~TlsPair() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `task` on the server's thread; its result comes through the future.
  template <class F, class R = typename std::invoke_result_t<F>::value_type>
  std::future<R> run(F task) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e, R r) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(r));
    });
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    return future;
  }

  TlsStream& server() { return *server_; }
  asio::ssl::stream<tcp::socket>& client() { return *client_; }

 private:
  asio::io_context io_, client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ssl::context server_ctx_, client_ctx_;
  std::optional<TlsStream> server_;
  std::optional<asio::ssl::stream<tcp::socket>> client_;
  std::thread thread_;
};

using TlsPieces = std::vector<std::size_t>;

// The server writes each message (its pieces in one gathered write) holding all but the last;
// the client reads them back as one stream.
TEST(TlsStream, GatheredMessagesArriveWholeAndInOrder) {
  const std::vector<std::pair<const char*, std::vector<TlsPieces>>> cases = {
      {"one piece", {{5}}},
      {"a header before exactly one record", {{4, 14, 16366}}},
      {"exactly one record", {{16384}}},
      {"one byte past a record", {{16385}}},
      {"a small piece before several records", {{2, 100000}, {3, 70000, 5}}},
      {"empty pieces among others", {{0, 7, 0}, {0}, {9}}},
      {"a run of output records", std::vector<TlsPieces>(40, TlsPieces{4, 14, 16366})},
      {"many small messages", std::vector<TlsPieces>(300, TlsPieces{2, 1, 30})},
  };
  for (const auto& [name, messages] : cases) {
    SCOPED_TRACE(name);
    TlsPair pair;
    std::size_t total = 0;
    for (const auto& m : messages)
      for (std::size_t n : m) total += n;
    auto written = pair.run([&]() -> asio::awaitable<boost::system::error_code> {
      std::size_t at = 0;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<asio::const_buffer> buffers;
        for (std::size_t n : messages[i]) {
          bytes.push_back(marked_bytes(at, n));
          at += n;
        }
        for (const auto& b : bytes) buffers.push_back(asio::buffer(b));
        pair.server().hold(i + 1 < messages.size());
        boost::system::error_code ec;
        co_await asio::async_write(pair.server(), buffers, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
      }
      co_return boost::system::error_code();
    });
    std::vector<std::uint8_t> got(total);
    asio::read(pair.client(), asio::buffer(got));
    EXPECT_FALSE(written.get());
    EXPECT_TRUE(got == marked_bytes(0, total));
  }
}

// Held output does not wait for a write that does not hold once a batch has gathered: a run of
// held writes two batches long reaches the reader whole.
TEST(TlsStream, HeldOutputLeavesOnceABatchHasGathered) {
  TlsPair pair;
  constexpr std::size_t MESSAGE = 16384;
  constexpr std::size_t COUNT = 2 * TlsStream::BATCH / MESSAGE;
  auto held = pair.run([&]() -> asio::awaitable<boost::system::error_code> {
    pair.server().hold(true);
    for (std::size_t i = 0; i < COUNT; ++i) {
      auto bytes = marked_bytes(i * MESSAGE, MESSAGE);
      boost::system::error_code ec;
      co_await asio::async_write(pair.server(), asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
    co_return boost::system::error_code();
  });
  std::vector<std::uint8_t> got(COUNT * MESSAGE);
  asio::read(pair.client(), asio::buffer(got));
  EXPECT_FALSE(held.get());
  EXPECT_TRUE(got == marked_bytes(0, COUNT * MESSAGE));
}

// What the client writes reads back whole, whatever the sizes of the server's reads; the client's
// close_notify ends the stream, and the server's own shutdown reaches the client.
TEST(TlsStream, InputReadsBackAndEndsWithTheClosingAlert) {
  for (std::size_t read_size : {std::size_t(1), std::size_t(1000), std::size_t(70000)}) {
    SCOPED_TRACE(read_size);
    TlsPair pair;
    constexpr std::size_t TOTAL = 150000;
    using Result = std::pair<std::vector<std::uint8_t>, boost::system::error_code>;
    auto read = pair.run([&]() -> asio::awaitable<Result> {
      Result r;
      std::vector<std::uint8_t> buf(read_size);
      for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await pair.server().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        r.first.insert(r.first.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
          r.second = ec;
          co_await pair.server().async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
          co_return r;
        }
      }
    });
    asio::write(pair.client(), asio::buffer(marked_bytes(0, TOTAL)));
    boost::system::error_code ec;
    pair.client().shutdown(ec);  // sends close_notify and waits for the server's
    EXPECT_FALSE(ec) << ec.message();
    auto [bytes, end] = read.get();
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(bytes == marked_bytes(0, TOTAL));
  }
}

// A client that goes without close_notify ends the server's reading with a truncation, not a
// clean end of the stream: the data may have been cut short.
TEST(TlsStream, ADroppedClientIsATruncation) {
  TlsPair pair;
  auto read = pair.run([&]() -> asio::awaitable<boost::system::error_code> {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      boost::system::error_code ec;
      co_await pair.server().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
    }
  });
  asio::write(pair.client(), asio::buffer(marked_bytes(0, 5000)));
  pair.client().next_layer().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read.get(), asio::ssl::error::stream_truncated);
}

}  // namespace
