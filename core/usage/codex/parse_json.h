// The JSON forms of the Codex parse records, and the record fold over an already parsed value.
// Pulls in nlohmann/json and simdjson: include from .cpp files only.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <simdjson.h>

#include "jsonio.h"
#include "usage/codex/parse.h"

namespace usage::codex::parse {

// Applies one parsed record to the state.
void line(State& state, simdjson::dom::element record);

// Token counters from a usage object ("input_tokens" or "prompt_tokens" or "input", ...).
std::optional<Raw> raw_from_value(simdjson::dom::element value);
std::optional<std::string> model_of(simdjson::dom::element value);
std::optional<std::int64_t> timestamp_ms(simdjson::dom::element value);

// Compact JSON forms; readers also accept each object as a list of its values in key order.
jsonio::Json to_json(const Raw& raw);
jsonio::Json to_json(const Event& event);
jsonio::Json to_json(const Parsed& parsed);
std::expected<Raw, std::string> raw_from_json(const jsonio::Json& value);
std::expected<Event, std::string> event_from_json(const jsonio::Json& value);
std::expected<Parsed, std::string> parsed_from_json(const jsonio::Json& value);

}  // namespace usage::codex::parse
