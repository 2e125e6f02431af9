#include "machine/catalogue.h"

#include "machine/catalogue_json.h"
#include "machine/json_read.h"

namespace machine {

using jsonio::Json;
namespace jr = json_read;

Json to_json(const Machine& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["target"] = m.target;
  j["session"] = m.session;
  j["enabled"] = m.enabled;
  j["selected"] = m.selected;
  return j;
}

Json to_json(const std::vector<Machine>& machines) {
  Json list = Json::array();
  for (const auto& m : machines) list.push_back(to_json(m));
  return list;
}

Machine machine_from_json(const Json& v) {
  Machine m;
  if (v.is_array()) {
    if (v.size() != 6) jr::fail("invalid length " + std::to_string(v.size()) + ", expected a machine of 6 elements");
    m.id = jr::string(v[0], "id");
    m.label = jr::string(v[1], "label");
    m.target = jr::string(v[2], "target");
    m.session = jr::string(v[3], "session");
    m.enabled = jr::boolean(v[4], "enabled");
    m.selected = jr::boolean(v[5], "selected");
    return m;
  }
  jr::expect_object(v, "a machine");
  m.id = jr::req_string(v, "id");
  m.label = jr::req_string(v, "label");
  m.target = jr::req_string(v, "target");
  m.session = jr::req_string(v, "session");
  m.enabled = jr::req_bool(v, "enabled");
  m.selected = jr::req_bool(v, "selected");
  return m;
}

std::vector<Machine> machines_from_json(const Json& v, std::string_view key) {
  if (!v.is_array()) jr::fail("invalid type for `" + std::string(key) + "`: expected a list");
  std::vector<Machine> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(machine_from_json(item));
  return out;
}

std::expected<std::vector<Machine>, mulvo::Error> parse_catalogue(std::string_view text) {
  try {
    return machines_from_json(jr::parse(text), "catalogue");
  } catch (const jr::ReadError& e) {
    return std::unexpected(json_err(e.what()));
  }
}

}  // namespace machine
