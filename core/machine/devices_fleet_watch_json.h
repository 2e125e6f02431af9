// JSON forms of the fleet watch: the request {"deviceFp","machines":[{"label","host","user",
// "port","session","hostkey"}]} (an array of the two values reads too) and the answer
// {"hostId","hostName","hostKey","machines":[{"host","port","state"}]}.
#pragma once
#include <expected>

#include "jsonio.h"
#include "machine/devices_fleet_watch.h"

namespace machine::devices::fleet_watch {

std::expected<WatchFleet, mulvo::Error> watch_fleet_from_json(const jsonio::Json& value);
jsonio::Json to_json(const FleetWatch& answer);

}  // namespace machine::devices::fleet_watch
