// JSON form of the approved fleet: {"schema","generated_at","machines":[{"id","entry"}]}.
#pragma once
#include "jsonio.h"
#include "machine/devices_sync.h"

namespace machine::devices::sync {

jsonio::Json to_json(const ApprovedFleet& fleet);

}  // namespace machine::devices::sync
