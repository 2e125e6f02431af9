// The JSON forms of the Codex parse records, and the record fold over an already parsed value.
// Pulls in nlohmann/json and simdjson: include from .cpp files only.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <simdjson.h>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/usage/codex/parse.h"

namespace usage::codex::parse {

// Applies one parsed record to the state.
void line(State& state, simdjson::dom::element record);

// Token counters from a usage object ("input_tokens" or "prompt_tokens" or "input", ...).
std::optional<Raw> raw_from_value(simdjson::dom::element value);
std::optional<std::string> model_of(simdjson::dom::element value);
std::optional<std::int64_t> timestamp_ms(simdjson::dom::element value);

// A tier is "Standard" or "Fast".
jsonio::Json json_write(const Tier& tier);
jsonio::record::Status read_json(const jsonio::Json& j, Tier& tier, const jsonio::record::Where& at);

// Compact JSON forms; readers also accept each object as a list of its values in key order.
inline auto json_binding(std::type_identity<Raw>) {
  using namespace jsonio::record;
  return binding<Raw>("Raw", by_value,
      member("input", &Raw::input),
      member("cached", &Raw::cached),
      member("creation", &Raw::creation),
      member("output", &Raw::output),
      member("reasoning", &Raw::reasoning),
      member("total", &Raw::total));
}

// Tier is written as null when none; tier and guessed may be absent.
inline auto json_binding(std::type_identity<Event>) {
  using namespace jsonio::record;
  return binding<Event>("Event", by_value,
      member("timestamp_ms", &Event::timestamp_ms),
      member("model", &Event::model),
      member("usage", &Event::usage),
      member("tier", &Event::tier, optional | may_end_array),
      member("guessed", &Event::guessed, defaulted));
}

inline auto json_binding(std::type_identity<Parsed>) {
  using namespace jsonio::record;
  return binding<Parsed>("Parsed", by_value,
      member("events", &Parsed::events),
      member("burst_start", &Parsed::burst_start, optional | may_end_array));
}

jsonio::Json to_json(const Raw& raw);
jsonio::Json to_json(const Event& event);
jsonio::Json to_json(const Parsed& parsed);
std::expected<Raw, std::string> raw_from_json(const jsonio::Json& value);
std::expected<Event, std::string> event_from_json(const jsonio::Json& value);
std::expected<Parsed, std::string> parsed_from_json(const jsonio::Json& value);

}  // namespace usage::codex::parse
