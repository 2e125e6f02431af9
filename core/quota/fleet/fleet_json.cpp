#include "quota/fleet/fleet_json.h"

#include <stdexcept>

#include "quota/model_json.h"

namespace quota::fleet {

namespace {

using jsonio::Json;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::int64_t integer(const Json& v, const char* key) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
    throw std::runtime_error(std::string("invalid type for `") + key + "`: expected an integer");
  return v.get<std::int64_t>();
}

}  // namespace

const char* status_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Offline: return "offline";
    case Status::Update: return "update";
    case Status::NoCli: return "no_cli";
    case Status::Error: return "error";
  }
  return "error";
}

void to_json(Json& j, const Status& v) { j = status_name(v); }

void to_json(Json& j, const Chip& v) {
  j = Json::object();
  j["machine"] = v.machine;
  j["alias"] = v.alias;
  j["active"] = v.active;
  j["different"] = v.different;
  j["pct_left"] = or_null(v.pct_left);
  j["age_secs"] = or_null(v.age_secs);
}

void to_json(Json& j, const FleetAccount& v) {
  j = Json(v.account);
  j["machines"] = v.machines;
  j["source"] = or_null(v.source);
}

void to_json(Json& j, const FleetMachine& v) {
  j = Json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["local"] = v.local;
  j["profile"] = or_null(v.profile);
  j["status"] = v.status;
  j["version"] = or_null(v.version);
  j["seen_at"] = or_null(v.seen_at);
  j["age_secs"] = or_null(v.age_secs);
  j["costs"] = v.costs;
}

void to_json(Json& j, const FleetTotal& v) {
  j = Json::object();
  j["costs"] = v.costs;
  j["total"] = or_null(v.total);
  j["incomplete"] = v.incomplete;
  j["note"] = v.note;
}

void to_json(Json& j, const Fleet& v) {
  j = Json::object();
  j["schema"] = v.schema;
  j["generated_at"] = v.generated_at;
  j["month"] = v.month;
  j["machines"] = v.machines;
  j["accounts"] = v.accounts;
  j["total"] = v.total;
}

void to_json(Json& j, const Cached& v) {
  j = Json::object();
  j["received_at"] = v.received_at;
  j["offset"] = v.offset;
  j["report"] = v.report;
}

void from_json(const Json& j, Cached& v) {
  if (j.is_array()) {
    if (j.size() != 3) throw std::runtime_error("expected 3 elements");
    v.received_at = integer(j[0], "received_at");
    v.offset = integer(j[1], "offset");
    v.report = j[2].get<output::QuotaReport>();
    return;
  }
  if (!j.is_object()) throw std::runtime_error("expected an object");
  for (const char* key : {"received_at", "offset", "report"})
    if (!j.contains(key)) throw std::runtime_error(std::string("missing field `") + key + "`");
  v.received_at = integer(j["received_at"], "received_at");
  v.offset = integer(j["offset"], "offset");
  v.report = j["report"].get<output::QuotaReport>();
}

}  // namespace quota::fleet
