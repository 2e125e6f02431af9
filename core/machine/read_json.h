// Reading this area's records through their bindings (internal: included by .cpp files and
// *_json.h headers only). Every record of the area reports problems by key ("invalid type for
// `id`: expected a string"); public readers return the JSON form of `mulvo::Error`, and the
// record readers that other readers build on throw `ReadError` with the reader's sentence.
#pragma once
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/errors.h"

namespace machine::read_json {

using jsonio::Json;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `value` read as a T; `key` names the value in messages about a list or a text at the top.
template <class T>
std::expected<T, mulvo::Error> read(const Json& value, std::string_view key = "") {
  auto r = jsonio::record::read<T>(value, {jsonio::record::Messages::by_key, key});
  if (!r) return std::unexpected(json_err(r.error()));
  return std::move(*r);
}

// As `read`, throwing ReadError with the reader's sentence.
template <class T>
T read_or_throw(const Json& value, std::string_view key = "") {
  auto r = jsonio::record::read<T>(value, {jsonio::record::Messages::by_key, key});
  if (!r) throw ReadError(r.error());
  return std::move(*r);
}

// `text` parsed strictly (one value, white space around it, no key given twice), read as a T.
template <class T>
std::expected<T, mulvo::Error> parse(std::string_view text, std::string_view key = "") {
  auto parsed = jsonio::parse_strict(text);
  if (!parsed) return std::unexpected(json_err(parsed.error()));
  return read<T>(*parsed, key);
}

}  // namespace machine::read_json
