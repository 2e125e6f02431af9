// Fuzz target for the readers of pairing records: the pending pairing, a device's request and the
// answer to it. A text any of them accepts writes back to a form that reads to the same record.
#include <cstdint>

#include "core/machine/pair_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pair = machine::pair;
  auto text = fuzz_support::text(data, size);
  fuzz_support::round_trip(text, pair::parse_pending, [](const pair::Pending& p) { return pair::to_json(p); });
  fuzz_support::round_trip(text, pair::parse_request, [](const pair::Request& r) { return pair::to_json(r); });
  fuzz_support::round_trip(text, pair::parse_decision, [](const pair::Decision& d) { return pair::to_json(d); });
  return 0;
}
