// De-duplication of Claude usage entries: one provider message can be recorded in several
// lines and files, on the main chain and on a side chain. Records are pushed one by one; each
// recorded usage keeps one slot, at the position of its first record, holding the record the
// preference rule chose (main chain over side chain, then more tokens, then a known speed).
//
// Records are told apart by 64-bit hashes of their keys and by the little that the rule reads
// (`Mark`), so that what is kept per usage stays small whatever holds the records themselves.
#pragma once
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "core/usage/entry.h"

namespace usage::dedup {

// What the preference rule and the matching of records read of a record.
struct Mark {
  std::int64_t timestamp_ms = 0;
  std::uint64_t total_tokens = 0;  // `Usage::total_tokens`
  bool sidechain = false;
  bool request = false;  // the line has a request id
  bool speed = false;    // the usage names its speed

  static Mark of(const entry::Entry& entry);
};

// The slots of records pushed by their marks and key hashes. The caller keeps whatever it
// needs of each slot's record, its mark included, by slot number: the keeper holds only keys.
class Keeper {
 public:
  using Hashes = entry::KeyHashes;

  // The tables take their memory from `memory`, which must outlive the keeper.
  explicit Keeper(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
      : exact_(memory), loose_(memory), more_(memory) {}

  // What became of a pushed record: a slot of its own (the next number), the record of an
  // earlier slot replaced, or dropped for the record an earlier slot keeps.
  struct Verdict {
    enum class Kind { New, Replaced, Dropped };
    Kind kind;
    std::uint32_t slot;
  };
  // The mark of the record a slot keeps, by slot number.
  using KeptMark = std::function<Mark(std::uint32_t slot)>;
  // A record without a message id (`hashes` null) always takes a slot of its own. The caller
  // records the verdict before the next push.
  Verdict push(const Mark& mark, const Hashes* hashes, const KeptMark& kept);

  std::size_t slots() const { return slots_; }
  void reserve(std::size_t records);

 private:
  // The slots of one loose key in the order they were added: the first inline, any further
  // ones in `more_`.
  struct Slots {
    std::uint32_t first;
    std::uint32_t more = NONE;
  };
  static constexpr std::uint32_t NONE = 0xFFFFFFFF;

  void register_keys(const Hashes& hashes, std::uint32_t slot);

  // A hash table without removal keyed by a 64-bit hash: keys and values in one dense list, and
  // an open-addressing index into it. An index cell holds the item's position + 1 (0: empty)
  // and the top half of its key, so that a probe reads the list only where they agree.
  template <class Value>
  class Table {
   public:
    explicit Table(std::pmr::memory_resource* memory) : items_(memory), index_(memory) {}
    void reserve(std::size_t n);
    Value* find(std::uint64_t key);
    // The value of `key`, inserted as `value` when absent; true when it was inserted.
    std::pair<Value*, bool> try_emplace(std::uint64_t key, Value value);

   private:
    // The key's top half is in the item's index cell.
    struct Item {
      std::uint32_t low;
      Value value;
    };
    void rebuild(std::size_t cells);
    std::pmr::vector<Item> items_;
    std::pmr::vector<std::uint64_t> index_;
  };

  std::size_t slots_ = 0;
  // A record with a request id is keyed by its message and request ids; one without (a Bedrock
  // response, whose content blocks each come in a line of their own with their own time) by its
  // message id within its session. The loose key is the message id within the session.
  Table<std::uint32_t> exact_;
  Table<Slots> loose_;
  std::pmr::vector<std::pmr::vector<std::uint32_t>> more_;
};

class Dedup {
 public:
  // The tables take their memory from `memory`, which must outlive the de-duplicator.
  explicit Dedup(std::pmr::memory_resource* memory = std::pmr::get_default_resource()) : keeper_(memory) {}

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
  std::vector<const entry::Entry*> kept_;
  Keeper keeper_;
};

// The kept entries of several lists pushed, list after list and entry after entry, into one
// de-duplicator; the work is spread over the processors. Usages of different message ids never
// meet, so each worker de-duplicates the message ids of its own share, and the slots are merged
// back in the order their first records arrived.
std::vector<const entry::Entry*> dedup_all(const std::vector<const entry::Entries*>& lists);

}  // namespace usage::dedup
