// The command-line side of the broker socket: one connection, one request line, one reply line
// of at most 65536 bytes (66 s for each read), then the connection is closed.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/secrets/wire.h"

namespace secrets {

// One exchange with the broker at `socket` (`socket_path()` by default). The error is a short
// sentence: the operating system's error, or "invalid_reply" for a reply that is cut short,
// too long, not UTF-8 or not a valid reply record.
std::expected<Response, std::string> exchange(const Request& request);
std::expected<Response, std::string> exchange_at(const std::filesystem::path& socket, const Request& request);
// The same over a connected socket. A broker that answers without reading ("busy") may close
// before the request line is sent: its reply is still read, and the failed send reported only
// when no whole reply came.
std::expected<Response, std::string> exchange_on(int fd, const Request& request);

}  // namespace secrets
