// Agent-detection manifests: any text either reads into a manifest or is refused with a reason,
// and a manifest read from it judges a screen (the input itself) without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mulvo/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = mulvo::program::detect::parse_manifest(input);
  if (!manifest) {
    if (manifest.error().empty()) std::abort();
    return 0;
  }
  if (manifest->names.empty() || manifest->names.front() != manifest->id) std::abort();
  (void)mulvo::program::detect::screen_state(*manifest, input);
  return 0;
}
