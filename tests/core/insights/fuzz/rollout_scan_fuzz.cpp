// Fuzz target for the scan of a Codex session log: any file gives a fold whose usage is what the
// usage reader reads of the file, and the fold comes back unchanged from the form the fold cache
// stores it in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/core/insights/fuzz/support.h"
#include "core/insights/cache_json.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"
#include "core/usage/codex/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static insights_fuzz::Scratch scratch("rollout_fuzz");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& path = scratch.with(bytes);
  insights::scan::CodexFold fold = insights::scan::codex(path);
  if (!(fold.parsed == usage::codex::parse::read(path))) std::abort();
  const insights::cache::Stamp stamp{1, size};
  auto back = insights::cache::decode<insights::scan::CodexFold>(insights::cache::encode("/r", stamp, fold), "/r", stamp);
  if (!back || !(*back == fold)) std::abort();
  return 0;
}
