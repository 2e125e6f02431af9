// One declarative description per record serves both its JSON writer and its strict reader.
// A record declares its binding beside itself, in its own namespace, as a function found by
// argument-dependent lookup:
//
//   struct Route { std::string kind; std::string host; std::optional<std::string> subnet; };
//
//   inline auto json_binding(std::type_identity<Route>) {
//     using namespace jsonio::record;
//     return binding<Route>("a route", by_key,
//                           member("kind", &Route::kind),                 // required
//                           member("host", &Route::host, defaulted),      // absent: the default
//                           member("subnet", &Route::subnet, optional));  // absent or null: none
//   }
//
//   jsonio::Json j = jsonio::record::write(route);        // members in declaration order
//   auto back = jsonio::record::read<Route>(j);           // std::expected<Route, std::string>
//
// Members are written in declaration order; `omitted_when_empty` leaves a member out when its
// value is the type's default (or writes as null). Readers skip unknown keys; a repeated key is
// refused earlier, by `jsonio::parse_strict`. The first problem ends the read with a message in
// the record's style:
//   by_value  "missing field `tabs`", "invalid type: null, expected struct Snapshot",
//             "invalid type: integer `5`, expected a string", "invalid value: integer `65536`,
//             expected u16", "invalid length 3, expected struct Rect with 4 elements",
//             "invalid length 11, expected fewer elements in array". Members are read in the
//             byte order of their keys; the record also reads from an array of its member values
//             in declaration order, which may end early only where every member left off is
//             `defaulted`.
//   by_key    "missing field `label`", "invalid type: expected a machine", "invalid type for `id`:
//             expected a string", "invalid value for `port`: expected an integer from 0 to 65535";
//             members are read in declaration order. With `by_key_or_array` an array of exactly
//             all member values reads too ("invalid length 5, expected a machine of 6 elements").
//   by_key_brief  as by_key, without what was expected: "invalid type for `alerts`", an
//             integer out of range included.
//   by_key_up_to  as by_key, and an integer member that is not one within range reads
//             "invalid value for `port`: expected an integer up to 65535"; a nested record that
//             is not an object reads "invalid type for `descriptor`: expected an object".
//
// Values: std::string, bool, integers (range-checked), float (written in its shortest form),
// double (non-finite written as null), jsonio::Json (carried as is), std::optional, std::vector,
// std::map<std::string, V>, bound records, and any type with ADL functions
// `jsonio::Json json_write(const T&)` and
// `jsonio::record::Status read_json(const jsonio::Json&, T&, const jsonio::record::Where&)`.
// `group("sources", member(...), ...)` binds a nested object whose members belong to the record.
// `member_as<C>("id", &Grant::id)` reads and writes one member through the codec `C` (static
// `write` and `read` as a Codec has) instead of its type's, for values with a checked text form.
// `flattened(&Status::machine)` binds a member that is itself a bound record, its members
// written into (and read from) the enclosing object, in place, with no key of their own; a
// record holding one has no array form.
//
// This header pulls in nlohmann/json: include it from .cpp files and *_json.h headers only.
#pragma once
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/jsonio.h"

