/*
 * Builds the list of machines that one paired device may be given, each with its SSH host key.
 * `approved_fleet` finds the device record, refuses one that is being removed or lacks the local
 * id, and lets `installed` match its approvals against the catalogue. The local entry comes first
 * and the others follow in approval order. No partial fleet is returned: the first failing step
 * ends the call with its error.
 */
#include "core/machine/devices_sync.h"

#include <cstdlib>
#include <ctime>

#include "core/machine/devices.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/devices_sync_json.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/machine/routes.h"
#include "core/machine/utf8.h"
#include "core/mulvo/discovery.h"
#include "core/paths.h"

namespace machine::devices::sync {

namespace {

// The text takes 20 characters and a terminator, as in "1970-01-01T00:00:00Z" for time 0, so it
// fits the buffer.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

mulvo::Result<std::vector<Machine>> installed(const std::vector<Machine>& approved,
                                              const std::vector<Machine>& catalogue) {
  std::vector<Machine> out;
  for (const auto& a : approved) {
    if (a.id == LOCAL_ID) continue;
    const Machine* found = nullptr;
    for (const auto& c : catalogue)
      if (c.id == a.id) {
        found = &c;
        break;
      }
    // This test comes before the comparison below, so a disabled machine whose target has changed
    // is dropped quietly instead of failing the whole fleet.
    if (found == nullptr || !found->enabled) continue;
    if (found->target != a.target || found->session != a.session)
      return std::unexpected(
          err("approved machine target or session changed; authorize it again", fault::Kind::conflict));
    // The catalogue's record is returned, not the approved copy, so fields that are not compared
    // carry their current values.
    out.push_back(*found);
  }
  return out;
}

mulvo::Result<ApprovedFleet> approved_fleet(std::string_view fp) {
  auto list = devices();
  if (!list) return std::unexpected(list.error());
  const Device* device = nullptr;
  for (const auto& d : *list)
    if (d.fp == fp) {
      device = &d;
      break;
    }
  if (device == nullptr) return std::unexpected(err("device is not paired on this Mac", fault::Kind::not_found));
  auto catalogue = profiles::list();
  if (!catalogue) return std::unexpected(catalogue.error());
  if (device->revoking) return std::unexpected(err("device removal is pending", fault::Kind::busy));
  bool local = false;
  // The local entry is added below without a further test, so approval for this Mac has to be
  // settled here.
  for (const auto& m : device->machines) local = local || m.id == LOCAL_ID;
  if (!local) return std::unexpected(err("this device is not approved on this Mac"));
  auto machines = installed(device->machines, *catalogue);
  if (!machines) return std::unexpected(machines.error());

  auto routes = routes::routes();
  // Without a route the host is empty, and `local_entry` still receives the empty route list.
  std::string host = routes.empty() ? std::string() : routes.front().ip;
  auto user = paths::login_name();
  if (!user) return std::unexpected(err("USER is not set"));
  auto session = mulvo::app_session();
  if (!session) return std::unexpected(session.error());
  Machine here{LOCAL_ID, local_label(), "", *session, true, false};

  ApprovedFleet fleet;
  fleet.machines.push_back({LOCAL_ID, local_entry(here, host, *user, 22, routes)});
  for (const auto& m : *machines) {
    auto e = entry(m);
    if (!e) return std::unexpected(e.error());
    fleet.machines.push_back({m.id, std::move(*e)});
  }
  // One entry without a host key rejects the whole fleet, so the device never receives a machine
  // whose key it could not pin.
  for (const auto& a : fleet.machines)
    if (!a.entry.hostkey) return std::unexpected(err("an approved machine has no verified SSH host key"));
  fleet.generated_at = now_text();
  fleet.schema = 1;
  return fleet;
}

jsonio::Json to_json(const ApprovedFleet& fleet) { return jsonio::record::write(fleet); }

}  // namespace machine::devices::sync
