/*
 * Reduces paths, calendar dates, instants and UTF-8 text to plain values that can be compared,
 * grouped and shown. An instant in milliseconds is checked against the representable span, floored
 * to seconds, shifted by the zone's offset and then split into civil fields by one shared
 * function, whether the offset was just looked up or remembered by the clock. The text functions
 * decode one character at a time and treat a byte that does not decode as a character of its own,
 * so malformed input cannot stall their loops.
 */
#include "core/insights/common.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <vector>

#include "core/text.h"  // the shared UTF-8 helpers

namespace insights {

std::string stem(const std::filesystem::path& path) {
  // The last component, ignoring trailing separators (empty components) and "." components
  // after the first: "/a/b/." and "/a/b/" name "b".
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (parts.size() > 1 && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  // A bare root such as "/" or "/." names no file, so it gives the empty text.
  if (parts.empty() || parts.back() == path.root_path() || parts.back() == path.root_directory()) return "";
  std::string n = parts.back().string();
  if (n.empty() || n == "." || n == "..") return "";
  std::size_t dot = n.rfind('.');
  std::string s = (dot == std::string::npos || dot == 0) ? n : n.substr(0, dot);
  return ::text::valid_utf8(s) ? s : std::string();
}

std::optional<usage::Day> parse_iso_day(std::string_view t) {
  auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  // The size test comes first because the tests after it, and `digits`, index the text without a
  // bounds check.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int y, m, d;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return std::nullopt;
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int LEN[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the index stays within the table. For February, 2024 gives 28
  // + 1 = 29 and 1900, divisible by 100 but not by 400, gives 28.
  int max = LEN[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > max) return std::nullopt;
  return usage::Day{y, static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::int32_t days_between(std::string_view first, std::string_view second) {
  auto a = parse_iso_day(first), b = parse_iso_day(second);
  if (!a || !b) return 1;
  std::int64_t d = usage::days_from_civil(*b) - usage::days_from_civil(*a);
  // From 2024-02-28 to 2024-03-01 the difference is 2, so 3 days are counted; a reversed pair
  // would give zero or less and is raised to 1.
  return d + 1 > 1 ? static_cast<std::int32_t>(d + 1) : 1;
}

namespace {

// The civil time of local seconds.
Local local_at(std::int64_t ls) {
  Local out;
  // Flooring keeps the second of the day within 0 to 86399 before 1970 too: -1 gives day -1 and
  // second 86399, which is 23:59.
  out.days = floor_div(ls, 86400);
  std::int64_t sod = ls - out.days * 86400;
  out.hour = static_cast<int>(sod / 3600);
  out.minute = static_cast<int>(sod % 3600 / 60);
  out.day = usage::civil_from_days(out.days);
  // Day 0 was a Thursday, hence the 3; adding 7 first keeps the remainder from being negative. Day
  // -1 gives (-1 + 7 + 3) % 7 = 2, a Wednesday.
  out.weekday = static_cast<int>(((out.days % 7) + 7 + 3) % 7);
  return out;
}

}  // namespace

std::optional<Local> local(const usage::Zone& zone, std::int64_t ms) {
  if (!representable(ms)) return std::nullopt;
  std::int64_t s = floor_div(ms, 1000);
  return local_at(s + zone.offset_at(s));
}

std::optional<std::int64_t> LocalClock::seconds(std::int64_t ms) {
  if (!representable(ms)) return std::nullopt;
  const std::int64_t s = floor_div(ms, 1000);
  // The span is half-open and starts out as [1, 0), which holds no second, so the first call looks
  // the offset up. The members are rewritten here without a lock, so threads must not share a
  // clock.
  if (s < begin_ || s >= end_) {
    const usage::Zone::Span span = zone_.span_at(s);
    begin_ = span.begin, end_ = span.end, offset_ = span.offset;
  }
  return s + offset_;
}

std::optional<Local> LocalClock::operator()(std::int64_t ms) {
  const std::optional<std::int64_t> ls = seconds(ms);
  if (!ls) return std::nullopt;
  return local_at(*ls);
}

std::int64_t day_start_ms(const usage::Zone& zone, const usage::Day& day) {
  return zone.to_unix(usage::days_from_civil(day) * 86400) * 1000;
}

namespace unicode {

namespace {
// Makes the locale on the first call and keeps it for the life of the process. It is null if the
// system has no such locale; `lower` then leaves non-ASCII letters unchanged and `is_alnum`
// refuses them.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, i, cp);
    if (n == 0 || !is_space(cp)) break;
    i += n;
  }
  return t.substr(i);
}

std::string_view trim(std::string_view t) {
  t = trim_start(t);
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = 0, i = 0;
  while (i < t.size()) {
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, i, cp);
    if (n == 0) {
      end = ++i;
      continue;
    }
    i += n;
    // White space moves `i` but not `end`, so a trailing run is cut while spaces between words
    // stay.
    if (!is_space(cp)) end = i;
  }
  return t.substr(0, end);
}

std::string lower(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < t.size()) {
    unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, i, cp);
    if (n == 0) {
      out += t[i++];
      continue;
    }
    // The mapped character may take a different number of bytes, so offsets into the result need
    // not match the input.
    char32_t l = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
    text::append_utf8(out, l);
    i += n;
  }
  return out;
}

bool is_alnum(char32_t cp) {
  // Setting bit 0x20 folds capitals onto small letters; the neighbours '@' and '[' become 0x60 and
  // 0x7B, just outside 'a' to 'z'.
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z');
  locale_t loc = utf8_locale();
  return loc && iswalnum_l(static_cast<wint_t>(cp), loc);
}

std::size_t chars(std::string_view t) {
  std::size_t count = 0, i = 0;
  while (i < t.size()) {
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, i, cp);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view t, std::size_t k) {
  std::size_t i = 0;
  for (std::size_t c = 0; c < k && i < t.size(); ++c) {
    char32_t cp;
    std::size_t n = ::text::decode_utf8(t, i, cp);
    i += n == 0 ? 1 : n;
  }
  // `i` stands after a whole character, so the cut never splits a valid sequence.
  return t.substr(0, i);
}

}  // namespace unicode

std::string title_line(std::string_view t) {
  std::size_t nl = t.find('\n');
  if (nl != std::string_view::npos) {
    t = t.substr(0, nl);
    // Only a carriage return directly before the line feed goes; a text without a line feed keeps
    // its own.
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  }
  return std::string(unicode::first_chars(t, 120));
}

}  // namespace insights
