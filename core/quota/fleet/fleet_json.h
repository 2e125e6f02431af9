// JSON forms of the fleet records. `Fleet` and its parts are written with the member orders of
// their declarations (a `FleetAccount` is its account's members, then "machines" and "source").
// `Cached` is {"received_at", "offset", "report"}, all required; its reader also takes the array
// of the three values in that order.
#pragma once
#include "jsonio.h"
#include "quota/fleet/fleet.h"

namespace quota::fleet {
void to_json(jsonio::Json& j, const Status& v);
void to_json(jsonio::Json& j, const Chip& v);
void to_json(jsonio::Json& j, const FleetAccount& v);
void to_json(jsonio::Json& j, const FleetMachine& v);
void to_json(jsonio::Json& j, const FleetTotal& v);
void to_json(jsonio::Json& j, const Fleet& v);
void to_json(jsonio::Json& j, const Cached& v);
void from_json(const jsonio::Json& j, Cached& v);
}  // namespace quota::fleet
