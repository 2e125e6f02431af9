#include "core/usage/usage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <date/tz.h>
// The rule reader names date::hh_mm_ss unqualified where std::chrono's is visible too, which
// C++20 makes ambiguous: it is given the date library's under a name of its own.
namespace date {
template <class Duration>
using posix_hh_mm_ss = hh_mm_ss<Duration>;
}
#define hh_mm_ss posix_hh_mm_ss
#include <date/ptz.h>
#undef hh_mm_ss

#include "core/text.h"
#include "core/work/par_map.h"
#include "core/usage/paths.h"

namespace usage {

std::string Error::message() const {
  switch (kind) {
    case Kind::NoClaudeDir:
      return "no Claude data dir with projects/ found in CLAUDE_CONFIG_DIR=" + text::quoted(value);
    case Kind::UnknownTimezone:
      return "unknown timezone " + text::quoted(value);
    case Kind::InvalidDate:
      return "invalid date " + text::quoted(value) + ": use YYYYMMDD";
    case Kind::ReversedRange:
      return "invalid date range: " + value;
  }
  return value;
}

Zone Zone::utc() {
  Zone z;
  z.name_ = z.key_ = "UTC";
  return z;
}

Zone Zone::unknown() {
  Zone z;
  z.name_ = z.key_ = "Etc/Unknown";
  return z;
}

Zone Zone::of(const date::time_zone* tz) {
  Zone z;
  z.tz_ = tz;
  z.name_ = z.key_ = std::string(tz->name());
  return z;
}

std::optional<Zone> Zone::of_rule(std::string_view rule) {
  // The rule reader takes ASCII only (its character tests are undefined for other bytes).
  if (rule.empty() || std::any_of(rule.begin(), rule.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e;
      }))
    return std::nullopt;
  auto read = [](const std::string& text) -> std::shared_ptr<const Posix::time_zone> {
    try {
      return std::make_shared<const Posix::time_zone>(text);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  // A daylight-saving name without its dates: the dates the C library takes by default (the
  // text after a name without dates does not read as a rule).
  std::shared_ptr<const Posix::time_zone> tz;
  if (rule.find(',') == std::string_view::npos) tz = read(std::string(rule) + ",M3.2.0,M11.1.0");
  if (!tz) tz = read(std::string(rule));
  if (!tz) return std::nullopt;
  Zone z;
  z.rule_ = std::move(tz);
  z.key_ = "TZ=" + std::string(rule);
  return z;
}

Zone::Span Zone::span_at(std::int64_t unix_seconds) const {
  auto of = [](const date::sys_info& info) {
    return Span{info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(), info.offset.count()};
  };
  const date::sys_seconds at{std::chrono::seconds{unix_seconds}};
  if (tz_ != nullptr) return of(tz_->get_info(at));
  if (rule_ != nullptr) return of(rule_->get_info(at));
  return Span{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0};
}

std::int64_t Zone::to_unix(std::int64_t local_seconds) const {
  // Before a gap and at a fold the first interval applies: a skipped time moves to the later
  // side of the gap, a repeated time takes its earlier instant.
  const date::local_seconds local{std::chrono::seconds{local_seconds}};
  if (tz_ != nullptr) return local_seconds - tz_->get_info(local).first.offset.count();
  if (rule_ != nullptr) return local_seconds - rule_->get_info(local).first.offset.count();
  return local_seconds;
}

namespace {

// The zone database loads on its first look-up, and a report's readers look up their zone on
// several threads at once: the look-ups take turns, so that only one thread loads it.
std::mutex zone_lookup;

// The zone of a name: UTC itself (no offsets to look up, so the zone database need not load),
// or one of the zone database; none when the database has no such zone.
std::optional<Zone> named_zone(std::string_view name) {
  if (name == "UTC") return Zone::utc();
  try {
    std::lock_guard turn(zone_lookup);
    return Zone::of(date::locate_zone(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::expected<Zone, Error> timezone(const std::optional<std::string>& name) {
  if (!name || *name == "local") {
    // TZ names the system zone when set, as a database name or else as a POSIX rule;
    // otherwise the zone of /etc/localtime.
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
      std::string_view n(tz);
      if (n.starts_with(':')) n.remove_prefix(1);
      if (std::optional<Zone> zone = named_zone(n)) return *zone;
      if (std::optional<Zone> zone = Zone::of_rule(n)) return *zone;
    }
    try {
      std::lock_guard turn(zone_lookup);
      return Zone::of(date::current_zone());
    } catch (const std::exception&) {
      return Zone::unknown();
    }
  }
  if (std::optional<Zone> zone = named_zone(*name)) return *zone;
  return std::unexpected(Error{Error::Kind::UnknownTimezone, *name});
}

std::int64_t days_from_civil(const Day& d) {
  std::int64_t y = d.year;
  const std::int64_t m = d.month;
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Day civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Day{static_cast<int>(y + (m <= 2)), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

namespace {

void write_day(const Day& d, char* out) {
  int y = d.year;
  out[0] = static_cast<char>('0' + (y / 1000) % 10);
  out[1] = static_cast<char>('0' + (y / 100) % 10);
  out[2] = static_cast<char>('0' + (y / 10) % 10);
  out[3] = static_cast<char>('0' + y % 10);
  out[4] = '-';
  out[5] = static_cast<char>('0' + d.month / 10);
  out[6] = static_cast<char>('0' + d.month % 10);
  out[7] = '-';
  out[8] = static_cast<char>('0' + d.day / 10);
  out[9] = static_cast<char>('0' + d.day % 10);
}

bool valid_day(const Day& d) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
  return d.day <= DAYS[d.month - 1] + (d.month == 2 && leap ? 1u : 0u);
}

}  // namespace

std::string day_key(const Day& d) {
  // Years outside 0..9999 keep their sign and every digit.
  if (d.year < 0 || d.year > 9999) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%+05d-%02u-%02u", d.year, d.month, d.day);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::string s(10, '0');
  write_day(d, s.data());
  return s;
}

std::expected<Day, Error> parse_day(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  auto invalid = std::unexpected(Error{Error::Kind::InvalidDate, std::string(text)});
  if (digits.size() != 8) return invalid;
  for (char c : digits)
    if (c < '0' || c > '9') return invalid;
  Day d{std::stoi(digits.substr(0, 4)), static_cast<unsigned>(std::stoi(digits.substr(4, 2))),
        static_cast<unsigned>(std::stoi(digits.substr(6, 2)))};
  if (!valid_day(d)) return invalid;
  return d;
}

std::expected<Bounds, Error> Bounds::make(const Options& options) {
  auto tz = timezone(options.timezone);
  if (!tz) return std::unexpected(tz.error());
  Bounds b{*tz, std::nullopt, std::nullopt};
  if (options.since) {
    auto d = parse_day(*options.since);
    if (!d) return std::unexpected(d.error());
    b.since = *d;
  }
  if (options.until) {
    auto d = parse_day(*options.until);
    if (!d) return std::unexpected(d.error());
    b.until = *d;
  }
  return b;
}

bool Bounds::contains(std::string_view key) const {
  if (since && key < std::string_view(day_key(*since))) return false;
  if (until) return key <= std::string_view(day_key(*until));
  return true;
}

std::string_view DayKeyer::day(std::int64_t unix_ms) {
  if (unix_ms >= day_begin_ms_ && unix_ms < day_end_ms_) return text_;
  std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  if (seconds < begin_ || seconds >= end_) {
    const Zone::Span span = zone_.span_at(seconds);
    begin_ = span.begin, end_ = span.end, offset_ = span.offset;
  }
  std::int64_t local = seconds + offset_;
  std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  text_ = day_key(civil_from_days(days));
  // The instants of that local day at this offset, within the offset's interval, share the key
  // (kept for instants of years -9999 to 9999, where nothing overflows).
  day_begin_ms_ = 1, day_end_ms_ = 0;
  constexpr std::int64_t LIMIT = 400'000'000'000'000LL;  // ms, beyond year 10000 either way
  if (unix_ms > -LIMIT && unix_ms < LIMIT) {
    std::int64_t first = days * 86400 - offset_, last = first + 86400;  // [first, last) in seconds
    first = std::max(first, begin_), last = std::min(last, end_);
    day_begin_ms_ = first * 1000;
    day_end_ms_ = last * 1000;
  }
  return text_;
}

namespace {

// The span a report's since and until days cover, in milliseconds since the epoch: {from, to},
// with no end for an open until; none without a since day.
std::expected<std::optional<std::pair<std::int64_t, std::int64_t>>, Error> day_span_ms(const Options& options) {
  auto bounds = Bounds::make(options);
  if (!bounds) return std::unexpected(bounds.error());
  if (!bounds->since) return std::nullopt;
  std::int64_t midnight = days_from_civil(*bounds->since) * 86400;
  std::int64_t since_ms = bounds->tz.to_unix(midnight) * 1000;
  std::int64_t end_ms = std::numeric_limits<std::int64_t>::max();
  if (bounds->until && bounds->until->year < 9999)
    end_ms = bounds->tz.to_unix((days_from_civil(*bounds->until) + 1) * 86400) * 1000;
  return std::pair{since_ms, end_ms};
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::expected<std::vector<paths::Transcript>, Error> claude_files(
    const std::vector<std::filesystem::path>& dirs, const Options& options, const paths::ProbeFn& probe) {
  // The folders are walked first: the walk needs no zone, which may still be loading. With a
  // since day (one that reads as a day) each file is probed as soon as its folder is walked.
  if (!options.since || !parse_day(*options.since)) return claude_files(paths::transcripts(dirs), options, probe);
  std::vector<paths::Probed> found = paths::probed_transcripts(dirs, probe, options.listings);
  auto span = day_span_ms(options);
  if (!span) return std::unexpected(span.error());
  // A since day that reads as a day has a span. Only what is kept is sorted: a few transcripts
  // of thousands.
  const auto [since_ms, end_ms] = span->value();
  std::vector<paths::Transcript> kept = paths::prune_outside(std::move(found), since_ms, end_ms, wall_clock_ms());
  paths::sort_transcripts(kept);
  return kept;
}

std::expected<std::vector<paths::Transcript>, Error> claude_files(
    std::vector<paths::Transcript> files, const Options& options, const paths::ProbeFn& probe) {
  auto span = day_span_ms(options);
  if (!span) return std::unexpected(span.error());
  if (!*span) return files;
  return paths::prune_outside(std::move(files), (*span)->first, (*span)->second, wall_clock_ms(), probe);
}

std::expected<std::vector<paths::Transcript>, Error> claude_files(
    const std::vector<std::filesystem::path>& dirs, const Options& options) {
  return claude_files(dirs, options, paths::probe_file);
}

}  // namespace usage
