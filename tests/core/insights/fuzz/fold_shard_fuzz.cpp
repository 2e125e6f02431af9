// Fuzz target for the reader of the fold cache's shards: any text is refused or gives a fold
// (of a Claude transcript or of a Codex log) that is written back to a shard reading the same.
// The seeds are shards of the path "/f" with the stamp {1, 2}.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/insights/cache_json.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"

namespace {

template <class Fold>
void check(std::string_view text) {
  const insights::cache::Stamp stamp{1, 2};
  auto fold = insights::cache::decode<Fold>(text, "/f", stamp);
  if (!fold) return;
  auto back = insights::cache::decode<Fold>(insights::cache::encode("/f", stamp, *fold), "/f", stamp);
  if (!back || !(*back == *fold)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<insights::scan::ClaudeFold>(text);
  check<insights::scan::CodexFold>(text);
  return 0;
}
