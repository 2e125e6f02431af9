/*
 * Turns a JSON price document into a lookup table and finds the price row for a model name that
 * may carry a provider prefix, a date or other separators. Building reads the fast multipliers
 * first and then the models; a value of the wrong type or a missing key is thrown as `Invalid`
 * deep in the helpers and comes back from `from_json` as an error text. Lookup goes from the
 * strictest match to the loosest and stops at the first step that decides. The process-wide table
 * is built once, on first use or ahead of it on a worker, and is only read afterwards.
 */
#include "core/usage/pricing.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/jsonio.h"
#include "core/work/par_map.h"
#include "usage_prices.h"  // generated: the compiled-in price document

namespace usage::pricing {
namespace {

using Json = jsonio::Json;

// Short model names the agents use for catalogue rows.
constexpr std::pair<std::string_view, std::string_view> ALIASES[] = {
    {"gpt-5.6", "gpt-5.6-sol"},
    {"gpt-5.3-spark", "gpt-5.3-codex-spark"},
    {"gpt-reserve", "gpt-5.6-luna"},
};

std::optional<std::string_view> alias_of(std::string_view name) {
  for (auto [from, to] : ALIASES)
    if (name == from) return to;
  return std::nullopt;
}

// Plain ASCII tests, independent of the locale: a byte outside ASCII counts as a boundary between
// names, not as part of one.
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A document error: a value of the wrong type or a missing key, named by its place.
struct Invalid {
  std::string text;
};

// Does not return, so callers may use the value they just checked without an else branch. A model
// `x` without a cost gives "missing field `cost` at models.x".
[[noreturn]] void fail(const std::string& where, std::string_view what) {
  throw Invalid{std::string(what) + " at " + where};
}

double number(const Json& v, const std::string& where) {
  if (!v.is_number()) fail(where, "invalid type: expected a number");
  return v.get<double>();
}

// A missing key gives nullopt, and so does a null when `null_allowed`; otherwise a null fails as
// any other non-number does. Tier prices allow null, the base cache prices do not.
std::optional<double> optional_number(const Json& obj, const char* key, const std::string& where,
                                      bool null_allowed) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_null() && null_allowed) return std::nullopt;
  return number(*it, where + "." + key);
}

// The result refers into `obj`, so the parsed document must outlive it.
const Json& object_member(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(where, std::string("missing field `") + key + "`");
  if (!it->is_object()) fail(where + "." + key, "invalid type: expected an object");
  return *it;
}

struct TierDoc {
  std::optional<double> input, output, cache_read, cache_write;
  bool usable = false;
  std::uint64_t size = 0;
};

// A tier that cannot be used is not an error: it comes back with `usable` false and the caller
// passes over it. Only values of the wrong type fail.
TierDoc read_tier(const Json& t, const std::string& where) {
  if (!t.is_object()) fail(where, "invalid type: expected an object");
  TierDoc tier;
  tier.input = optional_number(t, "input", where, true);
  tier.output = optional_number(t, "output", where, true);
  tier.cache_read = optional_number(t, "cache_read", where, true);
  tier.cache_write = optional_number(t, "cache_write", where, true);
  auto bound = t.find("tier");
  if (bound == t.end() || bound->is_null()) return tier;
  if (!bound->is_object()) fail(where + ".tier", "invalid type: expected an object");
  std::optional<std::string> type;
  if (auto it = bound->find("type"); it != bound->end() && !it->is_null()) {
    if (!it->is_string()) fail(where + ".tier.type", "invalid type: expected a string");
    type = it->get<std::string>();
  }
  std::optional<std::uint64_t> size;
  if (auto it = bound->find("size"); it != bound->end() && !it->is_null()) {
    // Negative and fractional sizes are refused here; a size of 0 is read but leaves the tier
    // unusable.
    if (!it->is_number_unsigned()) fail(where + ".tier.size", "invalid type: expected an integer");
    size = it->get<std::uint64_t>();
  }
  tier.usable = type == "context" && size && *size > 0;
  tier.size = size.value_or(0);
  return tier;
}

