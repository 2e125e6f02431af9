// Usage accounting: the options of one usage report, the reader's errors, the report time zone
// and the inclusive day bounds, and the Claude transcripts a report reads (the report itself is
// `make_report`, report.h).
//
// Days are compared as "YYYY-MM-DD" texts (day keys) in the report time zone; bounds hold civil
// days, never instants. Everything here but a `DayKeyer` (which caches as it goes, so each thread
// keeps its own) is a plain value and safe to share between threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage/cost.h"

namespace date {
class time_zone;
}
namespace Posix {
class time_zone;
}

namespace usage {

namespace listing {
class Cache;
}

namespace paths {
struct Transcript;
struct Probe;
using ProbeFn = std::function<Probe(const Transcript&)>;
}

// Which agents a report reads.
enum class Source { All, Claude, Codex };

// The options of one usage report.
struct Options {
  std::optional<std::string> since;     // first day, in a form `parse_day` accepts
  std::optional<std::string> until;     // last day
  std::optional<std::string> timezone;  // zone name for `timezone`; absent: the system zone
  cost::Mode mode = cost::Mode::Auto;
  Source source = Source::All;
  // The folder listings kept between reports that a report from a since day walks the logs'
  // folders through (listing.h), when its caller keeps them; not owned, thread-safe.
  listing::Cache* listings = nullptr;
  // Whether the Claude transcripts' entries stay in the process's memo for its next report
  // (memo.h). A process that makes one report reads without it, holding only what
  // de-duplication and the rows need of each usage instead of every record.
  bool remember = true;
};

// The usage reader's errors; `message()` is the sentence shown to the user. ReversedRange is a
// range of two well-formed days whose first lies after its last (raised by the insights report).
struct Error {
  enum class Kind { NoClaudeDir, UnknownTimezone, InvalidDate, ReversedRange };
  Kind kind;
  // The raw variable value, zone name or day text, exactly as given; for ReversedRange
  // "{first} is after {last}", both days YYYY-MM-DD.
  std::string value;

  std::string message() const;
  bool operator==(const Error&) const = default;
};

// The report time zone: a zone of the system database, a zone of a POSIX rule (a TZ value such
// as "JST-9" or "CET-1CEST,M3.5.0,M10.5.0/3"), or a zone at offset zero (UTC itself, or
// "Etc/Unknown" when the system zone cannot be determined). Cheap to copy.
class Zone {
 public:
  static Zone utc();
  static Zone unknown();
  static Zone of(const date::time_zone* tz);
  // The zone of a POSIX rule; none when the text is not one. A rule that names a daylight-saving
  // time without saying when it starts and ends takes the C library's default (the second
  // Sunday of March to the first Sunday of November, at 02:00).
  static std::optional<Zone> of_rule(std::string_view rule);

  // The time-zone-database name; empty for a zone that has none (a rule's).
  const std::string& name() const { return name_; }
  // The text that tells zones apart for the memos of parsed logs: the database name, or the
  // rule of a rule's zone behind "TZ=" (no database name holds "=").
  const std::string& cache_key() const { return key_; }
  // The offset from UTC in seconds that holds at an instant (Unix seconds), and the instants
  // [begin, end) it holds for.
  struct Span {
    std::int64_t begin = 0, end = 0, offset = 0;
  };
  Span span_at(std::int64_t unix_seconds) const;
  std::int64_t offset_at(std::int64_t unix_seconds) const { return span_at(unix_seconds).offset; }
  // The Unix seconds of a local civil time, resolving a gap to its later side and a fold to its
  // earlier side.
  std::int64_t to_unix(std::int64_t local_seconds) const;
  const date::time_zone* database_zone() const { return tz_; }

 private:
  const date::time_zone* tz_ = nullptr;        // null: a rule's zone or offset zero
  std::shared_ptr<const Posix::time_zone> rule_;  // null: not a rule's zone
  std::string name_;
  std::string key_;
};

// Resolves a zone name: absent or "local" is the system zone, "UTC" is UTC, anything else is
// looked up in the system database (UnknownTimezone when it is not there). The system zone is
// the one TZ names, as the C library reads it: a database name (with or without a leading ":")
// or else a POSIX rule; an empty TZ, or one that is neither, leaves the zone of /etc/localtime.
std::expected<Zone, Error> timezone(const std::optional<std::string>& name);

// A civil day.
struct Day {
  int year = 0;
  unsigned month = 1;
  unsigned day = 1;
  auto operator<=>(const Day&) const = default;
};

// Days since 1970-01-01 of a civil day, and back.
std::int64_t days_from_civil(const Day& day);
Day civil_from_days(std::int64_t days);
// The "YYYY-MM-DD" text of a day.
std::string day_key(const Day& day);

// Parses a day: every '-' is removed and exactly eight digits YYYYMMDD must remain, forming a
// real calendar day; InvalidDate carries the text as given.
std::expected<Day, Error> parse_day(std::string_view text);

// Inclusive day bounds in the report time zone.
struct Bounds {
  Zone tz;
  std::optional<Day> since;
  std::optional<Day> until;

  // Resolves the zone, then `since`, then `until`; the first failure is returned.
  static std::expected<Bounds, Error> make(const Options& options);
  // Whether a day key lies within the bounds (byte-wise text comparison, both ends inclusive).
  bool contains(std::string_view day_key) const;
};

// Turns Unix milliseconds into the day key of the local date in a zone; keeps the zone's
// current offset interval so that consecutive nearby instants cost no database lookup, and the
// last key with the instants it covers, so that instants of one local day cost a comparison.
class DayKeyer {
 public:
  explicit DayKeyer(const Zone& zone) : zone_(zone) {}
  std::string key(std::int64_t unix_ms) { return std::string(day(unix_ms)); }
  // The same key as a view, valid until the next call.
  std::string_view day(std::int64_t unix_ms);

 private:
  const Zone& zone_;
  std::int64_t begin_ = 1, end_ = 0, offset_ = 0;  // cached interval [begin_, end_) in seconds
  std::int64_t day_begin_ms_ = 1, day_end_ms_ = 0;  // the instants `text_` is the key of
  std::string text_;
};

// The transcripts a report reads: every transcript of the data folders; when there is a since
// day, pruned to the since and until days with what `probe` tells of each file
// (`paths::prune_outside`), which runs on the walk's workers as the folders are walked
// (`paths::probed_transcripts`); a since day that does not read as a day probes nothing. Fails
// only when the options do not make bounds.
std::expected<std::vector<paths::Transcript>, Error> claude_files(
    const std::vector<std::filesystem::path>& dirs, const Options& options, const paths::ProbeFn& probe);
// The same with `paths::probe_file`.
std::expected<std::vector<paths::Transcript>, Error> claude_files(
    const std::vector<std::filesystem::path>& dirs, const Options& options);
// The same over the transcripts `paths::transcripts` found, for a caller that walks the folders
// before it knows the options.
std::expected<std::vector<paths::Transcript>, Error> claude_files(
    std::vector<paths::Transcript> files, const Options& options, const paths::ProbeFn& probe);

}  // namespace usage
