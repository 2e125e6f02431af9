// Small text and date helpers of the insights area: the 64-bit text hash that names shards and
// stands for ids, the session id of a history file, Unicode white space and lower-casing for
// the prompt rules, and civil-date helpers over `usage::Zone`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/usage/usage.h"

namespace insights {

// The standard 64-bit FNV-1a hash of the bytes (offset basis 14695981039346656037, prime
// 1099511628211); the empty text hashes to the offset basis.
constexpr std::uint64_t hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The file name of a path without its last extension (a.tar.gz gives a.tar, .bashrc stays);
// empty when the path has no file name or the stem is not valid UTF-8.
std::string stem(const std::filesystem::path& path);

// Calendar days from `first` through `second` ("YYYY-MM-DD"), both counted; at least 1, and 1
// when either text is not a date.
std::int32_t days_between(std::string_view first, std::string_view second);

// Parses an ISO 8601 calendar date "YYYY-MM-DD" (exactly that shape, a real day).
std::optional<usage::Day> parse_iso_day(std::string_view text);

// The representable span of instants, about the years -9999 to 9999.
inline constexpr std::int64_t MIN_MS = -377705023201000;
inline constexpr std::int64_t MAX_MS = 253402207200000;
inline bool representable(std::int64_t ms) { return ms >= MIN_MS && ms <= MAX_MS; }

// Local civil time of an instant in a zone.
struct Local {
  usage::Day day;
  int hour = 0;
  int minute = 0;
  int weekday = 0;  // 0 = Monday ... 6 = Sunday
  std::int64_t days = 0;  // days since 1970-01-01 of `day`
};
// None outside the representable span.
std::optional<Local> local(const usage::Zone& zone, std::int64_t ms);

// `local` for many instants in a row: the zone's offset is looked up again only when an instant
// falls outside the span over which the offset last looked up holds.
class LocalClock {
 public:
  explicit LocalClock(const usage::Zone& zone) : zone_(zone) {}
  std::optional<Local> operator()(std::int64_t ms);
  // The local time of an instant as seconds since the epoch; none outside the representable span.
  std::optional<std::int64_t> seconds(std::int64_t ms);

 private:
  const usage::Zone& zone_;
  std::int64_t begin_ = 1, end_ = 0, offset_ = 0;  // the span, in Unix seconds, and its offset
};

// The first instant (ms) of a civil day in a zone.
std::int64_t day_start_ms(const usage::Zone& zone, const usage::Day& day);

// Floor division.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

namespace unicode {
// Unicode White_Space.
bool is_space(char32_t cp);
// The text without leading (and, for trim, trailing) white space; invalid bytes are not space.
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);
// Lower-cased text (simple Unicode case mapping); invalid bytes are kept as they are.
std::string lower(std::string_view text);
// Unicode alphabetic or numeric.
bool is_alnum(char32_t cp);
// The number of characters (scalar values; an invalid byte counts as one).
std::size_t chars(std::string_view text);
// The first `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n);
}  // namespace unicode

// The first line of a title (up to the first line feed, a carriage return before it removed),
// cut to its first 120 characters.
std::string title_line(std::string_view text);

}  // namespace insights
