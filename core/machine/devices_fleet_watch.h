// The fleet watch: a paired device asks a machine that adopted it to watch the other machines of
// its fleet. Each machine's host key is pinned in this user's known_hosts, the local multiplexer
// gets an enabled profile for it, and the device's registry entry records the machines.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine/errors.h"

namespace machine::devices::fleet_watch {

struct WatchEntry {
  std::string label;
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::string session;
  std::string hostkey;  // "<type> <base64>" (further fields ignored)
};

struct WatchFleet {
  std::string deviceFp;
  std::vector<WatchEntry> machines;
};

struct WatchState {
  std::string host;
  std::uint16_t port = 0;
  std::string state;  // "watching", "unreachable", "needsTrust", "pinMismatch", "invalid"

  bool operator==(const WatchState&) const = default;
};

struct FleetWatch {
  std::optional<std::string> hostId;
  std::string hostName;
  std::string hostKey;
  std::vector<WatchState> machines;
};

std::expected<FleetWatch, mulvo::Error> watch_fleet(const WatchFleet& request);

// The entry's SSH target ("user@host", or "ssh://user@host:port" off port 22) and its
// known-hosts name ("host", or "[host]:port").
std::string target_of(const WatchEntry& entry);
std::string known_hosts_name_of(const WatchEntry& entry);

}  // namespace machine::devices::fleet_watch
