#include "core/usage/codex/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/saturating.h"
#include "core/text.h"
#include "core/usage/codex/parse_json.h"
#include "core/usage/entry.h"
#include "core/fsutil/fd.h"
#include "core/usage/scan.h"
#include "core/usage/usage.h"

namespace usage::codex::parse {
namespace {

using simdjson::dom::element;

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

std::optional<element> member(element obj, std::string_view key) {
  element v;
  if (obj.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  if (obj.get_object().value_unsafe().at_key(key).get(v) != simdjson::SUCCESS) return std::nullopt;
  return v;
}

std::optional<std::string_view> text_of(std::optional<element> v) {
  std::string_view s;
  if (!v || v->get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// The keys a usage object may name its counters by, each counter's keys together and in the
// order the counter prefers them.
constexpr std::string_view COUNTER_KEYS[] = {
    // input
    "input_tokens",
    "prompt_tokens",
    "input",
    // output
    "output_tokens",
    "completion_tokens",
    "output",
    // reasoning
    "reasoning_output_tokens",
    "reasoning_tokens",
    // cached
    "cached_input_tokens",
    "cache_read_input_tokens",
    "cached_tokens",
    // cache-written
    "cache_write_input_tokens",
    "cache_creation_input_tokens",
    // total
    "total_tokens",
};
constexpr std::size_t COUNTER_KEY_COUNT = std::size(COUNTER_KEYS);

// A counter's keys: COUNTER_KEYS[first, first + count).
struct CounterKeys {
  std::size_t first, count;
};
constexpr CounterKeys INPUT{0, 3}, OUTPUT{3, 3}, REASONING{6, 2}, CACHED{8, 3}, CREATION{11, 2}, TOTAL{13, 1};

// The counter keys of each length, by position in COUNTER_KEYS.
struct SameLength {
  std::size_t count = 0;
  std::size_t keys[3] = {};
};
constexpr std::size_t LONGEST_COUNTER_KEY = 27;
constexpr auto COUNTER_KEYS_BY_LENGTH = [] {
  std::array<SameLength, LONGEST_COUNTER_KEY + 1> by_length{};
  for (std::size_t k = 0; k < COUNTER_KEY_COUNT; ++k) {
    SameLength& same = by_length[COUNTER_KEYS[k].size()];
    same.keys[same.count++] = k;
  }
  return by_length;
}();

// The counters of a usage object by counter key: the value of the key's first field when it
// holds a whole number in range, none otherwise.
using CounterValues = std::array<std::optional<std::uint64_t>, COUNTER_KEY_COUNT>;

// The position in COUNTER_KEYS of a counter key, or COUNTER_KEY_COUNT for any other key.
std::size_t counter_key(std::string_view key) {
  if (key.size() > LONGEST_COUNTER_KEY) return COUNTER_KEY_COUNT;
  const SameLength& same = COUNTER_KEYS_BY_LENGTH[key.size()];
  for (std::size_t i = 0; i < same.count; ++i) {
    const std::size_t k = same.keys[i];
    if (std::memcmp(key.data(), COUNTER_KEYS[k].data(), key.size()) == 0) return k;
  }
  return COUNTER_KEY_COUNT;
}

// The counters of a parsed usage object as lookups of their keys find them (each key's first
// field), taken in one pass over the object's fields instead of one pass per key.
CounterValues counter_values(simdjson::dom::object obj) {
  std::optional<element> at[COUNTER_KEY_COUNT];
  for (simdjson::dom::key_value_pair field : obj) {
    const std::size_t k = counter_key(field.key);
    if (k != COUNTER_KEY_COUNT && !at[k]) at[k] = field.value;
  }
  CounterValues values;
  for (std::size_t k = 0; k < COUNTER_KEY_COUNT; ++k) {
    std::uint64_t n;
    if (!at[k] || at[k]->type() == simdjson::dom::element_type::DOUBLE) continue;
    if (at[k]->get_uint64().get(n) == simdjson::SUCCESS) values[k] = n;
  }
  return values;
}

// The counter's value under the first of its keys that holds one.
std::optional<std::uint64_t> count(const CounterValues& values, CounterKeys keys) {
  for (std::size_t k = keys.first; k < keys.first + keys.count; ++k)
    if (values[k]) return values[k];
  return std::nullopt;
}

// The counters of a report from the counts it gives (none: not given), clamped so that cached
// and cache-written input lie within the input; a total of 0 or none is input + output.
Raw raw_of(std::uint64_t input, std::uint64_t output, std::uint64_t reasoning, std::uint64_t cached,
           std::uint64_t creation, std::optional<std::uint64_t> total) {
  Raw r;
  r.input = input;
  r.output = output;
  r.reasoning = reasoning;
  r.cached = std::min(cached, r.input);
  r.creation = std::min(creation, r.input - r.cached);
  r.total = total && *total != 0 ? *total : saturating::plus(r.input, r.output);
  return r;
}

Raw raw_from_counts(const CounterValues& values) {
  return raw_of(count(values, INPUT).value_or(0), count(values, OUTPUT).value_or(0),
                count(values, REASONING).value_or(0), count(values, CACHED).value_or(0),
                count(values, CREATION).value_or(0), count(values, TOTAL));
}

// The model a record names: the first of its "model", its "model_name" and its metadata's
// "model" that is a text with more than white space, trimmed.
std::optional<std::string> first_model(std::initializer_list<std::optional<std::string_view>> candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    auto t = text::trim(*c);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

Raw minus(const Raw& total, const std::optional<Raw>& last) {
  if (!last) return total;
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  Raw d{sub(total.input, last->input),       sub(total.cached, last->cached),
        sub(total.creation, last->creation), sub(total.output, last->output),
        sub(total.reasoning, last->reasoning), sub(total.total, last->total)};
  d.cached = std::min(d.cached, d.input);
  d.creation = std::min(d.creation, d.input - d.cached);
  return d;
}

// Model names of "codex-auto-review" by the first UTC date they served.
constexpr std::pair<std::string_view, std::string_view> AUTO_REVIEW[] = {
    {"2026-07-30", "gpt-5.6-luna"},  {"2026-03-05", "gpt-5.4"},
    {"2026-02-05", "gpt-5.3-codex"}, {"2025-12-11", "gpt-5.2-codex"},
    {"2025-11-13", "gpt-5.1-codex"}, {"2025-09-15", "gpt-5-codex"},
    {"2025-08-07", "gpt-5"},
};

constexpr std::string_view RECORD_NEEDLES[] = {"token_count", "turn_context",
                                               "thread_settings_applied"};

}  // namespace

std::optional<Raw> raw_from_value(element value) {
  if (value.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  return raw_from_counts(counter_values(value.get_object().value_unsafe()));
}

std::optional<std::string> model_of(element value) {
  std::optional<element> meta = member(value, "metadata");
  return first_model({text_of(member(value, "model")), text_of(member(value, "model_name")),
                      meta ? text_of(member(*meta, "model")) : std::nullopt});
}

std::optional<std::int64_t> timestamp_text_ms(std::string_view text) {
  return entry::parse_rfc3339_ms(text::trim(text));
}

std::optional<std::int64_t> timestamp_ms(element value) {
  using T = simdjson::dom::element_type;
  switch (value.type()) {
    case T::INT64: {
      std::int64_t n = value.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      if (n <= 10'000'000'000LL) return n * 1000;
      return n;
    }
    case T::UINT64:
      return std::nullopt;  // beyond the signed range
    case T::STRING:
      return timestamp_text_ms(value.get_string().value_unsafe());
    default:
      return std::nullopt;
  }
}

std::string State::resolve(const std::optional<std::string>& record_model,
                           std::int64_t timestamp_ms) {
  if (record_model) model = record_model;
  if (!model) return "gpt-5";
  if (*model != "codex-auto-review") return *model;
  if (timestamp_ms < -377705023201000LL || timestamp_ms > 253402207200000LL) return "gpt-5";
  std::int64_t seconds = timestamp_ms >= 0 ? timestamp_ms / 1000 : -((-timestamp_ms + 999) / 1000);
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::string date = day_key(civil_from_days(days));
  for (auto [from, name] : AUTO_REVIEW)
    if (date >= from) return std::string(name);
  return "gpt-5";
}

namespace {

std::optional<Record> record_of(element record) {
  auto type = text_of(member(record, "type"));
  std::optional<element> payload = member(record, "payload");
  if (payload && payload->type() != simdjson::dom::element_type::OBJECT) payload.reset();
  if (type == "turn_context") {
    if (!payload) return std::nullopt;
    auto m = model_of(*payload);
    if (!m) return std::nullopt;
    Record r;
    r.kind = Record::Kind::Model;
    r.model = std::move(m);
    return r;
  }
  std::optional<std::int64_t> instant;
  if (auto ts = member(record, "timestamp")) instant = timestamp_ms(*ts);
  if (type != "event_msg" || !payload || !instant) return std::nullopt;
  auto payload_type = text_of(member(*payload, "type"));
  if (!payload_type) return std::nullopt;
  if (*payload_type == "thread_settings_applied") {
    std::optional<std::string_view> tier;
    if (auto settings = member(*payload, "thread_settings"))
      tier = text_of(member(*settings, "service_tier"));
    if (!tier) return std::nullopt;
    Record r;
    r.kind = Record::Kind::Tier;
    if (*tier == "fast" || *tier == "priority")
      r.tier = Tier::Fast;
    else if (*tier == "standard" || *tier == "default")
      r.tier = Tier::Standard;
    return r;
  }
  if (*payload_type != "token_count") return std::nullopt;
  std::optional<element> info = member(*payload, "info");
  if (info && info->type() != simdjson::dom::element_type::OBJECT) info.reset();
  Record r;
  r.timestamp_ms = *instant;
  if (info) {
    if (auto v = member(*info, "last_token_usage")) r.last = raw_from_value(*v);
    if (auto v = member(*info, "total_token_usage")) r.total = raw_from_value(*v);
  }
  if (!r.last && !r.total) return std::nullopt;
  r.model = model_of(*payload);
  if (!r.model && info) r.model = model_of(*info);
  return r;
}

// The bytes that end a text a compact reader takes: its closing quote, and those it leaves to a
// JSON parser (escapes, control characters, anything beyond ASCII).
constexpr auto TEXT_STOPS = [] {
  std::array<bool, 256> stops{};
  for (std::size_t c = 0; c < stops.size(); ++c) stops[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return stops;
}();

// Whether `key` is `name`, compared inline.
template <std::size_t N>
bool is(std::string_view key, const char (&name)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// A reader of the compact form Codex writes its records in: no white space between tokens,
// texts of ASCII without escapes, numbers without exponents. Every step says false when the
// line leaves that form; what a reader has gone over without a false is valid JSON, and means
// to a JSON parser what it means to the reader.
class Compact {
 public:
  // Containers nested deeper are left to the full parse.
  static constexpr int MAX_DEPTH = 32;

  explicit Compact(std::string_view line) : at_(line.data()), end_(line.data() + line.size()) {}

  bool done() const { return at_ == end_; }
  bool next_is(char c) const { return at_ != end_ && *at_ == c; }
  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }
  template <std::size_t N>
  bool word(const char (&w)[N]) {
    if (static_cast<std::size_t>(end_ - at_) < N - 1 || std::memcmp(at_, w, N - 1) != 0) return false;
    at_ += N - 1;
    return true;
  }
  const char* mark() const { return at_; }
  void back(const char* mark) { at_ = mark; }

  // A text, whose content is `out`.
  bool text(std::string_view& out) {
    if (!take('"')) return false;
    const char* begin = at_;
    while (at_ != end_ && !TEXT_STOPS[static_cast<unsigned char>(*at_)]) ++at_;
    if (!next_is('"')) return false;
    out = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
    ++at_;
    return true;
  }

  // A whole number without sign, fraction or exponent, of at most 19 digits (so within the
  // unsigned 64-bit range), that ends its field.
  bool count(std::uint64_t& n) {
    const char* const begin = at_;
    const char* const limit = end_ - begin > 20 ? begin + 20 : end_;
    const char* p = begin;
    std::uint64_t value = 0;
    for (; p != limit && static_cast<unsigned char>(*p - '0') <= 9; ++p)
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    const auto digits = p - begin;
    if (digits == 0 || digits > 19 || (digits > 1 && *begin == '0')) return false;
    at_ = p;
    n = value;
    return next_is(',') || next_is('}');
  }

  // The fields of an object, each handed to `field` with the reader on its value, which
  // `field` reads.
  template <class Field>
  bool fields(Field&& field) {
    if (!take('{')) return false;
    if (take('}')) return true;
    return one_field(field) && rest(field);
  }
  // The fields of an object after one read already, and its end.
  template <class Field>
  bool rest(Field&& field) {
    while (take(','))
      if (!one_field(field)) return false;
    return take('}');
  }

  // Any value lying within `depth` containers.
  bool skip(int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '"': {
        std::string_view ignored;
        return text(ignored);
      }
      case '{':
        if (depth >= MAX_DEPTH) return false;
        return fields([&](std::string_view) { return skip(depth + 1); });
      case '[':
        if (depth >= MAX_DEPTH) return false;
        ++at_;
        if (take(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (take(','));
        return take(']');
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

 private:
  template <class Field>
  bool one_field(Field& field) {
    std::string_view key;
    return text(key) && take(':') && field(key);
  }

  // A number of at most 18 integer digits and 16 fraction digits: far from the limits of any
  // parser's numbers.
  bool number() {
    take('-');
    const char* begin = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto digits = at_ - begin;
    if (digits == 0 || digits > 18 || (digits > 1 && *begin == '0')) return false;
    if (take('.')) {
      const char* fraction = at_;
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      if (at_ == fraction || at_ - fraction > 16) return false;
    }
    return true;
  }

  const char* at_;
  const char* end_;
};

// The models an object of a token report names: the first field of "model" and of
// "model_name", each a text.
struct Names {
  std::optional<std::string_view> model, model_name;

  // Reads a field of the object lying within `depth` containers; false for a line left to the
  // full parse: a first name that is not a text, or any "metadata".
  bool field(Compact& in, std::string_view key, int depth) {
    std::optional<std::string_view>* slot = is(key, "model") ? &model : is(key, "model_name") ? &model_name : nullptr;
    if (slot == nullptr) return !is(key, "metadata") && in.skip(depth);
    // A name given again counts by its first field.
    if (*slot) return in.skip(depth);
    std::string_view text;
    if (!in.text(text)) return false;
    *slot = text;
    return true;
  }
  std::optional<std::string> first() const { return first_model({model, model_name, std::nullopt}); }
};

// A usage object as Codex writes it: its five counters in Codex's order, and nothing else.
bool codex_usage(Compact& in, Raw& out) {
  std::uint64_t input, cached, output, reasoning, total;
  if (!(in.word(R"({"input_tokens":)") && in.count(input) && in.word(R"(,"cached_input_tokens":)") &&
        in.count(cached) && in.word(R"(,"output_tokens":)") && in.count(output) &&
        in.word(R"(,"reasoning_output_tokens":)") && in.count(reasoning) && in.word(R"(,"total_tokens":)") &&
        in.count(total) && in.take('}')))
    return false;
  out = raw_of(input, output, reasoning, cached, 0, total);
  return true;
}

// A usage object of a token report, lying within `depth` containers; false for a line left to
// the full parse: a counter key whose first field is not a whole number in range.
bool compact_usage(Compact& in, std::optional<Raw>& out, int depth) {
  // A usage given again counts by its first field.
  if (out) return in.skip(depth);
  const char* start = in.mark();
  if (Raw raw; codex_usage(in, raw)) {
    out = raw;
    return true;
  }
  in.back(start);
  CounterValues values;
  const bool read = in.fields([&](std::string_view key) {
    const std::size_t k = counter_key(key);
    if (k == COUNTER_KEY_COUNT || values[k]) return in.skip(depth + 1);
    std::uint64_t n;
    if (!in.count(n)) return false;
    values[k] = n;
    return true;
  });
  if (read) out = raw_from_counts(values);
  return read;
}

}  // namespace

std::optional<Record> quick_token_report(std::string_view line) {
  Compact in(line);
  // The opening Codex writes, which names the first of each key a lookup finds: every later
  // field of these names is skipped.
  std::string_view timestamp;
  if (!in.word(R"({"timestamp":)") || !in.text(timestamp) ||
      !in.word(R"(,"type":"event_msg","payload":{"type":"token_count")"))
    return std::nullopt;
  std::optional<Raw> last, total;
  Names payload_names, info_names;
  bool info = false, info_object = false;
  auto info_field = [&](std::string_view key) {
    if (is(key, "last_token_usage")) return compact_usage(in, last, 3);
    if (is(key, "total_token_usage")) return compact_usage(in, total, 3);
    return info_names.field(in, key, 3);
  };
  auto payload_field = [&](std::string_view key) {
    if (!is(key, "info")) return payload_names.field(in, key, 2);
    if (info) return in.skip(2);
    info = true;
    info_object = in.next_is('{');
    return info_object ? in.fields(info_field) : in.skip(2);
  };
  bool read;
  if (in.word(R"(,"info":{"total_token_usage":)")) {
    // The info as Codex writes it: its total, its last usage and its context window, then the
    // payload's rate limits; any other field is read as it comes. None of these names a model.
    info = info_object = true;
    read = compact_usage(in, total, 3) && (!in.word(R"(,"last_token_usage":)") || compact_usage(in, last, 3)) &&
           (!in.word(R"(,"model_context_window":)") || in.skip(3)) && in.rest(info_field) &&
           (!in.word(R"(,"rate_limits":)") || in.skip(2)) && in.rest(payload_field);
  } else {
    read = in.rest(payload_field);
  }
  if (!read || !in.rest([&](std::string_view) { return in.skip(1); }) || !in.done()) return std::nullopt;
  if (!last && !total) return std::nullopt;
  std::optional<std::int64_t> instant = timestamp_text_ms(timestamp);
  if (!instant) return std::nullopt;
  Record r;
  r.timestamp_ms = *instant;
  r.last = last;
  r.total = total;
  r.model = payload_names.first();
  if (!r.model && info_object) r.model = info_names.first();
  return r;
}

std::optional<Record> record_of_line(std::string_view line) {
  thread_local std::string padded;
  padded.assign(line);
  padded.append(scan::PADDING, ' ');
  element root;
  if (thread_parser().parse(padded.data(), line.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  return record_of(root);
}

void State::apply(Record&& r) {
  switch (r.kind) {
    case Record::Kind::Model:
      model = std::move(r.model);
      return;
    case Record::Kind::Tier:
      tier = r.tier;
      return;
    case Record::Kind::Tokens:
      break;
  }
  if (starts.size() < 2) starts.push_back(r.timestamp_ms);
  Raw delta;
  if (r.total) {
    bool repeat = last_total && *last_total == *r.total;
    delta = r.last && !repeat ? *r.last : minus(*r.total, last_total);
    if (repeat) delta = Raw{};
    last_total = r.total;
  } else {
    delta = *r.last;
  }
  if (delta.input == 0 && delta.cached == 0 && delta.creation == 0 && delta.output == 0 &&
      delta.reasoning == 0)
    return;
  bool guessed = !r.model && !model;
  Event event;
  event.model = resolve(r.model, r.timestamp_ms);
  event.timestamp_ms = r.timestamp_ms;
  event.usage = delta;
  event.guessed = guessed;
  event.tier = tier;
  events.push_back(std::move(event));
}

void line(State& state, element record) {
  if (auto r = record_of(record)) state.apply(std::move(*r));
}

void State::feed(std::string_view text) {
  if (auto r = record_of_line(text)) apply(std::move(*r));
}

Parsed State::finish() && {
  Parsed p;
  p.events = std::move(events);
  // A parse is kept until the report is made: without the room its list grew into.
  p.events.shrink_to_fit();
  if (starts.size() == 2 &&
      static_cast<std::uint64_t>(starts[1]) - static_cast<std::uint64_t>(starts[0]) <= 1000)
    p.burst_start = starts[0];
  return p;
}

Parsed read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return State{}.finish();
  fsutil::Fd guard(fd);
  return read_fd(fd, nullptr);
}

namespace {

// What the opening bytes of a line tell of it. Codex opens every record with its instant and its
// type, and an event with its payload's type: {"timestamp":"…","type":"…","payload":{"type":"…".
// Those types settle whether the line can be a record; the rest of it need not be searched.
enum class Opening {
  Report,  // an event that may be a token report: read as compact, else parsed
  Record,  // a turn context or another event that may be a record: parsed
  None,    // a type no record has: passed over
  Other,   // not written in that form: searched for a record's type like any line
};

// The text of the JSON string whose opening quote is just before `at`, when it has no escape
// and closes before the end of the line; none otherwise. `at` is moved past its closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::nullopt;
  const char* begin = text.data() + at;
  const auto* quote = static_cast<const char*>(std::memchr(begin, '"', text.size() - at));
  if (quote == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(quote - begin);
  if (std::memchr(begin, '\\', length) != nullptr || std::memchr(begin, '\n', length) != nullptr) return std::nullopt;
  at += length + 1;
  return std::string_view(begin, length);
}

// Reads the opening of the line that begins `text` (which goes on past the line's end). A key
// written without escapes is the key the parser matches, and the first "type" key of an object
// is the one its lookup finds, so a line opened this way whose type is neither "turn_context"
// nor "event_msg", or an event whose payload's type is neither "token_count" nor
// "thread_settings_applied", can never be a record, however the line goes on.
Opening opening(std::string_view text) {
  constexpr std::string_view head = R"({"timestamp":")", type_key = R"(,"type":")",
                             payload_key = R"(,"payload":{"type":")";
  if (!text.starts_with(head)) return Opening::Other;
  std::size_t at = head.size();
  if (!plain_string(text, at) || !text.substr(at).starts_with(type_key)) return Opening::Other;
  at += type_key.size();
  std::optional<std::string_view> type = plain_string(text, at);
  if (!type) return Opening::Other;
  if (*type == "turn_context") return Opening::Record;
  if (*type != "event_msg") return Opening::None;
  if (!text.substr(at).starts_with(payload_key)) return Opening::Other;
  at += payload_key.size();
  std::optional<std::string_view> payload_type = plain_string(text, at);
  if (!payload_type) return Opening::Other;
  if (*payload_type == "token_count") return Opening::Report;
  return *payload_type == "thread_settings_applied" ? Opening::Record : Opening::None;
}

// Calls `on_line` for every line of `block` (without its line feed) that may be a record, with
// whether its opening is a token report's, in order: each line's opening is read first, and
// only a line of another form is searched with `finder`.
template <class F>
void record_lines(std::string_view block, const scan::AnyFinder& finder, F&& on_line) {
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::string_view rest = block.substr(pos);
    const Opening kind = opening(rest);
    const void* nl = std::memchr(rest.data(), '\n', rest.size());
    const std::size_t length =
        nl == nullptr ? rest.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data());
    const std::string_view line = rest.substr(0, length);
    if (kind == Opening::Report || kind == Opening::Record ||
        (kind == Opening::Other && finder.find(line) != std::string_view::npos))
      on_line(line, kind == Opening::Report);
    pos += length + 1;
  }
}

// Hands every record of the lines that begin in [begin, end) to `sink`, in line order.
template <class Sink>
void scan_records(int fd, std::uint64_t begin, std::uint64_t end,
                  const std::function<void(std::string_view)>& first_line, Sink&& sink) {
  static const scan::AnyFinder finder({RECORD_NEEDLES[0], RECORD_NEEDLES[1], RECORD_NEEDLES[2]});
  bool first = begin == 0;
  scan::read_range(fd, begin, end, 128 * 1024, [&](std::string_view block) {
    if (first && first_line) {
      // Blocks hold whole lines, so the first block begins with the whole first line.
      std::size_t nl = block.find('\n');
      first_line(block.substr(0, nl == std::string_view::npos ? block.size() : nl));
    }
    first = false;
    record_lines(block, finder, [&](std::string_view l, bool report) {
      if (report) {
        if (std::optional<Record> r = quick_token_report(l)) {
          sink(std::move(*r));
          return;
        }
      }
      element root;
      if (thread_parser().parse(l.data(), l.size(), false).get(root) != simdjson::SUCCESS) return;
      if (auto r = record_of(root)) sink(std::move(*r));
    });
  });
}

}  // namespace

Parsed read_fd(int fd, const std::function<void(std::string_view)>& first_line) {
  State state;
  scan_records(fd, 0, UINT64_MAX, first_line, [&](Record&& r) { state.apply(std::move(r)); });
  return std::move(state).finish();
}

std::vector<Record> read_records(int fd, std::uint64_t begin, std::uint64_t end,
                                 const std::function<void(std::string_view)>& first_line) {
  std::vector<Record> out;
  scan_records(fd, begin, end, first_line, [&](Record&& r) { out.push_back(std::move(r)); });
  return out;
}

Parsed fold(std::vector<std::vector<Record>>&& ranges) {
  State state;
  for (auto& records : ranges) {
    for (Record& r : records) state.apply(std::move(r));
    records = {};  // what is folded is no longer needed
  }
  return std::move(state).finish();
}

// JSON forms.

jsonio::Json json_write(const Tier& tier) { return tier == Tier::Fast ? "Fast" : "Standard"; }

jsonio::record::Status read_json(const jsonio::Json& j, Tier& tier, const jsonio::record::Where&) {
  if (j == "Fast")
    tier = Tier::Fast;
  else if (j == "Standard")
    tier = Tier::Standard;
  else
    return std::unexpected(std::string("unknown variant, expected `Standard` or `Fast`"));
  return {};
}

jsonio::Json to_json(const Raw& r) { return jsonio::record::write(r); }
jsonio::Json to_json(const Event& e) { return jsonio::record::write(e); }
jsonio::Json to_json(const Parsed& p) { return jsonio::record::write(p); }

std::expected<Raw, std::string> raw_from_json(const jsonio::Json& v) { return jsonio::record::read<Raw>(v); }
std::expected<Event, std::string> event_from_json(const jsonio::Json& v) { return jsonio::record::read<Event>(v); }
std::expected<Parsed, std::string> parsed_from_json(const jsonio::Json& v) { return jsonio::record::read<Parsed>(v); }

}  // namespace usage::codex::parse
