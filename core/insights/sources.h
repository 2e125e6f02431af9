// Cursor and Codex besides their transcripts: AI-written code edits per day and model from
// Cursor's code-tracking database, Cursor's metered usage (as items and the billing-cycle spend)
// from the quota side's event cache, its cached monthly estimate, and the titles Codex keeps for
// its threads. The databases are other applications' files and are only ever read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/insights/sqlite.h"
#include "core/usage/report.h"

namespace insights::cache {
class Store;
}

namespace insights::sources {

struct CursorEdits {
  std::string date;  // "YYYY-MM-DD" in the report zone
  std::string model;
  std::uint64_t edits = 0;
  bool operator==(const CursorEdits&) const = default;
};

struct Cursor {
  std::optional<double> month_usd;
  std::optional<double> cycle_usd;
  std::vector<CursorEdits> edits;  // by date, then model
  bool operator==(const Cursor&) const = default;
};

// One grouped row of the tracking database: 15-minute slot, model, count.
struct CursorRow {
  std::int64_t slot = 0;
  std::string model;
  std::uint64_t count = 0;
  bool operator==(const CursorRow&) const = default;
};
using CursorRows = std::vector<CursorRow>;

// A connection to a regular file, read-only: the plain path first, then the immutable URI.
std::optional<sqlite::Db> open_ro(const std::filesystem::path& path);

// The grouped rows of a tracking database (empty when it cannot be opened or queried); `complete`,
// when given, tells whether the query ran.
CursorRows cursor_rows(const std::filesystem::path& db, bool* complete = nullptr);

// `month_usd` and `edits`; `cycle_usd` none.
Cursor cursor(const std::filesystem::path& home, const std::filesystem::path& data_dir, cache::Store& store,
              const usage::Zone& zone, std::int64_t from_ms);

// The priced Cursor usage items at or after `from_ms` and the spend of the current billing cycle
// (none when its start is unknown or the events are unavailable).
std::pair<std::vector<usage::report::Item>, std::optional<double>> cursor_items(
    const std::filesystem::path& home, const std::filesystem::path& data_dir, const usage::Zone& zone,
    std::int64_t from_ms, std::int64_t now_ms, bool fetch);

// Whether a refresh of Cursor's usage events is due.
bool cursor_stale(const std::filesystem::path& home, const std::filesystem::path& data_dir, std::int64_t from_ms,
                  std::int64_t now_ms);

// The Codex thread titles of every home, keyed by the rollout file's stem.
std::map<std::string, std::string> codex_titles(const std::vector<std::filesystem::path>& homes);

}  // namespace insights::sources
