// The phone's own rules for an alert: its per-kind switches and quiet hours, and the memory that
// makes a low-quota alert go out once per fall from not low to low.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/notify/store.h"

namespace notify::watch::policy {

// Whether the settings let an alert of `kind` ("blocked", "done", "exited", "quotaLow") out at
// Unix time `now`: its switch is on and, with quiet hours in force, the local minute in the
// settings' zone lies outside [start, end) (a window may span midnight; start == end is never
// quiet). An unknown zone or an instant the zone cannot convert holds the alert back.
bool alert_enabled(const store::Settings& settings, std::string_view kind, std::int64_t now);

// (grant id, account key) -> the low state last reported.
using QuotaMemory = std::map<std::pair<std::string, std::string>, bool>;

// Remembers the account's low state for the grant and queues a "Quota low" alert when it went
// from not low to low; the first report of an account never alerts.
void report_quota(QuotaMemory& memory, const store::Grant& grant, const std::string& account_key,
                  const std::string& agent, bool low, const std::string& machine_label,
                  const std::string& route_machine, std::int64_t now);

}  // namespace notify::watch::policy
