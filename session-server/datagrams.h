// Datagrams taken from a UDP socket in batches: one system call brings up to SLOTS of them, each
// with the address it came from.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/socket.h>

namespace session_server::datagrams {

// One datagram as the socket delivered it; valid until the reader takes the next batch.
struct Datagram {
  std::span<const std::uint8_t> bytes;
  const sockaddr* from;
  socklen_t from_len;
};

class Reader {
 public:
  static constexpr unsigned SLOTS = 16;
  // Each slot holds the largest datagram UDP carries.
  static constexpr std::size_t SLOT = 65536;

  Reader();

  // Takes the datagrams waiting on the non-blocking socket `fd` in the order they arrived and
  // hands each to `take`, until the socket is empty or at least `limit` were taken; the rest
  // stay in the socket for the next call. When `take` returns false, nothing more is taken and
  // the rest of its batch is dropped. Returns how many datagrams were taken.
  template <class Take>
  int drain(int fd, int limit, Take&& take) {
    int taken = 0;
    while (taken < limit) {
      const int n = receive(fd);
      for (int i = 0; i < n; ++i)
        if (!take(datagram(i))) return taken + i + 1;
      taken += n;
      // Fewer than a batch: the socket is empty.
      if (n < static_cast<int>(SLOTS)) break;
    }
    return taken;
  }

 private:
  // One system call: the number of datagrams now in the slots; 0 when none is waiting or the
  // call failed (a failure the socket reports again to whoever waits on it).
  int receive(int fd);
  Datagram datagram(int i) const;

  std::vector<std::uint8_t> buffer_;
  std::array<mmsghdr, SLOTS> messages_{};
  std::array<iovec, SLOTS> slots_{};
  std::array<sockaddr_storage, SLOTS> senders_{};
};

}  // namespace session_server::datagrams
