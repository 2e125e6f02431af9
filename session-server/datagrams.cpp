#include "session-server/datagrams.h"

#include <cerrno>

namespace session_server::datagrams {

Reader::Reader() : buffer_(SLOTS * SLOT) {}

int Reader::receive(int fd) {
  for (unsigned i = 0; i < SLOTS; ++i) {
    slots_[i] = iovec{buffer_.data() + i * SLOT, SLOT};
    msghdr& m = messages_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &senders_[i];
    m.msg_namelen = sizeof senders_[i];
    m.msg_iov = &slots_[i];
    m.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::recvmmsg(fd, messages_.data(), SLOTS, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno != EINTR) return 0;
  }
}

Datagram Reader::datagram(int i) const {
  const mmsghdr& m = messages_[static_cast<std::size_t>(i)];
  return Datagram{std::span<const std::uint8_t>(buffer_.data() + static_cast<std::size_t>(i) * SLOT, m.msg_len),
                  reinterpret_cast<const sockaddr*>(&senders_[static_cast<std::size_t>(i)]), m.msg_hdr.msg_namelen};
}

}  // namespace session_server::datagrams
