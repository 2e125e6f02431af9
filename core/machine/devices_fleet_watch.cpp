/*
 * Makes this Mac ready to reach the machines a device names, and reports how each one stands.
 * `watch_fleet` checks the device, fetches or makes this user's SSH key, then passes each entry
 * through `watch_one`: check the key, pin it, find or add a profile. Trouble with one machine
 * becomes its state and the rest go on. The registry lock is taken only at the end, in
 * `store_watched`, so the slow SSH work runs without it.
 */
#include "core/machine/devices_fleet_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/fsutil/append.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/machine/authkeys.h"
#include "core/machine/child_io.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/devices_fleet_watch_json.h"
#include "core/machine/identity.h"
#include "core/machine/read_json.h"
#include "core/machine/profiles.h"
#include "core/machine/ssh.h"
#include "core/machine/transport.h"
#include "core/paths.h"
#include "core/text.h"

namespace machine::devices::fleet_watch {

namespace fs = std::filesystem;
namespace jr = read_json;
using jsonio::Json;

namespace {

// The cap of a public-key file read here: it is one line.
constexpr std::size_t MAX_KEY_FILE = 64 * 1024;

// "<type> <base64>" of a host key the device sent, or nothing when it is not one we pin.
std::optional<std::string> entry_key(std::string_view hostkey) {
  auto f = text::fields(hostkey);
  if (f.size() < 2) return std::nullopt;
  bool type_ok = f[0] == "ssh-ed25519" || (f[0].size() >= 16 && f[0].starts_with("ecdsa-sha2-nistp"));
  if (!type_ok) return std::nullopt;
  // The key becomes part of a known_hosts line, so only base64 characters pass. Taking two fields
  // drops a comment: "ssh-ed25519 AAAA me@box" gives "ssh-ed25519 AAAA".
  for (char c : f[1])
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  return std::string(f[0]) + " " + std::string(f[1]);
}

// Pins `key` for `name` in the user's known_hosts: nothing to do when it is there already; a
// different key of the same type already pinned for the name is a mismatch.
bool pin(const fs::path& ssh_dir, const std::string& name, const std::string& key) {
  fs::path file = ssh_dir / "known_hosts";
  std::vector<std::string> listed;
  if (auto ran = child_io::run(process::Command("ssh-keygen", {"-F", name, "-f", file.string()}), std::nullopt,
                               child_io::TOOL_TIMEOUT))
    listed = known_host(ran->out);
  std::string type = key.substr(0, key.find(' '));
  // The whole list is searched for an exact match before any mismatch is declared. With two
  // ed25519 keys listed for the name, the second may be the right one, and a single loop would
  // fail on the first.
  for (const auto& k : listed)
    if (k == key) return true;
  // Keys of other types do not clash: a name listed only with an ssh-rsa key still gets its
  // ed25519 line appended.
  for (const auto& k : listed)
    if (k.substr(0, k.find(' ')) == type) return false;
  // A folder or file that cannot be written also gives false, which `watch_one` reports as
  // "pinMismatch".
  if (!fsutil::create_private_dirs(ssh_dir)) return false;
  return static_cast<bool>(fsutil::append_line(file, name + " " + key + "\n", 0666));
}

// The id becomes a command argument of `machine enable`, where a leading "-" could be taken for an
// option.
bool valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

struct Profile {
  Machine machine;
  // For a profile already in the catalogue, what its status says; for one just added, true without
  // asking.
  bool answers = false;
};

mulvo::Result<Profile> profile(const std::string& label, const std::string& target, const std::string& session) {
  auto catalogue = profiles::list();
  if (!catalogue) return std::unexpected(catalogue.error());
  const Machine* found = nullptr;
  for (const auto& m : *catalogue)
    if (m.target == target && m.session == session) {
      found = &m;
      break;
    }
  if (found != nullptr) {
    Machine m = *found;
    if (!m.enabled) {
      if (!valid_profile_id(m.id))
        return std::unexpected(err(fmt::format("invalid machine id {}", m.id), fault::Kind::invalid_input));
      if (auto enabled = Transport::local().output(std::nullopt, {"machine", "enable", m.id}); !enabled)
        return std::unexpected(enabled.error());
      profiles::forget_list();
      // The copy comes from the listing taken before the enable, so its flag is set by hand.
      m.enabled = true;
    }
    bool online = profiles::status(m).online;
    return Profile{m, online};
  }
  if (auto added = profiles::add(label, target, session); !added) return std::unexpected(added.error());
  // The catalogue is listed again to get the full record of the new profile, including the id that
  // `store_watched` compares.
  auto again = profiles::list();
  if (!again) return std::unexpected(again.error());
  for (const auto& m : *again)
    if (m.target == target && m.session == session) return Profile{m, true};
  return std::unexpected(err("mulvo did not save the machine"));
}

}  // namespace

std::string target_of(const WatchEntry& e) {
  if (e.port == 22) return fmt::format("{}@{}", e.user, e.host);
  return fmt::format("ssh://{}@{}:{}", e.user, e.host, e.port);
}

std::string known_hosts_name_of(const WatchEntry& e) {
  if (e.port == 22) return e.host;
  // Has to be the name ssh looks up when it connects to `target_of`, or the pinned key would not
  // be found.
  return fmt::format("[{}]:{}", e.host, e.port);
}

namespace {

// This Mac's public key for the fleet's machines to trust, made first when there is none:
// this user's keys, never a ".ssh" relative to the working folder.
mulvo::Result<std::string> host_key(const fs::path& ssh_dir) {
  fs::path private_key = ssh_dir / "id_ed25519";
  fs::path public_key = ssh_dir / "id_ed25519.pub";
  std::error_code ec;
  // Only the public file is tested. An existing key is used as it stands, and a new one is read
  // back from the same path.
  if (!fs::exists(public_key, ec)) {
    if (auto made = fsutil::create_private_dirs(ssh_dir); !made) return std::unexpected(io_err(made.error()));
    process::Command keygen("ssh-keygen", {"-t", "ed25519", "-N", "", "-q", "-f", private_key.string()});
    // No terminal stream: the run's own process group, writing to the terminal, could be stopped.
    process::RunOptions options;
    options.timeout = child_io::TOOL_TIMEOUT;
    options.out = process::Stdio::null();
    options.err = process::Stdio::null();
    auto ran = process::run(std::move(keygen), options);
    // An error with a system code is passed on as it is; a run that failed without one, or a
    // non-zero exit, becomes "ssh-keygen failed".
    if (!ran && ran.error().code) return std::unexpected(io_err(ran.error().code));
    if (!ran || !ran->status.success()) return std::unexpected(err("ssh-keygen failed", fault::Kind::tool_failed));
  }
  auto key_text = fsutil::read_regular(public_key, MAX_KEY_FILE);
  if (!key_text) return std::unexpected(io_err(key_text.error()));
  return authkeys::parse_pubkey(*key_text);
}

// How one requested machine stands: its host key pinned and a mulvo profile for it, which goes
// to `collected`. None for this Mac itself (`self`: its host id).
std::optional<WatchState> watch_one(const WatchEntry& e, const fs::path& ssh_dir,
                                    const std::optional<std::string>& self, std::vector<Machine>& collected) {
  WatchState state{e.host, e.port, ""};
  auto key = entry_key(e.hostkey);
  if (!key) {
    state.state = "invalid";
    return state;
  }
  // Comes before pinning, so this Mac neither pins itself nor gets a profile for itself. When the
  // fingerprint cannot be taken, the entry is handled as another machine.
  if (auto fp = authkeys::fingerprint(*key); fp && self && *fp == *self) return std::nullopt;
  std::string target = target_of(e);
  if (!ssh::check_target(target)) {
    state.state = "invalid";
    return state;
  }
  // Pinning goes first so that the connection made for the profile can check the host key against
  // known_hosts.
  if (!pin(ssh_dir, known_hosts_name_of(e), *key)) {
    state.state = "pinMismatch";
    return state;
  }
  auto p = profile(e.label, target, e.session);
  if (!p) {
    std::string why = p.error().message();
    // The cause is known only from ssh's own wording inside the message, so these texts must match
    // it exactly. Anything else counts as unreachable.
    state.state = why.find("Permission denied") != std::string::npos              ? "needsTrust"
                  : why.find("Host key verification failed") != std::string::npos ? "pinMismatch"
                                                                                  : "unreachable";
    return state;
  }
  // Collected even when it does not answer: a machine that is switched off stays on the device's
  // list.
  collected.push_back(p->machine);
  state.state = p->answers ? "watching" : "unreachable";
  return state;
}

// Under the devices' lock, the device's machines become this Mac's entry and the collected
// ones; those leave its pending list.
mulvo::Result<void> store_watched(const std::string& device_fp, const std::vector<Machine>& collected) {
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  // Read again under the lock, as the device may have been removed or changed while the machines
  // were being contacted.
  auto again = devices();
  if (!again) return std::unexpected(again.error());
  Device* stored = nullptr;
  for (auto& d : *again)
    if (d.fp == device_fp) {
      stored = &d;
      break;
    }
  if (stored == nullptr) return std::unexpected(err("device is not paired on this Mac", fault::Kind::not_found));
  if (stored->revoking) return std::unexpected(err("device removal is pending", fault::Kind::busy));
  // The list is rebuilt, not extended. With [this Mac, A] stored and [B] collected it becomes
  // [this Mac, B], so a machine that failed this time is dropped too.
  std::vector<Machine> machines;
  for (const auto& m : stored->machines)
    if (m.id == LOCAL_ID) {
      machines.push_back(m);
      break;
    }
  machines.insert(machines.end(), collected.begin(), collected.end());
  // Has to run before `machines` is moved from below, since the lambda reads it. With B now
  // listed, pending [B, C] becomes [C].
  std::erase_if(stored->pending, [&](const Machine& p) {
    for (const auto& m : machines)
      if (m.id == p.id) return true;
    return false;
  });
  stored->machines = std::move(machines);
  if (auto saved = save_devices(*again); !saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace

mulvo::Result<FleetWatch> watch_fleet(const WatchFleet& request) {
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  // Points into `list`, which stays unchanged until return. This first look takes no lock.
  const Device* device = nullptr;
  for (const auto& d : *list)
    if (d.fp == request.deviceFp) {
      device = &d;
      break;
    }
  if (device == nullptr) return std::unexpected(err("device is not paired on this Mac", fault::Kind::not_found));
  if (!adopt::active(*device)) return std::unexpected(err("device is not active on this Mac"));

  const fs::path home = paths::home();
  if (home.empty()) return std::unexpected(err("HOME is not set"));
  fs::path ssh_dir = home / ".ssh";
  auto key = host_key(ssh_dir);
  if (!key) return std::unexpected(key.error());

  FleetWatch answer{id(), local_label(), *key, {}};
  // A device paired here, not adopted, gets only this Mac's id, label and key. Its requested
  // machines are neither pinned nor stored.
  if (!device->adopted_local) return answer;
  std::optional<std::string> self = answer.hostId;
  std::vector<Machine> collected;
  for (const auto& e : request.machines)
    if (auto state = watch_one(e, ssh_dir, self, collected)) answer.machines.push_back(std::move(*state));

  // If saving fails, pins and profiles already made stay. A repeated request finds them in place
  // and goes on from there.
  if (auto stored = store_watched(request.deviceFp, collected); !stored) return std::unexpected(stored.error());
  return answer;
}

mulvo::Result<WatchFleet> watch_fleet_from_json(const Json& v) { return jr::read<WatchFleet>(v); }

Json to_json(const FleetWatch& a) { return jsonio::record::write(a); }

}  // namespace machine::devices::fleet_watch
