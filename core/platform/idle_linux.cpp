#include "core/platform/idle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/paths.h"

namespace platform::idle {

namespace {

std::mutex PROBE_MU;
Probe PROBE;

using Clock = std::chrono::steady_clock;

// The few words of the X11 protocol this probe speaks; the byte order is declared little-endian
// in the connection set-up, so every number in both directions is little-endian.
constexpr std::uint8_t QUERY_EXTENSION = 98;
constexpr std::uint8_t SCREEN_SAVER_QUERY_INFO = 1;  // minor opcode of the extension
constexpr std::string_view EXTENSION = "MIT-SCREEN-SAVER";
constexpr std::string_view COOKIE = "MIT-MAGIC-COOKIE-1";
// Authority file families, as the X authority file writes them.
constexpr std::uint16_t FAMILY_INTERNET = 0, FAMILY_INTERNET6 = 6, FAMILY_LOCAL = 256, FAMILY_WILD = 65535;
// An authority file holds a few entries of a few dozen bytes each.
constexpr std::size_t MAX_AUTHORITY = 1 << 20;
constexpr std::uint32_t MAX_REPLY_WORDS = 1024;

std::size_t pad4(std::size_t n) { return (4 - n % 4) % 4; }

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
std::uint8_t u8(std::string_view s, std::size_t at) { return static_cast<std::uint8_t>(s[at]); }
std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(u8(s, at) | u8(s, at + 1) << 8);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
  return get16(s, at) | static_cast<std::uint32_t>(get16(s, at + 2)) << 16;
}

// Where the display listens and how it knows this client in the authority file.
struct Display {
  std::vector<std::string> socket_paths;  // Unix sockets to try in order ("\0..." is abstract)
  sockaddr_storage inet{};                // a TCP address, when no socket path is given
  socklen_t inet_len = 0;
  std::string number;  // the display number as text, for the authority entry
  unsigned screen = 0;
};

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Display> parse_display(std::string_view name) {
  Display d;
  if (name.starts_with('/')) {
    // The path of the display's socket, optionally followed by ".SCREEN".
    std::string path(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      auto dot = path.rfind('.');
      if (dot == std::string::npos || !digits(std::string_view(path).substr(dot + 1))) return std::nullopt;
      d.screen = static_cast<unsigned>(std::stoul(path.substr(dot + 1)));
      path.resize(dot);
      if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISSOCK(st.st_mode)) return std::nullopt;
    d.socket_paths = {path};
    d.number = "0";
    return d;
  }
  auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = name.substr(0, colon), rest = name.substr(colon + 1);
  std::string_view protocol;
  if (auto slash = host.find('/'); slash != std::string_view::npos) {
    protocol = host.substr(0, slash);
    host = host.substr(slash + 1);
  }
  auto dot = rest.find('.');
  d.number = std::string(rest.substr(0, dot));
  if (!digits(d.number)) return std::nullopt;
  if (dot != std::string_view::npos) {
    if (!digits(rest.substr(dot + 1))) return std::nullopt;
    d.screen = static_cast<unsigned>(std::stoul(std::string(rest.substr(dot + 1))));
  }
  if (protocol == "unix" || host.empty() || host == "unix") {
    // Linux servers listen on an abstract socket and on the file of the same name.
    std::string file = "/tmp/.X11-unix/X" + d.number;
    d.socket_paths = {std::string(1, '\0') + file, file};
    return d;
  }
  if (!protocol.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") return std::nullopt;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text = host == "localhost" ? "127.0.0.1" : std::string(host);
  const unsigned long port = 6000 + std::stoul(d.number);
  if (port > 65535) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&d.inet);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&d.inet);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    d.inet_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    d.inet_len = sizeof(sockaddr_in6);
  } else {
    // A host name would need a lookup, which no deadline bounds.
    return std::nullopt;
  }
  return d;
}

// One connection whose every wait ends at the deadline.
class Connection {
 public:
  explicit Connection(Clock::time_point deadline) : deadline_(deadline) {}

  bool connect(const sockaddr* addr, socklen_t len) {
    fd_.reset(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return false;
    if (::connect(fd_.get(), addr, len) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait(POLLOUT)) return false;
    int err = 0;
    socklen_t size = sizeof err;
    return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &size) == 0 && err == 0;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Exactly `n` more bytes, appended to `out`.
  bool receive(std::size_t n, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_.get(), out.data() + start + got, n - got, 0);
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLIN)) return false;
      } else {
        return false;  // the display closed the connection, or an error
      }
    }
    return true;
  }

  // The next reply, skipping events; none on an error reply.
  std::optional<std::string> reply() {
    for (;;) {
      std::string r;
      if (!receive(32, r)) return std::nullopt;
      if (u8(r, 0) == 0) return std::nullopt;
      if (u8(r, 0) != 1) continue;  // an event
      // The replies asked for here have no extra words; a display that claims many is not one.
      if (get32(r, 4) > MAX_REPLY_WORDS || !receive(std::size_t{get32(r, 4)} * 4, r)) return std::nullopt;
      return r;
    }
  }

  int fd() const { return fd_.get(); }

 private:
  bool wait(short events) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  Clock::time_point deadline_;
  fsutil::Fd fd_;
};

// The family and address an authority entry must name for this connection: this machine's name
// for a local connection (a Unix socket or a loopback address), else the peer's address.
std::pair<std::uint16_t, std::string> auth_address(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
      std::string bytes(reinterpret_cast<const char*>(&a), 4);
      if (u8(bytes, 0) != 127) return {FAMILY_INTERNET, bytes};
    } else if (peer.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
      std::string bytes(reinterpret_cast<const char*>(&a), 16);
      if (IN6_IS_ADDR_V4MAPPED(&a) && u8(bytes, 12) != 127) return {FAMILY_INTERNET, bytes.substr(12)};
      if (!IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_V4MAPPED(&a)) return {FAMILY_INTERNET6, bytes};
    }
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return {FAMILY_LOCAL, host};
}

