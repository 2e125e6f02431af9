// A client that paces its request the way a hostile peer would: one byte at a time, a short
// pause between bytes, never the line feed, until the server answers or closes.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// Sends `start` and then blanks, one byte every `pause`, until the peer has something to say
// (a reply, or the end of the connection); then reads to the end and returns what came. None
// when the peer still had not answered after `give_up` bytes: it would have kept reading for
// ever. The pause only paces the bytes: no outcome depends on how long anything took.
inline std::optional<std::string> trickle(int fd, std::string_view start, std::chrono::milliseconds pause,
                                          std::size_t give_up) {
  bool answered = false;
  for (std::size_t sent = 0; sent < give_up && !answered; ++sent) {
    const char byte = sent < start.size() ? start[sent] : ' ';
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;  // the peer has gone: read what it left
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
  }
  pollfd p{fd, POLLIN, 0};
  if (!answered && ::poll(&p, 1, 0) <= 0) return std::nullopt;
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

}  // namespace testing_support
