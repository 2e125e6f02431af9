#include "usage/dedup.h"

#include <algorithm>
#include <functional>

#include "usage/arena.h"
#include "work/par_map.h"

namespace usage::dedup {
namespace {

std::string_view session_of(const entry::Entry& e) {
  return !e.session_id.empty() ? e.session_id : std::string_view(*e.origin->session);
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

namespace {

constexpr std::uint64_t TAG = 0xFFFFFFFF00000000ULL;

std::uint64_t cell_of(std::size_t hash, std::size_t position) {
  return (static_cast<std::uint64_t>(hash) & TAG) | (position + 1);
}

}  // namespace

template <class Key, class Value>
void Dedup::Table<Key, Value>::rebuild(std::size_t cells) {
  index_.assign(cells, 0);
  for (std::size_t k = 0; k < items_.size(); ++k) {
    std::size_t i = items_[k].hash & (cells - 1);
    while (index_[i] != 0) i = (i + 1) & (cells - 1);
    index_[i] = cell_of(items_[k].hash, k);
  }
}

template <class Key, class Value>
void Dedup::Table<Key, Value>::reserve(std::size_t n) {
  items_.reserve(n);
  std::size_t cells = 16;
  while (cells < 2 * n) cells <<= 1;
  if (cells > index_.size()) rebuild(cells);
}

template <class Key, class Value>
Value* Dedup::Table<Key, Value>::find(const Key& key, std::size_t hash) {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t tag = static_cast<std::uint64_t>(hash) & TAG;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint64_t cell = index_[i];
    if (cell == 0) return nullptr;
    if ((cell & TAG) != tag) continue;
    Item& item = items_[static_cast<std::uint32_t>(cell) - 1];
    if (item.key == key) return &item.value;
  }
}

template <class Key, class Value>
std::pair<Value*, bool> Dedup::Table<Key, Value>::try_emplace(const Key& key, std::size_t hash, Value value) {
  if (2 * (items_.size() + 1) > index_.size()) rebuild(index_.empty() ? 16 : 2 * index_.size());
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t tag = static_cast<std::uint64_t>(hash) & TAG;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    std::uint64_t cell = index_[i];
    if (cell == 0) break;
    if ((cell & TAG) != tag) continue;
    Item& item = items_[static_cast<std::uint32_t>(cell) - 1];
    if (item.key == key) return {&item.value, false};
  }
  items_.push_back(Item{key, std::move(value), hash});
  index_[i] = cell_of(hash, items_.size() - 1);
  return {&items_.back().value, true};
}

void Dedup::register_keys(const ExactKey& exact, const LooseKey& loose, const Hashes& hashes,
                          std::uint32_t slot) {
  exact_.try_emplace(exact, hashes.exact, slot);
  auto [found, inserted] = loose_.try_emplace(loose, hashes.loose, Slots{slot});
  if (inserted) return;
  Slots& slots = *found;
  if (slots.first == slot) return;
  if (slots.more == NONE) {
    slots.more = static_cast<std::uint32_t>(more_.size());
    more_.emplace_back().push_back(slot);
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

Dedup::Hashes Dedup::hashes_of(const entry::Entry& n) {
  std::hash<std::string_view> h;
  const std::size_t message_hash = h(n.message_id), session_hash = h(session_of(n));
  return Hashes{message_hash,
                !n.request_id.empty() ? mix(message_hash, h(n.request_id)) : mix(message_hash, session_hash),
                mix(message_hash, session_hash)};
}

void Dedup::push(const entry::Entry& n) {
  if (n.message_id.empty()) {
    kept_.push_back(&n);
    return;
  }
  push(n, hashes_of(n));
}

void Dedup::push(const entry::Entry& n, const Hashes& hashes) {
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
    exact.session = session;
  LooseKey loose{message, session};

  std::optional<std::uint32_t> match;
  if (auto* slot = exact_.find(exact, hashes.exact)) {
    match = *slot;
  } else if (auto* slots_of = loose_.find(loose, hashes.loose)) {
    auto passes = [&](std::uint32_t s) {
      const entry::Entry& k = *kept_[s];
      bool time = !n.request_id.empty() ? k.timestamp_ms == n.timestamp_ms
                                        : (k.request_id.empty() || k.timestamp_ms == n.timestamp_ms);
      bool chain = n.is_sidechain || k.is_sidechain;
      return time && chain;
    };
    const Slots& slots = *slots_of;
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
    register_keys(exact, loose, hashes, *match);
    return;
  }
  auto slot = static_cast<std::uint32_t>(kept_.size());
  kept_.push_back(&n);
  register_keys(exact, loose, hashes, slot);
}

std::vector<const entry::Entry*> Dedup::into_entries() && { return std::move(kept_); }

std::vector<const entry::Entry*> dedup_all(const std::vector<const entry::Entries*>& lists) {
  std::size_t count = 0;
  for (const auto* list : lists) count += list->entries.size();
  // The step's tables live in huge-page memory that is given back (for reuse) at the end.
  std::pmr::monotonic_buffer_resource memory(arena::huge_pages());
  std::pmr::vector<const entry::Entry*> all(&memory);
  all.reserve(count);
  for (const auto* list : lists)
    for (const auto& e : list->entries) all.push_back(&e);

  // A share of a few thousand entries at least: fewer are not worth a thread.
  const std::size_t shares = std::clamp<std::size_t>(count / 4096, 1, std::min<std::size_t>(work::online_processors(), 64));
  constexpr std::uint8_t NO_ID = 0xFF;  // entries without a message id keep their own slot
  // Each entry's key hashes: the reader's, or made here for lists without them, on the workers,
  // in runs of consecutive entries (which lie together; each share's pass below picks entries
  // from all over the lists).
  std::pmr::vector<const Dedup::Hashes*> hashes(all.size(), nullptr, &memory);
  std::pmr::vector<Dedup::Hashes> made(&memory);
  {
    std::size_t missing = 0;
    for (const auto* list : lists)
      if (list->hashes.size() != list->entries.size()) missing += list->entries.size();
    made.resize(missing);
    struct Run {
      std::size_t first, count, made;  // entries [first, first + count) of `all`, from `made[made]` on
    };
    std::vector<Run> runs;
    std::size_t at = 0, next_made = 0;
    for (const auto* list : lists) {
      const std::size_t n = list->entries.size();
      if (list->hashes.size() == n) {
        for (std::size_t k = 0; k < n; ++k) hashes[at + k] = &list->hashes[k];
      } else {
        for (std::size_t k = 0; k < n; ++k) hashes[at + k] = &made[next_made + k];
        for (std::size_t k = 0; k < n; k += 4096)
          runs.push_back(Run{at + k, std::min<std::size_t>(4096, n - k), next_made + k});
        next_made += n;
      }
      at += n;
    }
    auto make_run = [&](const Run& run) {
      for (std::size_t k = 0; k < run.count; ++k) {
        const entry::Entry& e = *all[run.first + k];
        if (!e.message_id.empty()) made[run.made + k] = Dedup::hashes_of(e);
      }
      return 0;
    };
    if (runs.size() <= 1) {
      for (const Run& run : runs) make_run(run);
    } else {
      work::par_map(runs, make_run);
    }
  }
  std::pmr::vector<std::uint8_t> share(all.size(), &memory);
  for (std::size_t i = 0; i < all.size(); ++i)
    share[i] = all[i]->message_id.empty() ? NO_ID : static_cast<std::uint8_t>(hashes[i]->message % shares);

  struct Part {
    std::vector<const entry::Entry*> kept;
    std::vector<std::size_t> first;  // the position in `all` where each slot's first record stood
  };
  std::vector<std::size_t> ids(shares);
  for (std::size_t s = 0; s < shares; ++s) ids[s] = s;
  auto parts = work::par_map(ids, [&](std::size_t s) {
    // One upstream request of about the size the reserved tables take (entries and keys, and
    // an index of two to four cells per entry in each table).
    const std::size_t room = count / shares + count / (4 * shares) + 16;
    std::pmr::monotonic_buffer_resource tables(room * 224, arena::huge_pages());
    Dedup d(&tables);
    d.reserve(room);
    Part part;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (share[i] != s) continue;
      std::size_t before = d.slots();
      d.push(*all[i], *hashes[i]);
      if (d.slots() > before) part.first.push_back(i);
    }
    part.kept = std::move(d).into_entries();
    return part;
  });

  std::pmr::vector<const entry::Entry*> by_position(all.size(), nullptr, &memory);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (share[i] == NO_ID) by_position[i] = all[i];
  for (const Part& part : parts)
    for (std::size_t k = 0; k < part.kept.size(); ++k) by_position[part.first[k]] = part.kept[k];
  std::vector<const entry::Entry*> kept;
  kept.reserve(all.size());
  for (const auto* e : by_position)
    if (e != nullptr) kept.push_back(e);
  return kept;
}

}  // namespace usage::dedup
