// `mulvo`: the terminal multiplexer of this project, over tmux. See protocol.h.
#include <poll.h>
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
#include "mulvo/integrations.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/mulvo/api.h"
#include "core/mulvo/discovery.h"
#include "mulvo/protocol.h"
#include "mulvo/server.h"
#include "core/paths.h"

namespace {

using jsonio::Json;

// Gives back the exit status 2, so a caller can end with `return usage();` and a badly formed
// command line stays distinct from a failure, which exits 1.
int usage() {
  std::cerr << "usage: mulvo [--session NAME] server | remote-api-bridge | terminal session MODE "
               "TARGET --cols C --rows R [--takeover] | pane list | workspace create --label L "
               "[--no-focus] | integration status | integration install|uninstall ID | hook AGENT EVENT | "
               "machine list --json | "
               "machine add TARGET --label L [--remote-session S] | machine enable|remove ID | "
               "machine rename --label L ID\n";
  return 2;
}

// One request to the session's server, printed as {"result":...} or {"error":...}.
int request(const std::optional<std::string>& session, std::string_view method, const Json& params) {
  mulvo::api::Client client(mulvo::program::socket_for(session));
  auto conn = client.open(method, params);
  // A server that cannot be reached, here or while its reply is read below, is reported on
  // standard output in the same shape as the server's own errors, so whoever parses the output
  // handles one form.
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
  // The id only pairs a reply with its request on the wire; without it the printed object holds
  // just the outcome.
  reply->erase("id");
  std::cout << jsonio::compact(*reply) << "\n";
  return reply->contains("error") ? 1 : 0;
}

// Reads a terminal size from 1 to 65535. The digits-only test refuses signs and spaces, and the
// limit of five characters keeps std::stoul from throwing on overflow: "80" gives 80, while "0",
// "65536" and "+80" give nothing.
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
  std::filesystem::path path = mulvo::program::socket_for(session);
  if (args.size() == 2 && args[0] == "--socket") path = args[1];
  else if (!args.empty()) return usage();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The test is >= rather than > because one byte of sun_path must remain for the terminating
  // zero; the copy below leaves it out and relies on addr having been zeroed.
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
  // Each direction needs its own loop, since either read may block for as long as the other side
  // is silent. The end of standard input shuts only the sending half, so replies still on their
  // way are carried out. The thread is detached because it may be stuck reading standard input
  // when the server ends the connection, and joining it would then hang.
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
    // The server closing the connection is the normal end, and a read error counts as the same;
    // only a failed write to standard output makes the status 1.
    if (n <= 0) return 0;
    if (!fsutil::write_all(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)))) return 1;
  }
}

// This program, as the agents' hooks run it.
std::filesystem::path self() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the bare name is used in place of a full path.
  return ec ? std::filesystem::path("mulvo") : exe;
}

int integration(const std::vector<std::string>& args) {
  namespace integrations = mulvo::program::integrations;
  const std::filesystem::path home = paths::home();
  if (args.size() == 1 && args[0] == "status") {
    for (auto agent : integrations::agents()) std::cout << integrations::status_line(agent, home, self()) << "\n";
    return 0;
  }
  if (args.size() != 2 || (args[0] != "install" && args[0] != "uninstall")) return usage();
  auto done = args[0] == "install" ? integrations::install(args[1], home, self()) : integrations::uninstall(args[1], home);
  if (!done) {
    std::cerr << "mulvo: " << done.error() << "\n";
    return 1;
  }
  return 0;
}

