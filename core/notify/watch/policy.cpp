/*
 * Answers whether a phone's settings allow an alert at a given instant, and turns an account's low
 * state into a queued alert. Both functions work on what the caller passes in: settings and a
 * clock value for the first, the caller's memory map for the second. Neither calls the other, so
 * report_quota itself looks at neither the switches nor the quiet hours.
 */
#include "core/notify/watch/policy.h"

#include <chrono>

#include <date/tz.h>

#include "core/notify/watch/delivery.h"
#include "core/notify/wire.h"

namespace notify::watch::policy {

bool alert_enabled(const store::Settings& s, std::string_view kind, std::int64_t now) {
  bool on;
  if (kind == "blocked")
    on = s.needs_you;
  else if (kind == "done")
    on = s.done;
  else if (kind == "exited")
    on = s.errors;
  else if (kind == "quotaLow")
    on = s.quota;
  else
    return false;
  if (!on) return false;
  if (!s.quiet_hours) return true;
  int minute;
  try {
    const date::time_zone* zone = date::locate_zone(s.time_zone);
    // Years -9999 to 9999, as far as the zone database converts.
    using std::chrono::seconds;
    const std::int64_t low = date::sys_seconds(date::sys_days{date::year{-9999} / 1 / 1}).time_since_epoch().count();
    const std::int64_t high = date::sys_seconds(date::sys_days{date::year{10000} / 1 / 1}).time_since_epoch().count() - 1;
    if (now < low || now > high) return false;
    date::sys_seconds at{std::chrono::seconds{now}};
    auto local = zone->to_local(at);
    // Floor rounds towards the past, so instants before 1970 also give a minute from 0 to 1439.
    auto day = date::floor<date::days>(local);
    auto since = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
    minute = int(since);
  } catch (const std::exception&) {
    return false;
  }
  int start = s.quiet_start_minute, end = s.quiet_end_minute;
  if (start == end) return true;
  // With start 1320 and end 420 the window spans midnight: minutes 1380 and 60 are quiet, 420 is
  // not.
  bool quiet = start < end ? (start <= minute && minute < end) : (minute >= start || minute < end);
  return !quiet;
}

void report_quota(QuotaMemory& memory, const store::Grant& grant, const std::string& account_key,
                  const std::string& agent, bool low, const std::string& machine_label,
                  const std::string& route_machine, std::int64_t now) {
  auto key = std::pair{grant.id, account_key};
  auto it = memory.find(key);
  if (it == memory.end()) {
    memory.emplace(key, low);
    return;
  }
  // The new state is stored before either return, so a report of not low re-arms the alert: false,
  // true, true, false, true queues at the second and fifth report.
  bool was_low = std::exchange(it->second, low);
  if (!low || was_low) return;
  wire::Display d;
  d.title = "Quota low";
  d.machine = machine_label;
  d.agent = agent;
  d.state = "quotaLow";
  d.started_at = d.updated_at = now;
  d.machines = {machine_label};
  d.route = {route_machine, ""};
  d.body = "An account has less than 10% quota remaining";
  (void)delivery::queue(grant, false, std::move(d));
}

}  // namespace notify::watch::policy
