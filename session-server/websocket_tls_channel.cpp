/*
 * Holds the one instantiation that the header's `extern template` counts on.
 */
#include "session-server/websocket_stream.h"

namespace session_server::websocket {

template class WsChannel<TlsStream>;

}  // namespace session_server::websocket
