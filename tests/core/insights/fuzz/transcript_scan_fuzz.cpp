// Fuzz target for the scan of a Claude Code transcript: any file gives a fold whose usage
// records name known models, and the fold comes back unchanged from the form the fold cache
// stores it in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/core/insights/fuzz/support.h"
#include "core/insights/cache_json.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static insights_fuzz::Scratch scratch("transcript_fuzz");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  insights::scan::ClaudeFold fold = insights::scan::claude(scratch.with(bytes), "session");
  for (const auto& rec : fold.usage)
    if (rec.model && *rec.model >= fold.models.size()) std::abort();
  const insights::cache::Stamp stamp{1, size};
  auto back = insights::cache::decode<insights::scan::ClaudeFold>(insights::cache::encode("/t", stamp, fold), "/t", stamp);
  if (!back || !(*back == fold)) std::abort();
  return 0;
}
