// Fuzz target for the reader of the hourly activity file (`activity.json`): any text is refused
// with a sentence or gives hours of at most 10 finite, non-negative numbers.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/core/insights/fuzz/support.h"
#include "core/insights/activity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = insights::activity::parse(text);
  if (!map) {
    if (map.error().empty()) std::abort();
    return 0;
  }
  insights_fuzz::check_hours(*map);
  return 0;
}
