/*
 * Reads simdjson elements into typed variables, giving false on a wrong type or an integer outside
 * the target's range; the narrower unsigned reads go through the 64-bit one.
 */
#include "core/insights/json.h"

#include "core/jsonio.h"

namespace insights::json {

void str(std::string& out, std::string_view t) { jsonio::append_string_literal(out, t); }

using simdjson::dom::element_type;

bool get(element e, std::int64_t& v) {
  if (e.type() == element_type::INT64) return v = e.get_int64().value(), true;
  // simdjson reports UINT64 only for integers above INT64_MAX, so such a value,
  // 9223372036854775808 for one, cannot fit.
  if (e.type() == element_type::UINT64) return false;
  return false;
}
bool get(element e, std::uint64_t& v) {
  if (e.type() == element_type::UINT64) return v = e.get_uint64().value(), true;
  // Ordinary counts arrive as INT64: 5 passes, -1 is refused.
  if (e.type() == element_type::INT64) {
    std::int64_t i = e.get_int64().value();
    if (i < 0) return false;
    return v = static_cast<std::uint64_t>(i), true;
  }
  return false;
}
bool get(element e, std::uint32_t& v) {
  std::uint64_t u;
  // 4294967296 fails here instead of wrapping to 0.
  if (!get(e, u) || u > UINT32_MAX) return false;
  return v = static_cast<std::uint32_t>(u), true;
}
bool get(element e, std::uint8_t& v) {
  std::uint64_t u;
  if (!get(e, u) || u > 255) return false;
  return v = static_cast<std::uint8_t>(u), true;
}
bool get(element e, double& v) {
  switch (e.type()) {
    case element_type::DOUBLE: return v = e.get_double().value(), true;
    case element_type::INT64: return v = static_cast<double>(e.get_int64().value()), true;
    case element_type::UINT64: return v = static_cast<double>(e.get_uint64().value()), true;
    default: return false;
  }
}
bool get(element e, bool& v) { return !e.get_bool().get(v); }
bool get(element e, std::string& v) {
  std::string_view s;
  if (e.get_string().get(s)) return false;
  v.assign(s);
  return true;
}
bool get_cost(element e, std::optional<double>& v) { return get(e, v); }
bool get_float(element e, double& v) {
  // Null is caught first because the double overload refuses it.
  if (e.type() == element_type::NULL_VALUE) return v = 0, true;
  return get(e, v);
}

// Each thread reuses its own parser's buffers, so parsing again on that thread invalidates
// elements still held from its previous document.
simdjson::dom::parser& parser() {
  thread_local simdjson::dom::parser p;
  return p;
}

}  // namespace insights::json