namespace jsonio::record {

using Status = std::expected<void, std::string>;

enum class Messages { by_value, by_key, by_key_brief, by_key_up_to };

// The styles that name the member at fault.
constexpr bool keyed(Messages m) { return m != Messages::by_value; }

struct Style {
  Messages messages;
  bool array_form;  // the record also reads from an array of its member values
};
inline constexpr Style by_value{Messages::by_value, true};
inline constexpr Style by_key{Messages::by_key, false};
inline constexpr Style by_key_or_array{Messages::by_key, true};
inline constexpr Style by_key_brief{Messages::by_key_brief, false};
inline constexpr Style by_key_up_to{Messages::by_key_up_to, false};

// Where a value is being read: the message style and the member's key ("" at the top).
struct Where {
  Messages messages = Messages::by_value;
  std::string_view key;
};

// How a value looks in by_value messages: null, boolean `true`, integer `5`, string "x", ...
std::string describe(const Json& value);
// "invalid type: {found}, expected {want}" or "invalid type for `key`: expected {want}".
std::unexpected<std::string> invalid_type(const Json& found, const Where& at, std::string_view by_value_want,
                                          std::string_view by_key_want);
// An integer outside [lo, hi]: "invalid value: integer `n`, expected {type}" or
// "invalid value for `key`: expected an integer from lo to hi".
std::unexpected<std::string> invalid_value(const Json& found, const Where& at, std::string_view type,
                                           std::string_view lo, std::string_view hi);
std::unexpected<std::string> missing_field(std::string_view key);

struct Rules {
  unsigned bits = 0;
  constexpr Rules operator|(Rules other) const { return {bits | other.bits}; }
  constexpr bool has(Rules r) const { return (bits & r.bits) == r.bits; }
};
inline constexpr Rules required{0};
inline constexpr Rules may_be_absent{1};       // absent reads as the member's default
inline constexpr Rules null_is_default{2};     // null reads as the member's default
inline constexpr Rules may_end_array{4};       // the array form may stop before this member
inline constexpr Rules omitted_when_empty{8};  // not written when default (or written as null)
inline constexpr Rules defaulted = may_be_absent | may_end_array;
inline constexpr Rules optional = may_be_absent | null_is_default;

template <class T>
struct Codec;

template <class T>
concept bound = requires { json_binding(std::type_identity<T>{}); };
template <class T>
concept custom = requires(const T& t, T& out, const Json& j, const Where& w) {
  { json_write(t) } -> std::convertible_to<Json>;
  { read_json(j, out, w) } -> std::same_as<Status>;
};

template <class T>
Json write(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
std::expected<T, std::string> read(const Json& value, Where at = {}) {
  T out{};
  if (auto r = Codec<T>::read(value, out, at); !r) return std::unexpected(r.error());
  return out;
}

// --- Members --------------------------------------------------------------------------------

// The member `key` of an object; nullptr when absent.
inline const Json* find_member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

template <class R, class M, class C = Codec<M>>
struct Member {
  std::string_view key;
  M R::*field;
  Rules rules;

  void write_into(Json& object, const R& record) const {
    const M& value = record.*field;
    Json j = C::write(value);
    if (rules.has(omitted_when_empty) && (j.is_null() || j == C::write(M{}))) return;
    object[std::string(key)] = std::move(j);
  }

  Status read_in(const Json& object, R& record, Messages messages) const {
    return read_from(find_member(object, key), record, messages);
  }

  // `value` is nullptr when the key is absent.
  Status read_from(const Json* value, R& record, Messages messages) const {
    if (value == nullptr) {
      if (!rules.has(may_be_absent)) return missing_field(key);
      return {};
    }
    if (value->is_null() && rules.has(null_is_default)) {
      record.*field = M{};
      return {};
    }
    return C::read(*value, record.*field, Where{messages, key});
  }
};

template <class R, class... Ms>
struct Group {
  std::string_view key;
  Rules rules;
  std::tuple<Ms...> members;

  void write_into(Json& object, const R& record) const {
    Json inner = Json::object();
    std::apply([&](const auto&... m) { (m.write_into(inner, record), ...); }, members);
    object[std::string(key)] = std::move(inner);
  }

  Status read_in(const Json& object, R& record, Messages messages) const {
    return read_from(find_member(object, key), record, messages);
  }

  Status read_from(const Json* value, R& record, Messages messages) const {
    if (value == nullptr || (value->is_null() && rules.has(null_is_default))) {
      if (value == nullptr && !rules.has(may_be_absent)) return missing_field(key);
      return {};
    }
    if (!value->is_object()) return invalid_type(*value, Where{messages, key}, "a map", "an object");
    Status status;
    std::apply(
        [&](const auto&... m) {
          ((status = m.read_from(find_member(*value, m.key), record, messages), status.has_value()) && ...);
        },
        members);
    return status;
  }
};

template <class R, class M>
struct Flattened {
  std::string_view key;  // empty: the members sit in the enclosing object
  M R::*field;
  Rules rules;

  void write_into(Json& object, const R& record) const {
    Json inner = Codec<M>::write(record.*field);
    for (auto it = inner.begin(); it != inner.end(); ++it) object[it.key()] = std::move(it.value());
  }

  Status read_in(const Json& object, R& record, Messages messages) const {
    return Codec<M>::read(object, record.*field, Where{messages, key});
  }
  // For the array form, which a record holding a flattened member does not offer: `value` read
  // as the whole member.
  Status read_from(const Json* value, R& record, Messages messages) const {
    return Codec<M>::read(*value, record.*field, Where{messages, key});
  }
};

template <class R, class M>
constexpr Flattened<R, M> flattened(M R::*field) {
  return {"", field, required};
}

template <class R, class M>
constexpr Member<R, M> member(std::string_view key, M R::*field, Rules rules = required) {
  return {key, field, rules};
}

template <class C, class R, class M>
constexpr Member<R, M, C> member_as(std::string_view key, M R::*field, Rules rules = required) {
  return {key, field, rules};
}

template <class R, class... Ms>
constexpr Group<R, Member<R, Ms>...> group(std::string_view key, Member<R, Ms>... members) {
  return {key, required, std::tuple<Member<R, Ms>...>(members...)};
}

template <class R, class... Ms>
struct Binding {
  std::string_view name;  // "Snapshot" (by_value) or "a machine" (by_key)
  Style style;
  std::tuple<Ms...> members;
};

template <class R, class... Ms>
constexpr Binding<R, Ms...> binding(std::string_view name, Style style, Ms... members) {
  return {name, style, std::tuple<Ms...>(members...)};
}

// --- Records --------------------------------------------------------------------------------

namespace detail {

template <class Tuple, class F, std::size_t... Is>
Status visit_at(const Tuple& t, std::size_t i, F&& f, std::index_sequence<Is...>) {
  Status status;
  (void)((i == Is ? (status = f(std::get<Is>(t)), true) : false) || ...);
  return status;
}

std::string whole_record(const Style& style, std::string_view name);
std::unexpected<std::string> short_array(const Style& style, std::string_view name, std::size_t given,
                                         std::size_t count);
std::unexpected<std::string> long_array(const Style& style, std::string_view name, std::size_t given,
                                        std::size_t count);
std::vector<std::size_t> byte_order(const std::vector<std::string_view>& keys);

template <class R, class B>
Status read_object(const Json& v, R& out, const B& b) {
  constexpr std::size_t n = std::tuple_size_v<decltype(b.members)>;
  using Seq = std::make_index_sequence<n>;
  const Messages messages = b.style.messages;
  auto read_one = [&](std::size_t i) {
    return visit_at(b.members, i, [&](const auto& m) { return m.read_in(v, out, messages); }, Seq{});
  };
  if (keyed(messages)) {
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = read_one(i); !r) return r;
    return {};
  }
  // Present members first, in the byte order of their keys; then the first absent required
  // member in declaration order.
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... m) { (keys.push_back(m.key), ...); }, b.members);
  for (std::size_t i : byte_order(keys))
    if (find_member(v, keys[i]) != nullptr)
      if (auto r = read_one(i); !r) return r;
  for (std::size_t i = 0; i < n; ++i)
    if (find_member(v, keys[i]) == nullptr)
      if (auto r = read_one(i); !r) return r;
  return {};
}

