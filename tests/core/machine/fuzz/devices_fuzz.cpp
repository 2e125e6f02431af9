// Fuzz target for the reader of the paired devices list: a list it accepts writes back to a form
// that reads to the same list.
#include <cstdint>

#include "machine/devices_json.h"
#include "support/fuzz_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_record::round_trip(fuzz_record::text(data, size), machine::devices::parse_devices,
                          [](const std::vector<machine::devices::Device>& list) { return machine::devices::to_json(list); });
  return 0;
}
