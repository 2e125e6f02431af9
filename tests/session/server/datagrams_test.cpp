#include "session-server/datagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/fsutil/fd.h"

namespace {

using session_server::datagrams::Datagram;
using session_server::datagrams::Reader;

// A UDP socket on 127.0.0.1, non-blocking when it is the one read.
struct Socket {
  fsutil::Fd fd;
  sockaddr_in addr{};

  explicit Socket(bool non_blocking = false)
      : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0)) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  void send_to(const Socket& to, const std::string& bytes) const {
    ASSERT_EQ(
        ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr),
        static_cast<ssize_t>(bytes.size()));
  }
  std::uint16_t port() const { return ntohs(addr.sin_port); }
};

struct Received {
  std::string bytes;
  std::uint16_t port;
};

// Takes into `into` what one drain of `fd` hands over; returns the drain's count.
int drain(Reader& reader, const Socket& s, int limit, std::vector<Received>& into, int stop_after = -1) {
  return reader.drain(s.fd.get(), limit, [&](const Datagram& d) {
    EXPECT_EQ(d.from_len, sizeof(sockaddr_in));
    auto* in = reinterpret_cast<const sockaddr_in*>(d.from);
    into.push_back({std::string(d.bytes.begin(), d.bytes.end()), ntohs(in->sin_port)});
    return stop_after < 0 || static_cast<int>(into.size()) < stop_after;
  });
}

// Datagrams from two senders, more than one call takes, each of its own size (none at all, a
// full packet, one far larger): every one arrives once, in order, with its own bytes and sender,
// whether one drain takes them all or a limit leaves some for the next.
TEST(Datagrams, EveryWaitingDatagramArrivesOnceWithItsSender) {
  for (int limit : {1000, 20, 1}) {
    SCOPED_TRACE(limit);
    Socket server(true), a, b;
    std::vector<Received> sent;
    for (int i = 0; i < 3 * static_cast<int>(Reader::SLOTS) + 5; ++i) {
      const Socket& from = i % 3 == 1 ? b : a;
      std::string bytes = i == 7 ? std::string() : std::string(i == 9 ? 60000 : 1200 + i, char('a' + i % 26));
      if (!bytes.empty()) bytes[0] = char(i);
      from.send_to(server, bytes);
      sent.push_back({bytes, from.port()});
    }
    Reader reader;
    std::vector<Received> got;
    int drains = 0;
    while (got.size() < sent.size() && drains < 200) {
      int n = drain(reader, server, limit, got);
      ASSERT_GT(n, 0) << "datagrams left in the socket were not taken";
      ++drains;
    }
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].bytes, sent[i].bytes) << i;
      EXPECT_EQ(got[i].port, sent[i].port) << i;
    }
    if (limit == 1000) {
      EXPECT_EQ(drains, 1);
    }
    EXPECT_EQ(drain(reader, server, limit, got), 0);
  }
}

// A receiver that stops takes nothing more: the drain ends with the datagram it refused.
TEST(Datagrams, ADrainEndsWhereItsReceiverStops) {
  Socket server(true), a;
  for (int i = 0; i < 5; ++i) a.send_to(server, std::string(1, char('0' + i)));
  Reader reader;
  std::vector<Received> got;
  EXPECT_EQ(drain(reader, server, 64, got, 2), 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].bytes, "1");
}

}  // namespace
