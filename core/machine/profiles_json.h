// JSON form of a machine status: the six catalogue keys, then "online" and "detail", flat.
#pragma once
#include <vector>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/profiles.h"

namespace machine::profiles {

inline auto json_binding(std::type_identity<Status>) {
  using namespace jsonio::record;
  return binding<Status>("a machine status", by_key, flattened(&Status::machine), member("online", &Status::online),
                         member("detail", &Status::detail));
}

jsonio::Json to_json(const Status& status);
jsonio::Json to_json(const std::vector<Status>& statuses);

}  // namespace machine::profiles
