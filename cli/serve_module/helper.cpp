// The session server module: the detached helper's body, one session server for one device with
// a control socket that answers liveness probes, behind the module's single C entry point.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "session-server/server.h"
#include "core/fsutil/fd.h"
#include "cli/resumable/bootstrap.h"
#include "cli/resumable/module.h"
#include "cli/resumable/transport.h"

namespace resumable {

namespace fs = std::filesystem;

namespace {

using fsutil::errno_text;

// Answers one probe: "<token> <64 hex digits>\n" gets the digits back while the device is
// authorized; anything else gets no reply. The line must arrive within 2 s.
void answer_probe(fsutil::Fd conn, const std::string& token, const std::string& fp, const std::string& generation) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos && line.size() < 8192) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{conn.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  auto space = line.find(' ');
  if (space == std::string::npos) return;
  std::string word = line.substr(0, space), rest = line.substr(space + 1);
  if (word != token || rest.size() != 64) return;
  for (char c : rest)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return;
  if (!authorized(fp, generation)) return;
  std::string reply = rest + "\n";
  // A prober that has already gone is no reason for SIGPIPE to end the helper. The reply is
  // far smaller than a socket buffer, so one send carries it.
  (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(conn.get(), SHUT_WR);
}

// Accepts probes on the control socket until stopped; each probe on its own thread so that a
// slow peer holds up no other.
void control_listener(std::stop_token stop, int listen_fd, std::string token, std::string fp, std::string generation) {
  std::list<std::jthread> probes;
  while (!stop.stop_requested()) {
    pollfd p{listen_fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    std::erase_if(probes, [](std::jthread& t) { return !t.joinable(); });
    if (r <= 0) continue;
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return;
    }
    probes.emplace_back([conn = fsutil::Fd(c), token, fp, generation]() mutable {
      answer_probe(std::move(conn), token, fp, generation);
    });
    if (probes.size() > 64) probes.pop_front();  // joins the oldest, bounded by its 2 s limit
  }
}

std::expected<void, std::string> run_helper(const fs::path& dir) {
  auto held = lock(dir / "serve.lock");
  if (!held) return std::unexpected(held.error());
  int pfd = ::open((dir / "pending.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (pfd < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd pending_owner(pfd);
  auto text = fsutil::read_to_end(pfd, 1 << 20);
  if (!text) return std::unexpected(text.error().message());
  auto pending = read_pending(*text);
  if (!pending) return std::unexpected(pending.error());
  Descriptor d = pending->descriptor;
  const std::string generation = pending->generation;
  if (!authorized(d.device_fp, generation)) return std::unexpected("device is not approved on this host");
  auto host = bind::parse(d.host);
  if (!host) return std::unexpected("invalid host");
  if (!bind::private_host(*host)) return std::unexpected("invalid bind address");

  session_server::Endpoint listen{host->text(), 0};
  session_server::auth::Auth auth;
  auth.token = d.token;
  auto srv = session_server::Server::bind(listen.text(), auth, "/bin/sh");
  if (!srv) return std::unexpected(srv.error().display());
  if (auto t = srv->enable_tls(dir / "cert.pem", dir / "key.pem"); !t) return std::unexpected(t.error().display());
  // The phone may dial either transport, so a helper without its QUIC endpoint is no helper.
  if (auto q = srv->enable_quic_endpoint(listen.text(), dir / "cert.pem", dir / "key.pem"); !q)
    return std::unexpected(q.error().display());
  auto local = srv->local_addr();
  if (!local) return std::unexpected(local.error().display());
  d.wss_port = local->port;
  auto quic = srv->quic_addr();
  if (!quic) return std::unexpected("QUIC did not bind");
  d.quic_port = quic->port;
  std::string fp = d.device_fp;
  srv->set_managed(command_filter, [fp, generation] { return authorized(fp, generation); });
  srv->detached_ttl = std::chrono::seconds(600);

  auto control = control_path(fp);
  if (!control) return std::unexpected(control.error());
  ::unlink(control->c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return std::unexpected(errno_text(errno));
  fsutil::Fd listen_owner(lfd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string cp = control->string();
  if (cp.size() >= sizeof addr.sun_path) return std::unexpected(errno_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, cp.c_str(), cp.size() + 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::chmod(cp.c_str(), 0600) != 0)
    return std::unexpected(errno_text(errno));
  if (auto w = write_private(dir / "pid", std::to_string(::getpid())); !w) return std::unexpected(w.error());
  if (auto w = write_private(dir / "descriptor.json", to_json(d)); !w) return std::unexpected(w.error());

  std::expected<void, session_server::ServerError> result;
  {
    std::jthread listener(control_listener, lfd, d.token, fp, generation);
    result = srv->run();
  }
  std::error_code ec;
  fs::remove(dir / "descriptor.json", ec);
  fs::remove(*control, ec);
  if (!result) return std::unexpected(result.error().display());
  return {};
}

}  // namespace
}  // namespace resumable

extern "C" __attribute__((visibility("default"))) int mulvo_eternal_serve(const char* dir, char* error,
                                                                           std::size_t error_size) {
  static_assert(std::is_same_v<decltype(mulvo_eternal_serve), resumable::module::Entry>);
  std::string failure;
  try {
    auto served = resumable::run_helper(dir);
    if (served) return 0;
    failure = served.error();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "session server failed";
  }
  if (error != nullptr && error_size > 0) {
    std::size_t n = std::min(failure.size(), error_size - 1);
    failure.copy(error, n);
    error[n] = '\0';
  }
  return 1;
}
