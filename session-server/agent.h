// The agent-socket relay: one local socket per session that asked for agent forwarding, whose
// connections are carried as numbered streams over that session's agent channel. A hub serves one
// session only, so no session's processes can reach another client's agent; its queues are
// bounded in both directions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "session-server/channel.h"

namespace session_server {

class Waker;

struct AgentHub {
  std::filesystem::path dir;          // the private folder holding the socket; removed with the hub
  std::filesystem::path socket_path;  // dir / "agent.sock"
  ~AgentHub();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// A new hub with its socket in a fresh private folder under the temporary directory.
std::expected<std::shared_ptr<AgentHub>, std::error_code> start_agent_hub(boost::asio::any_io_executor ex);

namespace agent {
// Serves one agent channel until it ends.
channel::Task<void> handle_agent_channel(std::shared_ptr<channel::Channel> ch, std::shared_ptr<AgentHub> hub);
}  // namespace agent

}  // namespace session_server