// Parses, with `refuse_repeats` refusing a key repeated inside a record; the maps of models and
// multipliers may repeat a name (the later value wins).
Json parse_document(std::string_view text, bool refuse_repeats) {
  struct Frame {
    std::set<std::string> keys;
    std::string name;  // the key this object is the value of
    int depth;
  };
  // The objects being parsed, outermost first: pushed at an object's start and popped at its end,
  // so the last one is the object a key event belongs to.
  std::vector<Frame> open;
  std::string pending_key;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case E::object_start:
        // `pending_key` is still the key read just before this object, which is how a frame learns
        // its own name.
        open.push_back(Frame{{}, depth == 0 ? "" : pending_key, depth});
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        pending_key = parsed.get<std::string>();
        if (open.empty()) break;
        Frame& f = open.back();
        // Depth and name together pick out the objects where repeats are allowed: the document's
        // top level, "models" at depth 1, and "exact" and "normalized_prefix" at depth 2.
        bool map = f.depth == 0 || (f.depth == 1 && f.name == "models") ||
                   (f.depth == 2 && (f.name == "exact" || f.name == "normalized_prefix"));
        // Only the first repeat is remembered and parsing goes on, so a syntax error further down
        // is reported rather than the repeat.
        if (!f.keys.insert(pending_key).second && !map && !duplicate) duplicate = pending_key;
        break;
      }
      default:
        break;
    }
    // Returning false would make the parser drop the value from the document.
    return true;
  };
  Json doc;
  try {
    doc = refuse_repeats ? Json::parse(text.begin(), text.end(), callback) : Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // The library's messages start with a tag such as "[json.exception.parse_error.101] "; only
    // the text after it is kept.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    throw Invalid{what};
  }
  if (duplicate) throw Invalid{"duplicate field `" + *duplicate + "`"};
  return doc;
}

// The exact lookup of the fast multipliers: one "@default" or "@eu" suffix removed, then the
// name itself or its alias target.
std::optional<double> exact_multiplier(const FastMultipliers& fm, std::string_view text) {
  if (text.size() >= 8 && text.ends_with("@default"))
    text.remove_suffix(8);
  else if (text.size() >= 3 && text.ends_with("@eu"))
    text.remove_suffix(3);
  if (auto it = fm.exact.find(std::string(text)); it != fm.exact.end()) return it->second;
  if (auto target = alias_of(text))
    if (auto it = fm.exact.find(std::string(*target)); it != fm.exact.end()) return it->second;
  return std::nullopt;
}

// Looks at the last occurrence only, which must end the piece or be followed by '-'. With the
// prefix "gpt-5", "x-gpt-5-codex" matches (the rest is "-codex") and "gpt-50" does not (the rest
// is "0").
bool prefix_matches(std::string_view normalized_piece, std::string_view prefix) {
  auto pos = normalized_piece.rfind(prefix);
  if (pos == std::string_view::npos) return false;
  auto rest = normalized_piece.substr(pos + prefix.size());
  return rest.empty() || rest.front() == '-';
}

}  // namespace

std::string normalized(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '.' || c == '@') c = '-';
  return out;
}

// Tries the whole name first, then its pieces between '/' and ':' from left to right. Within a
// piece an exact multiplier goes before a prefix, and among the prefixes the first in the list
// wins, so their order matters.
double FastMultipliers::multiplier_for(std::string_view name) const {
  if (auto m = exact_multiplier(*this, name)) return *m;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/:", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(start, end - start);
    if (auto m = exact_multiplier(*this, piece)) return *m;
    std::string norm = normalized(piece);
    for (const auto& [prefix, multiplier] : normalized_prefix)
      if (prefix_matches(norm, prefix)) return multiplier;
    // For the last piece `end` is the name's size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return 1.0;
}

// The length checks leave at least one character before the date, so the result is empty only for
// an empty name. "m-2025-01-31" (12 characters) and "m-20250131" (10) both give "m". The result is
// a view into `name`.
std::string_view without_date_suffix(std::string_view name) {
  auto digits = [&](std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i)
      if (!is_digit(name[i])) return false;
    return true;
  };
  std::size_t n = name.size();
  if (n >= 12) {
    std::size_t s = n - 11;
    if (name[s] == '-' && digits(s + 1, 4) && name[s + 5] == '-' && digits(s + 6, 2) &&
        name[s + 8] == '-' && digits(s + 9, 2))
      return name.substr(0, s);
  }
  if (n >= 10) {
    std::size_t s = n - 9;
    if (name[s] == '-' && digits(s + 1, 8)) return name.substr(0, s);
  }
  return name;
}

