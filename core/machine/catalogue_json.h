// JSON form of `machine::Machine`: {"id","label","target","session","enabled","selected"}, all
// six always written. Reading takes the object (all six required, other keys skipped) or an
// array of exactly six values in the same order.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/machine/catalogue.h"
#include "core/machine/errors.h"

namespace machine {

inline auto json_binding(std::type_identity<Machine>) {
  using namespace jsonio::record;
  return binding<Machine>("a machine", by_key_or_array, member("id", &Machine::id), member("label", &Machine::label),
                          member("target", &Machine::target), member("session", &Machine::session),
                          member("enabled", &Machine::enabled), member("selected", &Machine::selected));
}

jsonio::Json to_json(const Machine& machine);
jsonio::Json to_json(const std::vector<Machine>& machines);

// Throws read_json::ReadError (for the record readers of this area).
Machine machine_from_json(const jsonio::Json& value);
std::vector<Machine> machines_from_json(const jsonio::Json& value, std::string_view key);

// The catalogue as the multiplexer prints it: one JSON array of records, only white space after.
std::expected<std::vector<Machine>, mulvo::Error> parse_catalogue(std::string_view text);

}  // namespace machine
