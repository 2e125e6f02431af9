// Fuzz target for the reader of identity log lines: a line it accepts writes back (as `append`
// writes it) to a line that reads to the same record.
#include <cstdint>
#include <cstdlib>

#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "tests/support/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto line = accounts::identity::parse_line(fuzz_support::text(data, size));
  if (!line) return 0;
  std::string written = jsonio::compact(jsonio::record::write(*line));
  if (written.find('\n') != std::string::npos) fuzz_support::fail("a written line holds a line feed", written);
  auto back = accounts::identity::parse_line(written);
  if (!back) fuzz_support::fail("the written line does not read back", written);
  if (!(*back == *line)) fuzz_support::fail("the written line reads back to another record", written);
  return 0;
}
