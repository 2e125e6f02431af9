/*
 * Sends JSON requests to a multiplexer server over a stream socket and reads its replies line by
 * line. `Client::open` obtains the socket, by connecting locally or by spawning a relay child on
 * one end of a socket pair, and writes the request; from there on both kinds are read alike
 * through `Conn::line`. `request` takes one reply and drops the connection, while `subscribe_to`
 * checks the first reply and hands the connection to `Events`. When a relay connection fails,
 * `Conn::reason` replaces the plain I/O error with the child's own words where it can.
 */
#include "core/mulvo/api.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/jsonio.h"
#include "core/mulvo/discovery.h"

namespace mulvo::api {

using jsonio::Json;

std::atomic<uint64_t> NEXT_ID{1};

namespace {

using Clock = std::chrono::steady_clock;

// Zero seconds means no limit, which `subscribe_to` relies on.
Result<void> set_timeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
    return std::unexpected(Error::from_errno());
  return {};
}

// Connects a Unix stream socket to `path`.
Result<fsutil::Fd> connect_local(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  sockaddr_un addr{};
  // The path and its terminating NUL must fit in sun_path (104 bytes on macOS, the tighter of
  // the two systems), and a NUL inside would silently shorten it.
  if (bytes.size() > 103 || bytes.find('\0') != std::string::npos)
    return std::unexpected(Error::connect(path, std::make_error_code(std::errc::invalid_argument)));
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::connect(path, fsutil::last_error()));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  // A server whose queue of connections is full (one that takes none) keeps a connect waiting
  // for room: the send time-out bounds that wait too.
  if (auto ok = set_timeout(fd.get(), SO_SNDTIMEO, TIMEOUT_SECONDS); !ok) return std::unexpected(ok.error());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // EAGAIN is how an expired send time-out shows up in connect, so it is reported as a time-out
  // and not as an unreachable socket.
  if (rc != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(Error::timeout());
  if (rc != 0) return std::unexpected(Error::connect(path, fsutil::last_error()));
  return fd;
}

// Writes every byte without raising SIGPIPE when the peer has gone.
Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The peer has gone before any reply.
      if (errno == EPIPE || errno == ECONNRESET) return std::unexpected(Error::closed());
      return std::unexpected(Error::from_errno());
    }
    // send may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The last non-empty line of a relay's standard error, trimmed, cut to 160 characters.
std::optional<std::string> last_line(std::string_view text) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  // Works from the end towards the start, cutting off the line just looked at, so trailing blank
  // lines are skipped and text without any other line gives none.
  while (!text.empty()) {
    size_t cut = text.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? text : text.substr(cut + 1);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(0, cut);
    line = trim(line);
    if (line.empty()) continue;
    // Cut at 160 characters, counting UTF-8 sequences rather than bytes.
    size_t chars = 0, i = 0;
    while (i < line.size() && chars < 160) {
      // One byte plus the continuation bytes after it makes one character, so the cut never
      // separates a lead byte from its continuation bytes.
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    return std::string(line.substr(0, i));
  }
  return std::nullopt;
}

}  // namespace

// --- Relay child ----------------------------------------------------------------------------

// The child of one relay connection and the read end of its standard-error pipe.
struct Conn::Relay {
  process::Child child;
  fsutil::Fd stderr_pipe;
};

Conn::Conn(fsutil::Fd socket, std::unique_ptr<Relay> relay)
    : socket_(std::move(socket)), relay_(std::move(relay)) {}

// Defaulted here and not in the header, because `Relay` is an incomplete type there and
// `unique_ptr` needs the full one to destroy it.
Conn::Conn(Conn&&) noexcept = default;

