// De-duplication of Claude usage entries: one provider message can be recorded in several
// lines and files, on the main chain and on a side chain. Entries are pushed one by one; each
// recorded usage keeps one slot, at the position of its first record, holding the record the
// preference rule chose (main chain over side chain, then more tokens, then a known speed).
#pragma once
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "usage/entry.h"

namespace usage::dedup {

class Dedup {
 public:
  // The tables take their memory from `memory`, which must outlive the de-duplicator.
  explicit Dedup(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : exact_(memory), loose_(memory), more_(memory) {}

  // The number of slots so far.
  std::size_t slots() const { return kept_.size(); }
  // Prepares room for a number of entries.
  void reserve(std::size_t entries);
  // The entry must outlive the de-duplicator: slots refer to it, nothing is copied.
  void push(const entry::Entry& entry);

  // The hashes of an entry's keys, as `push` makes them.
  using Hashes = entry::KeyHashes;
  static Hashes hashes_of(const entry::Entry& entry);
  // `push` with the entry's `hashes_of` made beforehand (by the reader, or by `dedup_all` while
  // it reads the entries in order anyway). An entry without a message id ignores them.
  void push(const entry::Entry& entry, const Hashes& hashes);
  // The kept entries in slot order.
  std::vector<const entry::Entry*> into_entries() &&;

 private:
  // A record with a request id is keyed by its message and request ids; one without (a Bedrock
  // response, whose content blocks each come in a line of their own with their own time) by its
  // message id within its session.
  struct ExactKey {
    std::string_view message;
    std::optional<std::string_view> request;
    std::optional<std::string_view> session;
    bool operator==(const ExactKey&) const = default;
  };
  struct LooseKey {
    std::string_view message;
    std::string_view session;
    bool operator==(const LooseKey&) const = default;
  };
  // The slots of one loose key in the order they were added: the first inline, any further
  // ones in `more_`.
  struct Slots {
    std::uint32_t first;
    std::uint32_t more = NONE;
  };
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;

  void register_keys(const ExactKey& exact, const LooseKey& loose, const Hashes& hashes, std::uint32_t slot);

  // A hash table without removal: keys, values and hashes in one dense list, and an
  // open-addressing index into it, so that no key costs an allocation of its own. An index cell
  // holds the item's position + 1 (0: empty) and the top half of its hash, so that a probe
  // compares keys only where the hashes agree.
  template <class Key, class Value>
  class Table {
   public:
    explicit Table(std::pmr::memory_resource* memory) : items_(memory), index_(memory) {}
    void reserve(std::size_t n);
    Value* find(const Key& key, std::size_t hash);
    // The value of `key`, inserted as `value` when absent; true when it was inserted.
    std::pair<Value*, bool> try_emplace(const Key& key, std::size_t hash, Value value);

   private:
    struct Item {
      Key key;
      Value value;
      std::size_t hash;
    };
    void rebuild(std::size_t cells);
    std::pmr::vector<Item> items_;
    std::pmr::vector<std::uint64_t> index_;
  };

  std::vector<const entry::Entry*> kept_;
  Table<ExactKey, std::uint32_t> exact_;
  Table<LooseKey, Slots> loose_;
  std::pmr::vector<std::pmr::vector<std::uint32_t>> more_;
};

// The kept entries of several lists pushed, list after list and entry after entry, into one
// de-duplicator; the work is spread over the processors. Usages of different message ids never
// meet, so each worker de-duplicates the message ids of its own share, and the slots are merged
// back in the order their first records arrived.
std::vector<const entry::Entry*> dedup_all(const std::vector<const entry::Entries*>& lists);

}  // namespace usage::dedup
