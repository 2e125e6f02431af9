// The two local sockets the setup step opens: the app socket (`<data dir>/app.sock`), through
// which another instance or the command-line program reaches this one, and the secrets broker's
// socket. Both are private (mode 0600) and every connection from another user is closed before
// anything is read from it.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "fsutil/fd.h"

namespace secrets { class State; }

namespace ipc {

// Makes the listening app socket at `path`. When another process answers there: "another
// Quillmore is serving app.sock". A leftover socket that refuses connections is removed; any
// other entry at the path is left alone and refused. Errors are the system's text.
std::expected<fsutil::Fd, std::string> bind(const std::filesystem::path& path);

// Whether the connection's peer runs as this process's effective user.
bool same_user(int fd);

// Accepts connections for ever, each on a thread of its own; connections of other users are
// closed at once. Requests are answered by the app socket's handler once it exists; until then a
// connection is closed after the peer check.
[[noreturn]] void accept_loop(fsutil::Fd listener);

}  // namespace ipc

namespace shell {

// The secrets broker's socket: made only when the registry folder is usable and no live broker
// answers at its path (a stale socket is replaced, anything else left alone), with mode 0600;
// then the broker-listening flag is set and its accept loop runs on a thread of its own. Every
// failure is silent.
void start_secrets_socket(secrets::State& state);

}  // namespace shell
