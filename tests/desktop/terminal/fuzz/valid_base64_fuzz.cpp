// Fuzz target for the frame's Base64 check: it accepts exactly the texts the strict decoder
// decodes, and every accepted text is the one encoding of its bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codec.h"
#include "desktop/terminal/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = terminal::events::valid_base64(text);
  auto bytes = codec::base64_decode(text);
  if (valid != bytes.has_value()) std::abort();
  if (bytes && codec::base64_encode(*bytes) != text) std::abort();
  return 0;
}
