#include "core/quota/model.h"

#include <algorithm>
#include <set>

#include "core/accounts/native_claude.h"
#include "core/agents/table.h"
#include "core/quota/cache.h"
#include "core/saturating.h"

namespace quota {

namespace {

constexpr std::int64_t DEFAULT_RETRY_SECS = 300;

// The agent's place in `agents::Id`, any other name after them all.
std::size_t provider_rank(const std::string& provider) {
  auto agent = agents::find(provider);
  return agent ? agents::index(*agent) : agents::count;
}

}  // namespace

std::optional<std::int64_t> whole(double v) {
  // Both bounds are exact doubles: -2^63 is the smallest value, 2^63 the first one past the largest.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string key(const std::string& provider, const std::string& name) {
  return provider + ":" + name;
}

Row take_row(cache::Cache& cache, const AccountRef& ref, const std::optional<ClaudeProfile>& profile) {
  Row row;
  if (auto it = cache.accounts.find(key(ref.provider, ref.name)); it != cache.accounts.end()) {
    row = std::move(it->second);
    cache.accounts.erase(it);
  }
  if (agents::is(ref.provider, agents::Id::claude)) {
    bool keep = row.direct && profile && ref.acct && profile->acct == *ref.acct &&
                row.generation == profile->generation;
    if (!keep) row = Row{};
  }
  // A reference that names no identity (Antigravity before its e-mail is known) cannot tell the
  // row belongs to someone else, so it keeps the row and the identity the row learnt.
  if (ref.acct && row.acct != ref.acct) row = Row{};

  row.provider = ref.provider;
  auto agent = agents::find(ref.provider);
  if (!(agent && agents::of(*agent).quota.names_itself && !row.name.empty())) row.name = ref.name;
  row.active = ref.active;
  row.switchable = ref.switchable;
  if (ref.tier) row.tier = ref.tier;
  if (ref.acct) row.acct = ref.acct;
  if (agents::is(ref.provider, agents::Id::claude))
    row.generation = profile ? std::optional<std::string>(profile->generation) : std::nullopt;
  return row;
}

Row take_row(cache::Cache& cache, const AccountRef& ref) {
  std::optional<ClaudeProfile> profile;
  if (agents::is(ref.provider, agents::Id::claude)) {
    // An unreadable profile counts as none: the row then starts empty, which loses nothing that
    // the next reading cannot bring back.
    if (auto committed = accounts::native_claude::committed(ref.name); committed && *committed)
      profile = ClaudeProfile{(*committed)->generation, (*committed)->acct};
  }
  return take_row(cache, ref, profile);
}

void merge_windows(std::vector<Win>& windows, std::map<std::string, std::int64_t>& observed,
                   const std::vector<Win>& incoming, std::int64_t observed_at,
                   const std::map<std::string, std::int64_t>* per_label) {
  for (const Win& win : incoming) {
    std::int64_t at = observed_at;
    if (per_label) {
      if (auto it = per_label->find(win.label); it != per_label->end()) at = it->second;
    }
    // A label seen later than this reading (kept, or dropped by a newer reading) wins.
    if (auto seen = observed.find(win.label); seen != observed.end() && seen->second > at) continue;
    auto kept = std::find_if(windows.begin(), windows.end(),
                             [&](const Win& w) { return w.label == win.label; });
    if (kept != windows.end())
      *kept = win;
    else
      windows.push_back(win);
    observed[win.label] = at;
  }
}

std::size_t forget_observed_after(std::map<std::string, std::int64_t>& observed, std::int64_t now) {
  return std::erase_if(observed, [&](const auto& seen) { return seen.second > now; });
}

void apply(Row& row, const Outcome& outcome, std::int64_t now) {
  if (!outcome) {
    const Fail& fail = outcome.error();
    row.error = fail.message;
    row.retry_at = fail.retry_at.value_or(now + DEFAULT_RETRY_SECS);
    row.rate_limited = fail.rate_limited;
    return;
  }
  const Fetched& got = *outcome;
  if (got.tier) row.tier = got.tier;
  forget_observed_after(row.window_observed, now);
  std::set<std::string> carried;
  for (const Win& w : got.windows) carried.insert(w.label);
  std::erase_if(row.windows, [&](const Win& w) {
    if (carried.contains(w.label)) return false;
    row.window_observed[w.label] = now;
    return true;
  });
  merge_windows(row.windows, row.window_observed, got.windows, now);
  row.resets = got.resets;
  row.fetched_at = now;
  row.error.reset();
  row.retry_at.reset();
  row.rate_limited = false;
}

std::int64_t last_try(const Row& row) {
  if (row.last_attempt) return *row.last_attempt;
  if (row.fetched_at) return *row.fetched_at;
  return 0;
}

bool retry_pending(const Row& row, std::int64_t now) { return row.retry_at && *row.retry_at > now; }

bool due(const Row& row, std::int64_t now, std::int64_t fresh, bool forced) {
  // A time after now was written before the clock went back: it tells nothing of how long ago
  // the provider was asked, so it neither spaces, postpones nor keeps a fetch. Taken at its word
  // it would keep the old figures as current, unasked, until the clock caught up.
  const bool ahead = last_try(row) > now;
  if (!ahead && saturating::minus(now, last_try(row)) < SPACING_SECS) return false;
  if (!ahead && retry_pending(row, now)) return forced && !row.rate_limited;
  if (!forced && row.fetched_at && *row.fetched_at <= now && saturating::minus(now, *row.fetched_at) < fresh)
    return false;
  return true;
}

std::int64_t fresh_secs(const std::string& provider, bool active) {
  auto agent = agents::find(provider);
  if (!agent) return agents::Quota{}.fresh_active_secs;
  const agents::Quota& quota = agents::of(*agent).quota;
  return active ? quota.fresh_active_secs : quota.fresh_saved_secs;
}

std::vector<AccountRef> sorted(std::vector<AccountRef> refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const AccountRef& a, const AccountRef& b) {
    std::size_t ra = provider_rank(a.provider), rb = provider_rank(b.provider);
    if (ra != rb) return ra < rb;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
  return refs;
}

}  // namespace quota
