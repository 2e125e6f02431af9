// The snapshot functions that need the usage pipeline and the price table.
#include <cctype>
#include <cmath>

#include "core/agents/table.h"
#include "core/quota/snapshot.h"
#include "core/text.h"
#include "core/usage/cost.h"
#include "core/usage/entry.h"
#include "core/usage/pricing.h"
#include "core/usage/report.h"
#include "core/usage/usage.h"

namespace quota::snapshot {

namespace {

bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "uuid:" and the lower-case UUID when the id is one, else "unknown:" and the id.
std::string session_key(const std::string& id) {
  if (!is_uuid(id)) return "unknown:" + id;
  return "uuid:" + ::text::ascii_lower(id);
}

// The cost of a total of many requests at the table's base prices. The long-context tier is
// decided by the context of one request, which a total no longer shows: pricing the total as one
// request would put requests that each stayed below the tier above it.
std::optional<double> priced_total(const std::string& model, const Counts& c) {
  const auto& table = usage::pricing::embedded();
  double multiplier = 1.0;
  std::optional<usage::pricing::Pricing> entry;
  if (model.ends_with("-fast") && !table.lists(model)) {
    // Report names mark fast requests with "-fast": the base model at its fast rate, as the
    // report priced them, even where the whole name would be found as the base by containment.
    // A base that itself ends with "-fast" has no faster rate.
    std::string_view base = std::string_view(model).substr(0, model.size() - 5);
    entry = table.find(base);
    if (entry && !base.ends_with("-fast")) multiplier = entry->fast;
  }
  if (!entry) entry = table.find(model);
  if (!entry) return std::nullopt;
  entry->tier_size.reset();
  usage::entry::Usage u;
  u.input_tokens = c.input;
  u.output_tokens = c.output;
  u.cache_creation_input_tokens = c.cache_creation;
  u.cache_read_input_tokens = c.cache_read;
  return multiplier * usage::cost::with_pricing(u, usage::pricing::cache_reads_at_input_unless_listed(*entry));
}

bool sound(const std::optional<double>& cost) { return cost && std::isfinite(*cost) && *cost >= 0; }

}  // namespace

std::expected<Snapshot, std::string> local(const std::string& since, const std::string& until) {
  usage::Options options;
  options.since = since;
  options.until = until;
  options.timezone = std::string(ZONE);
  auto report = usage::make_report(options);
  if (!report) return std::unexpected(report.error().message());
  Snapshot snap;
  for (const auto& row : report->sessions) {
    Sess s;
    s.session = session_key(row.session_id);
    for (const auto& m : row.model_breakdowns) {
      Counts c{m.tokens.input, m.tokens.output, m.tokens.cache_creation, m.tokens.cache_read, m.cost};
      // A model none of whose records had a price has no cost; one priced on some records keeps
      // what those cost.
      if (m.unpriced_tokens > 0 && m.unpriced_tokens >= m.tokens.total) c.cost.reset();
      s.models[m.model_name] = c;
    }
    (agents::is(row.provider, agents::Id::codex) ? snap.codex : snap.claude).push_back(std::move(s));
  }
  return snap;
}

Snapshot price_remote(Snapshot remote) {
  for (auto* list : {&remote.claude, &remote.codex})
    for (Sess& s : *list)
      for (auto& [model, counts] : s.models) counts.cost = sound(counts.cost) ? counts.cost : priced_total(model, counts);
  return remote;
}

}  // namespace quota::snapshot
