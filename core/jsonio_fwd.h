// The name of the system's JSON value without the library that defines it, for headers whose
// functions only take or return values: a caller that builds or reads one includes jsonio.h.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace jsonio {

using Json = nlohmann::ordered_json;

}  // namespace jsonio
