/*
 * Turns a machine's host key into a fingerprint and remembers the result for a while. `host_pin`
 * answers from the map when it can, otherwise asks the fleet for the machine's entry and passes
 * its key to `pin_of_key`. The map is shared by all threads under `PINS_MU`.
 */
#include "core/machine/host_pin.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "core/codec.h"
#include "core/text.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/identity.h"

namespace machine {

namespace {

using Clock = std::chrono::steady_clock;

// Pins by (machine id, SSH target); each is fresh for 600 s. Failures are not stored.
std::mutex PINS_MU;
// The target is part of the key, so a machine whose target changes is looked up afresh.
std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, std::string>> PINS;

}  // namespace

std::optional<std::string> pin_of_key(std::string_view key_text) {
  auto f = text::fields(key_text);
  if (f.size() < 2) return std::nullopt;
  auto blob = codec::base64_decode(f[1]);
  if (!blob) return std::nullopt;
  return "SHA256:" + codec::base64_encode(codec::sha256(*blob), false);
}

std::optional<std::string> host_pin(const Machine& machine) {
  if (machine.id == LOCAL_ID) return id();
  auto key = std::make_pair(machine.id, machine.target);
  {
    std::lock_guard g(PINS_MU);
    auto it = PINS.find(key);
    if (it != PINS.end() && Clock::now() - it->second.first < std::chrono::seconds(600)) return it->second.second;
  }
  // The mutex is not held during the query, so two callers may both ask; the later one replaces
  // the stored pin.
  auto entries = devices::fleet({machine});
  if (!entries || entries->empty() || !entries->front().hostkey) return std::nullopt;
  auto pin = pin_of_key(*entries->front().hostkey);
  if (!pin) return std::nullopt;
  std::lock_guard g(PINS_MU);
  PINS.insert_or_assign(key, std::make_pair(Clock::now(), *pin));
  return pin;
}

}  // namespace machine
