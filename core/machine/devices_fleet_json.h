// JSON form of a fleet entry: {"label","host","user","port","session","hostkey","routes"}, every
// key written, hostkey null when absent.
#pragma once
#include <vector>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/routes_json.h"
#include "core/machine/devices_fleet.h"

namespace machine::devices {

// Ties each field of a fleet entry to its JSON key by member pointer, for the `to_json` overloads
// declared below, which write one entry or a list. A field added to the struct also needs a
// `member` here, or it stays out of the JSON.
inline auto json_binding(std::type_identity<FleetEntry>) {
  using namespace jsonio::record;
  return binding<FleetEntry>("a fleet entry", by_key, member("label", &FleetEntry::label),
                             member("host", &FleetEntry::host), member("user", &FleetEntry::user),
                             member("port", &FleetEntry::port), member("session", &FleetEntry::session),
                             member("hostkey", &FleetEntry::hostkey, optional), member("routes", &FleetEntry::routes));
}

jsonio::Json to_json(const FleetEntry& entry);
jsonio::Json to_json(const std::vector<FleetEntry>& entries);

}  // namespace machine::devices
