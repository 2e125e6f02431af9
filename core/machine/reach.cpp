/*
 * Tests one SSH target in stages and stops at the first that fails, so each later stage can build
 * on what the earlier ones proved. ssh itself is asked which host and port it would use; a direct
 * endpoint is then resolved and connected to from here, which lets a later ssh failure be put down
 * to the login. After that a small script run over ssh looks for the multiplexer program, and a
 * ping through the profiles code asks its server. Nothing is cached between calls.
 */
#include "core/machine/reach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/fsutil/fd.h"
#include "core/machine/child_io.h"
#include "core/machine/profiles.h"
#include "core/machine/ssh.h"
#include "core/process/run.h"
#include "core/text.h"

namespace machine::reach {

namespace {

// The limit holds for each address, not for the whole attempt: a name with three addresses that
// all stay silent takes up to 15 s.
constexpr int CONNECT_MS = 5000;
constexpr std::chrono::seconds LOGIN_TIMEOUT{20};

std::unexpected<Unreached> failed(Failed kind, std::string message) {
  return std::unexpected(Unreached{kind, std::move(message)});
}

// One TCP connection attempt to any address of the endpoint, a few seconds at most; the text of
// the last failure when none answers.
std::expected<void, std::string> connect_any(const addrinfo* list) {
  // This starting text is returned only when the list is empty; otherwise each failed address
  // replaces it.
  std::string last = std::strerror(ETIMEDOUT);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that `connect` returns at once and `poll` can set the time limit.
    // Close-on-exec keeps the socket out of child programs. `fd` closes it on every way out of the
    // iteration, success included, since only reachability is tested.
    fsutil::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, CONNECT_MS);
    if (ready == 0) {
      last = std::strerror(ETIMEDOUT);
      continue;
    }
    // POLLOUT also arrives when a connection fails, so SO_ERROR has to tell the two apart. When
    // `poll` itself failed, `getsockopt` is not called and errno is still that of `poll`.
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error == 0) return {};
    last = std::strerror(error);
  }
  return std::unexpected(last);
}

}  // namespace

std::string_view to_string(Failed failed) {
  switch (failed) {
    case Failed::name: return "name";
    case Failed::connection: return "connection";
    case Failed::authentication: return "authentication";
    case Failed::no_mulvo: return "no_mulvo";
    case Failed::server: return "server";
  }
  return "server";
}

// "hostname box" and "port 2222" give box, 2222 and direct. A further "proxyjump gate" makes it
// not direct, while "proxycommand none" changes nothing. Without a port line the default of 22
// stays, and without a hostname the endpoint is never direct.
Endpoint parse_config(std::string_view output) {
  Endpoint e;
  bool proxied = false;
  for (std::string_view rest = output; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space), value = text::trim(line.substr(space + 1));
    if (key == "hostname") e.host = std::string(value);
    else if (key == "port") e.port = std::string(value);
    else if ((key == "proxycommand" || key == "proxyjump") && value != "none") proxied = true;
  }
  e.direct = !e.host.empty() && !proxied;
  return e;
}

std::expected<void, Unreached> check(std::string_view target, std::optional<std::string_view> session) {
  if (auto ok = ssh::check_target(target); !ok) return failed(Failed::name, ok.error().message());
  const std::string effective = session && !session->empty() ? std::string(*session) : "default";

  // 1. The name and 2. the connection, as ssh's own configuration names the host.
  process::Command config("ssh", {"-G", "--", std::string(target)});
  auto shown = process::run(config, process::RunOptions::strict(std::chrono::seconds(5), 1 << 16));
  // A failed `ssh -G` is not an error here: the empty text gives an endpoint that is not direct,
  // so steps 1 and 2 are skipped and the login decides.
  Endpoint endpoint = parse_config(shown ? std::string_view(shown->out) : std::string_view{});
  if (endpoint.direct) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type. The family
    // stays unspecified, so both IPv4 and IPv6 are tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found); rc != 0)
      return failed(Failed::name, fmt::format("{}: the name could not be resolved ({})", endpoint.host,
                                              rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    // `found` is freed before the result is looked at, so both outcomes release it; the error is a
    // string of its own and does not depend on the list.
    auto connected = connect_any(found);
    ::freeaddrinfo(found);
    if (!connected)
      return failed(Failed::connection,
                    fmt::format("{} port {}: no connection ({})", endpoint.host, endpoint.port, connected.error()));
  }

  // 3. The login and 4. the multiplexer program there.
  std::string script = std::string(ssh::MULVO_PROBE) + " [ -x \"$h\" ] || exit 127";
  auto login = ssh::sh(target, script, {});
  if (!login) return failed(Failed::name, login.error().message());
  auto ran = child_io::run(std::move(*login), std::nullopt, LOGIN_TIMEOUT);
  if (!ran) return failed(Failed::connection, fmt::format("{}: {}", target, ran.error().message()));
  // ssh exits with 255 for its own failures. On a direct endpoint the TCP connection has just
  // worked, so the login is blamed; otherwise the two cannot be told apart and it counts as the
  // connection.
  if (ran->status.code() == 255) {
    std::string why = child_io::last_line(ran->err);
    return failed(endpoint.direct ? Failed::authentication : Failed::connection,
                  fmt::format("{}: ssh could not {}{}", target, endpoint.direct ? "log in" : "connect or log in",
                              why.empty() ? "" : " (" + why + ")"));
  }
  // 127 is the script's own answer when the program is not executable. Other codes are not judged
  // here; the ping below decides.
  if (ran->status.code() == 127) return failed(Failed::no_mulvo, fmt::format("{}: mulvo is not installed there", target));

  // 5. The server of the session.
  profiles::Status status =
      profiles::status(Machine{"", std::string(target), std::string(target), effective, true, false});
  if (!status.online)
    return failed(Failed::server, fmt::format("{}: no matching mulvo server running ({}); start it there first",
                                              target, status.detail));
  return {};
}

}  // namespace machine::reach
