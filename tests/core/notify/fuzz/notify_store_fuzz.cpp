// Fuzz target for the readers of the notification store's records (grants, queued pushes,
// pending revocations) and of its relay configuration, which read files that anybody with access
// to the folder may have written. A text any of them accepts writes back to a form that reads to
// the same record.
#include <cstdint>
#include <optional>

#include "notify/store_json.h"
#include "support/fuzz.h"

namespace {

namespace store = notify::store;

// The text parsed as the store's loader parses it, then read by `read`.
template <class Read>
auto from_text(Read read) {
  return [read](std::string_view text) -> std::optional<typename decltype(read(jsonio::Json()))::value_type> {
    auto value = jsonio::parse(text);
    if (!value) return std::nullopt;
    auto record = read(*value);
    if (!record) return std::nullopt;
    return std::move(*record);
  };
}

template <class T>
jsonio::Json written(const T& record) {
  return store::to_json(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz_support::text(data, size);
  fuzz_support::round_trip(text, from_text(store::grant_from_json), written<store::Grant>);
  fuzz_support::round_trip(text, from_text(store::push_from_json), written<store::Push>);
  fuzz_support::round_trip(text, from_text(store::pending_from_json), written<store::Pending>);
  fuzz_support::round_trip(text, from_text([](const jsonio::Json& v) { return store::config_from_json(v); }),
                          written<store::Config>);
  fuzz_support::round_trip(text, from_text([](const jsonio::Json& v) { return store::config_from_json(v, true); }),
                          written<store::Config>);
  return 0;
}
