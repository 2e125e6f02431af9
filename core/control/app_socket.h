// The application's control socket `app.sock`: one request line ({"cmd":"open"|"focus"|"reload"}
// or a "switch" of an agent's live login), one reply line {"ok":..,"error":..,"changed":..}. The
// server half answers one accepted connection with the operations the application supplies; the
// client half is what the command-line program sends.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace control::app_socket {

struct Response {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<bool> changed;
};

// What the application does for a request. Both are called from connection threads.
struct Operations {
  // Makes the saved account live; whether the live login changed, or the error text.
  std::function<std::expected<bool, std::string>(std::string_view provider, std::string_view alias,
                                                 std::string_view by)>
      switch_to;
  // "open", "focus" or "reload".
  std::function<std::expected<void, std::string>(std::string_view cmd)> request;
};

// The reply line (without its line feed) to one request line.
std::string reply_to(std::string_view line, const Operations& ops);

// How long a connection has for its whole request line, from the moment it is answered.
inline constexpr std::chrono::milliseconds line_time_limit{5000};

// Serves one accepted connection: a peer of another user is answered
// {"ok":false,"error":"forbidden"} without reading; a line that is not complete within
// `line_limit` (however its bytes are paced) or is not UTF-8 gets no reply.
void answer(int fd, const Operations& ops, std::chrono::milliseconds line_limit = line_time_limit);

// Client outcome: a reply, nobody listening, or a failure sentence.
struct NoListener {};
using Outcome = std::variant<Response, NoListener, std::string>;

// {"cmd":"open"} and the like; 5 s for the reply.
Outcome send(const std::filesystem::path& socket, std::string_view cmd);
// {"cmd":"switch","provider":..,"alias":..,"by":..}; 120 s for the reply.
Outcome switch_to(const std::filesystem::path& socket, std::string_view provider, std::string_view alias,
                  std::string_view by);

// The reply decoder of the client (strict: repeated members and wrong types are refused).
std::expected<Response, std::string> decode(std::string_view line);

}  // namespace control::app_socket
