// The server's TLS stream against OpenSSL's own client through asio: messages made of pieces of
// any size arrive whole and in order however they are sent, sends made while a socket write is
// in flight follow it, input of any size reads back, and both ways of ending.
#include <gtest/gtest.h>

#include <array>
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
#include <openssl/err.h>
#include <openssl/ssl.h>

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
// stream on the test's thread. A client that offers only `client_suites` (TLS 1.3 suites) may
// fail its handshake: `handshake()` tells how both ends took it.
class TlsPair {
 public:
  struct Handshake {
    boost::system::error_code server, client;
  };

  explicit TlsPair(const char* client_suites = nullptr)
      : server_ctx_(asio::ssl::context::tls_server), client_ctx_(asio::ssl::context::tls_client) {
    auto cert = resumable::make_certificate();
    EXPECT_TRUE(cert);
    server_ctx_.use_certificate_chain(asio::buffer(cert->first));
    server_ctx_.use_private_key(asio::buffer(cert->second), asio::ssl::context::pem);
    client_ctx_.set_verify_mode(asio::ssl::verify_none);
    if (client_suites) {
      SSL_CTX_set_min_proto_version(client_ctx_.native_handle(), TLS1_3_VERSION);
      EXPECT_EQ(SSL_CTX_set_ciphersuites(client_ctx_.native_handle(), client_suites), 1);
    }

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
      if (ec) close();  // as the listener drops a connection whose handshake failed
      co_return ec;
    });
    client_->handshake(asio::ssl::stream_base::client, handshake_.client);
    handshake_.server = handshake.get();
    if (!client_suites) {
      EXPECT_FALSE(handshake_.server) << "server handshake: " << handshake_.server.message();
      EXPECT_FALSE(handshake_.client) << "client handshake: " << handshake_.client.message();
    }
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

  // Closes the server's socket, as the server does with a connection that failed.
  void close() {
    boost::system::error_code ec;
    server_->next_layer().socket().close(ec);
  }
  const Handshake& handshake() const { return handshake_; }
  TlsStream& server() { return *server_; }
  asio::ssl::stream<tcp::socket>& client() { return *client_; }

 private:
  asio::io_context io_, client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::ssl::context server_ctx_, client_ctx_;
  std::optional<TlsStream> server_;
  std::optional<asio::ssl::stream<tcp::socket>> client_;
  Handshake handshake_;
  std::thread thread_;
};

using TlsPieces = std::vector<std::size_t>;

// How the server sends one message: sealed at once (`put`), sealed and flushed, or written as
// the WebSocket layer writes.
enum class Send { Put, PutFlush, Write };
struct TlsMessage {
  TlsPieces pieces;
  Send send;
};