template <class R, class B>
Status read_array(const Json& v, R& out, const B& b) {
  constexpr std::size_t n = std::tuple_size_v<decltype(b.members)>;
  const std::size_t given = v.size();
  if (keyed(b.style.messages) && given != n) return short_array(b.style, b.name, given, n);
  Status status;
  std::size_t i = 0;
  auto one = [&](const auto& m) {
    if (i < given) {
      status = m.read_from(&v[i], out, b.style.messages);
    } else if (!m.rules.has(may_end_array)) {
      status = short_array(b.style, b.name, given, n);
    }
    ++i;
    return status.has_value();
  };
  std::apply([&](const auto&... m) { (void)(one(m) && ...); }, b.members);
  if (!status) return status;
  if (given > n) return long_array(b.style, b.name, given, n);
  return {};
}

}  // namespace detail

template <bound R>
struct Codec<R> {
  static const auto& description() {
    static const auto b = json_binding(std::type_identity<R>{});
    return b;
  }
  static Json write(const R& value) {
    Json out = Json::object();
    std::apply([&](const auto&... m) { (m.write_into(out, value), ...); }, description().members);
    return out;
  }
  static Status read(const Json& v, R& out, const Where& at) {
    const auto& b = description();
    if (v.is_object()) return detail::read_object(v, out, b);
    if (v.is_array() && b.style.array_form) return detail::read_array(v, out, b);
    if (keyed(b.style.messages)) {
      // The brief and up-to styles name the member that holds a nested record.
      const bool names_member = at.messages == Messages::by_key_brief || at.messages == Messages::by_key_up_to;
      if (!at.key.empty() && names_member) return invalid_type(v, at, "", b.name);
      return std::unexpected("invalid type: expected " + std::string(b.name));
    }
    return invalid_type(v, at, detail::whole_record(b.style, b.name), "");
  }
};

// --- Values ---------------------------------------------------------------------------------

template <custom T>
  requires(!bound<T>)
struct Codec<T> {
  static Json write(const T& value) { return json_write(value); }
  static Status read(const Json& v, T& out, const Where& at) { return read_json(v, out, at); }
};