// An occurrence counts when no letter or digit touches it on either side and it does not run on
// into a longer version. "gpt-5" is found in "openai/gpt-5-codex" but not in "gpt-5.1", where the
// digit after the dot makes another version; in "gpt-5-20250131" the eight digits are a date, so
// it is found. An occurrence that fails moves the search on to the next.
bool contains_key(std::string_view haystack, std::string_view key) {
  std::size_t from = 0;
  while (from <= haystack.size()) {
    std::size_t pos = haystack.find(key, from);
    if (pos == std::string_view::npos) return false;
    std::size_t end = pos + key.size();
    // An empty key is found wherever the search starts, so without the extra step the loop would
    // stay in place.
    from = key.empty() ? end + 1 : end;
    if (pos > 0 && is_alnum(haystack[pos - 1])) continue;
    if (end == haystack.size()) return true;
    char c = haystack[end];
    if (is_alnum(c)) continue;
    // A separator can only continue a version when the key ends in a digit: "claude-sonnet" is
    // therefore found in "claude-sonnet-4".
    if (key.empty() || (c != '-' && c != '.') || !is_digit(key.back())) return true;
    if (end + 1 == haystack.size()) return true;
    if (!is_digit(haystack[end + 1])) return true;
    // Eight digits after the separator are a release date, not a version.
    std::size_t d = end + 1;
    while (d < haystack.size() && is_digit(haystack[d])) ++d;
    if (d - (end + 1) == 8 && (d == haystack.size() || !is_alnum(haystack[d]))) return true;
  }
  return false;
}

std::expected<PricingMap, std::string> PricingMap::from_json(std::string_view document, bool refuse_repeats) {
  try {
    Json doc = parse_document(document, refuse_repeats);
    if (!doc.is_object()) fail("document", "invalid type: expected an object");
    // Read before the models because each row stores its fast multiplier as it is built.
    const Json& fast_doc = object_member(doc, "fastMultipliers", "document");
    FastMultipliers fast;
    for (const auto& [key, value] : object_member(fast_doc, "exact", "fastMultipliers").items())
      fast.exact[key] = number(value, "fastMultipliers.exact." + key);
    const Json& prefixes = object_member(fast_doc, "normalized_prefix", "fastMultipliers");
    for (const auto& [key, value] : prefixes.items())
      fast.normalized_prefix.emplace_back(key,
                                          number(value, "fastMultipliers.normalized_prefix." + key));

    PricingMap map;
    for (const auto& [name, record] : object_member(doc, "models", "document").items()) {
      std::string where = "models." + name;
      if (!record.is_object()) fail(where, "invalid type: expected an object");
      const Json& cost = object_member(record, "cost", where);
      where += ".cost";
      auto input = cost.find("input");
      auto output = cost.find("output");
      if (input == cost.end()) fail(where, "missing field `input`");
      if (output == cost.end()) fail(where, "missing field `output`");
      double in = number(*input, where + ".input");
      double out = number(*output, where + ".output");
      auto cache_read = optional_number(cost, "cache_read", where, false);
      auto cache_write = optional_number(cost, "cache_write", where, false);
      std::optional<TierDoc> chosen;
      if (auto tiers = cost.find("tiers"); tiers != cost.end()) {
        if (!tiers->is_array()) fail(where + ".tiers", "invalid type: expected an array");
        for (std::size_t i = 0; i < tiers->size(); ++i) {
          TierDoc tier = read_tier((*tiers)[i], where + ".tiers[" + std::to_string(i) + "]");
          // Of several usable tiers the one with the smallest size is kept, and the first of equal
          // ones.
          if (tier.usable && (!chosen || tier.size < chosen->size)) chosen = tier;
        }
      }
      bool exact_only = false;
      if (auto it = record.find("exactOnly"); it != record.end()) {
        if (!it->is_boolean()) fail(where, "invalid type: `exactOnly` expects a boolean");
        exact_only = it->get<bool>();
      }
      // Rows with no price for input and output get no entry, so `lists` is false for them. This
      // comes after the checks, so a malformed free row still fails the document.
      if (in == 0 && out == 0) continue;

      constexpr double M = 1'000'000.0;
      Pricing p;
      p.input = in / M;
      p.output = out / M;
      // The document gives dollars per million tokens. An input of 3 becomes 0.000003 per token
      // and, with no cache prices listed, 0.00000375 for cache writes and 0.0000003 for cache
      // reads.
      p.cache_write = cache_write ? *cache_write / M : 1.25 * p.input;
      p.cache_read = cache_read ? *cache_read / M : 0.1 * p.input;
      p.cache_read_listed = cache_read.has_value();
      if (chosen) {
        p.tier_size = chosen->size;
        // A price the tier leaves out stays empty; it is not derived from the tier's input as the
        // base cache prices are.
        auto per_token = [](std::optional<double> v) -> std::optional<double> {
          if (!v) return std::nullopt;
          return *v / M;
        };
        p.tier_input = per_token(chosen->input);
        p.tier_output = per_token(chosen->output);
        p.tier_cache_write = per_token(chosen->cache_write);
        p.tier_cache_read = per_token(chosen->cache_read);
      }
      p.fast = fast.multiplier_for(name);

      // A repeated name replaces the earlier row everywhere.
      map.exact_only_.erase(name);
      std::erase_if(map.open_, [&](const Open& o) { return o.name == name; });
      if (exact_only) {
        // Exact-only rows stay out of `open_`, so the containment search cannot reach them. Two
        // different names with one normalized form, such as "m-1.5" and "m-1-5", leave nullopt
        // there, and it stays so for any further name.
        std::string norm = normalized(name);
        auto [it, inserted] = map.normalized_.try_emplace(norm, name);
        if (!inserted && it->second && *it->second != name) it->second = std::nullopt;
        map.exact_only_.insert(name);
      } else {
        map.open_.push_back(Open{name, normalized(name), p});
      }
      map.by_name_[name] = p;
    }
    return map;
  } catch (const Invalid& e) {
    return std::unexpected(e.text);
  }
}

