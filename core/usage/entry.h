// Claude Code transcript lines and priced usage entries. A transcript holds one JSON object
// per line; the lines that carry a message with a usage object become entries, every other
// line is skipped before any JSON work by a search for the text `"usage":{`.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "usage/arena.h"
#include "usage/cost.h"
#include "usage/usage.h"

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

// One priced usage record. Its texts are views: the ids into the storage of the list that
// holds it (`Entries`), the model names into the process-wide text pool (`intern`).
struct Entry {
  std::string_view message_id;  // the message's id; empty: none
  std::string_view request_id;  // the line's requestId; empty: none
  std::string_view session_id;  // the line's sessionId; empty: none
  std::string_view raw_model;   // the message's model; empty: none
  std::string_view model;       // shown name: "<synthetic>" dropped, "-fast" added; empty: none
  std::shared_ptr<const std::string> session;  // of the transcript's path
  std::shared_ptr<const std::string> project;
  Usage usage;
  std::optional<double> cost_usd;
  std::int64_t timestamp_ms = 0;
  double cost = 0;
  std::string day;  // "YYYY-MM-DD" in the report time zone
  bool is_sidechain = false;
  bool unpriced = false;  // the raw model has no price: it is listed, and the cost is 0
};

// The entries of one transcript with the storage their ids point into. Immutable once built
// and shared between the memo and the reports that read it. The entries lie in a chunk of the
// reading thread's arena (see usage/arena.h), written there once.
struct Entries {
  std::span<Entry> entries;
  std::unique_ptr<char[]> text;
  arena::Block storage;

  Entries() = default;
  Entries(Entries&& other) noexcept
      : entries(std::exchange(other.entries, {})),
        text(std::move(other.text)),
        storage(std::move(other.storage)) {}
  Entries& operator=(Entries&&) = delete;
  ~Entries() { std::destroy(entries.begin(), entries.end()); }

  // A list of the given entries, moved into the arena; their id texts stay where they are and
  // must outlive the list.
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
};

// The needle every usage line contains, with no blank between the colon and the brace.
inline constexpr std::string_view NEEDLE = "\"usage\":{";

// Finds the needle in a text; npos when absent. Fast enough to run over whole files.
std::size_t find_needle(std::string_view text);

// Parses a line as a transcript line; none when it is not JSON of that shape or carries a
// forbidden null (a null "id", "cwd", "model", ... anywhere in the line).
std::optional<Line> parse_line(std::string_view text);

// A line with its instant in Unix milliseconds, or none when the line is to be skipped: no
// needle, not a usage line, no offset in its timestamp, a malformed version, an empty id.
struct Accepted {
  Line line;
  std::int64_t timestamp_ms;
};
std::optional<Accepted> usage_line(std::string_view text);

// Parses an RFC 3339 instant with an offset ("Z" or +hh:mm) into Unix milliseconds.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Dates and prices one accepted line. The entry's ids are views into `line`, which must outlive
// it.
Entry priced(const Line& line, std::int64_t timestamp_ms, std::shared_ptr<const std::string> session,
             std::shared_ptr<const std::string> project, const ReadContext& context);

// Every entry of a transcript in line order; an unreadable file gives none.
Entries read_file(const paths::Transcript& transcript, const ReadContext& context);

}  // namespace usage::entry