template <>
struct Codec<std::string> {
  static Json write(const std::string& value) { return value; }
  static Status read(const Json& v, std::string& out, const Where& at) {
    if (!v.is_string()) return invalid_type(v, at, "a string", "a string");
    out = v.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static Json write(bool value) { return value; }
  static Status read(const Json& v, bool& out, const Where& at) {
    if (!v.is_boolean()) return invalid_type(v, at, "a boolean", "a boolean");
    out = v.get<bool>();
    return {};
  }
};

template <>
struct Codec<Json> {
  static Json write(const Json& value) { return value; }
  static Status read(const Json& v, Json& out, const Where&) {
    out = v;
    return {};
  }
};

std::string_view integer_name(bool is_signed, std::size_t bytes);

// Integers take JSON numbers written as integers (no fraction, no exponent) within range.
template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Codec<I> {
  static Json write(I value) { return value; }
  static Status read(const Json& v, I& out, const Where& at) {
    const std::string_view name = integer_name(std::is_signed_v<I>, sizeof(I));
    auto out_of_range = [&] {
      return invalid_value(v, at, name, std::to_string(std::numeric_limits<I>::min()),
                           std::to_string(std::numeric_limits<I>::max()));
    };
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return out_of_range();
      out = static_cast<I>(n);
      return {};
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) return out_of_range();
      else if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
               n > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return out_of_range();
      out = static_cast<I>(n);
      return {};
    }
    if (at.messages == Messages::by_key_up_to) return out_of_range();
    return invalid_type(v, at, name, "an integer");
  }
};

// Written in the shortest decimal form that reads back as the same 32-bit value, null when not
// finite; read from any number, rounded to the nearest 32-bit value (infinite beyond its range).
template <>
struct Codec<float> {
  static Json write(float value);
  static Status read(const Json& v, float& out, const Where& at);
};

// Non-finite values have no JSON form and are written as null.
template <>
struct Codec<double> {
  static Json write(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
  static Status read(const Json& v, double& out, const Where& at) {
    if (!v.is_number()) return invalid_type(v, at, "f64", "a number");
    out = v.get<double>();
    return {};
  }
};

// Null is none.
template <class T>
struct Codec<std::optional<T>> {
  static Json write(const std::optional<T>& value) { return value ? Codec<T>::write(*value) : Json(nullptr); }
  static Status read(const Json& v, std::optional<T>& out, const Where& at) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto r = Codec<T>::read(v, value, at); !r) return r;
    out = std::move(value);
    return {};
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(Codec<T>::write(item));
    return out;
  }
  static Status read(const Json& v, std::vector<T>& out, const Where& at) {
    if (!v.is_array()) return invalid_type(v, at, "a sequence", "a list");
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& element : v) {
      T value{};
      if (auto r = Codec<T>::read(element, value, at); !r) return r;
      list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
  }
};

// Written in key order.
template <class T, class Less>
struct Codec<std::map<std::string, T, Less>> {
  static Json write(const std::map<std::string, T, Less>& map) {
    // The map's keys are distinct, so each member is appended as it comes (minutes for the hours
    // of a large activity record through `out[k]`).
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(map.size());
    for (const auto& [k, v] : map) append_member(out, k, Codec<T>::write(v));
    return out;
  }
  static Status read(const Json& v, std::map<std::string, T, Less>& out, const Where& at) {
    if (!v.is_object()) return invalid_type(v, at, "a map", "an object");
    std::map<std::string, T, Less> map;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T value{};
      if (auto r = Codec<T>::read(it.value(), value, at); !r) return r;
      map[it.key()] = std::move(value);
    }
    out = std::move(map);
    return {};
  }
};

// --- Pretty text without a tree ------------------------------------------------------------

// Appends what `jsonio::pretty(write(value))` gives, every line after the first indented by
// 2 * depth more blanks: the value as it stands `depth` levels into a larger pretty document.
// Texts, numbers, optionals, lists, maps and records whose members use their type's codec are
// written straight into `out`; anything else (custom types, Json, float, `member_as`,
// `omitted_when_empty` members, groups) is written through its Json form. The keys of a
// record's members, its flattened members' included, must be distinct (`write` keeps one of
// a repeated key, this writes each).
template <class T>
void pretty_into(std::string& out, const T& value, std::size_t depth);

