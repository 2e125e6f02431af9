/*
 * Turns the text of an activity file into a checked map, writes such a map back, and filters and
 * combines maps in memory. Every text passes through `parse`, which checks the JSON shape first
 * and the entries afterwards, so a map from `parse` or `load` holds only entries that
 * `valid_entry` accepts. `load` turns a failure into an empty map, while `save` reports it. `save`
 * writes the parsed map and not the caller's text.
 */
#include "core/insights/activity.h"

#include <charconv>
#include <cmath>

#include "core/fsutil/atomic.h"
#include "core/fsutil/read.h"
#include "core/insights/json.h"
#include "core/insights/report_json.h"
#include "core/jsonio.h"
#include "core/text.h"

namespace insights::activity {

namespace {

// Gives the value of a decimal key, or nothing when it has no digits, another character, or a
// value outside 64 bits. A leading plus is dropped because `from_chars` refuses it: "+5" gives 5,
// "-5" gives -5 and "-" nothing.
std::optional<std::int64_t> hour_of(std::string_view key) {
  std::string_view digits = key;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string text = (neg ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

constexpr std::string_view SHAPE = "activity must be an object of number arrays";
// The limit in bytes, 4 MiB; a text of exactly this size still passes.
constexpr std::size_t MAX_TEXT = 4194304;

}  // namespace

bool valid_entry(std::string_view key, const std::vector<double>& values) {
  if (!hour_of(key) || values.size() > 10) return false;
  for (double d : values)
    if (!std::isfinite(d) || d < 0) return false;
  return true;
}

std::expected<Map, std::string> parse(std::string_view text) {
  if (text.size() > MAX_TEXT) return std::unexpected("activity too large");
  json::element root;
  simdjson::dom::parser parser;
  simdjson::dom::object o;
  if (parser.parse(text.data(), text.size()).get(root) || root.get_object().get(o))
    return std::unexpected(std::string(SHAPE));
  Map map;
  for (auto field : o) {
    simdjson::dom::array a;
    if (field.value.get_array().get(a)) return std::unexpected(std::string(SHAPE));
    std::vector<double> values;
    for (json::element x : a) {
      double d;
      if (!json::get(x, d)) return std::unexpected(std::string(SHAPE));
      values.push_back(d);
    }
    map[std::string(field.key)] = std::move(values);
  }
  // Runs on the finished map, so of several bad entries the first in key order is named, and a bad
  // list replaced by a later equal key goes unnoticed.
  for (const auto& [k, v] : map)
    if (!valid_entry(k, v)) return std::unexpected("bad activity entry " + ::text::quoted(k));
  return map;
}

Map load(const std::filesystem::path& dir) {
  // A longer file would be refused by `parse` anyway.
  auto text = fsutil::read_regular(dir / "activity.json", MAX_TEXT);
  if (!text) return {};
  auto m = parse(*text);
  return m ? std::move(*m) : Map{};
}

std::expected<void, fault::Error> save(const std::filesystem::path& dir, std::string_view text) {
  using fault::Kind;
  auto map = parse(text);
  if (!map) return fault::fail(Kind::invalid_input, map.error());
  std::string bytes;
  try {
    bytes = jsonio::compact(to_json(*map));
  } catch (const std::exception& e) {
    return fault::fail(Kind::invalid_input, e.what());
  }
  // The canonical form can be longer than the text (3 is written 3.0): a file longer than the
  // reader takes would read back as the empty record, so it is not written.
  if (bytes.size() > MAX_TEXT) return fault::fail(Kind::invalid_input, "activity too large");
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  if (auto made = fsutil::create_private_dirs(folder); !made)
    return fault::fail(Kind::storage_failed, ::text::os_error(made.error().value()));
  if (auto written = fsutil::atomic_write(folder / "activity.json", bytes, 0600); !written)
    return fault::fail(Kind::storage_failed, ::text::os_error(written.error().value()));
  return {};
}

Map within(Map map, std::int64_t since, std::int64_t until) {
  Map out;
  for (auto& [k, v] : map) {
    auto h = hour_of(k);
    if (!h) continue;
    std::int64_t start;
    // An hour too large for milliseconds is pinned to the end of the range instead of wrapping
    // into the window. Hour 3000000000000 becomes INT64_MAX, which is never below `until`.
    if (__builtin_mul_overflow(*h, std::int64_t{3600000}, &start)) start = *h < 0 ? INT64_MIN : INT64_MAX;
    if (since <= start && start < until) out.emplace(k, std::move(v));
  }
  return out;
}

void merge(Map& self, Map other) {
  for (auto& [k, v] : other) {
    std::vector<double>& mine = self[k];
    if (mine.size() < v.size()) mine.resize(v.size(), 0.0);
    // Missing positions were filled with zeros, which change neither a sum nor a maximum of
    // non-negative numbers: {1, 2} merged with {3} gives {4, 2}.
    for (std::size_t i = 0; i < v.size(); ++i) mine[i] = i < 9 ? mine[i] + v[i] : std::max(mine[i], v[i]);
  }
}

}  // namespace insights::activity
