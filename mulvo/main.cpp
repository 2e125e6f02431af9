// `mulvo`: the terminal multiplexer of this project, over tmux. See protocol.h.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "mulvo/attach.h"
#include "mulvo/catalogue.h"
#include "mulvo/detect.h"
#include "fsutil/fd.h"
#include "jsonio.h"
#include "mulvo/api.h"
#include "mulvo/discovery.h"
#include "mulvo/protocol.h"
#include "mulvo/server.h"
#include "paths.h"

namespace {

using jsonio::Json;

int usage() {
  std::cerr << "usage: mulvo [--session NAME] server | remote-api-bridge | terminal session MODE "
               "TARGET --cols C --rows R [--takeover] | pane list | workspace create --label L "
               "[--no-focus] | integration status | integration install ID | machine list --json | "
               "machine add TARGET --label L [--remote-session S] | machine enable|remove ID | "
               "machine rename --label L ID\n";
  return 2;
}

// One request to the session's server, printed as {"result":...} or {"error":...}.
int request(const std::optional<std::string>& session, std::string_view method, const Json& params) {
  mulvo::api::Client client(multiplexer::socket_for(session));
  auto conn = client.open(method, params);
  if (!conn) {
    std::cout << jsonio::compact(Json{{"error", {{"code", "unavailable"}, {"message", conn.error().message()}}}})
              << "\n";
    return 1;
  }
  auto reply = conn->line();
  if (!reply) {
    std::cout << jsonio::compact(Json{{"error", {{"code", "unavailable"}, {"message", reply.error().message()}}}})
              << "\n";
    return 1;
  }
  reply->erase("id");
  std::cout << jsonio::compact(*reply) << "\n";
  return reply->contains("error") ? 1 : 0;
}

std::optional<uint16_t> size_arg(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long n = std::stoul(text);
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// Carries standard input to the session's socket and the socket's bytes to standard output,
// until the server ends the connection.
int bridge(const std::optional<std::string>& session, const std::vector<std::string>& args) {
  std::filesystem::path path = multiplexer::socket_for(session);
  if (args.size() == 2 && args[0] == "--socket") path = args[1];
  else if (!args.empty()) return usage();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || path.native().size() >= sizeof addr.sun_path) {
    std::cerr << "mulvo: remote-api-bridge: cannot reach the session server\n";
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::cerr << "mulvo: remote-api-bridge: cannot reach the session server\n"
              << "connect " << path.string() << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::thread([socket = fd.get()] {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !fsutil::write_all(socket, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(socket, SHUT_WR);
  }).detach();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (!fsutil::write_all(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)))) return 1;
  }
}

// "<id>: not installed (<path>)" per known agent: this build installs no integration.
int integration_status() {
  const std::filesystem::path base = paths::home();
  for (const auto& m : multiplexer::detect::load(multiplexer::config_for() / "mulvo" / "agent-detection"))
    std::cout << m.id << ": not installed (" << (base / ("." + m.id)).string() << ")\n";
  return 0;
}

int run(std::vector<std::string> args) {
  std::optional<std::string> session;
  if (args.size() >= 2 && args[0] == "--session") {
    if (!mulvo::validate_session(args[1])) {
      std::cerr << "mulvo: invalid session name\n";
      return 2;
    }
    session = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto is = [&](std::initializer_list<std::string_view> words) {
    if (args.size() < words.size()) return false;
    size_t i = 0;
    for (auto w : words)
      if (args[i++] != w) return false;
    return true;
  };
  if (is({"server"})) return multiplexer::server::run(session);
  if (is({"remote-api-bridge"}))
    return bridge(session, std::vector<std::string>(args.begin() + 1, args.end()));
  if (is({"pane", "list"})) return request(session, "pane.list", Json::object());
  if (is({"workspace", "create"})) {
    Json params = {{"focus", true}};
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--label" && i + 1 < args.size()) params["label"] = args[++i];
      else if (args[i] == "--no-focus") params["focus"] = false;
      else return usage();
    }
    return request(session, "workspace.create", params);
  }
  if (is({"terminal", "session"}) && args.size() >= 4) {
    multiplexer::attach::Options options;
    options.control = args[2] != "observe";
    options.target = args[3];
    for (size_t i = 4; i < args.size(); ++i) {
      if ((args[i] == "--cols" || args[i] == "--rows") && i + 1 < args.size()) {
        auto n = size_arg(args[i + 1]);
        if (!n) return usage();
        (args[i] == "--cols" ? options.cols : options.rows) = *n;
        ++i;
      } else if (args[i] == "--takeover") {
        options.control = true;
      } else {
        return usage();
      }
    }
    return multiplexer::attach::run(session, options);
  }
  if (is({"integration", "status"}) && args.size() == 2) return integration_status();
  if (is({"integration", "install"})) {
    std::cerr << "mulvo: integration install is not available: this build does not change an "
                 "agent's configuration\n";
    return 1;
  }
  if (is({"machine"})) return multiplexer::catalogue::command(std::vector<std::string>(args.begin() + 1, args.end()));
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "mulvo: " << e.what() << "\n";
    return 1;
  }
}
