// The server's end of a TLS connection over a TCP stream, with OpenSSL driven through a BIO of
// our own: records leave the engine straight into one output buffer that goes to the socket as
// it is, and records arrive from one input buffer the socket fills.
//
// The stream does what the WebSocket layer above it asks of a stream: one read and one write
// outstanding at a time, the two at once; the handshake alone. Beside those writes, `put` seals
// a message into records at once, without waiting: a run of output records gathers in the output
// buffer and leaves in one socket write (`async_flush`) once `BATCH` bytes have gathered or the
// run ends. Records leave in the order they were sealed, one socket write in flight at a time: a
// flush waits for the one before it. All of it runs on the stream's executor, one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace session_server::websocket {

// The TLS state of one connection: the OpenSSL object, the bytes received that it has not taken
// yet, and the records it made that have not been sent.
class TlsEngine {
 public:
  using error_code = boost::system::error_code;
  enum class Step { Done, WantRead, Failed };

  // An engine that OpenSSL could not make (out of memory) fails every step.
  explicit TlsEngine(SSL_CTX* ctx);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  // One step of the server's handshake.
  Step handshake(error_code& ec);
  // Decrypted bytes into `to`: Done with `got` > 0, WantRead when more must arrive first.
  Step read(boost::asio::mutable_buffer to, std::size_t& got, error_code& ec);
  // Appends bytes of one message to the records being made: full records of 16 KiB go out as
  // they fill, `end_message` seals the rest. False when the engine failed (`ec`).
  bool put(const std::uint8_t* p, std::size_t n, error_code& ec);
  bool end_message(error_code& ec);
  // Queues the close_notify alert.
  void shutdown();

  // Room for the next socket read, then how much of it came.
  boost::asio::mutable_buffer input_space();
  void received(std::size_t n) { in_.commit(n); }

  // Records made and not yet being sent.
  std::size_t pending() const { return out_.size(); }
  // Takes the pending records for one socket write; they stay valid until `sent`, while later
  // records (the reading side may make some) gather behind them.
  boost::asio::const_buffer start_send();
  void sent() { sending_.clear(); }

 private:
  friend struct TlsBio;
  bool write_record(const std::uint8_t* p, std::size_t n, error_code& ec);
  Step failed(int result, error_code& ec);

  SSL* ssl_ = nullptr;
  boost::beast::flat_buffer in_;
  std::vector<std::uint8_t> out_, sending_;
  std::vector<std::uint8_t> scratch_;  // the part of a record gathered from several pieces
};

class TlsStream {
 public:
  using error_code = boost::system::error_code;
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  static constexpr std::size_t BATCH = 256 * 1024;

