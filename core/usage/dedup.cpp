#include "usage/dedup.h"

#include <functional>

namespace usage::dedup {
namespace {

std::string_view session_of(const entry::Entry& e) {
  return !e.session_id.empty() ? e.session_id : std::string_view(*e.session);
}

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Which of a kept entry and a newcomer for the same usage stays: true for the newcomer.
bool newcomer_wins(const entry::Entry& kept, const entry::Entry& newcomer) {
  if (kept.is_sidechain != newcomer.is_sidechain) return kept.is_sidechain;
  std::uint64_t a = kept.usage.total_tokens();
  std::uint64_t b = newcomer.usage.total_tokens();
  if (a != b) return b > a;
  return newcomer.usage.speed.has_value() && !kept.usage.speed;
}

}  // namespace

std::size_t Dedup::Hash::operator()(const ExactKey& k) const {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.message);
  if (k.request) seed = mix(seed, h(*k.request));
  if (k.session) seed = mix(mix(seed, h(k.session->first)), std::hash<std::int64_t>{}(k.session->second));
  return seed;
}

std::size_t Dedup::Hash::operator()(const LooseKey& k) const {
  std::hash<std::string_view> h;
  return mix(h(k.message), h(k.session));
}

void Dedup::register_keys(const ExactKey& exact, const LooseKey& loose, std::uint32_t slot) {
  exact_.try_emplace(exact, slot);
  auto [it, inserted] = loose_.try_emplace(loose, Slots{slot});
  if (inserted) return;
  Slots& slots = it->second;
  if (slots.first == slot) return;
  if (slots.more == NONE) {
    slots.more = static_cast<std::uint32_t>(more_.size());
    more_.push_back({slot});
    return;
  }
  auto& list = more_[slots.more];
  for (auto s : list)
    if (s == slot) return;
  list.push_back(slot);
}

void Dedup::reserve(std::size_t entries) {
  kept_.reserve(entries);
  exact_.reserve(entries);
  loose_.reserve(entries);
}

void Dedup::push(const entry::Entry& n) {
  if (n.message_id.empty()) {
    kept_.push_back(&n);
    return;
  }
  std::string_view message = n.message_id;
  std::string_view session = session_of(n);
  ExactKey exact{message, std::nullopt, std::nullopt};
  if (!n.request_id.empty())
    exact.request = n.request_id;
  else
    exact.session = std::pair{session, n.timestamp_ms};
  LooseKey loose{message, session};

  std::optional<std::uint32_t> match;
  if (auto it = exact_.find(exact); it != exact_.end()) {
    match = it->second;
  } else if (auto lit = loose_.find(loose); lit != loose_.end()) {
    auto passes = [&](std::uint32_t s) {
      const entry::Entry& k = *kept_[s];
      bool time = !n.request_id.empty() ? k.timestamp_ms == n.timestamp_ms
                                        : (k.request_id.empty() || k.timestamp_ms == n.timestamp_ms);
      bool chain = n.is_sidechain || k.is_sidechain;
      return time && chain;
    };
    const Slots& slots = lit->second;
    if (passes(slots.first)) {
      match = slots.first;
    } else if (slots.more != NONE) {
      for (auto s : more_[slots.more])
        if (passes(s)) {
          match = s;
          break;
        }
    }
  }

  if (match) {
    if (!newcomer_wins(*kept_[*match], n)) return;
    kept_[*match] = &n;
    register_keys(exact, loose, *match);
    return;
  }
  auto slot = static_cast<std::uint32_t>(kept_.size());
  kept_.push_back(&n);
  register_keys(exact, loose, slot);
}

std::vector<const entry::Entry*> Dedup::into_entries() && { return std::move(kept_); }

}  // namespace usage::dedup
