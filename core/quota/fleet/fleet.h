// The fleet view: the quota reports of this Mac and of every enabled paired machine, asked over
// SSH, kept per machine in the data directory's `fleet` folder and merged into one document with
// one entry per machine, one per distinct account and the month's totals. JSON forms are in
// quota/fleet/fleet_json.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/quota/monthly.h"
#include "core/quota/output.h"

namespace quota::fleet {

// How asking one machine ended. JSON: "ok", "offline", "update", "no_cli", "error".
enum class Status { Ok, Offline, Update, NoCli, Error };

// One machine's result; this Mac's comes first.
struct Node {
  std::optional<std::int64_t> received_at;  // this Mac's clock; present exactly with `report`
  std::optional<output::QuotaReport> report;  // fresh, or the cached fallback
  std::string id;                    // the report's machine id, else "profile:<catalogue id>" ("local" here)
  std::string label;
  std::optional<std::string> profile;  // the catalogue id; absent for this Mac
  std::int64_t offset = 0;             // seconds to add to the machine's times for this Mac's clock
  Status status = Status::Ok;

  bool operator==(const Node&) const = default;
};

// One machine's view of an account.
struct Chip {
  std::string machine;
  std::string alias;
  bool active = false;
  bool different = false;  // active there while the fleet's majority account is another one
  std::optional<double> pct_left;
  std::optional<std::int64_t> age_secs;

  bool operator==(const Chip&) const = default;
};

// The freshest copy of one account, with every machine that has it.
struct FleetAccount {
  output::QuotaAccount account;
  std::vector<Chip> machines;
  std::optional<std::string> source;  // the id of the machine whose copy is shown

  bool operator==(const FleetAccount&) const = default;
};

struct FleetMachine {
  std::string id;
  std::string label;
  bool local = false;
  std::optional<std::string> profile;
  Status status = Status::Ok;
  std::optional<std::string> version;
  std::optional<std::string> seen_at;
  std::optional<std::int64_t> age_secs;
  monthly::Costs costs;

  bool operator==(const FleetMachine&) const = default;
};

struct FleetTotal {
  monthly::Costs costs;
  std::optional<double> total;
  bool incomplete = false;
  std::string note;

  bool operator==(const FleetTotal&) const = default;
};

struct Fleet {
  std::uint32_t schema = 1;
  std::string generated_at;
  std::string month;
  std::vector<FleetMachine> machines;
  std::vector<FleetAccount> accounts;
  FleetTotal total;

  bool operator==(const Fleet&) const = default;
};

// A machine's last good reply, the content of fleet/<catalogue id>.json.
struct Cached {
  std::int64_t received_at = 0;
  std::int64_t offset = 0;
  output::QuotaReport report;

  bool operator==(const Cached&) const = default;
};

// The JSON word of a status.
const char* status_name(Status status);

}  // namespace quota::fleet
