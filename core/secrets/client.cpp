#include "secrets/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fsutil/fd.h"
#include "text.h"

namespace secrets {

using text::os_error;

std::expected<Response, std::string> exchange(const Request& request) { return exchange_at(socket_path(), request); }

std::expected<Response, std::string> exchange_at(const std::filesystem::path& socket, const Request& request) {
  const std::string& p = socket.native();
  if (p.size() >= 104 || p.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_error(errno));
  timeval tv{66, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
  std::string line = encode_request(request) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string got;
  char buf[8192];
  while (got.size() < max_line + 1 && got.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, max_line + 1 - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (auto lf = got.find('\n'); lf != std::string::npos) got.resize(lf + 1);
  if (!valid_utf8(got)) return std::unexpected(std::string("invalid_reply"));
  if (got.empty() || got.size() > max_line || got.back() != '\n') return std::unexpected(std::string("invalid_reply"));
  auto reply = decode_response(got);
  if (!reply) return std::unexpected(std::string("invalid_reply"));
  return reply;
}

}  // namespace secrets
