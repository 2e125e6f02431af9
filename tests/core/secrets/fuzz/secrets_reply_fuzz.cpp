// Fuzz target for the command-line program's reading of a broker reply line: whatever it reads
// is written back as a reply it reads the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/secrets/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = secrets::decode_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const std::string once = secrets::encode_response(*reply);
  auto again = secrets::decode_response(once);
  if (!again || secrets::encode_response(*again) != once) std::abort();
  return 0;
}