namespace detail {

inline void pretty_line(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

// Starts a member of an object whose members stand `depth` deep; `any` tells whether one
// came before it.
inline void pretty_key(std::string& out, std::string_view key, std::size_t depth, bool& any) {
  if (any) out += ',';
  any = true;
  pretty_line(out, depth);
  append_string_literal(out, key);
  out += ": ";
}

}  // namespace detail

template <class T>
struct Pretty {
  static void into(std::string& out, const T& value, std::size_t depth) {
    append_pretty(out, Codec<T>::write(value), depth);
  }
};

template <>
struct Pretty<std::string> {
  static void into(std::string& out, const std::string& value, std::size_t) { append_string_literal(out, value); }
};

template <>
struct Pretty<bool> {
  static void into(std::string& out, bool value, std::size_t) { out += value ? "true" : "false"; }
};

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Pretty<I> {
  static void into(std::string& out, I value, std::size_t) {
    using Wide = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<Wide>(value)).ptr;
    out.append(buf, end);
  }
};

template <>
struct Pretty<double> {
  static void into(std::string& out, double value, std::size_t) {
    if (std::isfinite(value)) append_double(out, value);
    else out += "null";
  }
};

template <class T>
struct Pretty<std::optional<T>> {
  static void into(std::string& out, const std::optional<T>& value, std::size_t depth) {
    if (value) Pretty<T>::into(out, *value, depth);
    else out += "null";
  }
};

template <class T>
struct Pretty<std::vector<T>> {
  static void into(std::string& out, const std::vector<T>& items, std::size_t depth) {
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      detail::pretty_line(out, depth + 1);
      Pretty<T>::into(out, items[i], depth + 1);
    }
    detail::pretty_line(out, depth);
    out += ']';
  }
};

template <class T, class Less>
struct Pretty<std::map<std::string, T, Less>> {
  static void into(std::string& out, const std::map<std::string, T, Less>& map, std::size_t depth) {
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool any = false;
    for (const auto& [k, v] : map) {
      detail::pretty_key(out, k, depth + 1, any);
      Pretty<T>::into(out, v, depth + 1);
    }
    detail::pretty_line(out, depth);
    out += '}';
  }
};

template <bound R>
struct Pretty<R> {
  static void into(std::string& out, const R& value, std::size_t depth) {
    out += '{';
    bool any = false;
    members_into(out, value, depth + 1, any);
    if (any) detail::pretty_line(out, depth);
    out += '}';
  }
  // The record's members, `depth` deep, into an object already open.
  static void members_into(std::string& out, const R& value, std::size_t depth, bool& any) {
    std::apply([&](const auto&... m) { (member_into(out, m, value, depth, any), ...); },
               Codec<R>::description().members);
  }

 private:
  template <class M, class C>
  static void member_into(std::string& out, const Member<R, M, C>& m, const R& value, std::size_t depth, bool& any) {
    if constexpr (std::is_same_v<C, Codec<M>>) {
      if (!m.rules.has(omitted_when_empty)) {
        detail::pretty_key(out, m.key, depth, any);
        Pretty<M>::into(out, value.*m.field, depth);
        return;
      }
    }
    through_json(out, m, value, depth, any);
  }
  template <class M>
  static void member_into(std::string& out, const Flattened<R, M>& m, const R& value, std::size_t depth, bool& any) {
    if constexpr (bound<M>) Pretty<M>::members_into(out, value.*m.field, depth, any);
    else through_json(out, m, value, depth, any);
  }
  template <class M>
  static void member_into(std::string& out, const M& m, const R& value, std::size_t depth, bool& any) {
    through_json(out, m, value, depth, any);
  }
  template <class M>
  static void through_json(std::string& out, const M& m, const R& value, std::size_t depth, bool& any) {
    Json members = Json::object();
    m.write_into(members, value);
    for (auto it = members.begin(); it != members.end(); ++it) {
      detail::pretty_key(out, it.key(), depth, any);
      append_pretty(out, it.value(), depth);
    }
  }
};

template <class T>
void pretty_into(std::string& out, const T& value, std::size_t depth) {
  Pretty<T>::into(out, value, depth);
}

// nlohmann conversions for bound records, for areas that use `Json(record)` and `json.get<T>()`:
// bring them into the record's namespace with `using jsonio::record::to_json;` (and from_json,
// which throws std::runtime_error with the reader's message).
template <bound T>
void to_json(Json& j, const T& value) {
  j = write(value);
}
template <bound T>
void from_json(const Json& j, T& value) {
  if (auto r = Codec<T>::read(j, value, Where{}); !r) throw std::runtime_error(r.error());
}

}  // namespace jsonio::record
