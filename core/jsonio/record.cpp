/*
 * Words the errors that the record templates return and converts 32-bit floats to and from JSON. A
 * codec that refuses a value passes on its Where, whose message style picks the wording and whose
 * key names the member. The detail functions do the same for whole records and their array form,
 * and give the order in which by_value records read their members.
 */
#include "core/jsonio/record.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace jsonio::record {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return "string " + text::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// by_key and by_key_up_to share the default case; by_key_brief uses neither wanted text.
std::unexpected<std::string> invalid_type(const Json& found, const Where& at, std::string_view by_value_want,
                                          std::string_view by_key_want) {
  switch (at.messages) {
    case Messages::by_value:
      return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(found), by_value_want));
    case Messages::by_key_brief: return std::unexpected(fmt::format("invalid type for `{}`", at.key));
    default: return std::unexpected(fmt::format("invalid type for `{}`: expected {}", at.key, by_key_want));
  }
}

// Under by_key_up_to the integer codec also sends values that are not integers here, so a string
// gets the same message as a number too large.
std::unexpected<std::string> invalid_value(const Json& found, const Where& at, std::string_view type,
                                           std::string_view lo, std::string_view hi) {
  switch (at.messages) {
    case Messages::by_value:
      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(found), type));
    case Messages::by_key:
      return std::unexpected(
          fmt::format("invalid value for `{}`: expected an integer from {} to {}", at.key, lo, hi));
    case Messages::by_key_brief: return invalid_type(found, at, "", "");
    case Messages::by_key_up_to:
      return std::unexpected(fmt::format("invalid value for `{}`: expected an integer up to {}", at.key, hi));
  }
  // The switch returns for all four styles; a new one needs its own case, since reaching this line
  // is undefined behaviour.
  std::unreachable();
}

std::unexpected<std::string> missing_field(std::string_view key) {
  return std::unexpected(fmt::format("missing field `{}`", key));
}

std::string_view integer_name(bool is_signed, std::size_t bytes) {
  switch (bytes) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

// Goes through the float's own shortest text: 0.1f becomes "0.1" and then the double 0.1, where a
// plain widening would give 0.10000000149011612.
Json Codec<float>::write(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = 0;
  std::from_chars(buf, end, shortest);
  return shortest;
}

Status Codec<float>::read(const Json& v, float& out, const Where& at) {
  if (!v.is_number()) return invalid_type(v, at, "f32", "a number");
  double d = v.get<double>();
  // Round-to-nearest overflows to infinity from FLT_MAX plus half of its last step (2^103).
  const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  // A cast from a double beyond the float range is undefined, so both outer ranges are settled by
  // hand. 1e39 gives infinity, while 3.4028235e38, just above FLT_MAX but below the bound, gives
  // FLT_MAX. The bound itself goes to infinity, as a tie does in round-to-even.
  if (std::fabs(d) >= overflow)
    out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  else if (std::fabs(d) > FLT_MAX)
    out = std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1));
  else
    out = static_cast<float>(d);
  return {};
}

namespace detail {

std::string whole_record(const Style& style, std::string_view name) {
  return keyed(style.messages) ? std::string(name) : fmt::format("struct {}", name);
}

// Keyed styles need the exact count, so read_array calls this before reading any element; under
// by_value it is called at the first left-off member without may_end_array.
std::unexpected<std::string> short_array(const Style& style, std::string_view name, std::size_t given,
                                         std::size_t count) {
  if (keyed(style.messages))
    return std::unexpected(fmt::format("invalid length {}, expected {} of {} elements", given, name, count));
  return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, count));
}

// Under by_value this comes only after every member has been read, so a bad element is reported
// ahead of the excess length.
std::unexpected<std::string> long_array(const Style& style, std::string_view name, std::size_t given,
                                        std::size_t count) {
  if (keyed(style.messages)) return short_array(style, name, given, count);
  return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", given));
}

// Returns indices into `keys`, not the keys: "b", "a", "c" gives 1, 0, 2.
std::vector<std::size_t> byte_order(const std::vector<std::string_view>& keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Flattened members all have the empty key; the stable sort keeps them in declaration order
  // among themselves.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

}  // namespace detail

}  // namespace jsonio::record
