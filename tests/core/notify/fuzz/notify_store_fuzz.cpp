// Fuzz target for the readers of the notification store's records (grants, queued pushes,
// pending revocations) and of its relay configuration, which read files that anybody with access
// to the folder may have written. A text any of them accepts writes back to a form that reads to
// the same record.
#include <cstdint>

#include "core/notify/store_json.h"
#include "tests/support/fuzz.h"

namespace {

namespace store = notify::store;

template <class T>
jsonio::Json written(const T& record) {
  return store::to_json(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::text(data, size);
  fuzz_support::round_trip(text, fuzz_support::from_text(store::grant_from_json, false), written<store::Grant>);
  fuzz_support::round_trip(text, fuzz_support::from_text(store::push_from_json, false), written<store::Push>);
  fuzz_support::round_trip(text, fuzz_support::from_text(store::pending_from_json, false), written<store::Pending>);
  for (bool array_too : {false, true})
    fuzz_support::round_trip(
        text, fuzz_support::from_text([array_too](const jsonio::Json& v) { return store::config_from_json(v, array_too); }, false),
        written<store::Config>);
  return 0;
}
