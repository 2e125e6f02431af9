// Field readers shared by this area's record readers (internal: included by .cpp files and
// *_json.h headers only). A failed read throws `ReadError` with the reader's sentence; each
// public reader catches it at its boundary and returns the JSON form of `mulvo::Error`.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "jsonio.h"

namespace machine::json_read {

using jsonio::Json;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string message);

// The object member `key`; a missing member fails with "missing field `key`".
const Json& member(const Json& object, std::string_view key);
// The member, or nullptr when it is missing.
const Json* find(const Json& object, std::string_view key);

std::string string(const Json& value, std::string_view key);
bool boolean(const Json& value, std::string_view key);
std::uint16_t u16(const Json& value, std::string_view key);
std::uint32_t u32(const Json& value, std::string_view key);

// Required members of an object.
std::string req_string(const Json& object, std::string_view key);
bool req_bool(const Json& object, std::string_view key);
// Optional text: missing or null is absent.
std::optional<std::string> opt_string(const Json& object, std::string_view key);

// Fails with "invalid type: expected {what}" unless `value` is an object.
void expect_object(const Json& value, std::string_view what);

// Parses `text` strictly (one value, white space around it, no key given twice).
Json parse(std::string_view text);

}  // namespace machine::json_read
