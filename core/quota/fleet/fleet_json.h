// JSON forms of the fleet records, each described once below (see jsonio/record.h). The document
// is written with the member orders given here; a `FleetAccount` is its account's members, then
// "machines" and "source". `Cached` is {"received_at", "offset", "report"}, all required; its
// reader also takes the array of the three values in that order.
#pragma once
#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/quota/fleet/fleet.h"
#include "core/quota/model_json.h"

namespace quota::fleet {

using jsonio::record::from_json;
using jsonio::record::to_json;

// A status is its lower-case word ("no_cli" for NoCli).
jsonio::Json json_write(const Status& status);
jsonio::record::Status read_json(const jsonio::Json& j, Status& status, const jsonio::record::Where& at);

// The representative account's own members, then "machines" and "source". Written only.
jsonio::Json json_write(const FleetAccount& account);
jsonio::record::Status read_json(const jsonio::Json& j, FleetAccount& account, const jsonio::record::Where& at);

inline auto json_binding(std::type_identity<Chip>) {
  using namespace jsonio::record;
  return binding<Chip>("a machine chip", by_key,
      member("machine", &Chip::machine),
      member("alias", &Chip::alias),
      member("active", &Chip::active),
      member("different", &Chip::different),
      member("pct_left", &Chip::pct_left, optional),
      member("age_secs", &Chip::age_secs, optional));
}

inline auto json_binding(std::type_identity<FleetMachine>) {
  using namespace jsonio::record;
  return binding<FleetMachine>("a fleet machine", by_key,
      member("id", &FleetMachine::id),
      member("label", &FleetMachine::label),
      member("local", &FleetMachine::local),
      member("profile", &FleetMachine::profile, optional),
      member("status", &FleetMachine::status),
      member("version", &FleetMachine::version, optional),
      member("seen_at", &FleetMachine::seen_at, optional),
      member("age_secs", &FleetMachine::age_secs, optional),
      member("costs", &FleetMachine::costs));
}

inline auto json_binding(std::type_identity<FleetTotal>) {
  using namespace jsonio::record;
  return binding<FleetTotal>("a fleet total", by_key,
      member("costs", &FleetTotal::costs),
      member("total", &FleetTotal::total, optional),
      member("incomplete", &FleetTotal::incomplete),
      member("note", &FleetTotal::note));
}

inline auto json_binding(std::type_identity<Fleet>) {
  using namespace jsonio::record;
  return binding<Fleet>("a fleet", by_key,
      member("schema", &Fleet::schema),
      member("generated_at", &Fleet::generated_at),
      member("month", &Fleet::month),
      member("machines", &Fleet::machines),
      member("accounts", &Fleet::accounts),
      member("total", &Fleet::total));
}

inline auto json_binding(std::type_identity<Cached>) {
  using namespace jsonio::record;
  return binding<Cached>("a cached reply", by_key_or_array,
      member("received_at", &Cached::received_at),
      member("offset", &Cached::offset),
      member("report", &Cached::report));
}

}  // namespace quota::fleet