// The cookie of the first MIT-MAGIC-COOKIE-1 entry that fits the connection; none without one.
std::optional<std::string> cookie(int fd, const std::string& number) {
  std::filesystem::path file;
  if (const char* env = std::getenv("XAUTHORITY"); env && *env) {
    file = env;
  } else {
    std::filesystem::path home = paths::home();
    if (home.empty()) return std::nullopt;
    file = home / ".Xauthority";
  }
  auto text = fsutil::read_regular(file, MAX_AUTHORITY);
  if (!text) return std::nullopt;
  auto [family, address] = auth_address(fd);
  std::string_view s = *text;
  std::size_t at = 0;
  // Entries: a family, then four counted fields; the numbers here are big-endian.
  auto take16 = [&](std::uint16_t& v) {
    if (at + 2 > s.size()) return false;
    v = static_cast<std::uint16_t>(u8(s, at) << 8 | u8(s, at + 1));
    at += 2;
    return true;
  };
  auto field = [&](std::string_view& v) {
    std::uint16_t n;
    if (!take16(n) || at + n > s.size()) return false;
    v = s.substr(at, n);
    at += n;
    return true;
  };
  for (;;) {
    std::uint16_t entry_family;
    std::string_view entry_address, entry_number, entry_name, entry_data;
    if (!take16(entry_family) || !field(entry_address) || !field(entry_number) || !field(entry_name) ||
        !field(entry_data))
      return std::nullopt;
    bool fits = entry_family == FAMILY_WILD || (entry_family == family && entry_address == address);
    fits = fits && (entry_number.empty() || entry_number == number);
    if (fits && entry_name == COOKIE) return std::string(entry_data);
  }
}

// Opens the connection and completes the set-up; the root window of the display's screen.
std::optional<std::uint32_t> set_up(Connection& c, const Display& d) {
  std::optional<std::string> auth = cookie(c.fd(), d.number);
  std::string name = auth ? std::string(COOKIE) : std::string();
  std::string data = auth.value_or("");
  std::string request;
  request += 'l';  // little-endian
  request += '\0';
  put16(request, 11);
  put16(request, 0);
  put16(request, static_cast<std::uint16_t>(name.size()));
  put16(request, static_cast<std::uint16_t>(data.size()));
  put16(request, 0);
  request += name + std::string(pad4(name.size()), '\0');
  request += data + std::string(pad4(data.size()), '\0');
  if (!c.send(request)) return std::nullopt;
  std::string r;
  if (!c.receive(8, r) || u8(r, 0) != 1) return std::nullopt;  // refused, or asked for more
  if (!c.receive(std::size_t{get16(r, 6)} * 4, r) || r.size() < 40) return std::nullopt;
  std::size_t at = 40 + get16(r, 24) + pad4(get16(r, 24)) + 8 * std::size_t{u8(r, 29)};
  const unsigned screens = u8(r, 28);
  for (unsigned i = 0; i < screens; ++i) {
    if (at + 40 > r.size()) return std::nullopt;
    if (i == d.screen) return get32(r, at);
    const unsigned depths = u8(r, at + 39);
    at += 40;
    for (unsigned k = 0; k < depths; ++k) {
      if (at + 8 > r.size()) return std::nullopt;
      at += 8 + 24 * std::size_t{get16(r, at + 2)};
    }
  }
  return std::nullopt;
}

bool connect_to(Connection& c, const Display& d) {
  if (d.socket_paths.empty()) return c.connect(reinterpret_cast<const sockaddr*>(&d.inet), d.inet_len);
  for (const std::string& path : d.socket_paths) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.data(), path.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '\0' ? 0 : 1));
    if (c.connect(reinterpret_cast<const sockaddr*>(&addr), len)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> display_seconds(std::chrono::milliseconds deadline) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::optional<Display> display = parse_display(name);
  if (!display) return std::nullopt;
  Connection c(Clock::now() + deadline);
  if (!connect_to(c, *display)) return std::nullopt;
  std::optional<std::uint32_t> root = set_up(c, *display);
  if (!root) return std::nullopt;

  std::string query;
  query += static_cast<char>(QUERY_EXTENSION);
  query += '\0';
  put16(query, static_cast<std::uint16_t>(2 + (EXTENSION.size() + pad4(EXTENSION.size())) / 4));
  put16(query, static_cast<std::uint16_t>(EXTENSION.size()));
  put16(query, 0);
  query += std::string(EXTENSION) + std::string(pad4(EXTENSION.size()), '\0');
  if (!c.send(query)) return std::nullopt;
  std::optional<std::string> extension = c.reply();
  if (!extension || u8(*extension, 8) == 0) return std::nullopt;  // not present

  std::string info;
  info += static_cast<char>(u8(*extension, 9));  // the extension's major opcode
  info += static_cast<char>(SCREEN_SAVER_QUERY_INFO);
  put16(info, 2);
  put32(info, *root);
  if (!c.send(info)) return std::nullopt;
  std::optional<std::string> answer = c.reply();
  if (!answer) return std::nullopt;
  return std::uint64_t{get32(*answer, 16)} / 1000;  // the idle time in milliseconds
}

std::optional<std::uint64_t> seconds() {
  Probe probe;
  {
    std::lock_guard lock(PROBE_MU);
    probe = PROBE;
  }
  if (probe) return probe();
  return display_seconds(DEADLINE);
}

void set_probe(Probe probe) {
  std::lock_guard lock(PROBE_MU);
  PROBE = std::move(probe);
}

}  // namespace platform::idle
