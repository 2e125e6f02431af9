#include "usage/codex/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "text.h"
#include "usage/codex/parse_json.h"
#include "usage/entry.h"
#include "fsutil/fd.h"
#include "usage/scan.h"
#include "usage/usage.h"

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

std::optional<std::uint64_t> count_of(element obj, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    auto v = member(obj, name);
    if (!v) continue;
    std::uint64_t n;
    if (v->type() == simdjson::dom::element_type::DOUBLE) continue;
    if (v->get_uint64().get(n) == simdjson::SUCCESS) return n;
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
  Raw r;
  r.input = count_of(value, {"input_tokens", "prompt_tokens", "input"}).value_or(0);
  r.output = count_of(value, {"output_tokens", "completion_tokens", "output"}).value_or(0);
  r.reasoning = count_of(value, {"reasoning_output_tokens", "reasoning_tokens"}).value_or(0);
  r.cached = std::min(
      count_of(value, {"cached_input_tokens", "cache_read_input_tokens", "cached_tokens"}).value_or(0),
      r.input);
  r.creation =
      std::min(count_of(value, {"cache_write_input_tokens", "cache_creation_input_tokens"}).value_or(0),
               r.input - r.cached);
  auto total = count_of(value, {"total_tokens"});
  if (total && *total != 0) {
    r.total = *total;
  } else {
    r.total = r.input + r.output;
    if (r.total < r.input) r.total = std::numeric_limits<std::uint64_t>::max();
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

void line(State& state, element record) {
  auto type = text_of(member(record, "type"));
  std::optional<element> payload = member(record, "payload");
  if (payload && payload->type() != simdjson::dom::element_type::OBJECT) payload.reset();
  if (type == "turn_context") {
    if (!payload) return;
    if (auto m = model_of(*payload)) state.model = std::move(m);
    return;
  }
  std::optional<std::int64_t> instant;
  if (auto ts = member(record, "timestamp")) instant = timestamp_ms(*ts);
  if (type != "event_msg" || !payload || !instant) return;
  auto payload_type = text_of(member(*payload, "type"));
  if (!payload_type) return;
  if (*payload_type == "thread_settings_applied") {
    std::optional<std::string_view> tier;
    if (auto settings = member(*payload, "thread_settings"))
      tier = text_of(member(*settings, "service_tier"));
    if (!tier) return;
    if (*tier == "fast" || *tier == "priority")
      state.tier = Tier::Fast;
    else if (*tier == "standard" || *tier == "default")
      state.tier = Tier::Standard;
    else
      state.tier.reset();
    return;
  }
  if (*payload_type != "token_count") return;
  std::optional<element> info = member(*payload, "info");
  if (info && info->type() != simdjson::dom::element_type::OBJECT) info.reset();
  std::optional<Raw> last, total;
  if (info) {
    if (auto v = member(*info, "last_token_usage")) last = raw_from_value(*v);
    if (auto v = member(*info, "total_token_usage")) total = raw_from_value(*v);
  }
  if (!last && !total) return;
  if (state.starts.size() < 2) state.starts.push_back(*instant);
  Raw delta;
  if (total) {
    bool repeat = state.last_total && *state.last_total == *total;
    delta = last && !repeat ? *last : minus(*total, state.last_total);
    if (repeat) delta = Raw{};
    state.last_total = total;
  } else {
    delta = *last;
  }
  if (delta.input == 0 && delta.cached == 0 && delta.creation == 0 && delta.output == 0 &&
      delta.reasoning == 0)
    return;
  std::optional<std::string> record_model = model_of(*payload);
  if (!record_model && info) record_model = model_of(*info);
  bool guessed = !record_model && !state.model;
  Event event;
  event.model = state.resolve(record_model, *instant);
  event.timestamp_ms = *instant;
  event.usage = delta;
  event.guessed = guessed;
  event.tier = state.tier;
  state.events.push_back(std::move(event));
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

Parsed read_fd(int fd, const std::function<void(std::string_view)>& first_line) {
  State state;
  // The three record names share their underscore.
  static const scan::AnyFinder finder(
      {RECORD_NEEDLES[0], RECORD_NEEDLES[1], RECORD_NEEDLES[2]}, '_');
  bool first = true;
  scan::read_blocks(fd, 128 * 1024, [&](std::string_view block) {
    if (first && first_line) {
      // Blocks hold whole lines, so the first block begins with the whole first line.
      std::size_t end = block.find('\n');
      first_line(block.substr(0, end == std::string_view::npos ? block.size() : end));
    }
    first = false;
    scan::lines_with(block, finder, [&](std::string_view l) {
      element root;
      if (thread_parser().parse(l.data(), l.size(), false).get(root) != simdjson::SUCCESS) return;
      line(state, root);
    });
  });
  return std::move(state).finish();
}

// JSON forms.

jsonio::Json to_json(const Raw& r) {
  jsonio::Json o = jsonio::Json::object();
  o["input"] = r.input;
  o["cached"] = r.cached;
  o["creation"] = r.creation;
  o["output"] = r.output;
  o["reasoning"] = r.reasoning;
  o["total"] = r.total;
  return o;
}

jsonio::Json to_json(const Event& e) {
  jsonio::Json o = jsonio::Json::object();
  o["timestamp_ms"] = e.timestamp_ms;
  o["model"] = e.model;
  o["usage"] = to_json(e.usage);
  if (e.tier)
    o["tier"] = *e.tier == Tier::Fast ? "Fast" : "Standard";
  else
    o["tier"] = nullptr;
  o["guessed"] = e.guessed;
  return o;
}

jsonio::Json to_json(const Parsed& p) {
  jsonio::Json events = jsonio::Json::array();
  for (const auto& e : p.events) events.push_back(to_json(e));
  jsonio::Json o = jsonio::Json::object();
  o["events"] = std::move(events);
  if (p.burst_start)
    o["burst_start"] = *p.burst_start;
  else
    o["burst_start"] = nullptr;
  return o;
}

namespace {

// The members of a record read either from an object by key or from a list by position.
std::expected<std::vector<const jsonio::Json*>, std::string> fields_of(
    const jsonio::Json& v, std::initializer_list<const char*> keys, std::size_t required) {
  std::vector<const jsonio::Json*> out(keys.size(), nullptr);
  if (v.is_array()) {
    if (v.size() < required || v.size() > keys.size())
      return std::unexpected("invalid length " + std::to_string(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a record"));
  std::size_t i = 0;
  for (const char* key : keys) {
    if (auto it = v.find(key); it != v.end()) out[i] = &*it;
    ++i;
  }
  i = 0;
  for (const char* key : keys) {
    if (i < required && out[i] == nullptr)
      return std::unexpected(std::string("missing field `") + key + "`");
    ++i;
  }
  return out;
}

std::expected<std::uint64_t, std::string> u64(const jsonio::Json* v) {
  if (!v->is_number_unsigned()) return std::unexpected(std::string("invalid type: expected u64"));
  return v->get<std::uint64_t>();
}

}  // namespace

std::expected<Raw, std::string> raw_from_json(const jsonio::Json& v) {
  auto f = fields_of(v, {"input", "cached", "creation", "output", "reasoning", "total"}, 6);
  if (!f) return std::unexpected(f.error());
  Raw r;
  std::uint64_t* targets[] = {&r.input, &r.cached, &r.creation, &r.output, &r.reasoning, &r.total};
  for (std::size_t i = 0; i < 6; ++i) {
    auto n = u64((*f)[i]);
    if (!n) return std::unexpected(n.error());
    *targets[i] = *n;
  }
  return r;
}

std::expected<Event, std::string> event_from_json(const jsonio::Json& v) {
  auto f = fields_of(v, {"timestamp_ms", "model", "usage", "tier", "guessed"}, 3);
  if (!f) return std::unexpected(f.error());
  Event e;
  if (!(*f)[0]->is_number_integer()) return std::unexpected(std::string("invalid type: expected i64"));
  e.timestamp_ms = (*f)[0]->get<std::int64_t>();
  if (!(*f)[1]->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  e.model = (*f)[1]->get<std::string>();
  auto raw = raw_from_json(*(*f)[2]);
  if (!raw) return std::unexpected(raw.error());
  e.usage = *raw;
  if (const auto* t = (*f)[3]; t != nullptr && !t->is_null()) {
    if (*t == "Fast")
      e.tier = Tier::Fast;
    else if (*t == "Standard")
      e.tier = Tier::Standard;
    else
      return std::unexpected(std::string("unknown variant, expected `Standard` or `Fast`"));
  }
  if (const auto* g = (*f)[4]; g != nullptr) {
    if (!g->is_boolean()) return std::unexpected(std::string("invalid type: expected a boolean"));
    e.guessed = g->get<bool>();
  }
  return e;
}

std::expected<Parsed, std::string> parsed_from_json(const jsonio::Json& v) {
  auto f = fields_of(v, {"events", "burst_start"}, 1);
  if (!f) return std::unexpected(f.error());
  Parsed p;
  if (!(*f)[0]->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  for (const auto& e : *(*f)[0]) {
    auto ev = event_from_json(e);
    if (!ev) return std::unexpected(ev.error());
    p.events.push_back(std::move(*ev));
  }
  if (const auto* b = (*f)[1]; b != nullptr && !b->is_null()) {
    if (!b->is_number_integer()) return std::unexpected(std::string("invalid type: expected i64"));
    p.burst_start = b->get<std::int64_t>();
  }
  return p;
}

}  // namespace usage::codex::parse