  TlsStream(next_layer_type next, boost::asio::ssl::context& ctx)
      : next_(std::move(next)),
        engine_(std::make_unique<TlsEngine>(ctx.native_handle())),
        flushed_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}
  TlsStream(TlsStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Seals the pieces, in order, into the records of one message; false when the engine failed.
  bool put(std::span<const boost::asio::const_buffer> pieces, error_code& ec) { return seal(pieces, ec); }
  // Bytes of records sealed and not yet being sent.
  std::size_t pending() const { return engine_->pending(); }

  // Sends every record sealed so far, after the socket write in flight if there is one.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(
        [this, phase = Phase::Start](auto& self, error_code ec = {}, std::size_t = 0) mutable {
          if (phase == Phase::Posted) {
            self.complete(ec);
            return;
          }
          if (phase == Phase::Sending) {
            engine_->sent();
            flushing_ = false;
            flushed_.cancel();  // wakes the flushes waiting
            self.complete(ec);
            return;
          }
          if (phase == Phase::Waiting) ec = {};  // the wake-up
          if (flushing_) {
            phase = Phase::Waiting;
            flushed_.async_wait(std::move(self));
          } else if (engine_->pending() > 0) {
            phase = Phase::Sending;
            flushing_ = true;
            boost::asio::async_write(next_, engine_->start_send(), whole, std::move(self));
          } else if (phase == Phase::Start) {
            post(self, phase, ec);
          } else {
            self.complete(ec);  // sent by the flush waited for
          }
        },
        token, next_);
  }

  // The server's handshake. One that fails sends its alert before it ends.
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(
        [this, phase = Phase::Start, done = false, failure = error_code()](auto& self, error_code ec = {},
                                                                           std::size_t n = 0) mutable {
          if (phase == Phase::Reading && !ec) engine_->received(n);
          if (phase == Phase::Sending) engine_->sent();
          if (phase == Phase::Posted || ec || failure) {
            self.complete(failure ? failure : ec);
            return;
          }
          if (!done) {
            auto step = engine_->handshake(failure);
            done = step == TlsEngine::Step::Done;
          }
          if (engine_->pending() > 0) {
            phase = Phase::Sending;
            boost::asio::async_write(next_, engine_->start_send(), std::move(self));
          } else if (done || failure) {
            post(self, phase, failure);
          } else {
            phase = Phase::Reading;
            next_.async_read_some(engine_->input_space(), std::move(self));
          }
        },
        token, next_);
  }

  // Decrypted bytes into the first non-empty buffer. What OpenSSL sends of its own accord while
  // reading (its answer to a key update, the alert of a read that failed) is sent before the read
  // goes on or ends, so that none of it gathers while the connection only reads.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, to = first_buffer(buffers), phase = Phase::Start, step = TlsEngine::Step::Done, result = error_code(),
         got = std::size_t(0)](auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (phase == Phase::Posted) {
            self.complete(ec, got);
            return;
          }
          if (phase == Phase::Reading) {
            // The peer went without its close_notify: the data may have been cut short.
            if (ec == boost::asio::error::eof) ec = boost::asio::ssl::error::stream_truncated;
            if (ec) {
              self.complete(ec, 0);
              return;
            }
            engine_->received(n);
          }
          if (phase == Phase::Sending) {
            // The step's own output has gone, or could not go: then the next send fails too.
            if (step != TlsEngine::Step::WantRead) {
              self.complete(result, got);
            } else if (ec) {
              self.complete(ec, 0);
            } else {
              phase = Phase::Reading;
              next_.async_read_some(engine_->input_space(), std::move(self));
            }
            return;
          }
          const std::size_t before = engine_->pending();
          step = to.size() == 0 ? TlsEngine::Step::Done : engine_->read(to, got, result);
          if (engine_->pending() > before) {
            phase = Phase::Sending;
            async_flush(std::move(self));
          } else if (step == TlsEngine::Step::WantRead) {
            phase = Phase::Reading;
            next_.async_read_some(engine_->input_space(), std::move(self));
          } else if (phase == Phase::Start) {
            post(self, phase, result);
          } else {
            self.complete(result, got);
          }
        },
        token, next_);
  }

  // Seals the whole message, then sends it with every record sealed before it.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, phase = Phase::Start, size = std::size_t(0)](auto& self, error_code ec = {},
                                                                     std::size_t = 0) mutable {
          if (phase != Phase::Start) {
            self.complete(ec, ec ? 0 : size);
            return;
          }
          size = boost::asio::buffer_size(buffers);
          if (!seal(buffers, ec)) return post(self, phase, ec);
          phase = Phase::Sending;
          async_flush(std::move(self));
        },
        token, next_);
  }

  // Sends close_notify; the peer's is not waited for.
  template <class Token>
  auto async_shutdown(Token&& token) {
    engine_->shutdown();
    return async_flush(std::forward<Token>(token));
  }

 private:
  enum class Phase { Start, Reading, Sending, Waiting, Posted };

  // A batch goes to the socket in as few writes as the socket takes, not in the 64 KiB pieces
  // asio's own conditions write: each piece costs a system call and a trip through the scheduler.
  static std::size_t whole(const error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }

  // Completes on a later turn of the executor: an operation never ends inside its initiation.
  template <class Self>
  void post(Self& self, Phase& phase, error_code ec) {
    phase = Phase::Posted;
    boost::asio::post(next_.get_executor(), [self = std::move(self), ec]() mutable { self(ec); });
  }

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <class Buffers>
  bool seal(const Buffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (!engine_->put(static_cast<const std::uint8_t*>(b.data()), b.size(), ec)) return false;
    }
    return engine_->end_message(ec);
  }

  next_layer_type next_;
  std::unique_ptr<TlsEngine> engine_;  // its BIO points at it: it stays put when the stream moves
  bool flushing_ = false;              // a socket write is in flight
  boost::asio::steady_timer flushed_;  // never expires: cancelled when a socket write ends
};

// The end of the connection, as the WebSocket layer ends it: close_notify, then the TCP teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
  s.async_shutdown([&s, role, handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(handler));
  });
}

}  // namespace session_server::websocket
