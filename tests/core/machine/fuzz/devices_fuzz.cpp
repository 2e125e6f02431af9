// Fuzz target for the reader of the paired devices list: a list it accepts writes back to a form
// that reads to the same list.
#include <cstdint>

#include "core/machine/devices_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::round_trip(fuzz_support::text(data, size), machine::devices::parse_devices,
                          [](const std::vector<machine::devices::Device>& list) { return machine::devices::to_json(list); });
  return 0;
}
