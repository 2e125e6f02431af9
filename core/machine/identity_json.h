// JSON form of `machine::Info`: {"id","label","version"}, id written as null when absent.
// Reading: null is no record; an object needs "label" and "version" (texts) and takes an
// optional "id"; an array of exactly three values (id or null, label, version) reads too.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/identity.h"

namespace machine {

inline auto json_binding(std::type_identity<Info>) {
  using namespace jsonio::record;
  return binding<Info>("a machine info", by_key_or_array, member("id", &Info::id, optional),
                       member("label", &Info::label), member("version", &Info::version));
}

jsonio::Json to_json(const Info& info);
std::expected<std::optional<Info>, mulvo::Error> info_from_json(const jsonio::Json& value);
std::expected<std::optional<Info>, mulvo::Error> parse_info(std::string_view text);

}  // namespace machine
