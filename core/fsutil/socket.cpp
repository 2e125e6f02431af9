#include "core/fsutil/socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace fsutil {

namespace {
std::error_code os_error(int e) { return {e, std::generic_category()}; }
}  // namespace

std::expected<void, std::error_code> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Line, std::error_code> read_line(int fd, std::size_t limit,
                                               std::chrono::steady_clock::time_point deadline) {
  Line line;
  char buf[8192];
  while (line.text.size() < limit) {
    // Past the deadline, bytes that have already arrived are still taken (a reader that was slow
    // to get here does not count against the peer); only waiting for more is over. Rounded up,
    // so that a wait never ends a moment before the deadline and spins.
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool over = left <= left.zero();
    const auto ms = over ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (ready == 0) {
      if (over) return std::unexpected(os_error(EAGAIN));
      continue;  // the deadline is looked at again above
    }
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - line.text.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const auto before = line.text.size();
    line.text.append(buf, static_cast<std::size_t>(n));
    if (auto lf = line.text.find('\n', before); lf != std::string::npos) {
      line.text.resize(lf);
      line.terminated = true;
      break;
    }
  }
  return line;
}

}  // namespace fsutil
