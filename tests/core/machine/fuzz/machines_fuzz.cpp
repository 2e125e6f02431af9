// Fuzz target for the readers of machine records: the catalogue the multiplexer prints and a
// machine's info. A text that either accepts writes back to a form that reads to the same value.
#include <cstdint>

#include "core/machine/catalogue_json.h"
#include "core/machine/identity_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::text(data, size);
  fuzz_support::round_trip(text, machine::parse_catalogue,
                          [](const std::vector<machine::Machine>& list) { return machine::to_json(list); });
  fuzz_support::round_trip(text, machine::parse_info, [](const std::optional<machine::Info>& info) {
    return info ? machine::to_json(*info) : jsonio::Json();
  });
  return 0;
}
