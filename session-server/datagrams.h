// Datagrams taken from a UDP socket in batches: one system call brings up to SLOTS of them, each
// with the address it came from; and datagrams sent on one in order, those the socket has no room
// for kept until it has.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Sends datagrams on a non-blocking socket without ever waiting for it. Those the socket's buffer
// has no room for are kept, and so is every one sent after them, so that they leave in the order
// they were given: the caller waits until the socket is writable and calls flush(). A datagram the
// system refuses for another reason (no route, too large, no memory past the socket) is dropped,
// as a network drops one.
class Writer {
 public:
  // Sends `bytes` to `to` (none on a connected socket): one datagram, or with `segment` set a run
  // of datagrams of `segment` bytes each but the last, which the system cuts itself where it
  // offers segmentation and which go one by one where it does not. Returns false when some of
  // them wait (copied) for flush().
  bool send(int fd, std::span<const std::uint8_t> bytes, std::size_t segment, const sockaddr* to, socklen_t to_len);
  // Sends what waits, in order, until all of it has left (true) or the socket is full again.
  bool flush(int fd);
  bool blocked() const { return !held_.empty(); }
  // The bytes that wait.
  std::size_t held_bytes() const;
  // Drops what waits.
  void clear() { held_.clear(); }

 private:
  enum class Outcome { sent, full, segmentation_refused };
  Outcome send_one(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment, const sockaddr* to,
                   socklen_t to_len);
  // Sends a run as far as the socket takes it: the offset reached, `len` when all of it left.
  std::size_t send_run(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment, const sockaddr* to,
                       socklen_t to_len);

  struct Held {
    std::vector<std::uint8_t> bytes;
    std::size_t segment;
    std::size_t offset;  // what has left already, a whole number of segments
    sockaddr_storage to;
    socklen_t to_len;
  };
  std::deque<Held> held_;
  bool segmentation_ = true;  // until the system refuses it once
};

}  // namespace session_server::datagrams
