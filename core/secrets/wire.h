// What crosses the broker socket: one request line from the command-line program, one reply line
// from the application. Lines are compact JSON objects followed by a line feed, at most 65536
// bytes each.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/state.h"

namespace secrets {

inline constexpr std::size_t max_line = 65536;

enum class Command { request, use, status, wait, cancel, list, info, capabilities };

struct Request {
  Command cmd = Command::capabilities;
  std::string name;                    // request
  Service provider = Service::generic;  // request
  std::string purpose;                 // request
  std::optional<std::string> project;  // request, use, list
  std::string secret_id;               // use, info
  Operation operation = Operation::github_user;  // use
  std::string request_id;              // status, wait, cancel
  std::uint64_t timeout = 0;           // wait, 0..255
  std::uint64_t limit = 0;             // list, 0..255
  std::uint64_t offset = 0;            // list, 0..65535
};

// Decodes one request line (without its line feed; white space may surround the object). The
// error is always "invalid_input".
std::expected<Request, std::string> decode_request(std::string_view line);

// The request's compact line, "cmd" first and an absent project written as null; no line feed.
std::string encode_request(const Request& request);

// The reply's compact JSON text; no line feed.
std::string encode_response(const Response& response);

// Reads a reply line (without its line feed). Error: a short sentence.
std::expected<Response, std::string> decode_response(std::string_view line);

// The front end's form of a waiting request: ten members, `purpose` and `project` null when absent.
std::string pending_json(const state::Pending& pending);

// The compact JSON of a stored secret's record and of its listing form.
std::string secret_json(const state::Secret& secret);
std::string info_json(const Info& info);

}  // namespace secrets
