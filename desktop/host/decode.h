// The JSON reader's words for a value it did not expect, shared by the argument decoders of the
// front-end commands: "invalid type: integer `5`, expected a string", "missing field `id`",
// "unknown variant `x`, expected `a` or `b`".
#pragma once
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/jsonio_fwd.h"

namespace decode {

std::string describe(const jsonio::Json& value);
std::string invalid_type(const jsonio::Json& value, std::string_view expected);
std::expected<std::string, std::string> text(const jsonio::Json& value);
// A unit variant by name, or an object whose only key is the name with null as its value.
std::expected<std::string, std::string> variant(const jsonio::Json& value, std::initializer_list<std::string_view> names,
                                                std::string_view expected);

}  // namespace decode
