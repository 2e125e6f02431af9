#include "core/usage/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <simdjson.h>

#include "core/saturating.h"
#include "core/usage/dedup.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"
#include "core/fsutil/fd.h"
#include "core/usage/scan.h"

namespace usage::entry {
namespace {

static_assert(scan::PADDING >= simdjson::SIMDJSON_PADDING);

using simdjson::dom::element;
using simdjson::dom::element_type;

// Lines nested this deep or deeper are refused, as a strict reader would.
constexpr std::size_t MAX_DEPTH = 127;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    if (p.allocate(1 << 16, MAX_DEPTH) != simdjson::SUCCESS) std::abort();
    return p;
  }();
  return parser;
}

constexpr std::string_view FORBIDDEN_NULL_KEYS[] = {
    "id",      "cwd",       "model",     "speed",
    "costUSD", "version",   "sessionId", "requestId",
    "isApiErrorMessage", "cache_read_input_tokens", "cache_creation_input_tokens"};

bool forbidden_null_key(std::string_view key) {
  for (auto k : FORBIDDEN_NULL_KEYS)
    if (k == key) return true;
  return false;
}

// Progress along the paths whose array elements may carry a null model: the message's usage
// iterations, /message/usage/iterations, and those of a message carried in a progress line,
// /data/message/message/usage/iterations or /data/message/usage/iterations. -1: off the path.
struct PathState {
  int a = 0;
  int b = 0;
  int c = 0;
};
constexpr std::string_view PATH_A[] = {"message", "usage", "iterations"};
constexpr std::string_view PATH_B[] = {"data", "message", "message", "usage", "iterations"};
constexpr std::string_view PATH_C[] = {"data", "message", "usage", "iterations"};

PathState step(PathState s, std::string_view key) {
  PathState next{-1, -1, -1};
  if (s.a >= 0 && s.a < 3 && PATH_A[s.a] == key) next.a = s.a + 1;
  if (s.b >= 0 && s.b < 5 && PATH_B[s.b] == key) next.b = s.b + 1;
  if (s.c >= 0 && s.c < 4 && PATH_C[s.c] == key) next.c = s.c + 1;
  return next;
}

