/*
 * Reads typed values out of one call's JSON object. The typed getters go through `required`, which
 * refuses an absent or null key, then check the JSON type and throw through `fail`. The `maybe_`
 * forms ask `has` first and answer empty for such a key, but still throw on a wrong type.
 */
#include "desktop/shell/op_args_json.h"

#include <cmath>

#include "desktop/host/decode.h"

namespace shell {

using jsonio::Json;

OpArgs::OpArgs(std::string_view operation, Json value) : operation_(operation), value_(std::move(value)) {
  // Null, an array or a plain value becomes an empty object, so a later getter reports a missing
  // key and the lookups by name have an object to search.
  if (!value_.is_object()) value_ = Json::object();
}

bool OpArgs::has(const char* key) const {
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

const Json& OpArgs::json(const char* key) const {
  // Static, so that an absent key can be answered by reference too. The reference to a found
  // member lives no longer than this object.
  static const Json null_value;
  auto it = value_.find(key);
  return it == value_.end() ? null_value : *it;
}

void OpArgs::fail(const char* key, const std::string& reason) const {
  throw ArgError{"invalid args `" + std::string(key) + "` for command `" + operation_ + "`: " + reason};
}

const Json& OpArgs::required(const char* key) const {
  if (!has(key)) fail(key, "command " + operation_ + " missing required key " + key);
  return json(key);
}

std::string OpArgs::text(const char* key) const {
  auto t = decode::text(required(key));
  if (!t) fail(key, t.error());
  return *t;
}

std::optional<std::string> OpArgs::maybe_text(const char* key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}

bool OpArgs::flag(const char* key) const {
  const Json& v = required(key);
  if (!v.is_boolean()) fail(key, decode::invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> OpArgs::maybe_flag(const char* key) const {
  if (!has(key)) return std::nullopt;
  return flag(key);
}

double OpArgs::number(const char* key) const {
  const Json& v = required(key);
  if (!v.is_number()) fail(key, decode::invalid_type(v, "a number"));
  const double d = v.get<double>();
  if (!std::isfinite(d)) fail(key, decode::invalid_type(v, "a finite number"));
  return d;
}

std::int64_t OpArgs::integer(const char* key, std::int64_t min, std::int64_t max) const {
  const Json& v = required(key);
  if (!v.is_number_integer()) fail(key, decode::invalid_type(v, "an integer"));
  // Compared as unsigned first, since 9223372036854775808 would turn negative when read as signed.
  // The cast needs a `max` that is not negative.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
    fail(key, "invalid value: " + decode::describe(v) + ", expected an integer up to " + std::to_string(max));
  const auto n = v.get<std::int64_t>();
  if (n < min || n > max)
    fail(key, "invalid value: " + decode::describe(v) + ", expected an integer from " + std::to_string(min) +
                  " to " + std::to_string(max));
  return n;
}

std::vector<std::string> OpArgs::texts(const char* key) const {
  const Json& v = required(key);
  if (!v.is_array()) fail(key, decode::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto t = decode::text(e);
    if (!t) fail(key, t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

std::uint32_t OpArgs::channel(const char* key) const {
  const Json& v = required(key);
  // The order matters: `[]` on a const object requires the member to exist, so `contains` comes
  // before it.
  if (!v.is_object() || !v.contains("channel") || !v["channel"].is_number_unsigned() ||
      v["channel"].get<std::uint64_t>() > 0xffffffffu)
    fail(key, decode::invalid_type(v, "a channel"));
  return v["channel"].get<std::uint32_t>();
}

}  // namespace shell