// This connection's own child is ended before the other's is taken over. The self check keeps a
// self-move from killing the child it should keep.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    end_relay();
    socket_ = std::move(other.socket_);
    relay_ = std::move(other.relay_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Conn::~Conn() { end_relay(); }

void Conn::end_relay() {
  if (!relay_) return;
  // Moving the pointer out leaves `relay_` empty, so a second call does nothing. The destructor
  // therefore has no work left after `reason` or after the connection was moved away.
  auto relay = std::move(relay_);
  relay->child.kill(SIGKILL);
  // The killed child is reaped in the background so that ending a connection never blocks.
  process::reap_in_background(std::move(relay->child));
}

std::optional<Error> Conn::reason() {
  if (!relay_) return std::nullopt;
  // The child is taken out for good: a later call returns none, and the destructor will not kill
  // it again.
  auto relay = std::move(relay_);
  // Give a failing relay about 100 ms to exit by itself before killing it.
  bool exited = false;
  for (int i = 0; i < 10 && !exited; ++i) {
    // An error from `try_wait` counts as not yet exited, so such a child ends up in the kill
    // below.
    exited = relay->child.try_wait().value_or(std::nullopt).has_value();
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    relay->child.kill(SIGKILL);
    (void)relay->child.wait();
  }
  if (!relay->stderr_pipe) return std::nullopt;
  // Read its standard error to the end, for at most one second.
  std::string text;
  // The limit covers the whole loop, not each read. A process started by the child may still hold
  // the write end open after the child is gone, and then end of file would not come.
  auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Running out of time gives no reason at all, even if some text has arrived, since its last
    // line might be incomplete.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{relay->stderr_pipe.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(relay->stderr_pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (auto line = last_line(text)) return Error::other(*line);
  return std::nullopt;
}

// --- Reading lines ----------------------------------------------------------------------------

Result<Json> Conn::line() {
  // Used for each failure below, including bad JSON, so that a relay's message wins over the
  // symptom. It also uses up the relay, so the connection is finished after a failure.
  auto fail = [this](Error e) -> Result<Json> {
    if (auto why = reason()) return std::unexpected(*why);
    return std::unexpected(std::move(e));
  };
  // One byte more than the longest line, so that reaching the limit proves the line too long:
  // 1048576 bytes with the line feed pass, 1048577 do not.
  constexpr size_t limit = MAX_LINE + 1;
  std::string bytes;
  bool ended = false;
  for (;;) {
    size_t newline = buffer_.find('\n');
    // Never zero: only a buffer smaller than the room is appended below, so at least one byte of
    // room remains.
    size_t room = limit - bytes.size();
    if (newline != std::string::npos && newline < room) {
      // What follows the line feed stays in `buffer_` for the next call, as one recv may bring
      // several lines.
      bytes.append(buffer_, 0, newline + 1);
      buffer_.erase(0, newline + 1);
      break;
    }
    // No line feed within the room left: take just enough to reach the limit, which the check
    // after the loop reports as too long.
    if (buffer_.size() >= room) {
      bytes.append(buffer_, 0, room);
      buffer_.erase(0, room);
      break;
    }
    // Bytes already searched move to `bytes`, so the next search covers only what recv adds.
    bytes += buffer_;
    buffer_.clear();
    char chunk[8192];
    ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A server that accepts and closes without reading resets the connection: before any
      // byte of the reply, that is the stream ending.
      if (errno == ECONNRESET && bytes.empty()) return fail(Error::closed());
      // An expired receive time-out also arrives here, as EAGAIN.
      return fail(Error::from_errno());
    }
    if (n == 0) {
      ended = true;
      break;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // Only an end without any data counts as closed. A last line that lacks its line feed is still
  // parsed.
  if (ended && bytes.empty()) return fail(Error::closed());
  if (bytes.size() >= limit) return fail(Error::too_long());
  auto parsed = jsonio::parse(bytes, MAX_DEPTH);
  if (!parsed) return fail(Error::json(parsed.error()));
  return std::move(*parsed);
}

// --- Client -----------------------------------------------------------------------------------

Client::Client(std::filesystem::path socket) : socket_(std::move(socket)) {}

// The label is kept in `socket_`, so `socket_path` returns it for a relay client; `open` looks at
// `relay_` first and never connects to it.
Client::Client(std::filesystem::path label, std::shared_ptr<const RelayFactory> relay)
    : socket_(std::move(label)), relay_(std::move(relay)) {}

Result<Client> Client::for_session(std::optional<std::string_view> session) {
  auto path = mulvo::socket_path(session);
  if (!path) return std::unexpected(path.error());
  return Client(std::move(*path));
}

Result<Conn> Client::open(std::string_view method, const Json& params) const {
  fsutil::Fd socket;
  std::unique_ptr<Conn::Relay> relay;
  if (relay_) {
    int pair[2];
    // A socket pair carries data both ways, so one descriptor can serve as the child's input and
    // output, and the socket time-outs work as they do for a local server.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return std::unexpected(Error::from_errno());
    socket.reset(pair[0]);
    fsutil::Fd child_end(pair[1]);
    auto command = (*relay_)();
    if (!command) return std::unexpected(command.error());
    // The child's standard input and output are both its end of the pair; its standard error
    // is kept to explain a failure. Our copy of its end closes when this block ends.
    command->in = process::Stdio::from_fd(child_end.get());
    command->out = process::Stdio::from_fd(child_end.get());
    command->err = process::Stdio::pipe();
    auto child = process::Child::spawn(*command);
    if (!child) return std::unexpected(Error::from(child.error()));
    auto err = child->take_stderr();
    relay = std::make_unique<Conn::Relay>(Conn::Relay{std::move(*child), std::move(err)});
  } else {
    auto connected = connect_local(socket_);
    if (!connected) return std::unexpected(connected.error());
    socket = std::move(*connected);
  }
  // From here on `conn` owns the child, so each early return below kills it through the
  // destructor.
  Conn conn(std::move(socket), std::move(relay));
  if (auto ok = set_timeout(conn.fd(), SO_RCVTIMEO, TIMEOUT_SECONDS); !ok)
    return std::unexpected(ok.error());
  if (auto ok = set_timeout(conn.fd(), SO_SNDTIMEO, TIMEOUT_SECONDS); !ok)
    return std::unexpected(ok.error());

  // The atomic step gives concurrent callers different numbers. Replies are not matched by id,
  // because each connection carries a single request.
  uint64_t id = NEXT_ID.fetch_add(1);
  // Keys in byte order: "id", "method", "params".
  Json request = Json::object();
  request["id"] = "vossaline-" + std::to_string(id);
  request["method"] = std::string(method);
  request["params"] = params;
  std::string line = jsonio::compact(request) + "\n";
  // A failed write often means that the relay has exited, so its standard error is asked first.
  // Without a relay `reason` returns none at once and the write error stands.
  if (auto sent = send_all(conn.fd(), line); !sent) {
    if (auto why = conn.reason()) return std::unexpected(*why);
    return std::unexpected(sent.error());
  }
  return conn;
}

Result<Json> Client::request(std::string_view method, const Json& params) const {
  auto conn = open(method, params);
  if (!conn) return std::unexpected(conn.error());
  auto reply = conn->line();
  if (!reply) return std::unexpected(reply.error());
  // The connection ends with this scope, which also ends a relay child.
  return into_result(std::move(*reply));
}

Result<model::Pong> Client::ping() const {
  auto result = request("ping", Json::object());
  if (!result) return std::unexpected(result.error());
  auto pong = model::read<model::Pong>(*result);
  if (!pong) return std::unexpected(Error::json(pong.error()));
  // The error carries the server's version and protocol, so the caller can tell what was found.
  if (pong->protocol != PROTOCOL) return std::unexpected(Error::mismatch(pong->version, pong->protocol));
  return std::move(*pong);
}

// Learns whether the server knows the method from the way it refuses. An "invalid_request" that
// mentions "unknown variant" means the method name was not recognised; any other API error means
// the request got past that point, so it counts as success.
Result<void> Client::check_patched() const {
  Json params = Json::object();
  params["format"] = "text";
  params["lines"] = 1;
  params["pane_id"] = "quillmore-probe";
  params["source"] = "recent";
  auto result = request("pane.read_passive", params);
  if (result) return {};
  const Error& e = result.error();
  // Connection and parsing failures say nothing about the method, so they are passed on unchanged.
  if (e.kind() != Error::Kind::api) return std::unexpected(e);
  if (e.text() == "invalid_request" && e.detail().find("unknown variant") != std::string::npos)
    return std::unexpected(Error::not_patched());
  return {};
}

Result<Events> Client::subscribe_to(const std::vector<Json>& subscriptions) const {
  Json params = Json::object();
  params["subscriptions"] = Json(subscriptions);
  auto conn = open("events.subscribe", params);
  if (!conn) return std::unexpected(conn.error());
  auto reply = conn->line();
  if (!reply) return std::unexpected(reply.error());
  // The first line answers the subscription itself and is used up here, so `Events::next` starts
  // with the line after it.
  auto result = into_result(std::move(*reply));
  if (!result) return std::unexpected(result.error());
  const Json* type = result->is_object() && result->contains("type") ? &(*result)["type"] : nullptr;
  if (type == nullptr || !type->is_string() || type->get<std::string>() != "subscription_started")
    return std::unexpected(Error::unexpected(jsonio::compact(*result)));
  // Events come when they come: reads wait without limit from here on (writes keep theirs).
  (void)set_timeout(conn->fd(), SO_RCVTIMEO, 0);
  // The move takes `buffer_` along, so events that arrived together with the first reply are not
  // lost.
  return Events(std::move(*conn));
}

Result<model::Snapshot> Client::snapshot() const {
  auto result = request("session.snapshot", Json::object());
  if (!result) return std::unexpected(result.error());
  // Stays null when the result is null or has no "snapshot" member; `model::read` then decides
  // what to make of it.
  Json value;
  if (result->is_object()) {
    if (auto it = result->find("snapshot"); it != result->end()) value = std::move(*it);
  } else if (!result->is_null()) {
    return std::unexpected(Error::json(
        "invalid type: " + std::string(result->is_array() ? "sequence" : "a scalar") +
        ", expected a map holding \"snapshot\""));
  }
  auto snapshot = model::read<model::Snapshot>(value);
  if (!snapshot) return std::unexpected(Error::json(snapshot.error()));
  return std::move(*snapshot);
}

// --- Events -----------------------------------------------------------------------------------

std::optional<Result<model::Event>> Events::next() {
  // Loops only to pass over lines that are not events. Each failure resets `conn_` before
  // returning, so the error is reported once and the next call yields none.
  while (conn_) {
    auto line = conn_->line();
    if (!line) {
      conn_.reset();
      return std::unexpected(line.error());
    }
    // Tested before the "event" member, since an error line without one would otherwise be skipped
    // in silence.
    if (auto e = api_error(*line)) {
      conn_.reset();
      return std::unexpected(*e);
    }
    if (!line->is_object() || !line->contains("event")) continue;
    auto event = model::read<model::Event>(*line);
    if (!event) {
      conn_.reset();
      return std::unexpected(Error::json(event.error()));
    }
    return std::move(*event);
  }
  return std::nullopt;
}

std::optional<Closer> Events::closer() const {
  if (!conn_) return std::nullopt;
  // The closer owns its own descriptor, so it stays valid after `next` has reset the connection
  // and closed the original.
  auto dup = fsutil::duplicate(conn_->fd(), 3);
  if (!dup) return std::nullopt;
  return Closer(std::move(*dup));
}

// shutdown acts on the socket behind all its duplicates and wakes a blocked reader; closing this
// descriptor alone would leave the stream open.
void Closer::close_stream() const { ::shutdown(fd_.get(), SHUT_RDWR); }

// --- Replies ----------------------------------------------------------------------------------

std::optional<Error> api_error(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // The mere presence of the member decides: {"error":null} is an error too, with code "unknown"
  // and an empty message.
  auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  std::string code = "unknown", message;
  if (it->is_object()) {
    if (auto c = it->find("code"); c != it->end() && c->is_string()) code = c->get<std::string>();
    if (auto m = it->find("message"); m != it->end() && m->is_string())
      message = m->get<std::string>();
  }
  return Error::api(std::move(code), std::move(message));
}

Result<Json> into_result(Json reply) {
  if (auto e = api_error(reply)) return std::unexpected(*e);
  if (reply.is_object()) {
    // A "result" of null is a valid answer and is returned as such; only a missing member leads to
    // the error below, which quotes the whole reply.
    if (auto it = reply.find("result"); it != reply.end()) return std::move(*it);
  }
  return std::unexpected(Error::unexpected(jsonio::compact(reply)));
}

}  // namespace mulvo::api
