// The multiplexer's socket API. A `Client` is the address of one server: the Unix socket of a
// session on this machine, or a relay child (for example SSH running the multiplexer's bridge on
// another machine) whose standard input and output carry the same byte stream.
//
// Every call opens its own connection, writes one compact JSON request line
// {"id":"vossaline-N","method":...,"params":...} and reads one reply line of at most 1 MiB;
// reads and writes give up after 5 seconds. A subscription keeps its connection and then reads
// one event per line without a time limit until it ends or another thread closes it.
//
// A relay child is killed and reaped after every connection, successful or not; when a relay
// connection fails, the child's last standard-error line (if any) becomes the error.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/jsonio_fwd.h"
#include "core/mulvo/error.h"
#include "core/mulvo/model.h"
#include "core/mulvo/model_json.h"
#include "core/process/child.h"

namespace mulvo::api {

// Numbers the requests of every client in the process; the first request carries 1.
extern std::atomic<uint64_t> NEXT_ID;

// How long one read or write of a request may wait.
inline constexpr int TIMEOUT_SECONDS = 5;
// The longest reply line accepted, its line feed included.
inline constexpr size_t MAX_LINE = 1024 * 1024;
// How deep a reply's JSON may nest; a deeper one is `json` ("bad json: nesting deeper than 128"),
// refused before it is built (a megabyte of brackets would exhaust the reader's stack).
inline constexpr size_t MAX_DEPTH = 128;

// Makes the child process of one relay connection (program, arguments, environment; its
// standard streams are set by the client). Called once per connection, from any thread.
using RelayFactory = std::function<Result<process::Command>()>;

class Conn;
class Events;

class Client {
 public:
  // A client of the local socket at `socket`.
  explicit Client(std::filesystem::path socket);
  // A relay client; `label` only names it (it is never opened).
  Client(std::filesystem::path label, std::shared_ptr<const RelayFactory> relay);

  // The client of a session's local socket (no name or "default": the default session).
  // `invalid_session` for a bad name; nothing is connected here.
  static Result<Client> for_session(std::optional<std::string_view> session);

  const std::filesystem::path& socket_path() const { return socket_; }
  bool is_relay() const { return relay_ != nullptr; }

  // Opens a connection and writes the request line. Used by `request` and `subscribe_to`.
  Result<Conn> open(std::string_view method, const jsonio::Json& params) const;

  // One request: the reply's "result", or its "error" as `api`.
  Result<jsonio::Json> request(std::string_view method, const jsonio::Json& params) const;

  // "ping"; `mismatch` unless the server speaks protocol 22.
  Result<model::Pong> ping() const;

  // Succeeds unless the server is a build without "pane.read_passive" (`not_patched`) or the
  // probe could not be made at all.
  Result<void> check_patched() const;

  // "events.subscribe" with {"subscriptions": [...]}; the list is sent unchanged.
  Result<Events> subscribe_to(const std::vector<jsonio::Json>& subscriptions) const;

  // "session.snapshot": the whole session in one request.
  Result<model::Snapshot> snapshot() const;

 private:
  std::filesystem::path socket_;
  std::shared_ptr<const RelayFactory> relay_;
};

// One open request connection. Move-only; dropping it ends it (a relay child is killed and
// reaped in the background).
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  // Reads one reply line and parses it (at most MAX_LINE bytes, nested at most MAX_DEPTH deep).
  Result<jsonio::Json> line();

  // Why a relay child failed: its last non-empty standard-error line (trimmed, at most 160
  // characters) as `other`. Reaps the child; none without a child or without such a line.
  std::optional<Error> reason();

  int fd() const { return socket_.get(); }

 private:
  friend class Client;
  struct Relay;
  Conn(fsutil::Fd socket, std::unique_ptr<Relay> relay);
  void end_relay();

  fsutil::Fd socket_;
  std::unique_ptr<Relay> relay_;
  std::string buffer_;  // bytes read past the last line
};

// Shuts a subscription's socket down from another thread: a reader blocked in `Events::next`
// wakes and the stream ends.
class Closer {
 public:
  explicit Closer(fsutil::Fd fd) : fd_(std::move(fd)) {}
  void close_stream() const;

 private:
  fsutil::Fd fd_;
};

// An open subscription.
class Events {
 public:
  explicit Events(Conn conn) : conn_(std::move(conn)) {}

  // The next event; none once the stream is over. An error (a failed read, an error line, an
  // unreadable event) is returned once and ends the stream.
  std::optional<Result<model::Event>> next();

  // A duplicate of the socket for another thread; none once the stream is over.
  std::optional<Closer> closer() const;

 private:
  std::optional<Conn> conn_;
};

// The reply's "error" member as `api` (code "unknown" and an empty message when it is not an
// object with strings); none when the reply has no "error".
std::optional<Error> api_error(const jsonio::Json& reply);

// The reply's "result" (an error reply wins); `unexpected` when it has neither.
Result<jsonio::Json> into_result(jsonio::Json reply);

}  // namespace mulvo::api
