#include "session-server/tls_stream.h"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace session_server::websocket {

namespace {

// The most plaintext one TLS record carries.
constexpr std::size_t RECORD = SSL3_RT_MAX_PLAIN_LENGTH;
// One socket read: a little over a full record, so that a record usually arrives whole.
constexpr std::size_t READ_SIZE = 32 * 1024;

// OpenSSL tells why a call failed from the thread's error queue, so the queue must be empty
// before each call. Clearing it writes every slot of it, and a call is made for every record: an
// empty queue is only looked at.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The BIO between OpenSSL and the engine's buffers. Writes always succeed, appended to the
// output; reads take what has arrived and ask to be retried when nothing has.
struct TlsBio {
  static TlsEngine& of(BIO* b) { return *static_cast<TlsEngine*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(b);
    auto& out = of(b).out_;
    auto p = reinterpret_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
    *written = n;
    return 1;
  }

  static int read(BIO* b, char* data, std::size_t n, std::size_t* got) {
    BIO_clear_retry_flags(b);
    auto& in = of(b).in_;
    auto have = in.data();
    if (have.size() == 0) {
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    std::size_t take = std::min(n, have.size());
    std::memcpy(data, have.data(), take);
    in.consume(take);
    *got = take;
    return 1;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "session-tls");
      if (!made) return made;
      BIO_meth_set_write_ex(made, &TlsBio::write);
      BIO_meth_set_read_ex(made, &TlsBio::read);
      BIO_meth_set_ctrl(made, &TlsBio::ctrl);
      BIO_meth_set_create(made, &TlsBio::create);
      return made;
    }();
    return m;
  }
};

TlsEngine::TlsEngine(SSL_CTX* ctx) {
  const BIO_METHOD* method = TlsBio::method();
  if (!method) return;
  BIO* bio = BIO_new(method);
  if (!bio) return;
  ssl_ = SSL_new(ctx);
  if (!ssl_) {
    BIO_free(bio);
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways; the SSL object owns it
  SSL_set_accept_state(ssl_);
  out_.reserve(TlsStream::BATCH + 2 * (RECORD + 256));
  scratch_.reserve(RECORD);
}

TlsEngine::~TlsEngine() {
  if (ssl_) SSL_free(ssl_);
}

TlsEngine::Step TlsEngine::failed(int result, error_code& ec) {
  int err = SSL_get_error(ssl_, result);
  if (err == SSL_ERROR_WANT_READ) return Step::WantRead;
  if (err == SSL_ERROR_ZERO_RETURN) {
    ec = boost::asio::error::eof;  // the peer's close_notify
    return Step::Failed;
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) ec = boost::asio::ssl::error::stream_truncated;
  else ec = error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  return Step::Failed;
}

TlsEngine::Step TlsEngine::handshake(error_code& ec) {
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return Step::Failed;
  }
  clear_errors();
  int r = SSL_do_handshake(ssl_);
  return r == 1 ? Step::Done : failed(r, ec);
}

TlsEngine::Step TlsEngine::read(boost::asio::mutable_buffer to, std::size_t& got, error_code& ec) {
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return Step::Failed;
  }
  clear_errors();
  int r = SSL_read_ex(ssl_, to.data(), to.size(), &got);
  return r == 1 ? Step::Done : failed(r, ec);
}

bool TlsEngine::write_record(const std::uint8_t* p, std::size_t n, error_code& ec) {
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return false;
  }
  clear_errors();
  std::size_t written = 0;
  int r = SSL_write_ex(ssl_, p, n, &written);
  if (r == 1) return true;
  if (failed(r, ec) == Step::WantRead) ec = boost::asio::ssl::error::stream_truncated;  // not in TLS 1.3
  return false;
}

bool TlsEngine::put(const std::uint8_t* p, std::size_t n, error_code& ec) {
  while (n > 0) {
    if (scratch_.empty() && n >= RECORD) {
      // A whole record's worth in one piece goes in without gathering.
      if (!write_record(p, RECORD, ec)) return false;
      p += RECORD;
      n -= RECORD;
      continue;
    }
    std::size_t take = std::min(n, RECORD - scratch_.size());
    scratch_.insert(scratch_.end(), p, p + take);
    p += take;
    n -= take;
    if (scratch_.size() == RECORD && !end_message(ec)) return false;
  }
  return true;
}

bool TlsEngine::end_message(error_code& ec) {
  if (scratch_.empty()) return true;
  bool ok = write_record(scratch_.data(), scratch_.size(), ec);
  scratch_.clear();
  return ok;
}

void TlsEngine::shutdown() {
  if (!ssl_) return;
  clear_errors();
  if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

boost::asio::mutable_buffer TlsEngine::input_space() { return in_.prepare(READ_SIZE); }

boost::asio::const_buffer TlsEngine::start_send() {
  sending_.swap(out_);
  return boost::asio::buffer(sending_);
}

}  // namespace session_server::websocket