std::optional<Pricing> PricingMap::find(std::string_view model) const {
  std::string name(model);
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  // An alias whose target has no row falls through to the later steps.
  if (auto target = alias_of(model))
    if (auto it = by_name_.find(std::string(*target)); it != by_name_.end()) return it->second;
  std::string norm = normalized(model);
  if (auto it = normalized_.find(norm); it != normalized_.end()) {
    // An ambiguous name ends the search here rather than getting the price of a merely similar
    // row.
    if (!it->second) return std::nullopt;
    if (auto hit = by_name_.find(*it->second); hit != by_name_.end()) return hit->second;
    return std::nullopt;
  }
  if (auto base = without_date_suffix(model); base.size() != model.size())
    if (auto it = by_name_.find(std::string(base)); it != by_name_.end()) return it->second;

  const Open* best = nullptr;
  for (const Open& o : open_) {
    // Tested in both directions, as written and normalized, so a shortened model name can also
    // find a longer catalogue name.
    bool match = contains_key(model, o.name) || contains_key(o.name, model) ||
                 contains_key(norm, o.normalized) || contains_key(o.normalized, norm);
    if (!match) continue;
    // The longest name is the most specific; equal lengths go to the name that sorts first, so the
    // result does not depend on the order of the rows.
    if (!best || o.name.size() > best->name.size() ||
        (o.name.size() == best->name.size() && o.name < best->name))
      best = &o;
  }
  if (best) return best->pricing;
  return std::nullopt;
}

std::string_view embedded_document() { return usage_prices; }

namespace {
// Only saves starting a needless worker. What makes the build happen once is the static in
// `embedded`, on which other threads wait.
std::atomic<bool> EMBEDDED_BUILT{false};
}  // namespace

const PricingMap& embedded() {
  static const PricingMap table = [] {
    // Checked for repeated fields by a test, not at every start (a third of the build).
    auto built = PricingMap::from_json(usage_prices, false);
    // There are no prices to fall back on, so a document that cannot be read ends the process.
    if (!built) {
      std::fprintf(stderr, "embedded pricing.json parses: %s\n", built.error().c_str());
      std::abort();
    }
    EMBEDDED_BUILT = true;
    return std::move(*built);
  }();
  return table;
}

work::Beside build_embedded_beside() {
  // Two callers may both see false and start a worker: one builds the table and the other waits
  // for it.
  if (EMBEDDED_BUILT) return {};
  return work::beside([] { embedded(); });
}

// Works on a copy, so the table's row keeps its prices. When the tier has no input price, its
// cache-read price becomes empty too.
Pricing cache_reads_at_input_unless_listed(Pricing p) {
  if (!p.cache_read_listed) {
    p.cache_read = p.input;
    p.tier_cache_read = p.tier_input;
  }
  return p;
}

}  // namespace usage::pricing
