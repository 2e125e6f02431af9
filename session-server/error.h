// The one error type of the session server: every channel, handshake, attach, relay,
// configuration and accept-loop failure is one of these kinds with its display text.
#pragma once
#include <string>

#include "session-server/auth.h"
#include "session-proto/proto.h"

namespace session_server {

struct ServerError {
  enum class Kind {
    Io,                           // "io error: {}"
    WebSocket,                    // "websocket error: {}"
    Protocol,                     // "protocol error: {}"
    ClientClosed,                 // "client closed the connection during handshake"
    HandshakeTimeout,             // "connection handshake timed out"
    Auth,                         // "authentication failed: {}"
    UnknownResumeToken,           // "unknown resume token"
    AgentForwardingNotRequested,  // "agent forwarding was not requested for this session"
    NoExitCode,                   // "session ended without an exit code"
    Handover,                     // "session handover failed: {}"
  };
  Kind kind = Kind::Io;
  std::string detail;  // the carried value's display text, for the kinds that carry one

  static ServerError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ServerError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static ServerError protocol(const proto::ProtocolError& e) { return {Kind::Protocol, e.display()}; }
  static ServerError auth(const auth::AuthError& e) { return {Kind::Auth, e.display()}; }
  static ServerError of(Kind kind) { return {kind, {}}; }

  std::string display() const;
};

}  // namespace session_server
