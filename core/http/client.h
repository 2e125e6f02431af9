// A small blocking HTTPS client for the system's calls to outside services (quota providers,
// notifications, the assistant). Server certificates are verified against the system trust store,
// redirects are not followed, and only HTTPS is spoken, except plain HTTP to this machine's
// loopback address. `send` opens a fresh connection for every request; an exchange on a transfer
// loop (`start`) may instead take an idle connection that an earlier exchange of the same loop
// left open to the same server. A new connection resumes, where the server agrees, the TLS
// session of an earlier connection of this process to the same host and port, whose certificate
// was verified when that session began; where the server declines, a full handshake verifies the
// certificate again.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                          // sent when not empty
  std::chrono::seconds timeout{30};                          // the whole exchange
  std::chrono::seconds connect_timeout{10};                  // reaching the server, TLS included
  std::chrono::seconds head_timeout{90};                     // from the start to the reply's head
  std::size_t max_body = 16u << 20;                          // a longer reply fails
  // Instead of failing, a longer reply is delivered with its body cut after max_body + 1 bytes
  // (so the caller sees that it was too long) and its status.
  bool cut_long_body = false;
  // Called once, when the final reply head (status and headers, no body yet) has arrived.
  // Returning false stops the transfer.
  std::function<bool(const Response& head)> on_head;
  // When set, the body is handed over as it arrives, in chunks of at most 8 KiB, instead of
  // being kept in Response::body; `max_body` still bounds the total. Returning false stops the
  // transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

// Any HTTP status is a reply; callers judge it.
struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // A callback stopped the transfer: the reply is what had arrived by then, not an error.
  bool stopped = false;

  // The first header of that name (compared without letter case).
  std::optional<std::string> header(std::string_view name) const;
};

using Result = std::expected<Response, std::string>;

// Sends one request. Fails, with a short sentence, when the address is refused, the connection or
// TLS handshake fails, a bound runs out (connecting, the head, the whole exchange) or the reply
// is too long. Redirects are never followed and certificates are always verified.
Result send(const Request& request);

// Sends one request like `send`, without waiting for it: the exchange runs on one of the
// process's transfer loops (a few threads, taking new exchanges in turn, each waiting on all of
// its exchanges at once), so that many long replies (streamed chats) hold no thread each. The
// request's callbacks and `done` run on that loop's thread and must return quickly, since a
// callback that blocks holds up every exchange on it. `done` gets what `send` would have returned, exactly once: at once on the calling thread
// when the request cannot start (its address refused), else on the loop thread. Exchanges still
// running when the process exits end without it.
void start(Request request, std::function<void(Result)> done);

// The base address of a service: the value of the environment variable `variable` when it is set
// and not empty, else `fallback`. An override must be an https address of a loopback host
// (127.0.0.1, ::1 or localhost); any other is refused with "{variable} must point at this machine".
// A trailing "/" is removed.
std::expected<std::string, std::string> base_url(const char* variable, std::string_view fallback);

// The instant a Retry-After value names (delay seconds or an HTTP date), in Unix seconds as `now`
// is; none for a value of neither form, a negative delay or one that would pass the largest instant.
std::optional<std::int64_t> retry_after(std::string_view value, std::int64_t now);

// Whether a URL's host is this machine's loopback address.
bool loopback(std::string_view url);

}  // namespace http
