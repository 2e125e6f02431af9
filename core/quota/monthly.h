// The monthly cost record kept in `quota-cache.json` as `monthly`. Computing it belongs to the
// quota run; this header holds only the record.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/quota/snapshot.h"

namespace quota::monthly {

// The month's cost per provider in US dollars. JSON: {"claude", "codex", "cursor"}, each a number
// or null.
struct Costs {
  std::optional<double> claude;
  std::optional<double> codex;
  std::optional<double> cursor;

  bool operator==(const Costs&) const = default;
};

// JSON: {"month": "%Y-%m", "checked": Unix seconds, "costs", "note", "sources": {name: Snapshot}}.
struct Monthly {
  std::string month;
  std::int64_t checked = 0;
  Costs costs;
  std::string note;
  std::map<std::string, snapshot::Snapshot> sources;

  bool operator==(const Monthly&) const = default;
};

}  // namespace quota::monthly

// Computing the record: the month's Claude and Codex API-equivalent estimates from this machine's
// usage and that of the hosts listed under `usage_remotes` in settings.json, and Cursor's own
// spend of its billing cycle.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace quota::monthly {

// The quota month at `now`: the civil month in America/Los_Angeles as "%Y-%m", with the first
// day and today as "YYYYMMDD" and the Unix seconds of the month's first midnight there. None when
// the time-zone database lacks that zone.
struct LaMonth {
  std::string month;
  std::string first_day;
  std::string today;
  std::int64_t start = 0;
};
std::optional<LaMonth> la_month(std::int64_t now);

// One source's result: a priced snapshot, or why there is none ("unreachable", "snapshot failed",
// "unsupported snapshot", or the usage error of this machine).
using SourceResult = std::expected<snapshot::Snapshot, std::string>;

// Cursor's part: not approved (Keychain access never granted), the spend, or why it is unknown.
struct CursorResult {
  bool approved = false;
  std::expected<double, std::string> spend = std::unexpected(std::string());
};

// The record to keep at `now`: `previous` unchanged while it is of the same month and younger
// than 900 s (60 s on a refresh request), else a new computation. Never fails; problems are told
// in the note.
Monthly get(const std::optional<Monthly>& previous, const std::filesystem::path& data_dir,
            const std::filesystem::path& home, bool refresh, std::int64_t now);

// Merges the sources ("local" first, then the remotes in settings order) into the record of
// `month`. A failed source falls back to `previous`'s snapshot of the same name and month; without
// one the month is incomplete and has no Claude and no Codex cost.
Monthly compute(const std::string& month, const std::vector<std::pair<std::string, SourceResult>>& sources,
                const std::optional<Monthly>& previous, const CursorResult& cursor, std::int64_t now);

// Reads a remote `usage-snapshot` output: one snapshot of schema 1 whose sessions are all
// "uuid:" or "unknown:" ids; "unsupported snapshot" otherwise.
SourceResult read_remote(std::string_view output);

// The fixed first part of every note.
inline constexpr std::string_view NOTE =
    "Calendar month \u00b7 Claude/Codex API-equivalent estimates \u00b7 Cursor billing-cycle token value \u00b7 "
    "not subscription charges";

}  // namespace quota::monthly
