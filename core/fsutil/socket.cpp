/*
 * Moves bytes over sockets: send_all and read_line handle the two directions of a line exchange,
 * while send_with_fd and receive_with_fds carry descriptors in SCM_RIGHTS control messages beside
 * the payload. Only read_line keeps time, by polling against one deadline; the others wait as long
 * as the socket's mode and the flags let them. Failures are returned as the errno of the call.
 */
#include "core/fsutil/socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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
    // poll takes an int, so a deadline more than INT_MAX milliseconds away (about 24 days) is
    // waited for in several rounds.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (ready == 0) {
      // The poll had a zero timeout here, so nothing more has arrived. The part of the line read
      // so far is dropped with the error.
      if (over) return std::unexpected(os_error(EAGAIN));
      continue;  // the deadline is looked at again above
    }
    // The size is capped so that text never exceeds the limit: with a limit of 10000 and 8192
    // bytes held, at most 1808 are requested. MSG_DONTWAIT is needed because poll can report data
    // that is then not there, and a blocking receive would outlast the deadline.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - line.text.size()), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const auto before = line.text.size();
    line.text.append(buf, static_cast<std::size_t>(n));
    // Earlier rounds found no line feed, so only the new bytes are searched. Whatever follows it
    // has already left the socket and is cut off by the resize: "ab\ncd" yields "ab", and a later
    // read does not see "cd".
    if (auto lf = line.text.find('\n', before); lf != std::string::npos) {
      line.text.resize(lf);
      line.terminated = true;
      break;
    }
  }
  return line;
}

std::expected<std::size_t, std::error_code> send_with_fd(int sock, std::string_view bytes, int fd, int flags,
                                                         const sockaddr* to, socklen_t to_len) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to);
  message.msg_namelen = to ? to_len : 0;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    // The length covers the header and the one int, without the trailing padding that CMSG_SPACE
    // reserves; a receiver works out the number of descriptors from it.
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &fd, sizeof fd);
  }
  while (true) {
    ssize_t n = ::sendmsg(sock, &message, flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

std::expected<Received, std::error_code> receive_with_fds(int sock, std::span<char> room, int flags) {
  constexpr std::size_t MOST = 4;  // descriptors taken by one receive
  alignas(cmsghdr) char control[CMSG_SPACE(MOST * sizeof(int))];
  while (true) {
    iovec part{room.data(), room.size()};
    // Built anew for each try, since recvmsg uses msg_controllen both as the room offered and as
    // the length returned.
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &message, flags | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    Received received{static_cast<std::size_t>(n), {}};
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      // What remains after the header is an array of ints: 8 bytes of payload with 4-byte ints
      // mean two descriptors.
      for (std::size_t i = 0; i < (h->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
        // The number is already an open descriptor of this process, so an Fd takes it over and
        // closes it when the caller drops the result.
        received.fds.emplace_back(passed);
      }
    }
    return received;
  }
}

}  // namespace fsutil
