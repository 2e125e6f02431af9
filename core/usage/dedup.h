// De-duplication of Claude usage entries: one provider message can be recorded in several
// lines and files, on the main chain and on a side chain. Entries are pushed one by one; each
// recorded usage keeps one slot, at the position of its first record, holding the record the
// preference rule chose (main chain over side chain, then more tokens, then a known speed).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "usage/entry.h"

namespace usage::dedup {

class Dedup {
 public:
  // Prepares room for a number of entries.
  void reserve(std::size_t entries);
  // The entry must outlive the de-duplicator: slots refer to it, nothing is copied.
  void push(const entry::Entry& entry);
  // The kept entries in slot order.
  std::vector<const entry::Entry*> into_entries() &&;

 private:
  struct ExactKey {
    std::string_view message;
    std::optional<std::string_view> request;
    std::optional<std::pair<std::string_view, std::int64_t>> session;
    bool operator==(const ExactKey&) const = default;
  };
  struct LooseKey {
    std::string_view message;
    std::string_view session;
    bool operator==(const LooseKey&) const = default;
  };
  struct Hash {
    std::size_t operator()(const ExactKey& k) const;
    std::size_t operator()(const LooseKey& k) const;
  };
  // The slots of one loose key in the order they were added: the first inline, any further
  // ones in `more_`.
  struct Slots {
    std::uint32_t first;
    std::uint32_t more = NONE;
  };
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;

  void register_keys(const ExactKey& exact, const LooseKey& loose, std::uint32_t slot);

  std::vector<const entry::Entry*> kept_;
  std::unordered_map<ExactKey, std::uint32_t, Hash> exact_;
  std::unordered_map<LooseKey, Slots, Hash> loose_;
  std::vector<std::vector<std::uint32_t>> more_;
};

}  // namespace usage::dedup
