// Fleet entries: how a paired device reaches one machine over SSH and which host key it must
// find there. A catalogue machine's entry is learnt from this Mac's own SSH client configuration
// (`ssh -G`) and known-hosts files, falling back to reading its ed25519 host key over SSH; this
// Mac's entry is built from values the caller holds and its own host key file.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine/catalogue.h"
#include "core/machine/errors.h"
#include "core/machine/routes.h"

namespace machine::devices {

struct FleetEntry {
  std::string label;
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::string session;
  std::optional<std::string> hostkey;  // "<type> <base64 blob>", no comment
  std::vector<routes::Route> routes;   // filled for this Mac only

  bool operator==(const FleetEntry&) const = default;
};

// The entry of one catalogue machine other than this Mac. Fails with "invalid ssh target " and
// the quoted target, with "ssh -G {target}" when ssh refuses the target, or when ssh cannot be
// started.
std::expected<FleetEntry, mulvo::Error> entry(const Machine& machine);

// `entry` of each machine in order; the first failure ends the call.
std::expected<std::vector<FleetEntry>, mulvo::Error> fleet(const std::vector<Machine>& machines);

// This Mac's entry: label and session of `machine`, the given host, user, port and routes, and
// the host key from this Mac's ed25519 host key file (absent when it cannot be read).
FleetEntry local_entry(const Machine& machine, std::string_view host, std::string_view user,
                       std::uint16_t port, const std::vector<routes::Route>& routes);

// The known-hosts line filter: "<type> <blob>" of every line `ssh-keygen -F` printed, skipping
// comments, marker lines ("@...") and lines with fewer than three fields.
std::vector<std::string> known_host(std::string_view ssh_keygen_output);

// What `entry` reads of `ssh -G`: the rest of the first line that begins with `key` and a blank.
std::string ssh_config_value(std::string_view ssh_g_output, std::string_view key);
// The port of `ssh -G`: decimal 0-65535 with an optional "+", else 22.
std::uint16_t ssh_config_port(std::string_view value);
// The name known_hosts files use: the alias (when set) or the host, as "[name]:port" off port 22.
std::string known_hosts_name(std::string_view hostname, std::string_view alias, std::uint16_t port);

}  // namespace machine::devices
