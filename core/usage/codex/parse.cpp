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

// The value of each counter key in a usage object as a lookup of the key finds it (its first
// field of that name), taken in one pass over the object's fields instead of one pass per key.
class CounterFields {
 public:
  explicit CounterFields(simdjson::dom::object obj) {
    for (simdjson::dom::key_value_pair field : obj) {
      const std::string_view key = field.key;
      if (key.size() > LONGEST_COUNTER_KEY) continue;
      const SameLength& same = COUNTER_KEYS_BY_LENGTH[key.size()];
      for (std::size_t i = 0; i < same.count; ++i) {
        const std::size_t k = same.keys[i];
        if (std::memcmp(key.data(), COUNTER_KEYS[k].data(), key.size()) != 0) continue;
        if (!at_[k]) at_[k] = field.value;
        break;
      }
    }
  }

  // The counter's value under the first of its keys that holds a whole number in range.
  std::optional<std::uint64_t> count(CounterKeys keys) const {
    for (std::size_t k = keys.first; k < keys.first + keys.count; ++k) {
      if (!at_[k]) continue;
      std::uint64_t n;
      if (at_[k]->type() == simdjson::dom::element_type::DOUBLE) continue;
      if (at_[k]->get_uint64().get(n) == simdjson::SUCCESS) return n;
    }
    return std::nullopt;
  }

 private:
  std::optional<element> at_[COUNTER_KEY_COUNT];
};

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
  const CounterFields fields(value.get_object().value_unsafe());
  Raw r;
  r.input = fields.count(INPUT).value_or(0);
  r.output = fields.count(OUTPUT).value_or(0);
  r.reasoning = fields.count(REASONING).value_or(0);
  r.cached = std::min(fields.count(CACHED).value_or(0), r.input);
  r.creation = std::min(fields.count(CREATION).value_or(0), r.input - r.cached);
  auto total = fields.count(TOTAL);
  if (total && *total != 0) {
    r.total = *total;
  } else {
    r.total = saturating::plus(r.input, r.output);
  }
  return r;
}

std::optional<std::string> model_of(element value) {
  std::optional<element> candidates[] = {member(value, "model"), member(value, "model_name"),
                                         std::nullopt};
  if (auto meta = member(value, "metadata")) candidates[2] = member(*meta, "model");
  for (auto& c : candidates) {
    auto s = text_of(c);
    if (!s) continue;
    auto t = text::trim(*s);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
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

}  // namespace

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
  thread_local std::string padded;
  padded.assign(text);
  padded.append(scan::PADDING, ' ');
  element root;
  if (thread_parser().parse(padded.data(), text.size(), false).get(root) != simdjson::SUCCESS)
    return;
  line(*this, root);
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
  Record,  // a turn context or an event that may be a record: parsed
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
  return *payload_type == "token_count" || *payload_type == "thread_settings_applied" ? Opening::Record : Opening::None;
}

// Calls `on_line` for every line of `block` (without its line feed) that may be a record, in
// order: each line's opening is read first, and only a line of another form is searched with
// `finder`.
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
    if (kind == Opening::Record || (kind == Opening::Other && finder.find(line) != std::string_view::npos))
      on_line(line);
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
    record_lines(block, finder, [&](std::string_view l) {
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
