// Cursor limits and spend, read from Cursor's dashboard service with the login Cursor keeps in the
// Keychain ("cursor-access-token"). Every call is a POST of a JSON body to
// <base>/aiserver.v1.DashboardService/<method>, base https://api2.cursor.sh (or
// QUILLMORE_CURSOR_API_URL pointing at a test server on this machine), and only after the user
// approved Keychain access to Cursor's login (the "cursor-keychain-approved" marker).
//
// Usage events are cached in the data directory's `cursor-events.json`:
//   {"since_ms": start of the fetched range, "checked": Unix seconds of the fetch,
//    "complete": whether every event of the range was fetched, "events": [UsageEvent]}
// written compactly with mode 0600.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonio_fwd.h"
#include "core/quota/model.h"

namespace quota::cursor {

// Token counts of one event; `input` includes the cached and cache-creation tokens.
struct Raw {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;

  bool operator==(const Raw&) const = default;
};

// One cached usage event. JSON: {"ts_ms", "model", "raw": {"input", "cached", "creation",
// "output", "reasoning", "total"}, "cents"}.
struct UsageEvent {
  std::int64_t ts_ms = 0;
  std::string model;
  Raw raw;
  double cents = 0;

  bool operator==(const UsageEvent&) const = default;
};

// One dashboard call: the JSON reply, or "Cursor Keychain access not approved", Cursor's login
// errors, "Cursor login expired" (401), "Cursor rate limited" (429, with Retry-After), "Cursor
// unreachable", "Cursor request failed (HTTP <status>)", "Cursor reply unreadable".
std::expected<jsonio::Json, Fail> request(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& home, const std::string& method,
                                          const jsonio::Json& body, std::int64_t now);

// The windows of a "GetCurrentPeriodUsage" reply: "Plan" (the included usage left, from
// "planUsage.totalPercentUsed" or its spend against its limit, a spend left out being none) and, when reported, "Auto" and "API"
// (from "autoPercentUsed" and "apiPercentUsed"), all resetting at "billingCycleEnd" (ms); and
// "On-demand" when an individual spend limit is set. "Cursor usage unavailable" without any.
std::expected<std::vector<Win>, Fail> windows(const jsonio::Json& reply);

// Whether the user approved Keychain access to Cursor's login: the marker file
// ".local/share/mulvo-personal/accounts/cursor-keychain-approved" under `home` or
// "cursor-keychain-approved" in `data_dir` exists.
bool approved(const std::filesystem::path& data_dir, const std::filesystem::path& home);

// The start (ms) of the current billing cycle: one calendar month (UTC, the day of month kept or
// clamped to the month's end) before the first reset time among the windows of the cached Cursor
// row (the active one first). None without such a row or window.
std::optional<std::int64_t> cycle_start_ms(const std::filesystem::path& data_dir);

// Cursor spend in US dollars (rounded to cents) of the events at or after `start_ms`; "Cursor
// spending unavailable" when they cannot be had, "Cursor events not fetched yet".
std::expected<double, std::string> monthly_cost(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& home, std::int64_t start_ms,
                                                std::int64_t now);

// The usage events at or after `start_ms`, from `cursor-events.json`, fetched again (when
// `fetch` is allowed) if that cache is missing, incomplete, begins after `start_ms` or was checked
// 300 s or more before `now`. A failed fetch falls back to the cached events when there are any.
std::expected<std::vector<UsageEvent>, std::string> usage_events(const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& home,
                                                                 std::int64_t start_ms, std::int64_t now,
                                                                 bool fetch);

// Whether `usage_events` would fetch: false unless Cursor's Keychain access is approved; then true
// when the cache is missing or unreadable, incomplete, begins after `start_ms` or is 300 s old.
bool events_stale(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                  std::int64_t start_ms, std::int64_t now);

// An event's value in US dollars: priced with the model price table when it has the model (the
// long-context prices when the event's input is above the model's tier size), else cents / 100.
double value(const std::string& model, const Raw& raw, double cents);

}  // namespace quota::cursor
