// Fuzz target for the reader of accounts.json: a file it accepts writes back (the form `save`
// writes, without white space) to a text that reads to the same store.
#include <cstdint>
#include <cstdlib>

#include "core/accounts/store.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = accounts::store::parse(fuzz_support::text(data, size));
  if (!meta) {
    if (meta.error().message().empty()) std::abort();
    return 0;
  }
  std::string written = accounts::store::compact(*meta);
  auto back = accounts::store::parse(written);
  if (!back) fuzz_support::fail("the written store does not read back", written);
  if (!(*back == *meta)) fuzz_support::fail("the written store reads back to another store", written);
  return 0;
}
