// The compact JSON writer and strict reader the insights area uses for its cache files, where
// speed matters: the writer appends to one text without building a tree, the reader walks a
// simdjson document. Reading rules: a required member must be present, a repeated known member
// is an error, unknown members are skipped, nulls read as absent optionals.
//
// Pulls in simdjson: include from .cpp files and *_json.h headers only.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "core/jsonio/number.h"

namespace insights::json {

using simdjson::dom::element;

// Writers: each appends one value.
void str(std::string& out, std::string_view text);  // invalid UTF-8 written as U+FFFD
inline void i64(std::string& out, std::int64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
inline void u64(std::string& out, std::uint64_t v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}
// The system's one number form (jsonio/number.h); null when not finite.
inline void f64(std::string& out, double v) { jsonio::append_double(out, v); }
inline void boolean(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}
// `[a,b,…]`, each element appended by `write(out, element)`.
template <class Range, class Write>
void array(std::string& out, const Range& items, Write&& write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Readers: false on a type mismatch.
bool get(element e, std::int64_t& v);
bool get(element e, std::uint64_t& v);
bool get(element e, std::uint32_t& v);
bool get(element e, std::uint8_t& v);
bool get(element e, double& v);  // integers accepted
bool get(element e, bool& v);
bool get(element e, std::string& v);
template <class T>
bool get(element e, std::optional<T>& v) {
  if (e.type() == simdjson::dom::element_type::NULL_VALUE) {
    v.reset();
    return true;
  }
  T t{};
  if (!get(e, t)) return false;
  v = std::move(t);
  return true;
}
// A number that may be null (or any non-finite value written as null).
bool get_cost(element e, std::optional<double>& v);
// A required float of another machine's record: null (a value that was not finite when written)
// reads as 0, so that one bad sum never makes a whole reply unreadable.
bool get_float(element e, double& v);

// Walks an object's members: `on(index, value)` for each member named in `keys`, by its index
// there; other members are skipped. A repeated one, a failing `on` or a missing required one (bit
// i of `required_mask` requires `keys[i]`; `all(n)` requires every one) makes it fail, and
// `missing` (when given) receives that member's key: the first missing one for a missing one.
template <class On>
bool object(element e, std::initializer_list<std::string_view> keys, std::uint64_t required_mask, On&& on,
            std::string* missing = nullptr) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  std::uint64_t seen = 0;
  for (auto field : o) {
    std::size_t i = 0;
    for (std::string_view k : keys) {
      if (k == field.key) break;
      ++i;
    }
    if (i == keys.size()) continue;
    if (seen & (1ull << i)) {
      if (missing) *missing = std::string(field.key);
      return false;
    }
    seen |= 1ull << i;
    if (!on(i, field.value)) {
      if (missing) *missing = std::string(field.key);
      return false;
    }
  }
  if ((seen & required_mask) != required_mask) {
    if (missing) {
      std::size_t i = 0;
      for (std::string_view k : keys) {
        if ((required_mask & (1ull << i)) && !(seen & (1ull << i))) {
          *missing = std::string(k);
          break;
        }
        ++i;
      }
    }
    return false;
  }
  return true;
}

// Every member required.
inline std::uint64_t all(std::size_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

template <class T, class Read>
bool list(element e, std::vector<T>& out, Read&& read) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return false;
  out.clear();
  out.reserve(a.size());
  for (element x : a) {
    T t{};
    if (!read(x, t)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// A thread's reusable parser.
simdjson::dom::parser& parser();

}  // namespace insights::json
