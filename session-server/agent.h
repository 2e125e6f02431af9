// The agent-socket relay: one local socket per server whose connections are carried as numbered
// streams over a client's agent channel.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "channel.h"

namespace server {

class Waker;

struct AgentHub {
  std::filesystem::path dir;          // the private folder holding the socket; removed with the hub
  std::filesystem::path socket_path;  // dir / "agent.sock"
  ~AgentHub();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The server's one hub, started on first use.
class SharedAgentHub {
 public:
  std::expected<std::shared_ptr<AgentHub>, std::error_code> get_or_start(boost::asio::any_io_executor ex);

 private:
  std::shared_ptr<AgentHub> hub_;
};

namespace agent {
// Serves one agent channel until it ends.
channel::Task<void> handle_agent_channel(std::shared_ptr<channel::Channel> ch, std::shared_ptr<AgentHub> hub);
}  // namespace agent

}  // namespace server
