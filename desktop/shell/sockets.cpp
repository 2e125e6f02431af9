#include "desktop/shell/sockets.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "desktop/commands/app.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/socket.h"
#include "core/secrets/registry.h"
#include "core/secrets/state.h"

namespace shell::app_socket {
namespace {

std::expected<sockaddr_un, int> address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() > 103 || p.find('\0') != std::string::npos) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// True when something accepts a connection at the path.
bool answers(const std::filesystem::path& path) {
  auto addr = address(path);
  if (!addr) return false;
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
}

// Binds and listens at `path` with mode 0600. The mode is set before `listen`, so nobody can
// connect while the file still has the default mode.
std::expected<fsutil::Fd, int> listen_private(const std::filesystem::path& path) {
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(errno);
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return fd;
}

// Replaces a stale socket; leaves a live one, or anything that is not a socket, alone.
// Returns false when the path must not be used.
enum class Place { free, live, other };
Place inspect(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Place::free;
  if (!S_ISSOCK(st.st_mode)) return Place::other;
  if (answers(path)) return Place::live;
  return ::unlink(path.c_str()) == 0 ? Place::free : Place::other;
}

}  // namespace

std::expected<fsutil::Fd, std::string> bind(const std::filesystem::path& path) {
  switch (inspect(path)) {
    case Place::live: return std::unexpected("another Quillmore is serving app.sock");
    case Place::other: return std::unexpected(commands::os_error(EEXIST));
    case Place::free: break;
  }
  if (auto made = fsutil::create_private_dirs(path.parent_path()); !made)
    return std::unexpected(commands::os_error(made.error().value()));
  auto fd = listen_private(path);
  if (!fd) return std::unexpected(commands::os_error(fd.error()));
  return std::move(*fd);
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void accept_loop(fsutil::Fd listener, std::shared_ptr<const ::control::app_socket::Operations> ops,
                 std::chrono::milliseconds line_limit) {
  // The connections being answered; shared with their threads, which outlive nothing else here.
  auto answering = std::make_shared<std::atomic<int>>(0);
  const std::string busy = "{\"ok\":false,\"error\":\"" + std::string(busy_error) + "\"}\n";
  while (true) {
    fsutil::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (answering->fetch_add(1) >= max_connections) {
      answering->fetch_sub(1);
      // A peer that does not read cannot hold the loop.
      timeval limit{0, 200'000};
      (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      (void)fsutil::send_all(conn.get(), busy);
      continue;
    }
    try {
      // Detached: a connection ends within its line's time limit and its reply's write.
      std::thread([ops, answering, line_limit, c = std::move(conn)] {
        ::control::app_socket::answer(c.get(), *ops, line_limit);
        answering->fetch_sub(1);
      }).detach();
    } catch (...) {
      // No thread for it: the connection is closed unanswered.
      answering->fetch_sub(1);
    }
  }
}

}  // namespace shell::app_socket

namespace shell {

void start_secrets_socket(secrets::State& state, std::shared_ptr<const secrets::server::Hooks> hooks) {
  if (!secrets::registry::ensure()) return;
  const auto path = secrets::socket_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return;
    // A live broker of another process keeps its socket.
    auto addr_ok = path.native().size() <= 103;
    if (addr_ok) {
      fsutil::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.native().size());
      if (probe.get() >= 0 &&
          ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return;
    }
    if (::unlink(path.c_str()) != 0) return;
  }
  if (path.native().size() > 103 || path.native().find('\0') != std::string::npos) return;
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
  // The mode is set before `listen`, so nobody connects while the file has the default mode.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return;
  }
  state.broker_listening.store(true, std::memory_order_release);
  if (!hooks) hooks = std::make_shared<const secrets::server::Hooks>();
  // The accept loop ends with the process; nothing joins it.
  try {
    std::thread([&state, hooks, fd = std::move(fd)]() mutable {
      secrets::server::serve(state, std::move(fd), hooks);
    }).detach();
  } catch (...) {
    state.broker_listening.store(false);
  }
}

}  // namespace shell
