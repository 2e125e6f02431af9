// The quota report: what the `quota` subcommand prints with --json, what the desktop application
// returns to its front end and what paired machines send back to be merged. JSON forms and member
// orders are in quota/model_json.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/machine/identity.h"
#include "core/quota/model.h"
#include "core/quota/monthly.h"
#include "core/quota/snapshot.h"

namespace quota::output {

// One limit window as shown. JSON: {"label", "left", "resets_at", "resets_local", "observed_at"};
// `observed_at` is left out when absent. `resets_local` is the reset time in this machine's time
// zone as "%b %d, %H:%M", empty when unknown.
struct QuotaWindow {
  std::string label;
  std::optional<double> left;
  std::optional<std::string> resets_at;
  std::string resets_local;
  std::optional<std::string> observed_at;

  bool operator==(const QuotaWindow&) const = default;
};

// An account's state, tagged by "kind": {"kind":"ok"}, {"kind":"stale","age_secs":n},
// {"kind":"loading"}, {"kind":"never_fetched"}, {"kind":"error","reason":text},
// {"kind":"not_set_up","hint":text}.
struct State {
  enum class Kind { Ok, Stale, Loading, NeverFetched, Error, NotSetUp };
  Kind kind = Kind::NeverFetched;
  std::int64_t age_secs = 0;  // Stale
  std::string text;           // Error: the reason; NotSetUp: the hint

  bool operator==(const State&) const = default;
};

// One account of a report. JSON members in this order: "provider", "name", "active", "note",
// "switchable", "tier", "fetched_at", "resets", "windows", "state", "acct", "bound" (written only
// when true).
//
// `resets` shows the row's reset credits as windows: one per instant, labelled "reset" (and
// "fable reset" for the Fable credits), with `left` null and the instant as `resets_at`.
// `note` is a short remark for the text table: the failure while one is recorded, "refreshing"
// while loading, "updated {n} min ago" when stale, else empty.
struct QuotaAccount {
  std::string provider;
  std::string name;
  bool active = false;
  std::string note;
  bool switchable = false;
  std::optional<std::string> tier;
  std::optional<std::string> fetched_at;
  std::vector<QuotaWindow> resets;
  std::vector<QuotaWindow> windows;
  State state;
  std::optional<std::string> acct;
  bool bound = false;

  bool operator==(const QuotaAccount&) const = default;
};

// The reporting machine. JSON: {"id" (text or null), "label", "version"}.
struct Machine {
  std::optional<std::string> id;
  std::string label;
  std::string version;

  bool operator==(const Machine&) const = default;
};

// The report's `machine` of a machine's identity.
Machine machine_of(const machine::Info& info);

// Which monthly costs are estimates. JSON: {"claude", "codex", "cursor"}.
struct Estimated {
  bool claude = false;
  bool codex = false;
  bool cursor = false;

  bool operator==(const Estimated&) const = default;
};

// The machine's month of sessions. JSON: {"month", "sessions"}.
struct Usage {
  std::string month;
  snapshot::Snapshot sessions;

  bool operator==(const Usage&) const = default;
};

// JSON members in this order: "schema", "machine" (left out when absent), "generated_at",
// "accounts", "monthly_costs", "monthly_note", "monthly_estimated", "usage" (left out when absent).
struct QuotaReport {
  std::uint32_t schema = 1;
  std::optional<Machine> machine;
  std::string generated_at;
  std::vector<QuotaAccount> accounts;
  monthly::Costs monthly_costs;
  std::string monthly_note;
  Estimated monthly_estimated;
  std::optional<Usage> usage;

  bool operator==(const QuotaReport&) const = default;
};

// Seconds after which fetched data is shown as stale.
inline constexpr std::int64_t STALE_AFTER_SECS = 300;

// The report entry of a row at `now`. State: loading when the row is loading, else error with the
// row's error, else not_set_up with the hint when never fetched and a hint exists, else
// never_fetched when never fetched, else ok when fetched at most 300 s ago, else stale.
QuotaAccount account(const Row& row, std::int64_t now);

// The note of an account whose data is `age_secs` old and shown as stale: "updated {n} min ago".
std::string stale_note(std::int64_t age_secs);

// Unix seconds as UTC "%Y-%m-%dT%H:%M:%SZ"; nothing outside the years -32767 to 32767.
std::optional<std::string> iso(std::int64_t secs);

// The reverse of `iso` for the texts it writes (also accepting fractional seconds and a numeric
// offset instead of "Z"); nothing for anything else.
std::optional<std::int64_t> parse_iso(const std::string& text);

// Unix seconds as local time "%b %d, %H:%M" in this machine's time zone; empty when that fails.
std::string local_time(std::int64_t secs);

}  // namespace quota::output
