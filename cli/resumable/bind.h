// Which address of this machine a device's helper listens on: the one the phone names, else the
// tailnet address when it is really assigned here, else the address its SSH connection arrived
// on; always a private host address.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <netinet/in.h>

namespace resumable::bind {

// An IPv4 or IPv6 address in binary form.
struct Address {
  bool v6 = false;
  unsigned char bytes[16] = {};
  std::string text() const;
  bool loopback() const;
};

// Parses an address written as a whole (no brackets, port or zone).
std::optional<Address> parse(const std::string& text);
// 10/8, 172.16/12, 192.168/16, 100.64/10, 127/8, fc00::/7 and ::1.
bool private_host(const Address& a);
std::expected<Address, std::string> bind_address(const std::optional<Address>& explicit_address);

}  // namespace resumable::bind
