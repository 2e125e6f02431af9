// JSON form of a machine status: the six catalogue keys, then "online" and "detail", flat.
#pragma once
#include <vector>

#include "jsonio.h"
#include "machine/profiles.h"

namespace machine::profiles {

jsonio::Json to_json(const Status& status);
jsonio::Json to_json(const std::vector<Status>& statuses);

}  // namespace machine::profiles
