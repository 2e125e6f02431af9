// Whether a machine can be added: its SSH target is looked at step by step (name, connection,
// login, the multiplexer program, its server), and the first step that fails names what failed.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace machine::reach {

// What stopped the machine from answering.
enum class Failed { name, connection, authentication, no_mulvo, server };

// "name", "connection", "authentication", "no_mulvo", "server".
std::string_view to_string(Failed failed);

struct Unreached {
  Failed kind;
  std::string message;  // the sentence shown to the user
};

// The host and port that ssh would connect to, and whether they are reached directly. Through a
// proxy, or when ssh's configuration names no host, the name and connection steps are ssh's own
// and a failure of ssh itself is reported as the connection's.
struct Endpoint {
  std::string host;
  std::string port = "22";
  bool direct = false;
};

// Reads `ssh -G` output ("hostname", "port", "proxycommand", "proxyjump" lines).
Endpoint parse_config(std::string_view ssh_g_output);

// The steps in order; each is bounded by a few seconds, except the server's answer, which is the
// multiplexer client's own. Success: the multiplexer server of `session` answered.
std::expected<void, Unreached> check(std::string_view target, std::optional<std::string_view> session);

}  // namespace machine::reach
