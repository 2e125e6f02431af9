// Fuzz target for the reader of account rows (`account list --json` of a paired machine): a row
// it accepts writes back to a form that reads to the same row.
#include <cstdint>

#include "core/accounts/account_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::round_trip(fuzz_support::text(data, size), fuzz_support::from_text(accounts::account_from_json),
                           [](const accounts::Account& row) { return accounts::to_json(row); });
  return 0;
}
