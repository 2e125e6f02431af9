// Fuzz target for the reader of another machine's insights reply (`insights --json --raw` run
// there over SSH): any bytes are refused with a sentence or give a reply whose hourly activity
// keeps its promise (at most 10 finite, non-negative numbers an hour) and that the machine cache
// can write.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/core/insights/fuzz/support.h"
#include "core/insights/fleet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reply = insights::fleet::read_remote(bytes);
  if (!reply) {
    if (reply.error().empty()) std::abort();
    return 0;
  }
  insights_fuzz::check_hours(reply->activity);
  (void)insights::fleet::cached_json(insights::fleet::Cached{0, *reply});
  return 0;
}
