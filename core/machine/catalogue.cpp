/*
 * Converts machine records to and from JSON by handing each call to the shared record code, which
 * works from the field list in `json_binding`.
 */
#include "core/machine/catalogue.h"

#include "core/machine/catalogue_json.h"
#include "core/machine/read_json.h"

namespace machine {

using jsonio::Json;
namespace jr = read_json;

Json to_json(const Machine& m) { return jsonio::record::write(m); }

Json to_json(const std::vector<Machine>& machines) { return jsonio::record::write(machines); }

Machine machine_from_json(const Json& v) { return jr::read_or_throw<Machine>(v); }

std::vector<Machine> machines_from_json(const Json& v, std::string_view key) {
  return jr::read_or_throw<std::vector<Machine>>(v, key);
}

// Failure comes back as an error value here, whereas `machine_from_json` and `machines_from_json`
// throw.
std::expected<std::vector<Machine>, mulvo::Error> parse_catalogue(std::string_view text) {
  return jr::parse<std::vector<Machine>>(text, "catalogue");
}

}  // namespace machine
