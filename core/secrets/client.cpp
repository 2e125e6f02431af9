/*
 * Sends one request over a Unix stream socket and turns the single line that comes back into a
 * Response. Control narrows from the default path to a given path to a connected descriptor, and
 * the last step does all the talking, so it also works on a descriptor that the caller opened and
 * still owns. System failures come back as their error text, while a reply that arrives but fails
 * a check becomes "invalid_reply".
 */
#include "core/secrets/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fsutil/fd.h"
#include "core/fsutil/socket.h"
#include "core/text.h"

namespace secrets {

using text::os_error;

std::expected<Response, std::string> exchange(const Request& request) { return exchange_at(socket_path(), request); }

std::expected<Response, std::string> exchange_at(const std::filesystem::path& socket, const Request& request) {
  const std::string& p = socket.native();
  // At most 103 bytes fit sun_path with a closing zero, which the zeroed addr supplies; the memcpy
  // below has no bound of its own. A NUL inside would name a shorter path than the one given.
  if (p.size() >= 104 || p.find('\0') != std::string::npos) return std::unexpected(os_error(EINVAL));
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(os_error(errno));
  return exchange_on(fd.get(), request);
}

std::expected<Response, std::string> exchange_on(int fd, const Request& request) {
  auto sent = fsutil::send_all(fd, encode_request(request) + "\n");
  const bool closed = !sent && (sent.error().value() == EPIPE || sent.error().value() == ECONNRESET);
  if (!sent && !closed) return std::unexpected(os_error(sent.error().value()));
  // 66 s covers the longest "wait" (60 s) with room to spare.
  auto line = fsutil::read_line(fd, max_line + 1, std::chrono::steady_clock::now() + std::chrono::seconds(66));
  // A broker that closed before the line went and left no whole reply: the send's failure.
  if (closed && (!line || !line->terminated)) return std::unexpected(os_error(sent.error().value()));
  if (!line) return std::unexpected(os_error(line.error().value()));
  std::string got = std::move(line->text);
  if (!valid_utf8(got)) return std::unexpected(std::string("invalid_reply"));
  // The line feed counts towards max_line although the text no longer holds it, hence the + 1.
  if (!line->terminated || got.size() + 1 > max_line) return std::unexpected(std::string("invalid_reply"));
  got += '\n';
  auto reply = decode_response(got);
  if (!reply) return std::unexpected(std::string("invalid_reply"));
  return reply;
}

}  // namespace secrets
