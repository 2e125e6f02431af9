// The session server: the workspace model over the private tmux server, the socket and its
// methods, and the event subscriptions. See protocol.h for the wire.
#pragma once
#include <optional>
#include <string>

namespace multiplexer::server {

// Runs the server of `session` until killed; returns an exit status on a start failure (the
// reason on standard error).
int run(const std::optional<std::string>& session);

}  // namespace multiplexer::server