// Whether a value holds a forbidden null. `allowed` is true for the direct elements of one of
// the two iterations arrays, whose null model is tolerated.
bool has_bad_null(element value, PathState path, bool allowed) {
  switch (value.type()) {
    case element_type::ARRAY: {
      bool elements_allowed = path.a == 3 || path.b == 5 || path.c == 4;
      simdjson::dom::array array = value.get_array().value_unsafe();
      for (element child : array)
        if (has_bad_null(child, PathState{-1, -1, -1}, elements_allowed)) return true;
      return false;
    }
    case element_type::OBJECT: {
      simdjson::dom::object object = value.get_object().value_unsafe();
      for (auto field : object) {
        if (field.value.is_null()) {
          if (forbidden_null_key(field.key) && !(allowed && field.key == "model")) return true;
          continue;
        }
        if (has_bad_null(field.value, step(path, field.key), false)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

bool read_u64(element v, std::uint64_t& out) {
  return v.get_uint64().get(out) == simdjson::SUCCESS;
}

// An accepted line's members as views into the parser's buffers, valid until the thread's
// next parse: the reader copies only what it keeps.
struct LineView {
  std::optional<std::string_view> session_id;
  std::string_view timestamp;
  std::optional<std::string_view> version;
  std::optional<std::string_view> model;
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> request_id;
  Usage usage;
  std::optional<double> cost_usd;
  bool is_sidechain = false;
};

// An optional text member: a string, or null (absent); anything else fails.
bool read_text(element v, std::optional<std::string_view>& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out = s;
  return true;
}

bool read_usage(element v, Usage& usage) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  unsigned seen = 0;
  bool has_input = false, has_output = false;
  for (auto field : obj) {
    std::string_view key = field.key;
    unsigned bit = 0;
    bool ok = true;
    if (key == "input_tokens") {
      bit = 1, ok = read_u64(field.value, usage.input_tokens), has_input = true;
    } else if (key == "output_tokens") {
      bit = 2, ok = read_u64(field.value, usage.output_tokens), has_output = true;
    } else if (key == "cache_creation_input_tokens") {
      bit = 4, ok = read_u64(field.value, usage.cache_creation_input_tokens);
    } else if (key == "cache_read_input_tokens") {
      bit = 8, ok = read_u64(field.value, usage.cache_read_input_tokens);
    } else if (key == "speed") {
      bit = 16;
      std::string_view s;
      if (field.value.get_string().get(s) != simdjson::SUCCESS)
        ok = false;
      else if (s == "standard")
        usage.speed = Speed::Standard;
      else if (s == "fast")
        usage.speed = Speed::Fast;
      else
        ok = false;
    } else if (key == "cache_creation") {
      bit = 32;
      if (!field.value.is_null()) {
        simdjson::dom::object split;
        if (field.value.get_object().get(split) != simdjson::SUCCESS) return false;
        CacheCreation cc;
        unsigned split_seen = 0;
        for (auto part : split) {
          unsigned pbit = 0;
          std::uint64_t* target = nullptr;
          if (part.key == "ephemeral_5m_input_tokens")
            pbit = 1, target = &cc.ephemeral_5m_input_tokens;
          else if (part.key == "ephemeral_1h_input_tokens")
            pbit = 2, target = &cc.ephemeral_1h_input_tokens;
          else
            continue;
          if (split_seen & pbit) return false;
          split_seen |= pbit;
          // A count that is there must be a count: null is no more a number than a text.
          if (!read_u64(part.value, *target)) return false;
        }
        usage.cache_creation = cc;
      }
    } else {
      continue;
    }
    if (!ok || (seen & bit)) return false;
    seen |= bit;
  }
  return has_input && has_output;
}

bool read_message(element v, LineView& line) {
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  unsigned seen = 0;
  bool has_usage = false;
  for (auto field : obj) {
    std::string_view key = field.key;
    unsigned bit;
    bool ok;
    if (key == "usage")
      bit = 1, ok = read_usage(field.value, line.usage), has_usage = true;
    else if (key == "model")
      bit = 2, ok = read_text(field.value, line.model);
    else if (key == "id")
      bit = 4, ok = read_text(field.value, line.message_id);
    else
      continue;
    if (!ok || (seen & bit)) return false;
    seen |= bit;
  }
  return has_usage;
}

std::optional<LineView> read_line(element root, bool carried = false);

// The assistant message a progress line carries (a sub-agent's reply copied into the main
// transcript): "data"."message" holds either the assistant's line or the message itself. The
// carried line's members stand in for the progress line's; the progress line gives those it
// lacks. The reply is the sub-agent's, so a side chain's.
bool read_carried(element data, LineView& line) {
  simdjson::dom::object obj;
  if (data.get_object().get(obj) != simdjson::SUCCESS) return false;
  element carried;
  if (obj["message"].get(carried) != simdjson::SUCCESS) return false;
  simdjson::dom::object message;
  if (carried.get_object().get(message) != simdjson::SUCCESS) return false;
  element ignored;
  if (message["usage"].get(ignored) == simdjson::SUCCESS) {
    if (!read_message(carried, line)) return false;
  } else {
    std::optional<LineView> inner = read_line(carried, true);
    if (!inner) return false;
    if (!inner->timestamp.empty()) line.timestamp = inner->timestamp;
    if (inner->session_id) line.session_id = inner->session_id;
    if (inner->version) line.version = inner->version;
    if (inner->request_id) line.request_id = inner->request_id;
    if (inner->cost_usd) line.cost_usd = inner->cost_usd;
    line.model = inner->model;
    line.message_id = inner->message_id;
    line.usage = inner->usage;
  }
  line.is_sidechain = true;
  return true;
}

// A transcript line, or with `carried` the assistant line a progress line carries, whose
// timestamp may be left to the progress line.
std::optional<LineView> read_line(element root, bool carried) {
  simdjson::dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  LineView line;
  unsigned seen = 0;
  bool has_timestamp = false, has_message = false, progress = false;
  std::optional<element> data;
  for (auto field : obj) {
    std::string_view key = field.key;
    unsigned bit;
    bool ok = true;
    if (key == "sessionId") {
      bit = 1, ok = read_text(field.value, line.session_id);
    } else if (key == "timestamp") {
      bit = 2;
      std::string_view s;
      ok = field.value.get_string().get(s) == simdjson::SUCCESS;
      if (ok) line.timestamp = s, has_timestamp = true;
    } else if (key == "version") {
      bit = 4, ok = read_text(field.value, line.version);
    } else if (key == "message") {
      bit = 8, ok = read_message(field.value, line), has_message = true;
    } else if (key == "costUSD") {
      bit = 16;
      if (!field.value.is_null()) {
        double cost;
        ok = field.value.get_double().get(cost) == simdjson::SUCCESS;
        if (ok) line.cost_usd = cost;
      }
    } else if (key == "requestId") {
      bit = 32, ok = read_text(field.value, line.request_id);
    } else if (key == "isSidechain") {
      bit = 64;
      if (!field.value.is_null()) {
        bool flag;
        ok = field.value.get_bool().get(flag) == simdjson::SUCCESS;
        if (ok) line.is_sidechain = flag;
      }
    } else if (key == "type") {
      std::string_view type;
      progress = !carried && field.value.get_string().get(type) == simdjson::SUCCESS && type == "progress";
      continue;
    } else if (key == "data") {
      data = field.value;
      continue;
    } else {
      continue;
    }
    if (!ok || (seen & bit)) return std::nullopt;
    seen |= bit;
  }
  if (!has_message && progress && data) {
    if (!read_carried(*data, line)) return std::nullopt;
    has_message = true;
    has_timestamp = has_timestamp || !line.timestamp.empty();
  }
  if (!(has_timestamp || carried) || !has_message) return std::nullopt;
  return line;
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses a line that has at least `scan::PADDING` readable bytes after its end.
std::optional<LineView> parse_padded(std::string_view text) {
  element root;
  if (thread_parser().parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  if (may_hold_forbidden_null(text) && has_bad_null(root, PathState{}, false)) return std::nullopt;
  return read_line(root);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool version_ok(std::string_view v) {
  auto d1 = v.find('.');
  if (d1 == std::string_view::npos) return false;
  auto d2 = v.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  std::string_view rest = v.substr(d2 + 1);
  return all_digits(v.substr(0, d1)) && all_digits(v.substr(d1 + 1, d2 - d1 - 1)) &&
         !rest.empty() && rest[0] >= '0' && rest[0] <= '9';
}

bool non_empty_if_present(const std::optional<std::string_view>& s) { return !s || !s->empty(); }

// The line's instant when it passes the acceptance rules.
std::optional<std::int64_t> accept(const LineView& line) {
  auto ms = parse_rfc3339_ms(line.timestamp);
  if (!ms) return std::nullopt;
  if (line.version && !version_ok(*line.version)) return std::nullopt;
  if (!non_empty_if_present(line.session_id) || !non_empty_if_present(line.request_id) ||
      !non_empty_if_present(line.message_id) || !non_empty_if_present(line.model))
    return std::nullopt;
  return ms;
}

std::optional<std::string> owned(const std::optional<std::string_view>& s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

Line to_line(const LineView& v) {
  Line l;
  l.session_id = owned(v.session_id);
  l.timestamp = std::string(v.timestamp);
  l.version = owned(v.version);
  l.message.usage = v.usage;
  l.message.model = owned(v.model);
  l.message.id = owned(v.message_id);
  l.cost_usd = v.cost_usd;
  l.request_id = owned(v.request_id);
  l.is_sidechain = v.is_sidechain;
  return l;
}

LineView view_of(const Line& l) {
  LineView v;
  if (l.session_id) v.session_id = *l.session_id;
  v.timestamp = l.timestamp;
  if (l.version) v.version = *l.version;
  if (l.message.model) v.model = *l.message.model;
  if (l.message.id) v.message_id = *l.message.id;
  if (l.request_id) v.request_id = *l.request_id;
  v.usage = l.message.usage;
  v.cost_usd = l.cost_usd;
  v.is_sidechain = l.is_sidechain;
  return v;
}

const scan::Finder& needle_finder() {
  static const scan::Finder finder(NEEDLE);
  return finder;
}

// The interned model names of the last model a file used, so that a file interns each of its
// models once.
struct ModelCache {
  std::string raw;
  std::string_view raw_view, plain, fast;
  const std::optional<pricing::Pricing>* found = nullptr;  // the raw model's price entry
};

// The price entry of a model, looked up once per model and thread, not once per record.
const std::optional<pricing::Pricing>& price_entry(const pricing::PricingMap& prices,
                                                   std::string_view model) {
  thread_local const pricing::PricingMap* table = nullptr;
  thread_local std::unordered_map<std::string_view, std::optional<pricing::Pricing>> found;
  if (table != &prices) {
    found.clear();
    table = &prices;
  }
  std::string_view name = intern(model);  // keys live as long as the process
  auto it = found.find(name);
  if (it == found.end()) it = found.emplace(name, prices.find(model)).first;
  return it->second;
}

// Fills `e`, a fresh entry, with the dated and priced line.
void price_into(Entry& e, const LineView& line, std::int64_t timestamp_ms, const Origin& origin,
                const ReadContext& context, DayKeyer& keyer, ModelCache& models) {
  e.day = keyer.day(timestamp_ms);
  std::optional<std::string_view> raw_model = line.model;
  if (raw_model) {
    if (models.raw_view.empty() || models.raw != *raw_model) {
      models.raw = *raw_model;
      models.raw_view = intern(*raw_model);
      models.plain = *raw_model == "<synthetic>" ? std::string_view() : models.raw_view;
      models.fast = models.plain.empty() ? std::string_view() : intern(models.raw + "-fast");
      models.found = &price_entry(*context.prices, *raw_model);
    }
    e.raw_model = models.raw_view;
    e.model = line.usage.speed == Speed::Fast ? models.fast : models.plain;
  }
  static const std::optional<pricing::Pricing> none;
  auto result = cost::price_found(raw_model, line.usage, line.cost_usd, context.mode,
                                  raw_model ? *models.found : none);
  if (auto* c = std::get_if<double>(&result))
    e.cost = *c;
  else
    e.unpriced = true;
  if (line.message_id) e.message_id = *line.message_id;
  if (line.request_id) e.request_id = *line.request_id;
  if (line.session_id) e.session_id = *line.session_id;
  e.usage = line.usage;
  e.is_sidechain = line.is_sidechain;
  e.origin = &origin;
  e.timestamp_ms = timestamp_ms;
}

int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

bool holds_forbidden_null(std::string_view text) {
  thread_local std::string padded;
  padded.assign(text);
  padded.append(scan::PADDING, ' ');
  element root;
  if (thread_parser().parse(padded.data(), text.size(), false).get(root) != simdjson::SUCCESS) return false;
  return has_bad_null(root, PathState{}, false);
}

// Whether a line that parsed as JSON may hold a null member of a forbidden key, told from its
// text alone: every null member stands in the text as `"key" : null`, with the key as written.
// Each `null` is looked at where it lies; one that follows a colon after a key written with a
// backslash, or after a forbidden key, needs the walk over the parsed line (which knows the
// allowed places too). A `null` inside a string may make that walk happen for nothing, never
// skip it.
bool may_hold_forbidden_null(std::string_view text) {
  static const scan::Finder finder("null");
  for (std::size_t at = 0; (at = finder.find(text, at)) != std::string_view::npos; at += 4) {
    std::size_t i = at;
    while (i > 0 && json_blank(text[i - 1])) --i;
    if (i == 0 || text[i - 1] != ':') continue;  // an array element or text, never a member
    --i;
    while (i > 0 && json_blank(text[i - 1])) --i;
    if (i == 0 || text[i - 1] != '"') continue;
    const std::size_t close = i - 1;
    std::size_t open = close;
    while (open > 0 && text[open - 1] != '"' && text[open - 1] != '\\') --open;
    if (open == 0 || text[open - 1] == '\\' || (open >= 2 && text[open - 2] == '\\')) return true;
    if (forbidden_null_key(text.substr(open, close - open))) return true;
  }
  return false;
}

std::uint64_t Usage::cache_write_tokens() const {
  if (!cache_creation) return cache_creation_input_tokens;
  return saturating::plus(cache_creation->ephemeral_5m_input_tokens, cache_creation->ephemeral_1h_input_tokens);
}

std::uint64_t Usage::total_tokens() const {
  return saturating::sum({input_tokens, output_tokens, cache_read_input_tokens, cache_write_tokens()});
}

std::size_t find_needle(std::string_view text) { return needle_finder().find(text); }

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  if (s.size() < 20 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
      !digits_at(s, 8, 2) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !digits_at(s, 11, 2) || s[13] != ':' || !digits_at(s, 14, 2) || s[16] != ':' ||
      !digits_at(s, 17, 2))
    return std::nullopt;
  int year = two(s.data()) * 100 + two(s.data() + 2);
  unsigned month = static_cast<unsigned>(two(s.data() + 5));
  unsigned day = static_cast<unsigned>(two(s.data() + 8));
  int hour = two(s.data() + 11), minute = two(s.data() + 14), second = two(s.data() + 17);
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned month_days = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t count = i - start;
    if (count == 0 || count > 9) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k)
      millis = millis * 10 + (k < count ? s[start + k] - '0' : 0);
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    if (!digits_at(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !digits_at(s, i + 4, 2))
      return std::nullopt;
    int oh = two(s.data() + i + 1), om = two(s.data() + i + 4);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t days = days_from_civil(Day{year, month, day});
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return seconds * 1000 + millis;
}

std::optional<Line> parse_line(std::string_view text) {
  // The parser reads past the end of its input, so copy into a padded buffer.
  thread_local std::string padded;
  padded.assign(text);
  padded.append(scan::PADDING, ' ');
  auto view = parse_padded(std::string_view(padded.data(), text.size()));
  if (!view) return std::nullopt;
  return to_line(*view);
}

std::optional<Accepted> usage_line(std::string_view text) {
  if (text.size() < NEEDLE.size() || find_needle(text) == std::string_view::npos)
    return std::nullopt;
  auto line = parse_line(text);
  if (!line) return std::nullopt;
  auto ms = accept(view_of(*line));
  if (!ms) return std::nullopt;
  return Accepted{std::move(*line), *ms};
}

std::string_view intern(std::string_view text) {
  // A node-based set never moves its texts, so views stay valid for the process.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static std::mutex lock;
  static std::unordered_set<std::string, Hash, std::equal_to<>> pool;
  std::lock_guard guard(lock);
  if (auto it = pool.find(text); it != pool.end()) return *it;
  return *pool.emplace(text).first;
}

Entry priced(const Line& line, std::int64_t timestamp_ms, const Origin& origin,
             const ReadContext& context) {
  DayKeyer keyer(context.zone);
  ModelCache models;
  Entry e;
  price_into(e, view_of(line), timestamp_ms, origin, context, keyer, models);
  return e;
}

Entries Entries::of(std::vector<Entry> entries) {
  Entries out;
  if (entries.empty()) return out;
  arena::Run run;
  // Room for all at once: the run never moves.
  std::byte* at = run.grow(sizeof(Entry) * entries.size(), alignof(Entry),
                           [](std::byte*, std::byte*, std::size_t) {});
  Entry* first = reinterpret_cast<Entry*>(at);
  std::memcpy(static_cast<void*>(first), entries.data(), sizeof(Entry) * entries.size());
  out.storage = run.finish();
  out.entries = std::span<Entry>(first, entries.size());
  return out;
}

void each_entry(const paths::Transcript& transcript, const Origin& origin, const ReadContext& context,
                const std::function<void(const Entry&)>& fn) {
  int fd = ::open(transcript.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsutil::Fd guard(fd);
  DayKeyer keyer(context.zone);
  ModelCache models;
  const scan::Finder& finder = needle_finder();
  scan::read_blocks(
      fd, 128 * 1024,
      [&](std::string_view block) {
        // Blocks are padded, so each usage line is parsed where it lies.
        scan::lines_with(block, finder, [&](std::string_view line) {
          auto parsed = parse_padded(line);
          if (!parsed) return;
          auto ms = accept(*parsed);
          if (!ms) return;
          Entry e;
          price_into(e, *parsed, *ms, origin, context, keyer, models);
          fn(e);
        });
      },
      context.max_line);
}

Entries read_file(const paths::Transcript& transcript, const ReadContext& context) {
  Entries out;
  auto origin = std::make_unique<const Origin>(Origin{std::make_shared<const std::string>(transcript.session),
                                                      std::make_shared<const std::string>(transcript.project)});

  // Entries are written once, where they stay: into a run of the thread's arena. Their id
  // texts are gathered in a buffer the thread reuses, then copied once into storage of the
  // exact size, and the entries' views are pointed at it.
  struct Ids {
    std::uint32_t message, message_len, request, request_len, session, session_len;
  };
  thread_local std::vector<Ids> ids;
  thread_local std::string text;
  ids.clear();
  text.clear();
  arena::Run run;
  std::size_t count = 0;
  // Entries are trivially copyable and never destroyed: moving the run is a copy of its bytes.
  auto relocate = [](std::byte* from, std::byte* to, std::size_t used) {
    std::memcpy(to, from, used);
  };
  std::string last_session;
  auto keep = [&](std::string_view s, std::uint32_t& offset, std::uint32_t& length) {
    offset = static_cast<std::uint32_t>(text.size());
    length = static_cast<std::uint32_t>(s.size());
    text.append(s);
  };
  each_entry(transcript, *origin, context, [&](const Entry& e) {
    Ids id{};
    if (!e.message_id.empty()) keep(e.message_id, id.message, id.message_len);
    if (!e.request_id.empty()) keep(e.request_id, id.request, id.request_len);
    if (!e.session_id.empty()) {
      // Every line of a file usually names the same session: keep its text once.
      if (!ids.empty() && ids.back().session_len != 0 && e.session_id == last_session) {
        id.session = ids.back().session;
        id.session_len = ids.back().session_len;
      } else {
        keep(e.session_id, id.session, id.session_len);
        last_session = e.session_id;
      }
    }
    std::byte* at = run.grow(sizeof(Entry), alignof(Entry), relocate);
    ::new (static_cast<void*>(at)) Entry(e);
    ++count;
    ids.push_back(id);
  });
  Entry* first = reinterpret_cast<Entry*>(run.start());
  out.storage = run.finish();
  if (count == 0) return out;
  out.entries = std::span<Entry>(first, count);
  out.origin = std::move(origin);
  // The id texts follow the entries in the thread's chunk.
  arena::Run ids_run;
  std::byte* base_at = ids_run.grow(text.size() + 1, 1, [](std::byte*, std::byte*, std::size_t) {});
  std::memcpy(base_at, text.data(), text.size());
  out.text_storage = ids_run.finish();
  const char* base = reinterpret_cast<const char*>(base_at);
  for (std::size_t i = 0; i < count; ++i) {
    Entry& e = out.entries[i];
    const Ids& id = ids[i];
    e.message_id = std::string_view(base + id.message, id.message_len);
    e.request_id = std::string_view(base + id.request, id.request_len);
    e.session_id = std::string_view(base + id.session, id.session_len);
  }
  // The de-duplicator's key hashes, made while the texts are at hand.
  arena::Run hash_run;
  auto* hashes = reinterpret_cast<KeyHashes*>(
      hash_run.grow(sizeof(KeyHashes) * count, alignof(KeyHashes), [](std::byte*, std::byte*, std::size_t) {}));
  for (std::size_t i = 0; i < count; ++i)
    hashes[i] = out.entries[i].message_id.empty() ? KeyHashes{} : dedup::Dedup::hashes_of(out.entries[i]);
  out.hash_storage = hash_run.finish();
  out.hashes = std::span<const KeyHashes>(hashes, count);
  return out;
}

}  // namespace usage::entry
