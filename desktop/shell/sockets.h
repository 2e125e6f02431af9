// The two local sockets the setup step opens: the app socket (`<data dir>/app.sock`), through
// which another instance or the command-line program reaches this one, and the secrets broker's
// socket. Both are private (mode 0600) and every connection from another user is closed before
// anything is read from it.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fsutil/fd.h"

#include <memory>

#include "core/control/app_socket.h"
#include "core/secrets/server.h"

namespace shell::app_socket {

// Makes the listening app socket at `path`. When another process answers there: "another
// Quillmore is serving app.sock". A leftover socket that refuses connections is removed; any
// other entry at the path is left alone and refused. Errors are the system's text.
std::expected<fsutil::Fd, std::string> bind(const std::filesystem::path& path);

// Whether the connection's peer runs as this process's effective user.
bool same_user(int fd);

// The most connections answered at once; each holds its place until its reply has gone, or its
// line's time limit has passed for a peer that sends nothing.
inline constexpr int max_connections = 8;
// What a connection beyond them hears, at once and unread.
inline constexpr std::string_view busy_error = "Quillmore is busy; try again";

// Accepts connections for ever, each answered on a thread of its own with `ops` (another user's
// connection hears "forbidden"), at most max_connections at once, each given `line_limit` for
// its request line; transient errors are retried and a lack of descriptors waits a moment.
[[noreturn]] void accept_loop(fsutil::Fd listener, std::shared_ptr<const ::control::app_socket::Operations> ops,
                              std::chrono::milliseconds line_limit = ::control::app_socket::line_time_limit);

}  // namespace shell::app_socket

namespace shell {

// The secrets broker's socket: made only when the registry folder is usable and no live broker
// answers at its path (a stale socket is replaced, anything else left alone), with mode 0600;
// then the broker-listening flag is set and its accept loop runs on a thread of its own. Every
// failure is silent.
// `hooks` reach the application (events, the main window); none: a server without them.
void start_secrets_socket(secrets::State& state, std::shared_ptr<const secrets::server::Hooks> hooks = nullptr);

}  // namespace shell
