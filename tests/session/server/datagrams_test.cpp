#include "session-server/datagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/fsutil/fd.h"

namespace {

using session_server::datagrams::Datagram;
using session_server::datagrams::Reader;
using session_server::datagrams::Writer;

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

// A pair of datagram sockets whose reader takes nothing until told to: the writer's end fills
// up, as a UDP socket's buffer does when the link cannot take what it is sent.
struct StalledPeer {
  fsutil::Fd out, in;
  StalledPeer() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    out = fsutil::Fd(fds[0]);
    in = fsutil::Fd(fds[1]);
    int small = 16384;
    ::setsockopt(out.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  bool writable() const {
    pollfd p{out.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Everything that has arrived, appended to `into`.
  void read_all(std::vector<std::string>& into) const {
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = ::recv(in.get(), buf.data(), buf.size(), 0);
      if (n < 0) return;
      into.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
  }
};

// A socket that is full takes nothing more, and the writer does not wait for it: every send
// returns at once, the datagrams wait in order (those sent later behind them, not past them),
// and the socket says it is not writable, so that a loop waiting for room sleeps. As the reader
// takes what arrived, the socket becomes writable and flushes send the rest: every datagram
// arrives once, in the order it was sent, none lost to the wait.
TEST(Datagrams, AFullSocketKeepsWhatItCannotTakeInOrderUntilItHasRoom) {
  StalledPeer peer;
  Writer writer;
  std::vector<std::string> sent;
  auto send = [&] {
    const int i = static_cast<int>(sent.size());
    std::string bytes = std::to_string(i) + ":" + std::string(i % 4 == 0 ? 3000 : 200 + i, char('a' + i % 26));
    sent.push_back(bytes);
    return writer.send(peer.out.get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0,
                       nullptr, 0);
  };
  while (send()) ASSERT_LT(sent.size(), 100000u) << "the socket never filled";
  const std::size_t first_held = sent.size() - 1;
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(send());
  EXPECT_TRUE(writer.blocked());
  EXPECT_GE(writer.held_bytes(), 50u * 200);
  EXPECT_FALSE(peer.writable());
  EXPECT_FALSE(writer.flush(peer.out.get()));

  std::vector<std::string> got;
  for (int round = 0; writer.blocked() && round < 10000; ++round) {
    peer.read_all(got);
    EXPECT_TRUE(peer.writable());
    writer.flush(peer.out.get());
  }
  EXPECT_FALSE(writer.blocked());
  EXPECT_EQ(writer.held_bytes(), 0u);
  peer.read_all(got);
  ASSERT_EQ(got.size(), sent.size()) << "the first held was " << first_held;
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
  // With the socket empty again, a datagram leaves at once.
  EXPECT_TRUE(send());
}

}  // namespace
