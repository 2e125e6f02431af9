/*
 * Moves UDP datagrams in batches without blocking on the socket. Reader points a fixed set of
 * slots at one buffer, fills them with a single system call and hands out views into them. Writer
 * sends at once while nothing waits; whatever the socket has no room for is copied into a queue
 * that flush() empties from the front, so order is kept.
 */
#include "session-server/datagrams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/udp.h>

namespace session_server::datagrams {

Reader::Reader() : buffer_(SLOTS * SLOT) {}

int Reader::receive(int fd) {
  for (unsigned i = 0; i < SLOTS; ++i) {
    slots_[i] = iovec{buffer_.data() + i * SLOT, SLOT};
    msghdr& m = messages_[i].msg_hdr;
    // Reset before each batch because the kernel overwrites the header, including the address
    // length, which must again state the full room.
    m = msghdr{};
    m.msg_name = &senders_[i];
    m.msg_namelen = sizeof senders_[i];
    m.msg_iov = &slots_[i];
    m.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(fd, messages_.data(), SLOTS, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    // An interrupted call is retried; any other failure, an empty socket included, counts as no
    // datagrams, which ends drain's loop.
    if (errno != EINTR) return 0;
  }
}

Datagram Reader::datagram(int i) const {
  const mmsghdr& m = messages_[static_cast<std::size_t>(i)];
  return Datagram{std::span<const std::uint8_t>(buffer_.data() + static_cast<std::size_t>(i) * SLOT, m.msg_len),
                  reinterpret_cast<const sockaddr*>(&senders_[static_cast<std::size_t>(i)]), m.msg_hdr.msg_namelen};
}

bool Writer::send(int fd, std::span<const std::uint8_t> bytes, std::size_t segment, const sockaddr* to,
                  socklen_t to_len) {
  if (bytes.empty()) return !blocked();
  // Normalises a single datagram to a run of one segment, so send_run's step is never zero.
  if (segment == 0 || segment >= bytes.size()) segment = bytes.size();
  // Behind datagrams that wait, these wait too: they must not overtake them.
  std::size_t off = blocked() ? 0 : send_run(fd, bytes.data(), bytes.size(), segment, to, to_len);
  if (off == bytes.size()) return true;
  // Only the unsent tail is copied. With 3000 bytes in segments of 1200 and room for two, send_run
  // returns 2400 and 600 bytes wait.
  Held& h = held_.emplace_back();
  h.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(off), bytes.end());
  h.segment = segment;
  h.offset = 0;
  h.to_len = to ? std::min<socklen_t>(to_len, sizeof h.to) : 0;
  if (h.to_len) std::memcpy(&h.to, to, h.to_len);
  return false;
}

bool Writer::flush(int fd) {
  while (!held_.empty()) {
    Held& h = held_.front();
    const auto* to = h.to_len ? reinterpret_cast<const sockaddr*>(&h.to) : nullptr;
    h.offset += send_run(fd, h.bytes.data() + h.offset, h.bytes.size() - h.offset, h.segment, to, h.to_len);
    // The entry stays at the front with its offset advanced, so the next flush resumes at the
    // first unsent segment.
    if (h.offset < h.bytes.size()) return false;
    held_.pop_front();
  }
  return true;
}

std::size_t Writer::held_bytes() const {
  std::size_t n = 0;
  for (const Held& h : held_) n += h.bytes.size() - h.offset;
  return n;
}

std::size_t Writer::send_run(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment, const sockaddr* to,
                             socklen_t to_len) {
  // A segmented send counts as all or nothing, so it yields len or 0. After a refusal the same
  // bytes go out through the loop below.
  if (segmentation_ && segment < len) {
    switch (send_one(fd, data, len, segment, to, to_len)) {
      case Outcome::sent: return len;
      case Outcome::full: return 0;
      case Outcome::segmentation_refused: segmentation_ = false; break;  // one by one from now on
    }
  }
  for (std::size_t off = 0; off < len; off += segment)
    if (send_one(fd, data + off, std::min(segment, len - off), 0, to, to_len) == Outcome::full) return off;
  return len;
}

Writer::Outcome Writer::send_one(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment,
                                 const sockaddr* to, socklen_t to_len) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to ? to_len : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segment) {
    msg.msg_control = control;
    // The control length must be set before CMSG_FIRSTHDR, which returns null when it is too small
    // for a header.
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return Outcome::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::full;
    // These errors mean refused segmentation only when it was asked for; on a plain datagram they
    // fall through and count as a loss.
    if (segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
      return Outcome::segmentation_refused;
    // ENOBUFS says the room lacking is past the socket (a full device queue, no memory), which
    // waiting on the socket would not tell the end of: the datagram is lost there, and its
    // sender recovers it like one lost on the way.
    return Outcome::sent;
  }
}

}  // namespace session_server::datagrams
