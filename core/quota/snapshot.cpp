/*
 * Merges usage snapshots from several sources into one cost per provider. Claude and Codex
 * sessions go into separate tallies, which keep one copy per session and model while counting the
 * repeats. Costs are summed from the kept copies, so every source must be added before a cost is
 * taken.
 */
#include "core/quota/snapshot.h"

#include <cmath>
#include <set>
#include <tuple>

#include "core/saturating.h"

namespace quota::snapshot {

namespace {

std::string canonical(const std::string& session) {
  constexpr std::string_view UUID = "uuid:";
  if (session.starts_with(UUID)) {
    std::string out = session;
    // Only ASCII capitals after the prefix change: "uuid:AB-1" and "uuid:ab-1" both become
    // "uuid:ab-1".
    for (size_t i = UUID.size(); i < out.size(); ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
    return out;
  }
  return session;
}

// A sum that stops at the largest count: a wrapped one would keep the copy with fewer tokens.
std::uint64_t tokens(const Counts& c) { return saturating::sum({c.input, c.output, c.cache_creation, c.cache_read}); }

// Cost is left out, so copies that differ only in price count as duplicates, not as divergent.
bool same_tokens(const Counts& a, const Counts& b) {
  return a.input == b.input && a.output == b.output && a.cache_creation == b.cache_creation &&
         a.cache_read == b.cache_read;
}

double cents(double dollars) { return std::round(dollars * 100.0) / 100.0; }

struct Tally {
  std::map<std::pair<std::string, std::string>, Counts> kept;  // (session, model) -> counts
  std::size_t duplicates = 0;
  std::size_t divergent = 0;

  void add(const std::vector<Sess>& sessions) {
    for (const Sess& s : sessions) {
      std::string id = canonical(s.session);
      for (const auto& [model, counts] : s.models) {
        auto [it, fresh] = kept.try_emplace({id, model}, counts);
        if (fresh) continue;
        if (same_tokens(it->second, counts)) {
          ++duplicates;
          // The first copy may lack a price that a later one has; a price already kept is not
          // replaced.
          if (!it->second.cost) it->second.cost = counts.cost;
        } else {
          ++divergent;
          // The larger copy replaces the whole entry, cost included, even if it has none. On equal
          // totals, such as 10 + 5 against 5 + 10, the earlier copy stays.
          if (tokens(counts) > tokens(it->second)) it->second = counts;
        }
      }
    }
  }

  // The summed cost (absent when nothing above 0 could be summed and a model lacked a price)
  // and the names of the models without a price.
  std::pair<std::optional<double>, std::vector<std::string>> cost() const {
    double sum = 0;
    std::set<std::string> unpriced;
    for (const auto& [k, counts] : kept) {
      // An infinite or NaN cost would spoil the sum, so it counts as no price; a model without
      // tokens is not reported as unpriced.
      if (counts.cost && std::isfinite(*counts.cost))
        sum += *counts.cost;
      else if (tokens(counts) > 0)
        unpriced.insert(k.second);
    }
    std::optional<double> total = cents(sum);
    // With some models priced, the total is partial and the rest are named; with nothing unpriced,
    // a zero sum stays 0.
    if (!(sum > 0) && !unpriced.empty()) total.reset();
    return {total, std::vector<std::string>(unpriced.begin(), unpriced.end())};
  }
};

}  // namespace

Merged merge(const std::vector<std::pair<std::string, Snapshot>>& sources) {
  Tally claude, codex;
  std::string note;
  for (const auto& [name, snap] : sources) {
    claude.add(snap.claude);
    codex.add(snap.codex);
    if (!note.empty()) note += "; ";
    // These are session counts before merging, so a session found in two sources appears in both.
    note += name + " " + std::to_string(snap.claude.size()) + " claude/" +
            std::to_string(snap.codex.size()) + " codex";
  }
  std::size_t duplicates = claude.duplicates + codex.duplicates;
  std::size_t divergent = claude.divergent + codex.divergent;
  if (duplicates != 0) note += "; " + std::to_string(duplicates) + " duplicate model copies";
  if (divergent != 0) note += "; " + std::to_string(divergent) + " divergent copies (estimated)";

  Merged out;
  std::tie(out.claude, out.claude_unpriced) = claude.cost();
  std::tie(out.codex, out.codex_unpriced) = codex.cost();
  out.note = std::move(note);
  return out;
}

}  // namespace quota::snapshot
