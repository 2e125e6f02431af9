// Fuzz target for the reader of route lists: a list it accepts writes back to a form that reads
// to the same list, and a fleet watch request likewise.
#include <cstdint>

#include "core/machine/devices_fleet_watch_json.h"
#include "core/machine/read_json.h"
#include "core/machine/routes_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace routes = machine::routes;
  namespace watch = machine::devices::fleet_watch;
  auto text = fuzz_support::text(data, size);
  auto read_routes = fuzz_support::from_text(fuzz_support::nothrow<machine::read_json::ReadError>(
      [](const jsonio::Json& value) { return routes::routes_from_json(value, "routes"); }));
  fuzz_support::round_trip(text, read_routes, [](const std::vector<routes::Route>& list) { return routes::to_json(list); });
  fuzz_support::round_trip(text, fuzz_support::from_text(watch::watch_fleet_from_json),
                           [](const watch::WatchFleet& fleet) { return jsonio::record::write(fleet); });
  return 0;
}
