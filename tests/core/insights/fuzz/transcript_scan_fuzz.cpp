// Fuzz target for the scan of a Claude Code transcript: any file gives a fold whose usage
// records name known models and, priced, are the entries the usage reader reads of the file
// (their ids aside, which the fold keeps as hashes), and the fold comes back unchanged from the
// form the fold cache stores it in.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/core/insights/fuzz/support.h"
#include "core/insights/cache_json.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"
#include "core/usage/entry.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace {

bool same_entry(const usage::entry::Entry& a, const usage::entry::Entry& b) {
  const auto split = [](const usage::entry::Usage& u) {
    return u.cache_creation
               ? std::pair{u.cache_creation->ephemeral_5m_input_tokens, u.cache_creation->ephemeral_1h_input_tokens}
               : std::pair<std::uint64_t, std::uint64_t>{~0ull, ~0ull};
  };
  return a.usage.input_tokens == b.usage.input_tokens && a.usage.output_tokens == b.usage.output_tokens &&
         a.usage.cache_creation_input_tokens == b.usage.cache_creation_input_tokens &&
         a.usage.cache_read_input_tokens == b.usage.cache_read_input_tokens && a.usage.speed == b.usage.speed &&
         split(a.usage) == split(b.usage) && a.raw_model == b.raw_model && a.model == b.model &&
         a.timestamp_ms == b.timestamp_ms && (a.cost == b.cost || (a.cost != a.cost && b.cost != b.cost)) &&
         a.day.view() == b.day.view() && a.is_sidechain == b.is_sidechain && a.unpriced == b.unpriced &&
         a.message_id.empty() == b.message_id.empty() && a.request_id.empty() == b.request_id.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static insights_fuzz::Scratch scratch("transcript_fuzz");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto& path = scratch.with(bytes);
  insights::scan::ClaudeFold fold = insights::scan::claude(path, "session");
  for (const auto& rec : fold.usage)
    if (rec.model && *rec.model >= fold.models.size()) std::abort();

  const usage::paths::Transcript transcript{path, "session", "project"};
  const insights::scan::Pricing pricing{usage::Zone::utc(), &usage::pricing::embedded(), usage::cost::Mode::Auto};
  const usage::entry::Entries folded = fold.entries(transcript, pricing);
  const usage::entry::Entries read = usage::entry::read_file(transcript, {pricing.zone, pricing.prices, pricing.mode});
  if (folded.entries.size() != read.entries.size()) std::abort();
  for (std::size_t i = 0; i < read.entries.size(); ++i)
    if (!same_entry(folded.entries[i], read.entries[i])) std::abort();

  const insights::cache::Stamp stamp{1, size};
  auto back = insights::cache::decode<insights::scan::ClaudeFold>(insights::cache::encode("/t", stamp, fold), "/t", stamp);
  if (!back || !(*back == fold)) std::abort();
  return 0;
}
