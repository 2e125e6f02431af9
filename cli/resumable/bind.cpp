/*
 * Parses and classifies IP addresses and picks the one a helper binds to. The choice runs from the
 * explicit address through the tailnet address to the SSH one, and the result must pass the
 * private range test whichever way it was found.
 */
#include "cli/resumable/bind.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/fsutil/fd.h"
#include "core/machine/pair.h"

namespace resumable::bind {

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

bool Address::loopback() const {
  if (!v6) return bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes, one, 16) == 0;
}

std::optional<Address> parse(const std::string& text) {
  Address a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) return a;
  return std::nullopt;
}

bool private_host(const Address& a) {
  const unsigned char* b = a.bytes;
  if (!a.v6) {
    // The masks keep the prefix bits of the second byte: 172.16/12 accepts 16 to 31 (31 & 0xF0 is
    // 16, 32 & 0xF0 is 32), and 100.64/10 accepts 64 to 127.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 100 && (b[1] & 0xC0) == 64) || b[0] == 127;
  }
  // Masking the lowest bit lets both 0xFC and 0xFD through, which together make up fc00::/7.
  return (b[0] & 0xFE) == 0xFC || a.loopback();
}

namespace {

// Whether the address is assigned to an interface here: a UDP socket binds to it.
bool assigned(const Address& a) {
  int fd = ::socket(a.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  fsutil::Fd owner(fd);
  if (a.v6) {
    // The port stays zero, so the kernel picks a free one and a busy port cannot make the test
    // fail.
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    std::memcpy(&s.sin6_addr, a.bytes, 16);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
  }
  sockaddr_in s{};
  s.sin_family = AF_INET;
  std::memcpy(&s.sin_addr, a.bytes, 4);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
}

}  // namespace

std::expected<Address, std::string> bind_address(const std::optional<Address>& explicit_address) {
  std::optional<Address> tailnet;
  if (auto ip = machine::pair::tailnet_ip()) {
    auto a = parse(*ip);
    // A tailnet address that fails one of these tests is dropped silently, and the SSH address is
    // used instead.
    if (a && private_host(*a) && !a->loopback() && assigned(*a)) tailnet = a;
  }
  std::optional<std::string> ssh;
  if (const char* v = std::getenv("SSH_CONNECTION")) ssh = v;

  Address chosen;
  if (explicit_address) {
    chosen = *explicit_address;
  } else if (tailnet) {
    chosen = *tailnet;
  } else {
    if (!ssh) return std::unexpected("SSH_CONNECTION is required");
    std::istringstream in(*ssh);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // The variable holds client address, client port, server address and server port; the third
    // field is this machine's side.
    if (fields.size() < 3) return std::unexpected("invalid SSH_CONNECTION");
    auto a = parse(fields[2]);
    if (!a) return std::unexpected("invalid SSH_CONNECTION address");
    chosen = *a;
  }
  if (!private_host(chosen)) return std::unexpected("resumable bind requires a private host address");
  return chosen;
}

}  // namespace resumable::bind
