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

jsonio::Json json_write(const Tier& tier) { return tier == Tier::Fast ? "Fast" : "Standard"; }

jsonio::record::Status json_read(const jsonio::Json& j, Tier& tier, const jsonio::record::Where&) {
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