// An agent's hook: answers the agent at once, then tells the server of the pane it runs in
// (MULVO_SOCKET and tmux's TMUX_PANE, which every pane has) what the event says. It never fails
// the agent: the exit status is 0 whatever happens.
int hook(const std::vector<std::string>& args) {
  // Too few arguments also give 0 instead of the usage status, because the agent sees this exit
  // status.
  if (args.size() < 2) return 0;
  // The agents that write the event on standard input close it once written; a reader that
  // keeps it open is not waited for long.
  if (::isatty(STDIN_FILENO) == 0) {
    char buf[4096];
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // What is read is thrown away; draining it lets the agent finish its write. The 2000 ms limit
    // applies to each wait, not to the whole loop, which ends on end of input, an error or two
    // seconds of silence.
    while (::poll(&in, 1, 2000) > 0 && ::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  // Flushed here so that the agent has its answer before the request to the server, which may take
  // time.
  std::cout << mulvo::program::integrations::event_reply(args[0], args[1]) << std::flush;
  // The notice arrives as the last argument: for "codex notify {...}" args holds three entries and
  // the third is the payload, while two entries mean an empty payload.
  auto state = mulvo::program::integrations::event_state(args[0], args[1], args.size() > 2 ? args.back() : "");
  const char* socket = std::getenv("MULVO_SOCKET");
  const char* pane = std::getenv("TMUX_PANE");
  if (!state || socket == nullptr || pane == nullptr) return 0;
  (void)mulvo::api::Client(socket).request(
      "pane.report_agent_status", Json{{"tmux_pane", pane}, {"agent", args[0]}, {"status", *state}});
  return 0;
}

int run(std::vector<std::string> args) {
  std::optional<std::string> session;
  if (args.size() >= 2 && args[0] == "--session") {
    // Checked before anything else uses the name, because socket_for makes it a folder of the
    // socket's path.
    if (!mulvo::validate_session(args[1])) {
      std::cerr << "mulvo: invalid session name\n";
      return 2;
    }
    session = args[1];
    // With the option and its value gone, every index below counts from the command word, whether
    // or not a session was named.
    args.erase(args.begin(), args.begin() + 2);
  }
  // Matches only the leading words, so further arguments do not prevent a match; a command that
  // takes options checks the rest itself.
  auto is = [&](std::initializer_list<std::string_view> words) {
    if (args.size() < words.size()) return false;
    size_t i = 0;
    for (auto w : words)
      if (args[i++] != w) return false;
    return true;
  };
  if (is({"server"})) return mulvo::program::server::run(session);
  if (is({"remote-api-bridge"}))
    return bridge(session, std::vector<std::string>(args.begin() + 1, args.end()));
  if (is({"pane", "list"})) return request(session, "pane.list", Json::object());
  if (is({"workspace", "create"})) {
    Json params = {{"focus", true}};
    for (size_t i = 2; i < args.size(); ++i) {
      // A "--label" with no word after it fails this test and ends in the usage message. "--label
      // a --no-focus" gives the label "a" and focus false.
      if (args[i] == "--label" && i + 1 < args.size()) params["label"] = args[++i];
      else if (args[i] == "--no-focus") params["focus"] = false;
      else return usage();
    }
    return request(session, "workspace.create", params);
  }
  if (is({"terminal", "session"}) && args.size() >= 4) {
    mulvo::program::attach::Options options;
    options.control = args[2] != "observe";
    options.target = args[3];
    for (size_t i = 4; i < args.size(); ++i) {
      if ((args[i] == "--cols" || args[i] == "--rows") && i + 1 < args.size()) {
        // The value is checked before it is stored, and the ++i below steps over it so that the
        // loop does not take it for an option.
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
    return mulvo::program::attach::run(session, options);
  }
  if (is({"integration"})) return integration(std::vector<std::string>(args.begin() + 1, args.end()));
  if (is({"hook"})) return hook(std::vector<std::string>(args.begin() + 1, args.end()));
  if (is({"machine"}))
    return mulvo::program::catalogue::command(std::vector<std::string>(args.begin() + 1, args.end()));
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a peer that has gone must come back as an error the callers can handle; by default
  // the signal would end the whole process, a server with all its connections included.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "mulvo: " << e.what() << "\n";
    return 1;
  }
}
