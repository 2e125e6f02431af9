#include "session-server/channel.h"

namespace server::channel {

asio::awaitable<void> deny(std::shared_ptr<Channel> channel, std::string reason) {
  proto::ChannelMessage denied = proto::Denied{std::move(reason)};
  auto sent = co_await channel->send(denied);
  (void)sent;
  co_await channel->close();
}

}  // namespace server::channel
