// JSON form of the approved fleet: {"schema","generated_at","machines":[{"id","entry"}]}.
#pragma once
#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/devices_sync.h"

namespace machine::devices::sync {

// `entry` is converted by the fleet entry's own form from `devices_fleet_json.h`, so a change
// there changes this output too.
inline auto json_binding(std::type_identity<ApprovedMachine>) {
  using namespace jsonio::record;
  return binding<ApprovedMachine>("an approved machine", by_key, member("id", &ApprovedMachine::id),
                                  member("entry", &ApprovedMachine::entry));
}

// The names in quotes are the keys in the JSON text; renaming a C++ field leaves them unchanged,
// while editing the quoted text changes the format.
inline auto json_binding(std::type_identity<ApprovedFleet>) {
  using namespace jsonio::record;
  return binding<ApprovedFleet>("an approved fleet", by_key, member("schema", &ApprovedFleet::schema),
                                member("generated_at", &ApprovedFleet::generated_at),
                                member("machines", &ApprovedFleet::machines));
}

jsonio::Json to_json(const ApprovedFleet& fleet);

}  // namespace machine::devices::sync
