// Fuzz target for the reader of Claude Code transcripts: the needle search finds what a plain
// search finds; the look at a line's text for forbidden nulls misses none that the walk over the
// parsed line finds; a line read alone is accepted with the instant its timestamp names; and the
// whole transcript read at once gives, in line order, the entries its lines give read one by one
// and priced.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fuzz.h"
#include "core/usage/entry.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace entry = usage::entry;

namespace {

bool same_usage(const entry::Usage& a, const entry::Usage& b) {
  auto split = [](const entry::Usage& u) {
    return u.cache_creation ? std::pair{u.cache_creation->ephemeral_5m_input_tokens, u.cache_creation->ephemeral_1h_input_tokens}
                            : std::pair<std::uint64_t, std::uint64_t>{~0ull, ~0ull};
  };
  return a.input_tokens == b.input_tokens && a.output_tokens == b.output_tokens &&
         a.cache_creation_input_tokens == b.cache_creation_input_tokens &&
         a.cache_read_input_tokens == b.cache_read_input_tokens && a.speed == b.speed && split(a) == split(b);
}

bool same_entry(const entry::Entry& a, const entry::Entry& b) {
  return a.message_id == b.message_id && a.request_id == b.request_id && a.session_id == b.session_id &&
         a.raw_model == b.raw_model && a.model == b.model && same_usage(a.usage, b.usage) &&
         a.timestamp_ms == b.timestamp_ms && (a.cost == b.cost || (a.cost != a.cost && b.cost != b.cost)) &&
         a.day.view() == b.day.view() && a.is_sidechain == b.is_sidechain && a.unpriced == b.unpriced;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (entry::find_needle(bytes) != bytes.find(entry::NEEDLE)) fuzz_support::fail("the needle search missed");

  const entry::ReadContext context{usage::Zone::utc(), &usage::pricing::embedded(), usage::cost::Mode::Auto};
  const entry::Origin origin{std::make_shared<const std::string>("s"), std::make_shared<const std::string>("p")};
  std::vector<entry::Accepted> lines;
  std::vector<entry::Entry> one_by_one;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view text = bytes.substr(start, end - start);
    start = end + 1;
    if (entry::holds_forbidden_null(text) && !entry::may_hold_forbidden_null(text))
      fuzz_support::fail("the look at the text missed a forbidden null", std::string(text));
    auto accepted = entry::usage_line(text);
    if (!accepted) continue;
    if (entry::parse_rfc3339_ms(accepted->line.timestamp) != accepted->timestamp_ms)
      fuzz_support::fail("an accepted line's instant is not its timestamp's");
    lines.push_back(std::move(*accepted));
  }
  for (const auto& a : lines) one_by_one.push_back(entry::priced(a.line, a.timestamp_ms, origin, context));

  static fuzz_support::Scratch scratch("usage_line_fuzz");
  entry::Entries whole = entry::read_file(usage::paths::Transcript{scratch.with(bytes), "s", "p"}, context);
  if (whole.entries.size() != one_by_one.size()) fuzz_support::fail("the transcript read whole gives other lines");
  for (std::size_t i = 0; i < one_by_one.size(); ++i)
    if (!same_entry(whole.entries[i], one_by_one[i])) fuzz_support::fail("the transcript read whole gives another entry");
  return 0;
}
