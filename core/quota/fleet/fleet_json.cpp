/*
 * Converts the fleet's statuses and accounts by hand, as neither maps to a plain list of keyed
 * members. Both directions of a status go through the same word function, and an account leaves
 * its inner account and chips to the record templates.
 */
#include "core/quota/fleet/fleet_json.h"

namespace quota::fleet {

namespace {

using jsonio::Json;

// The reader tries just these values, so a new status must be added here too, or its written word
// is refused.
constexpr Status STATUSES[] = {Status::Ok, Status::Offline, Status::Update, Status::NoCli, Status::Error};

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

Json json_write(const Status& status) { return status_name(status); }

jsonio::record::Status read_json(const Json& j, Status& status, const jsonio::record::Where& at) {
  if (j.is_string())
    for (Status s : STATUSES)
      if (j.get<std::string>() == status_name(s)) {
        status = s;
        return {};
      }
  return jsonio::record::invalid_type(j, at, "a machine status", "a machine status");
}

Json json_write(const FleetAccount& account) {
  Json j = jsonio::record::write(account.account);
  // Added to the object that already holds the account's members, which keeps them all on one
  // level.
  j["machines"] = jsonio::record::write(account.machines);
  j["source"] = account.source ? Json(*account.source) : Json(nullptr);
  return j;
}

jsonio::record::Status read_json(const Json& j, FleetAccount& account, const jsonio::record::Where& at) {
  auto shown = jsonio::record::read<output::QuotaAccount>(j);
  if (!shown) return std::unexpected(shown.error());
  account.account = std::move(*shown);
  // Clearing first means a reused `account` keeps no old chips when "machines" is missing.
  account.machines.clear();
  if (auto it = j.find("machines"); it != j.end()) {
    auto chips = jsonio::record::read<std::vector<Chip>>(*it);
    if (!chips) return std::unexpected(chips.error());
    account.machines = std::move(*chips);
  }
  account.source.reset();
  // A missing "source" and the null written for an absent one both read as none.
  if (auto it = j.find("source"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return jsonio::record::invalid_type(*it, at, "a string", "a string");
    account.source = it->get<std::string>();
  }
  return {};
}

}  // namespace quota::fleet
