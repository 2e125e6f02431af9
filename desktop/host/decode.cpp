/*
 * Reads strings and named choices from JSON values and words the refusal when a value does not
 * fit. `text` and `variant` hand a value of the wrong kind to `invalid_type`, which sets what
 * `describe` found beside what was expected. The argument readers pass these texts on unchanged as
 * their reasons.
 */
#include "desktop/host/decode.h"

#include "core/jsonio.h"

namespace decode {

using jsonio::Json;

// Scalars are quoted with their value, arrays and objects named only by kind.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + jsonio::compact(v) + "`";
    case Json::value_t::number_float: return "floating point `" + jsonio::compact(v) + "`";
    case Json::value_t::string: return "string " + jsonio::string_literal(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A choice may come as "github" or as {"github": null}. The match is exact, including case.
std::expected<std::string, std::string> variant(const Json& v, std::initializer_list<std::string_view> names,
                                                std::string_view expected) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, expected));
  }
  for (auto n : names)
    if (n == name) return name;
  std::string list;
  size_t i = 0;
  for (auto n : names) {
    // Two names read "`a` or `b`"; three read "one of `a`, `b`, `c`".
    if (i > 0) list += names.size() == 2 ? " or " : ", ";
    list += "`" + std::string(n) + "`";
    ++i;
  }
  return std::unexpected("unknown variant `" + name + "`, expected " + (names.size() > 2 ? "one of " : "") + list);
}

}  // namespace decode
