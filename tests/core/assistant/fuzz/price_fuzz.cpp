// Fuzz target for the catalogue's price reader: an accepted price is a number, zero or more, and
// the text it came from is all number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/assistant/vendor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto price = assistant::parse_price(text);
  if (!price) return 0;
  if (std::isnan(*price) || *price < 0) std::abort();
  if (text.empty() || text.find_first_of(" \t\n") != std::string_view::npos) std::abort();
  return 0;
}
