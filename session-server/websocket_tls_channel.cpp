#include "session-server/websocket_stream.h"

namespace server::websocket {

template class WsChannel<TlsStream>;

}  // namespace server::websocket
