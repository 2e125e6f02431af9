/*
 * Reads typed fields out of JSON values and reports each problem it detects by throwing
 * `ReadError` through `fail`. The required readers look a member up with `member` and then check
 * its type, while `opt_string` uses `find` so that absence is no error. They do not test that the
 * value is an object; `expect_object` does that separately.
 */
#include "machine/json_read.h"

#include <limits>

namespace machine::json_read {

void fail(std::string message) { throw ReadError(std::move(message)); }

const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

const Json& member(const Json& object, std::string_view key) {
  if (const Json* v = find(object, key)) return *v;
  // `fail` never returns, so no return statement is needed after it.
  fail("missing field `" + std::string(key) + "`");
}

std::string string(const Json& value, std::string_view key) {
  if (!value.is_string()) fail("invalid type for `" + std::string(key) + "`: expected a string");
  return value.get<std::string>();
}

bool boolean(const Json& value, std::string_view key) {
  if (!value.is_boolean()) fail("invalid type for `" + std::string(key) + "`: expected a boolean");
  return value.get<bool>();
}

namespace {

// A wrong type and a wrong range give different messages. With a maximum of 65535, the integers
// 70000 and -1 reach the range failure at the end, while 1.5 or a text fails as no integer.
std::uint64_t unsigned_value(const Json& value, std::string_view key, std::uint64_t max) {
  // Unsigned is tested first so that a value above the signed 64-bit maximum is not read as
  // signed.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  } else {
    fail("invalid type for `" + std::string(key) + "`: expected an integer");
  }
  fail("invalid value for `" + std::string(key) + "`: expected an integer from 0 to " +
       std::to_string(max));
}

}  // namespace

std::uint16_t u16(const Json& value, std::string_view key) {
  // The cast loses nothing, because the value has already been limited to the type's maximum.
  return static_cast<std::uint16_t>(
      unsigned_value(value, key, std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t u32(const Json& value, std::string_view key) {
  return static_cast<std::uint32_t>(
      unsigned_value(value, key, std::numeric_limits<std::uint32_t>::max()));
}

std::string req_string(const Json& object, std::string_view key) {
  return string(member(object, key), key);
}

bool req_bool(const Json& object, std::string_view key) { return boolean(member(object, key), key); }

std::optional<std::string> opt_string(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  // Only missing and null count as absent; a number, for example, still fails as a wrong type.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return string(*v, key);
}

void expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) fail("invalid type: expected " + std::string(what));
}

Json parse(std::string_view text) {
  auto parsed = jsonio::parse_strict(text);
  if (!parsed) fail(parsed.error());
  return std::move(*parsed);
}

}  // namespace machine::json_read
