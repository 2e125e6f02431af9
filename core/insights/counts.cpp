/*
 * Condenses usage entries into rows and later expands those rows into the parts a report merges.
 * Entries are de-duplicated first, alone for one file or together for a group, then added in order
 * to a row builder that finds or opens the row for their source, quarter hour, model and pricing
 * state. Days are worked out only on expansion, so the same rows serve any time zone and any date
 * bounds.
 */
#include "core/insights/counts.h"

#include <algorithm>

#include "core/insights/common.h"
#include "core/usage/dedup.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace insights::counts {

namespace {

constexpr std::int64_t QUARTER_MS = 900000;

// On the start of a quarter hour the result is even, after it odd: 900000 gives 2, 900001 gives 3
// and 1800000 gives 4. Flooring keeps this true before 1970, where -1 gives 2 * -1 + 1 = -1.
std::int64_t quarter_of(std::int64_t ms) {
  std::int64_t q = floor_div(ms, QUARTER_MS);
  return 2 * q + (ms != q * QUARTER_MS ? 1 : 0);
}

}  // namespace

void Rows::add(const usage::report::Item& it, std::uint32_t member) {
  auto name = [&](std::optional<std::string_view> text) -> std::optional<std::uint32_t> {
    if (!text) return std::nullopt;
    // The key views the text passed in, not the copy in `names`, whose short strings move when the
    // vector grows. The items' texts must therefore outlive this builder.
    auto [at, added] = name_of_.try_emplace(*text, static_cast<std::uint32_t>(counts_.names.size()));
    if (added) counts_.names.emplace_back(*text);
    return at->second;
  };
  auto model = name(it.model);
  auto unpriced = name(it.unpriced);
  std::int64_t quarter = quarter_of(it.timestamp_ms);
  auto [at, added] = row_of_.try_emplace({member, quarter, model, unpriced}, counts_.rows.size());
  if (added) {
    Row r;
    r.member = member;
    r.quarter = quarter;
    r.model = model;
    r.unpriced = unpriced;
    r.first_ms = r.min_ms = r.max_ms = it.timestamp_ms;
    counts_.rows.push_back(r);
  }
  // The reference is taken only after the push above, which may move the rows. Items need not come
  // in time order, so the extremes are widened here while `first_ms` keeps the first item's time.
  Row& r = counts_.rows[at->second];
  r.min_ms = std::min(r.min_ms, it.timestamp_ms);
  r.max_ms = std::max(r.max_ms, it.timestamp_ms);
  usage::report::add_tokens(r.tokens, {it.input, it.output, it.cache_creation, it.cache_read, it.total});
  r.cost.add(it.cost);
  r.requests += 1;
}

std::uint64_t prices() {
  static const std::uint64_t fingerprint = hash(usage::pricing::embedded_document());
  return fingerprint;
}

Counts of(const scan::ClaudeFold& fold, const usage::entry::Entries& entries) {
  Counts c;
  c.prices = prices();
  for (const scan::Rec& r : fold.usage)
    if (r.message_hash) c.messages.push_back(*r.message_hash);
  // `unique` drops only neighbouring repeats, so the sort has to come first. The hashes come from
  // the fold's records before de-duplication, so a record dropped below still leaves its hash.
  std::sort(c.messages.begin(), c.messages.end());
  c.messages.erase(std::unique(c.messages.begin(), c.messages.end()), c.messages.end());
  c.latest = fold.latest();
  c.earliest = fold.earliest();
  c.beh = fold.beh;

  usage::dedup::Dedup dedup;
  dedup.reserve(entries.entries.size());
  for (const usage::entry::Entry& e : entries.entries) dedup.push(e);
  Rows rows(c);
  for (const usage::entry::Entry* e : std::move(dedup).into_entries()) rows.add(usage::report::Item::from(*e), 0);
  return c;
}

Counts group(const std::vector<const usage::entry::Entries*>& members) {
  Counts c;
  c.prices = prices();
  // Each member's entries lie in one block: an entry's member is the block holding it.
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> starts;
  for (std::uint32_t i = 0; i < members.size(); ++i)
    if (!members[i]->entries.empty())
      starts.emplace_back(reinterpret_cast<std::uintptr_t>(members[i]->entries.data()), i);
  std::sort(starts.begin(), starts.end());
  Rows rows(c);
  for (const usage::entry::Entry* e : usage::dedup::dedup_all(members)) {
    // Finds the first block starting after the entry; the one before it holds the entry.
    // UINT32_MAX makes an entry at a block's very start sort after that block: with blocks at 1000
    // and 5000, an entry at 5000 belongs to the second and one at 4000 to the first. The entries
    // must still lie in the members' own vectors.
    auto after = std::upper_bound(starts.begin(), starts.end(),
                                  std::make_pair(reinterpret_cast<std::uintptr_t>(e), UINT32_MAX));
    rows.add(usage::report::Item::from(*e), std::prev(after)->second);
  }
  return c;
}

void parts(const Counts& c, std::span<const Source> members, std::string_view provider, const usage::Zone& zone,
           const usage::Bounds& bounds, std::vector<fold::Part>& out) {
  LocalClock clock(zone);
  // No quarter hour can equal this start value, as an instant divided by 900000 stays far from it,
  // so the first row works out its day.
  std::int64_t memo_quarter = INT64_MIN;
  std::string day;
  for (const Row& r : c.rows) {
    // Every item of a row shares its quarter hour, and so its day in any zone.
    std::int64_t q = floor_div(r.first_ms, QUARTER_MS);
    if (q != memo_quarter) {
      memo_quarter = q;
      auto l = clock(r.first_ms);
      day = l ? usage::day_key(l->day) : std::string();
    }
    // A row naming a position past the given members is skipped instead of being read out of
    // range.
    if (!bounds.contains(day) || r.member >= members.size()) continue;
    const Source& from = members[r.member];
    fold::Part p;
    p.day = day;
    if (r.model) p.model = c.names[*r.model];
    if (r.unpriced) p.unpriced = c.names[*r.unpriced];
    p.provider = provider;
    p.session = from.session;
    p.project = from.project;
    p.first_ms = r.first_ms;
    p.min_ms = r.min_ms;
    p.max_ms = r.max_ms;
    p.tokens = r.tokens;
    p.cost = r.cost;
    p.requests = r.requests;
    out.push_back(std::move(p));
  }
}

void parts(const Counts& c, const std::vector<const usage::paths::Transcript*>& members, const usage::Zone& zone,
           const usage::Bounds& bounds, std::vector<fold::Part>& out) {
  std::vector<Source> sources;
  sources.reserve(members.size());
  // The parts receive the text pointers, not this list, so the list may end with the call while
  // the transcripts must live on.
  for (const usage::paths::Transcript* t : members) sources.push_back(Source{&t->session, &t->project});
  parts(c, sources, "claude", zone, bounds, out);
}

}  // namespace insights::counts
