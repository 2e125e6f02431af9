/*
 * Tells a client why it is refused; awaiting the send before the close lets the reason go first.
 */
#include "session-server/channel.h"

namespace session_server::channel {

asio::awaitable<void> deny(std::shared_ptr<Channel> channel, std::string reason) {
  proto::ChannelMessage denied = proto::Denied{std::move(reason)};
  auto sent = co_await channel->send(denied);
  (void)sent;
  co_await channel->close();
}

}  // namespace session_server::channel
