// JSON form of a route: {"kind","host","ip","subnet","name"}, subnet and name written as null
// when absent; `iface` is never written and reads back empty.
#pragma once
#include <string_view>
#include <vector>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/routes.h"

namespace machine::routes {

inline auto json_binding(std::type_identity<Route>) {
  using namespace jsonio::record;
  return binding<Route>("a route", by_key, member("kind", &Route::kind), member("host", &Route::host),
                        member("ip", &Route::ip), member("subnet", &Route::subnet, optional),
                        member("name", &Route::name, optional));
}

jsonio::Json to_json(const Route& route);
jsonio::Json to_json(const std::vector<Route>& routes);
// Throw read_json::ReadError.
Route route_from_json(const jsonio::Json& value);
std::vector<Route> routes_from_json(const jsonio::Json& value, std::string_view key);

}  // namespace machine::routes
