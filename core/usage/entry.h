// Claude Code transcript lines and priced usage entries. A transcript holds one JSON object
// per line; the lines that carry a message with a usage object become entries, every other
// line is skipped before any JSON work by a search for the text `"usage":{`. A progress line
// that carries a sub-agent's reply ("data"."message") is an entry of that reply, on the side
// chain.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/usage/arena.h"
#include "core/usage/cost.h"
#include "core/usage/scan.h"
#include "core/usage/usage.h"

namespace usage::pricing {
class PricingMap;
}
namespace usage::paths {
struct Transcript;
}

namespace usage::entry {

enum class Speed { Standard, Fast };

// The 5-minute and 1-hour split of cache writes.
struct CacheCreation {
  std::uint64_t ephemeral_5m_input_tokens = 0;
  std::uint64_t ephemeral_1h_input_tokens = 0;
};

// The token counts of one message.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::optional<Speed> speed;
  std::optional<CacheCreation> cache_creation;

  // All cache writes: the split summed when present, else the undivided count.
  std::uint64_t cache_write_tokens() const;
  // Input, output, cache-read and cache-write tokens together (wrapping like the agents do).
  std::uint64_t total_tokens() const;
};

struct Message {
  Usage usage;
  std::optional<std::string> model;
  std::optional<std::string> id;
};

// An accepted transcript line: only the members accounting reads.
struct Line {
  std::optional<std::string> session_id;
  std::string timestamp;
  std::optional<std::string> version;
  Message message;
  std::optional<double> cost_usd;
  std::optional<std::string> request_id;
  bool is_sidechain = false;
};

// The transcript an entry came from: the session (file name) and project (folder) texts, shared
// by every entry of the file and by the items made of them.
struct Origin {
  std::shared_ptr<const std::string> session;
  std::shared_ptr<const std::string> project;
};

// A day key ("YYYY-MM-DD", or a signed year of up to five digits) held inline.
class DayText {
 public:
  static constexpr std::size_t CAPACITY = 13;
  DayText() = default;
  DayText(std::string_view text) { *this = text; }
  DayText& operator=(std::string_view text) {
    size_ = static_cast<std::uint8_t>(std::min(text.size(), CAPACITY));
    std::copy_n(text.data(), size_, data_);
    return *this;
  }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const DayText& a, std::string_view b) { return a.view() == b; }

 private:
  char data_[CAPACITY] = {};
  std::uint8_t size_ = 0;
};

// One priced usage record, written once where it stays and never destroyed one by one. Its
// texts are views: the ids into the storage of the list that holds it (`Entries`), the model
// names into the process-wide text pool (`intern`), the origin to the list's one `Origin`.
struct Entry {
  std::string_view message_id;  // the message's id; empty: none
  std::string_view request_id;  // the line's requestId; empty: none
  std::string_view session_id;  // the line's sessionId; empty: none
  std::string_view raw_model;   // the message's model; empty: none
  std::string_view model;       // shown name: "<synthetic>" dropped, "-fast" added; empty: none
  const Origin* origin = nullptr;
  Usage usage;
  std::int64_t timestamp_ms = 0;
  double cost = 0;
  DayText day;  // in the report time zone
  bool is_sidechain = false;
  bool unpriced = false;  // the raw model has no price: it is listed, and the cost is 0
};
static_assert(std::is_trivially_destructible_v<Entry>);
static_assert(sizeof(Entry) <= 184);

// The hashes the de-duplicator keys an entry by (`dedup::Dedup::hashes_of`): of its message id
// alone, of its exact key and of its loose key.
struct KeyHashes {
  std::uint64_t message = 0;
  std::uint64_t exact = 0;
  std::uint64_t loose = 0;
};

// The entries of one transcript with the storage their ids point into. Immutable once built
// and shared between the memo and the reports that read it. The entries lie in a chunk of the
// reading thread's arena (see usage/arena.h), written there once.
struct Entries {
  std::span<Entry> entries;
  std::unique_ptr<char[]> text;
  std::unique_ptr<const Origin> origin;  // what the entries read by `read_file` point at
  arena::Block storage;
  arena::Block text_storage;  // the id texts of `read_file`'s entries
  // The entries' key hashes, made by `read_file` while their texts are at hand; empty for a
  // list made otherwise (the de-duplicator then makes them).
  std::span<const KeyHashes> hashes;
  arena::Block hash_storage;

  Entries() = default;
  Entries(Entries&& other) noexcept
      : entries(std::exchange(other.entries, {})),
        text(std::move(other.text)),
        origin(std::move(other.origin)),
        storage(std::move(other.storage)),
        text_storage(std::move(other.text_storage)),
        hashes(std::exchange(other.hashes, {})),
        hash_storage(std::move(other.hash_storage)) {}
  Entries& operator=(Entries&&) = delete;

  // A list of the given entries, copied into the arena; their id texts and origin stay where
  // they are and must outlive the list.
  static Entries of(std::vector<Entry> entries);
};

// A copy of a text that lives until the process ends; equal texts share one copy. For the few
// distinct model names and notes that records carry.
std::string_view intern(std::string_view text);

// What one read needs: the report zone, the price table and the cost mode.
struct ReadContext {
  Zone zone;
  const pricing::PricingMap* prices = nullptr;
  cost::Mode mode = cost::Mode::Auto;
  // Lines longer than this are skipped unread (`scan::read_blocks`).
  std::size_t max_line = scan::MAX_LINE;
};

// The needle every usage line contains, with no blank between the colon and the brace.
inline constexpr std::string_view NEEDLE = "\"usage\":{";

// Finds the needle in a text; npos when absent. Fast enough to run over whole files.
std::size_t find_needle(std::string_view text);

// Parses a line as a transcript line; none when it is not JSON of that shape or carries a
// forbidden null (a null "id", "cwd", "model", ... anywhere in the line).
std::optional<Line> parse_line(std::string_view text);

// Whether a text that parses as JSON holds a forbidden null, found by walking all of it; false for
// a text that does not parse.
bool holds_forbidden_null(std::string_view text);

// Whether a text may hold a forbidden null, told from its text alone: true of every text that
// `holds_forbidden_null` is true of. `parse_line` walks only a line this is true of.
bool may_hold_forbidden_null(std::string_view text);

// A line with its instant in Unix milliseconds, or none when the line is to be skipped: no
// needle, not a usage line, no offset in its timestamp, a malformed version, an empty id.
struct Accepted {
  Line line;
  std::int64_t timestamp_ms;
};
std::optional<Accepted> usage_line(std::string_view text);

// Parses an RFC 3339 instant with an offset ("Z" or +hh:mm) into Unix milliseconds.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Dates and prices one accepted line. The entry's ids are views into `line`, and its origin
// points at `origin`: both must outlive it.
Entry priced(const Line& line, std::int64_t timestamp_ms, const Origin& origin,
             const ReadContext& context);

// Every entry of a transcript in line order; an unreadable file gives none.
Entries read_file(const paths::Transcript& transcript, const ReadContext& context);

// Hands every entry of a transcript to `fn` in line order, as `read_file` lists them, with
// nothing kept: the entry's ids are views into its line, valid during the call only, and its
// origin is `origin`. An unreadable file gives none.
void each_entry(const paths::Transcript& transcript, const Origin& origin, const ReadContext& context,
                const std::function<void(const Entry&)>& fn);

}  // namespace usage::entry
