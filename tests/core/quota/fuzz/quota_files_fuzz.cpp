// Fuzz target for the strict readers of the quota files: quota-cache.json, a machine's usage
// snapshot and a fleet machine's kept reply. A text any of them accepts writes back (compact, as
// the files are written) to a form that reads to the same value.
#include <cstdint>

#include "core/quota/cache.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/model_json.h"
#include "tests/support/fuzz.h"

namespace {

template <class T>
void check(std::string_view text) {
  fuzz_support::round_trip(text, fuzz_support::from_text(quota::read<T>), [](const T& value) { return jsonio::Json(value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::text(data, size);
  check<quota::cache::Cache>(text);
  check<quota::snapshot::Snapshot>(text);
  check<quota::fleet::Cached>(text);
  return 0;
}
