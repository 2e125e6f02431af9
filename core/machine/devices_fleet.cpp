/*
 * Builds the entries a device needs to reach machines over SSH. For another machine, `entry` has
 * `ssh -G` resolve the target, forms the name known-hosts files use from the result, and searches
 * those files with `ssh-keygen -F`. Only when that gives no usable key does it log in and read the
 * machine's own key file. `local_entry` runs no command and takes its key from disk. No state is
 * shared between calls.
 */
#include "core/machine/devices_fleet.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fsutil/read.h"
#include "core/machine/authkeys.h"
#include "core/machine/child_io.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/identity.h"
#include "core/machine/routes_json.h"
#include "core/machine/ssh.h"
#include "core/paths.h"
#include "core/text.h"

namespace machine::devices {

using jsonio::Json;

namespace {

// Decides whether `entry` can skip the remote read: an "ssh-rsa" key found in known_hosts does not
// count as usable.
bool usable_host_key(std::string_view key) {
  return key.starts_with("ssh-ed25519 ") || key.starts_with("ecdsa-sha2-nistp");
}

// Candidate keys of the first known-hosts file that has any for `name`: the ed25519 one when
// listed, else the first.
std::optional<std::string> known_hosts_choice(std::string_view files_value, std::string_view name) {
  std::string home = paths::home().string();
  for (auto file : text::fields(files_value)) {
    std::string path;
    bool needs_home = false;
    for (char c : file) {
      if (c == '~') {
        path += home;
        needs_home = true;
      } else {
        path += c;
      }
    }
    // Without a home folder "~/.ssh/known_hosts" would name a file outside the user's keys.
    if (needs_home && home.empty()) continue;
    auto ran = child_io::run(process::Command("ssh-keygen", {"-F", std::string(name), "-f", path}), std::nullopt,
                             child_io::TOOL_TIMEOUT);
    // Only a run that failed outright is skipped here. The exit status is not looked at, because a
    // search that finds nothing prints no key lines and moves on through the empty list.
    if (!ran) continue;
    auto candidates = known_host(text::lossy_utf8(ran->out));
    if (candidates.empty()) continue;
    for (const auto& c : candidates)
      if (c.starts_with("ssh-ed25519 ")) return c;
    // The first file with any key ends the search, even if a later file lists an ed25519 one.
    return candidates.front();
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> known_host(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : text::lines(output)) {
    if (line.starts_with("#")) continue;
    auto f = text::fields(line);
    if (f.size() < 3 || f[0].starts_with("@")) continue;
    // The first field, the host name, is dropped unread, so hashed names work as well as plain
    // ones.
    out.push_back(fmt::format("{} {}", f[1], f[2]));
  }
  return out;
}

std::string ssh_config_value(std::string_view output, std::string_view key) {
  for (auto line : text::lines(output)) {
    // The blank after the key is required, so "user" does not pick up the "userknownhostsfile"
    // line. The size test keeps the index in range.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
      return std::string(line.substr(key.size() + 1));
  }
  return {};
}

std::uint16_t ssh_config_port(std::string_view value) {
  std::string_view digits = value;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  // Five digits at most keep `n` below 100000, so it cannot overflow. "70000" passes this test and
  // becomes 22 at the end; "+2222" gives 2222.
  if (digits.empty() || digits.size() > 5) return 22;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 22;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n > 65535 ? 22 : static_cast<std::uint16_t>(n);
}

std::string known_hosts_name(std::string_view hostname, std::string_view alias, std::uint16_t port) {
  std::string name(alias.empty() ? hostname : alias);
  // Host "box" on port 2222 becomes "[box]:2222"; on port 22 it stays "box".
  if (port != 22) return fmt::format("[{}]:{}", name, port);
  return name;
}

std::expected<FleetEntry, mulvo::Error> entry(const Machine& machine) {
  if (auto ok = ssh::check_target(machine.target); !ok) return std::unexpected(ok.error());
  // "--" ends ssh's options, so the target cannot be read as one. `-G` prints the resolved
  // settings without connecting.
  auto ran = child_io::run(process::Command("ssh", {"-G", "--", machine.target}), std::nullopt,
                           child_io::TOOL_TIMEOUT);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success())
    return std::unexpected(err(fmt::format("ssh -G {}", machine.target), fault::Kind::tool_failed));
  std::string config = text::lossy_utf8(ran->out);
  std::string hostname = ssh_config_value(config, "hostname");
  std::string user = ssh_config_value(config, "user");
  std::uint16_t port = ssh_config_port(ssh_config_value(config, "port"));
  std::string alias = ssh_config_value(config, "hostkeyalias");
  std::string files = ssh_config_value(config, "userknownhostsfile");

  std::optional<std::string> choice = known_hosts_choice(files, known_hosts_name(hostname, alias, port));
  std::optional<std::string> hostkey;
  if (choice && usable_host_key(*choice)) {
    hostkey = choice;
  } else {
    // An unusable key is kept as a fallback and replaced only when the remote file parses as a
    // public key. If the login or the parsing fails, the entry still succeeds, with that key or
    // with none.
    hostkey = choice;
    if (auto cmd = ssh::sh(machine.target, "cat /etc/ssh/ssh_host_ed25519_key.pub", {})) {
      if (auto remote = child_io::run(std::move(*cmd), std::string_view{})) {
        if (auto key = authkeys::parse_pubkey(text::lossy_utf8(remote->out))) hostkey = *key;
      }
    }
  }
  return FleetEntry{machine.label, hostname, user, port, machine.session, hostkey, {}};
}

std::expected<std::vector<FleetEntry>, mulvo::Error> fleet(const std::vector<Machine>& machines) {
  std::vector<FleetEntry> out;
  out.reserve(machines.size());
  for (const auto& m : machines) {
    auto e = entry(m);
    // Entries already built are dropped; the caller gets a full list or an error.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// A public key file is one line; anything much larger is not one.
constexpr std::size_t MAX_KEY_FILE = 64 * 1024;

FleetEntry local_entry(const Machine& machine, std::string_view host, std::string_view user, std::uint16_t port,
                       const std::vector<routes::Route>& routes) {
  FleetEntry e{machine.label, std::string(host), std::string(user), port, machine.session, std::nullopt, routes};
  if (auto body = fsutil::read_regular(host_key_dir() / "ssh_host_ed25519_key.pub", MAX_KEY_FILE)) {
    std::string text = text::lossy_utf8(*body);
    // Taking two fields drops the trailing comment of the key file, as `hostkey` holds only type
    // and blob.
    auto f = text::fields(text);
    std::string key;
    if (!f.empty()) key = f[0];
    if (f.size() >= 2) key += " " + std::string(f[1]);
    e.hostkey = key;
  }
  return e;
}

Json to_json(const FleetEntry& e) { return jsonio::record::write(e); }

Json to_json(const std::vector<FleetEntry>& entries) { return jsonio::record::write(entries); }

}  // namespace machine::devices
