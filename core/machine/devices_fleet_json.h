// JSON form of a fleet entry: {"label","host","user","port","session","hostkey","routes"}, every
// key written, hostkey null when absent.
#pragma once
#include <vector>

#include "jsonio.h"
#include "machine/devices_fleet.h"

namespace machine::devices {

jsonio::Json to_json(const FleetEntry& entry);
jsonio::Json to_json(const std::vector<FleetEntry>& entries);

}  // namespace machine::devices
