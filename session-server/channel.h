// One client connection as a channel of protocol records, whatever carries it: a WebSocket (over
// TLS, or plain on loopback) with one binary message per record, or a QUIC stream with 4-byte
// length-prefixed frames. One task owns a channel; it may have one `next` and one `send`
// outstanding at the same time (the attach loop reads in a helper task while it sends).
#pragma once
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "session-server/error.h"
#include "session-proto/proto.h"

namespace session_server::channel {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<std::expected<T, ServerError>>;

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one encoded record.
  virtual Task<void> send_bytes(proto::Bytes payload) = 0;
  // Sends one record that others share (a log entry): the channel holds on to it instead of
  // copying the bytes it ends with, for as long as it needs them. With `more`, another record
  // follows at once: the channel may hold this one back until a send without it.
  virtual Task<void> send_shared(std::shared_ptr<const proto::ChannelMessage> record, bool more) = 0;
  // The next record's bytes; none when the peer has finished.
  virtual Task<std::optional<proto::Bytes>> next() = 0;
  // Ends the sending direction (a close message, or the end of the stream); never fails.
  virtual asio::awaitable<void> close() = 0;
  // A keep-alive probe; only WebSocket channels have one.
  virtual Task<void> ping() { co_return std::expected<void, ServerError>{}; }
  virtual bool websocket() const = 0;
  // Drops the transport at once; pending operations end with an error.
  virtual void abort() = 0;

  // Encodes here, before anything is awaited, so the record need not outlive the call.
  template <class Record>
  Task<void> send(const Record& record) {
    auto bytes = proto::encode(record);
    if (!bytes) return failed(ServerError::protocol(bytes.error()));
    return send_bytes(std::move(*bytes));
  }

 private:
  static Task<void> failed(ServerError e) { co_return std::unexpected(std::move(e)); }
};

// Sends Denied with `reason`, then closes; failures are ignored.
asio::awaitable<void> deny(std::shared_ptr<Channel> channel, std::string reason);

}  // namespace session_server::channel
