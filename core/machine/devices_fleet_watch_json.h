// JSON forms of the fleet watch: the request {"deviceFp","machines":[{"label","host","user",
// "port","session","hostkey"}]} (an array of the two values reads too) and the answer
// {"hostId","hostName","hostKey","machines":[{"host","port","state"}]}.
#pragma once
#include <expected>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/devices_fleet_watch.h"

namespace machine::devices::fleet_watch {

// The `std::type_identity` argument carries the type without a value, and its template argument
// lets this overload be found by argument-dependent lookup from another namespace. `port` has no
// `may_be_absent` mark, so the struct's default of 22 does not stand in for a port missing from
// the request.
inline auto json_binding(std::type_identity<WatchEntry>) {
  using namespace jsonio::record;
  return binding<WatchEntry>("a watch entry", by_key, member("label", &WatchEntry::label),
                             member("host", &WatchEntry::host), member("user", &WatchEntry::user),
                             member("port", &WatchEntry::port), member("session", &WatchEntry::session),
                             member("hostkey", &WatchEntry::hostkey));
}

// The order of the members matters, because the array form takes them by position: `deviceFp`
// first, then `machines`. Each machine is read through the `WatchEntry` binding above.
inline auto json_binding(std::type_identity<WatchFleet>) {
  using namespace jsonio::record;
  return binding<WatchFleet>("a fleet", by_key_or_array, member("deviceFp", &WatchFleet::deviceFp),
                             member("machines", &WatchFleet::machines));
}

inline auto json_binding(std::type_identity<WatchState>) {
  using namespace jsonio::record;
  return binding<WatchState>("a watch state", by_key, member("host", &WatchState::host),
                             member("port", &WatchState::port), member("state", &WatchState::state));
}

// `hostId` is marked `optional` because a machine without a readable host key has no id.
inline auto json_binding(std::type_identity<FleetWatch>) {
  using namespace jsonio::record;
  return binding<FleetWatch>("a fleet watch", by_key, member("hostId", &FleetWatch::hostId, optional),
                             member("hostName", &FleetWatch::hostName), member("hostKey", &FleetWatch::hostKey),
                             member("machines", &FleetWatch::machines));
}

// The request is only read and the answer only written. Reading can fail and returns its error in
// the result, while writing has no error path.
std::expected<WatchFleet, mulvo::Error> watch_fleet_from_json(const jsonio::Json& value);
jsonio::Json to_json(const FleetWatch& answer);

}  // namespace machine::devices::fleet_watch