// The client reads the messages back as one stream, whole and in the order they were sent,
// however their pieces fall on record boundaries and however the sends are mixed.
TEST(TlsStream, MessagesArriveWholeAndInOrder) {
  const std::vector<std::pair<const char*, std::vector<TlsMessage>>> cases = {
      {"one piece", {{{5}, Send::Write}}},
      {"a header before exactly one record", {{{4, 14, 16366}, Send::PutFlush}}},
      {"exactly one record", {{{16384}, Send::Write}}},
      {"one byte past a record", {{{16385}, Send::PutFlush}}},
      {"a small piece before several records", {{{2, 100000}, Send::Put}, {{3, 70000, 5}, Send::Write}}},
      {"empty pieces among others", {{{0, 7, 0}, Send::Put}, {{0}, Send::Put}, {{9}, Send::PutFlush}}},
      {"writes between sealed messages",
       {{{4, 14, 16366}, Send::Put},
        {{6}, Send::Write},
        {{4, 14, 9000}, Send::Put},
        {{4, 14, 16366}, Send::Put},
        {{30}, Send::Write}}},
      {"a run of output records",
       [] {
         std::vector<TlsMessage> run(40, TlsMessage{{4, 14, 16366}, Send::Put});
         run.push_back({{4, 14, 100}, Send::PutFlush});
         return run;
       }()},
      {"many small messages", std::vector<TlsMessage>(300, TlsMessage{{2, 1, 30}, Send::Write})},
  };
  for (const auto& [name, messages] : cases) {
    SCOPED_TRACE(name);
    TlsPair pair;
    std::size_t total = 0;
    for (const auto& m : messages)
      for (std::size_t n : m.pieces) total += n;
    auto sent = pair.run([&]() -> asio::awaitable<boost::system::error_code> {
      std::size_t at = 0;
      for (const auto& m : messages) {
        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<asio::const_buffer> buffers;
        for (std::size_t n : m.pieces) {
          bytes.push_back(marked_bytes(at, n));
          at += n;
        }
        for (const auto& b : bytes) buffers.push_back(asio::buffer(b));
        boost::system::error_code ec;
        if (m.send == Send::Write) {
          co_await asio::async_write(pair.server(), buffers, asio::redirect_error(asio::use_awaitable, ec));
        } else if (pair.server().put(buffers, ec) && m.send == Send::PutFlush) {
          co_await pair.server().async_flush(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return ec;
      }
      co_return boost::system::error_code();
    });
    std::vector<std::uint8_t> got(total);
    asio::read(pair.client(), asio::buffer(got));
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(got == marked_bytes(0, total));
  }
}

// A flush or a write made while a socket write is still in flight waits for it, then sends what
// was sealed since: nothing is sent twice, lost or out of order.
TEST(TlsStream, SendsMadeDuringAFlushFollowIt) {
  TlsPair pair;
  // More than the socket's buffers hold: the first flush stays in flight until the client reads.
  constexpr std::size_t MESSAGE = 16000, FIRST = 2100 * MESSAGE;
  using Results = std::array<boost::system::error_code, 3>;
  auto results = std::make_shared<Results>();
  auto sent = pair.run([&]() -> asio::awaitable<Results> {
    boost::system::error_code ec;
    for (std::size_t at = 0; at < FIRST; at += MESSAGE) {
      auto bytes = marked_bytes(at, MESSAGE);
      if (!pair.server().put(std::array{asio::const_buffer(asio::buffer(bytes))}, ec)) co_return Results{ec};
    }
    pair.server().async_flush([results](boost::system::error_code e) { (*results)[0] = e; });
    auto second = marked_bytes(FIRST, MESSAGE);
    if (pair.server().put(std::array{asio::const_buffer(asio::buffer(second))}, ec))
      co_await pair.server().async_flush(asio::redirect_error(asio::use_awaitable, ec));
    (*results)[1] = ec;
    auto third = marked_bytes(FIRST + MESSAGE, MESSAGE);
    co_await asio::async_write(pair.server(), asio::buffer(third), asio::redirect_error(asio::use_awaitable, ec));
    (*results)[2] = ec;
    co_return *results;
  });
  std::vector<std::uint8_t> got(FIRST + 2 * MESSAGE);
  asio::read(pair.client(), asio::buffer(got));
  EXPECT_EQ(sent.get(), Results{});
  auto want = marked_bytes(0, got.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin());
  EXPECT_TRUE(diff.first == got.end()) << "first difference at " << (diff.first - got.begin());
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

// The alert of a connection the server gives up reaches the client, which learns why instead of
// seeing the connection cut: a handshake without a suite in common, a record that fails its check.
TEST(TlsStream, TheServersAlertReachesTheClient) {
  {
    SCOPED_TRACE("no suite in common");
    TlsPair pair("TLS_AES_128_CCM_8_SHA256");
    EXPECT_TRUE(pair.handshake().server);
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(pair.handshake().client.value())),
              SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)
        << pair.handshake().client.message();
  }
  {
    SCOPED_TRACE("a forged record");
    TlsPair pair;
    auto read = pair.run([&]() -> asio::awaitable<boost::system::error_code> {
      std::array<std::uint8_t, 64> buf;
      boost::system::error_code ec;
      co_await pair.server().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      pair.close();
      co_return ec;
    });
    // Application data, TLS 1.2 on the wire, 40 bytes that no key sealed.
    std::array<std::uint8_t, 45> forged{0x17, 0x03, 0x03, 0x00, 40};
    asio::write(pair.client().next_layer(), asio::buffer(forged));
    EXPECT_TRUE(read.get());
    std::array<std::uint8_t, 16> buf;
    boost::system::error_code ec;
    pair.client().read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ec.value())), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC) << ec.message();
  }
}

// Messages of its own that the server makes while only reading (its answers to the client's key
// updates) leave as they are made: a client that keeps asking, while the server has nothing to
// send, leaves nothing gathering in the server. Its data afterwards reads under the new keys.
TEST(TlsStream, AnswersToKeyUpdatesLeaveWhileReading) {
  TlsPair pair;
  constexpr std::size_t UPDATES = 2000;
  auto read = pair.run([&]() -> asio::awaitable<std::size_t> {
    std::array<std::uint8_t, 64> buf;
    for (std::size_t got = 0; got < UPDATES;) {
      boost::system::error_code ec;
      got += co_await pair.server().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::size_t(-1);
    }
    std::size_t held = pair.server().pending();
    boost::system::error_code ec;
    co_await asio::async_write(pair.server(), asio::buffer("done", 4), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? std::size_t(-1) : held;
  });
  for (std::size_t i = 0; i < UPDATES; ++i) {
    ASSERT_EQ(SSL_key_update(pair.client().native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    asio::write(pair.client(), asio::buffer("u", 1));  // the update goes out before it
  }
  std::array<char, 4> got{};
  asio::read(pair.client(), asio::buffer(got));
  EXPECT_EQ(read.get(), 0u);
  EXPECT_EQ(std::string(got.data(), got.size()), "done");
}

// An error that other code on the server's thread left in OpenSSL's error queue is not taken for
// the stream's own: a read that has to wait for the client still waits, and reads what comes.
TEST(TlsStream, AnErrorLeftOnTheThreadIsNotTheStreams) {
  TlsPair pair;
  auto read = pair.run([&]() -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
    boost::system::error_code ec;
    co_await asio::async_write(pair.server(), asio::buffer("ready", 5), asio::redirect_error(asio::use_awaitable, ec));
    // The client answers only once it has read "ready": the read below starts before the answer.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    std::array<char, 16> buf{};
    std::size_t n =
        co_await pair.server().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    co_return std::pair(std::string(buf.data(), n), ec);
  });
  std::array<char, 5> ready{};
  asio::read(pair.client(), asio::buffer(ready));
  asio::write(pair.client(), asio::buffer("hello", 5));
  auto [got, ec] = read.get();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "hello");
}

}  // namespace
