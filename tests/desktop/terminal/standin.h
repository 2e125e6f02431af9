// Ending what a test started through the built multiplexer: the session's server (found through
// its socket's peer credentials) and its private tmux server. The servers outlive the test
// process by design, so every test of this folder calls this at its end.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/mulvo/discovery.h"
#include "core/process/run.h"
#include "mulvo/protocol.h"

namespace terminal_tests {

// The bytes a terminal frame carries (its Base64 "bytes" member), decoded; empty without them.
inline std::string decoded(const jsonio::Json& frame) {
  if (!frame.contains("bytes") || !frame["bytes"].is_string()) return {};
  return codec::base64_decode(frame["bytes"].get<std::string>()).value_or("");
}

inline void stop_standin(const std::string& session) {
  (void)process::run(process::Command("tmux", {"-S", mulvo::program::tmux_socket_for(session).string(), "kill-server"}),
                     {});
  auto socket = mulvo::socket_path(session);
  if (!socket) return;
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket->c_str(), sizeof addr.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
    ::kill(cred.pid, SIGTERM);
}

}  // namespace terminal_tests
