// The insights report: one document for a date range and a time zone, made from everything the
// agents left on this machine (Claude Code transcripts, Codex session logs and thread titles,
// Antigravity conversations, Cursor's tracking database and usage events), with the usage view,
// 5-hour blocks, work patterns and the desktop application's activity series. Unchanged source
// files are answered from the fold cache (cache.h).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/insights/activity.h"
#include "core/insights/blocks.h"
#include "core/insights/fold.h"
#include "core/insights/patterns.h"
#include "core/insights/sources.h"
#include "core/usage/usage.h"

namespace insights {

// The requested range: all history, the last `days` days (today included), or from `since`
// through `until` ("YYYY-MM-DD", both included).
struct Range {
  enum class Kind { All, Days, Custom } kind = Kind::Days;
  std::uint32_t days = 30;
  std::string since, until;
  static Range all() { return Range{Kind::All, 0, {}, {}}; }
  static Range last(std::uint32_t n) { return Range{Kind::Days, n, {}, {}}; }
  static Range custom(std::string since, std::string until) {
    return Range{Kind::Custom, 0, std::move(since), std::move(until)};
  }
  bool operator==(const Range&) const = default;
};

// One progress event: files of a source started so far.
struct Progress {
  std::string step;  // "claude", "codex" or "cursor"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
// Called from the calling thread and from worker threads, possibly at once.
using ProgressFn = std::function<void(const Progress&)>;

struct Timing {
  std::uint64_t total_ms = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  bool operator==(const Timing&) const = default;
};

namespace fleet {

enum class Status { Ok, Offline, Update, NoCli, Error, Pending };
const char* status_text(Status s);

// One machine the report covers.
struct InsightsMachine {
  std::string key;  // "local" or the catalogue id
  std::string label;
  bool local = false;
  Status status = Status::Ok;
  bool included = true;
  std::optional<std::int64_t> seen_at;
  std::uint64_t sessions = 0;
  std::uint64_t total_tokens = 0;
  bool operator==(const InsightsMachine&) const = default;
};

}  // namespace fleet

struct Insights {
  std::int64_t generated_at_ms = 0;
  Range range;
  std::uint32_t range_days = 1;
  std::string since, until;
  std::string timezone;
  fold::UsageView usage;
  std::vector<blocks::Block> blocks;
  std::vector<blocks::Burn> burn;
  sources::Cursor cursor;
  bool cursor_pending = false;
  patterns::Patterns patterns;
  Timing timing;
  std::vector<fleet::InsightsMachine> machines;
  bool fleet_pending = false;
  activity::Map activity;
  std::optional<std::string> machine_id;
  std::optional<patterns::PatternsRaw> patterns_raw;  // left out of the JSON when absent
};

// Builds this machine's report. Fails only with the usage errors: an unknown time zone, an
// invalid date (a custom bound that does not parse, or a since day after the end day), or a
// CLAUDE_CONFIG_DIR naming no data folder. Writes nothing to the standard streams.
std::expected<Insights, usage::Error> report_local(const Range& range, const std::optional<std::string>& zone,
                                                   const std::filesystem::path& data_dir, bool cursor_fetch,
                                                   const ProgressFn& progress, bool finalize);

// The echo of a range inside a document, and the key of a range in cache file names ("all",
// "d30", "20260101-20260131").
std::string range_key(const Range& range);

}  // namespace insights
