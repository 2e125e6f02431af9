// JSON forms of the usage report's records (camelCase keys, members in declaration order).
// Pulls in nlohmann/json: include from .cpp files only.
#pragma once
#include <expected>
#include <string>

#include "jsonio.h"
#include "usage/report.h"

namespace usage::report {

jsonio::Json to_json_value(const Report& report);

// Adds the five token keys to an object.
void put_tokens(jsonio::Json& object, const Tokens& tokens);

// Reads the five flattened token keys of an object: each required, a non-negative integer.
std::expected<Tokens, std::string> tokens_from_json(const jsonio::Json& object);

}  // namespace usage::report
