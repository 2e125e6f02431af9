/*
 * Renders a ServerError as text: kinds that carry a value put a fixed prefix before detail, and
 * the others return a fixed sentence and ignore it.
 */
#include "session-server/error.h"

namespace session_server {

std::string ServerError::display() const {
  switch (kind) {
    case Kind::Io: return "io error: " + detail;
    case Kind::WebSocket: return "websocket error: " + detail;
    case Kind::Protocol: return "protocol error: " + detail;
    case Kind::ClientClosed: return "client closed the connection during handshake";
    case Kind::HandshakeTimeout: return "connection handshake timed out";
    case Kind::Auth: return "authentication failed: " + detail;
    case Kind::UnknownResumeToken: return "unknown resume token";
    case Kind::AgentForwardingNotRequested: return "agent forwarding was not requested for this session";
    case Kind::NoExitCode: return "session ended without an exit code";
    case Kind::Handover: return "session handover failed: " + detail;
  }
  // Reached only if kind holds a value outside the enumerators, since each of them returns above.
  return detail;
}

}  // namespace session_server
