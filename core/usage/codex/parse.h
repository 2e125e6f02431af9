// Codex session-log parsing: a log is a file of JSON records, one per line; every record that
// reports token counts becomes an event holding the tokens used since the previous report,
// with the model and service tier in force and the instant.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usage::codex::parse {

// Token counters of one report.
struct Raw {
  std::uint64_t input = 0;      // includes cached and cache-written input
  std::uint64_t cached = 0;     // never more than input
  std::uint64_t creation = 0;   // never more than input - cached
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;  // kept, never priced
  std::uint64_t total = 0;      // as the log reports it
  bool operator==(const Raw&) const = default;
};

enum class Tier { Standard, Fast };

struct Event {
  std::string model;  // never empty
  std::int64_t timestamp_ms = 0;
  Raw usage;           // tokens since the previous report
  bool guessed = false;  // no record of the log named a model
  std::optional<Tier> tier;
  bool operator==(const Event&) const = default;
};

struct Parsed {
  std::vector<Event> events;
  // The instant of the first token report when the first two are at most 1000 ms apart.
  std::optional<std::int64_t> burst_start;
  bool operator==(const Parsed&) const = default;
};

// What one line of a log brings to the fold, taken from the line alone. The fold's running
// state (the model and tier in force, the last cumulative totals) is applied only when records
// are folded in line order, so that parts of one log can be read apart and folded afterwards.
struct Record {
  enum class Kind { Model, Tier, Tokens };
  Kind kind = Kind::Tokens;
  std::optional<std::string> model;  // Model: the turn's model; Tokens: the report's own, if any
  std::optional<Tier> tier;          // Tier: the tier set from here on (none: unknown)
  std::int64_t timestamp_ms = 0;     // Tokens
  std::optional<Raw> last, total;    // Tokens: at least one is present
  bool operator==(const Record&) const = default;
};

// The record one line gives, read by a full JSON parse of it; none when the line is not JSON or
// gives no record.
std::optional<Record> record_of_line(std::string_view line);

// The record of a token report written in the compact form Codex writes (no white space, no
// escapes, ASCII texts, numbers without exponents, no "metadata"), read without a JSON parse:
// what `record_of_line` gives for it. None for a line that is not such a report, or that the
// report's form leaves to the full parse: then `record_of_line` decides.
std::optional<Record> quick_token_report(std::string_view line);

// The fold state of one log: feed it every record in line order, then finish it.
class State {
 public:
  // Applies one record given as the text of its line, read by `record_of_line` (however the
  // line is written); a line that is not JSON is passed over.
  void feed(std::string_view line);
  // Applies one record; records must come in line order.
  void apply(Record&& record);
  Parsed finish() &&;

  // The model of an event: the record's model becomes the current one; without any, "gpt-5";
  // "codex-auto-review" stands for the model it ran on at the record's date.
  std::string resolve(const std::optional<std::string>& record_model, std::int64_t timestamp_ms);

  std::optional<Raw> last_total;
  std::vector<Event> events;
  std::vector<std::int64_t> starts;  // at most two
  std::optional<std::string> model;
  std::optional<Tier> tier;
};

// Parses one log; a file that cannot be opened gives an empty result. A line whose text does not
// name a record's type as written ("token_count", "turn_context", "thread_settings_applied",
// none spelled with an escape) is passed over without being parsed.
Parsed read(const std::filesystem::path& path);

// Reads an open log like `read`; its first line (without the line feed) is handed to
// `first_line` when the log has one, so that a caller needing it opens the log only once.
Parsed read_fd(int fd, const std::function<void(std::string_view)>& first_line);

// The records of the lines of an open log that begin at a byte offset in [begin, end)
// (`scan::read_range`), in line order; `first_line` as with `read_fd` when `begin` is 0.
// Safe to call from several threads on one descriptor.
std::vector<Record> read_records(int fd, std::uint64_t begin, std::uint64_t end,
                                 const std::function<void(std::string_view)>& first_line);

// The parse of a log from the records of ranges that tile it, in order: the same as `read_fd`
// of the whole log.
Parsed fold(std::vector<std::vector<Record>>&& ranges);

// An instant: a non-negative integer (seconds up to 10^10, else milliseconds) or an RFC 3339
// text with an offset.
std::optional<std::int64_t> timestamp_text_ms(std::string_view text);

}  // namespace usage::codex::parse
