#include "core/usage/dedup.h"

#include <algorithm>
#include <functional>

#include "core/usage/arena.h"
#include "core/work/par_map.h"

namespace usage::dedup {
namespace {

std::string_view session_of(const entry::Entry& e) {
  return !e.session_id.empty() ? e.session_id : std::string_view(*e.origin->session);
}

// A 64-bit finaliser: every bit of the result depends on every bit of the value.
std::uint64_t fmix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The hash of a pair of hashes of a kind: pairs of other kinds or in the other order differ.
std::uint64_t pair_hash(std::uint64_t first, std::uint64_t second, std::uint64_t kind) {
  return fmix(first * 0x9e3779b97f4a7c15ULL + kind) ^ fmix(second + (kind << 32) + 0x632be59bd9b4e019ULL);
}

// Which of a kept record and a newcomer for the same usage stays: true for the newcomer.
bool newcomer_wins(const Mark& kept, const Mark& newcomer) {
  if (kept.sidechain != newcomer.sidechain) return kept.sidechain;
  if (kept.total_tokens != newcomer.total_tokens) return newcomer.total_tokens > kept.total_tokens;
  return newcomer.speed && !kept.speed;
}

// Whether a newcomer that shares only the loose key of a kept record records the same usage.
bool same_usage(const Mark& kept, const Mark& newcomer) {
  bool time = newcomer.request ? kept.timestamp_ms == newcomer.timestamp_ms
                               : (!kept.request || kept.timestamp_ms == newcomer.timestamp_ms);
  return time && (newcomer.sidechain || kept.sidechain);
}

constexpr std::uint64_t TAG = 0xFFFFFFFF00000000ULL;

std::uint64_t cell_of(std::uint64_t key, std::size_t position) { return (key & TAG) | (position + 1); }

}  // namespace

Mark Mark::of(const entry::Entry& e) {
  return Mark{e.timestamp_ms, e.usage.total_tokens(), e.is_sidechain, !e.request_id.empty(), e.usage.speed.has_value()};
}

template <class Value>
void Keeper::Table<Value>::rebuild(std::size_t cells) {
  // Each item's key is its cell's top half and its own low half: the old cells are walked
  // into the new index, so that every key is whole again.
  std::pmr::vector<std::uint64_t> old(cells, 0, index_.get_allocator());
  old.swap(index_);
  for (std::uint64_t cell : old) {
    if (cell == 0) continue;
    const std::size_t k = static_cast<std::uint32_t>(cell) - 1;
    const std::uint64_t key = (cell & TAG) | items_[k].low;
    std::size_t i = key & (cells - 1);
    while (index_[i] != 0) i = (i + 1) & (cells - 1);
    index_[i] = cell;
  }
}

template <class Value>
void Keeper::Table<Value>::reserve(std::size_t n) {
  items_.reserve(n);
  std::size_t cells = 16;
  while (4 * cells < 5 * n) cells <<= 1;
  if (cells > index_.size()) rebuild(cells);
}

template <class Value>
Value* Keeper::Table<Value>::find(std::uint64_t key) {
  if (index_.empty()) return nullptr;
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t tag = key & TAG;
  for (std::size_t i = key & mask;; i = (i + 1) & mask) {
    std::uint64_t cell = index_[i];
    if (cell == 0) return nullptr;
    if ((cell & TAG) != tag) continue;
    Item& item = items_[static_cast<std::uint32_t>(cell) - 1];
    if (item.low == static_cast<std::uint32_t>(key)) return &item.value;
  }
}

template <class Value>
std::pair<Value*, bool> Keeper::Table<Value>::try_emplace(std::uint64_t key, Value value) {
  // Up to four in five cells taken: the tags keep probes short.
  if (5 * (items_.size() + 1) > 4 * index_.size()) rebuild(index_.empty() ? 16 : 2 * index_.size());
  const std::size_t mask = index_.size() - 1;
  const std::uint64_t tag = key & TAG;
  std::size_t i = key & mask;
  for (;; i = (i + 1) & mask) {
    std::uint64_t cell = index_[i];
    if (cell == 0) break;
    if ((cell & TAG) != tag) continue;
    Item& item = items_[static_cast<std::uint32_t>(cell) - 1];
    if (item.low == static_cast<std::uint32_t>(key)) return {&item.value, false};
  }
  items_.push_back(Item{static_cast<std::uint32_t>(key), std::move(value)});
  index_[i] = cell_of(key, items_.size() - 1);
  return {&items_.back().value, true};
}

void Keeper::register_keys(const Hashes& hashes, std::uint32_t slot) {
  exact_.try_emplace(hashes.exact, slot);
  auto [found, inserted] = loose_.try_emplace(hashes.loose, Slots{slot});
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

void Keeper::reserve(std::size_t records) {
  exact_.reserve(records);
  loose_.reserve(records);
}

Keeper::Verdict Keeper::push(const Mark& mark, const Hashes* hashes, const KeptMark& kept) {
  const auto next = static_cast<std::uint32_t>(slots_);
  if (hashes == nullptr) {
    ++slots_;
    return {Verdict::Kind::New, next};
  }
  std::optional<std::uint32_t> match;
  if (auto* slot = exact_.find(hashes->exact)) {
    match = *slot;
  } else if (auto* slots_of = loose_.find(hashes->loose)) {
    const Slots& slots = *slots_of;
    if (same_usage(kept(slots.first), mark)) {
      match = slots.first;
    } else if (slots.more != NONE) {
      for (auto s : more_[slots.more])
        if (same_usage(kept(s), mark)) {
          match = s;
          break;
        }
    }
  }
  if (match) {
    if (!newcomer_wins(kept(*match), mark)) return {Verdict::Kind::Dropped, *match};
    register_keys(*hashes, *match);
    return {Verdict::Kind::Replaced, *match};
  }
  ++slots_;
  register_keys(*hashes, next);
  return {Verdict::Kind::New, next};
}

void Dedup::reserve(std::size_t entries) {
  kept_.reserve(entries);
  keeper_.reserve(entries);
}

Dedup::Hashes Dedup::hashes_of(const entry::Entry& n) {
  std::hash<std::string_view> h;
  const std::uint64_t message = h(n.message_id), session = h(session_of(n));
  return Hashes{message,
                !n.request_id.empty() ? pair_hash(message, h(n.request_id), 1) : pair_hash(message, session, 2),
                pair_hash(message, session, 3)};
}

void Dedup::push(const entry::Entry& n) {
  if (n.message_id.empty()) {
    push(n, Hashes{});
    return;
  }
  push(n, hashes_of(n));
}

void Dedup::push(const entry::Entry& n, const Hashes& hashes) {
  const Keeper::Verdict verdict = keeper_.push(Mark::of(n), n.message_id.empty() ? nullptr : &hashes,
                                               [&](std::uint32_t slot) { return Mark::of(*kept_[slot]); });
  switch (verdict.kind) {
    case Keeper::Verdict::Kind::New: kept_.push_back(&n); break;
    case Keeper::Verdict::Kind::Replaced: kept_[verdict.slot] = &n; break;
    case Keeper::Verdict::Kind::Dropped: break;
  }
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
