/*
 * Gathers what a report takes from local databases and the quota code: Cursor's edit counts,
 * Cursor's usage events as report items, and titles for Codex sessions. Edit counts go from SQLite
 * into 15-minute slots, through the fold cache, and only then into local days, so the cached rows
 * depend on neither the zone nor the start of the report. Usage events are fetched from the
 * earlier of the report's start and the billing cycle's start, because one pass serves both the
 * items and the cycle's spend. A source that cannot be read gives an empty or absent result.
 */
#include "core/insights/sources.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/saturating.h"
#include "core/insights/cache_json.h"
#include "core/insights/common.h"
#include "core/quota/cache.h"
#include "core/quota/cursor.h"
#include "core/usage/entry.h"

namespace insights::sources {

namespace fs = std::filesystem;
using sqlite::Value;

// The ordinary read-only open goes first because SQLite's immutable mode ignores locks and the
// write-ahead log, and so may miss recent rows. It serves as the fallback where the first open
// fails.
std::optional<sqlite::Db> open_ro(const fs::path& path) {
  if (sqlite::Db db = sqlite::open_readonly(path)) return db;
  if (sqlite::Db db = sqlite::open_immutable(path)) return db;
  return std::nullopt;
}

// The JSON form of the rows in a shard: [[slot, model, count], ...].
void write_json(std::string& o, const CursorRows& rows) {
  o += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) o += ',';
    o += '[';
    json::i64(o, rows[i].slot);
    o += ',';
    json::str(o, rows[i].model);
    o += ',';
    json::u64(o, rows[i].count);
    o += ']';
  }
  o += ']';
}

bool read_json(json::element e, CursorRows& rows) {
  return json::list(e, rows, [](json::element x, CursorRow& r) {
    simdjson::dom::array a;
    if (x.get_array().get(a) || a.size() != 3) return false;
    std::size_t i = 0;
    for (json::element v : a) {
      bool ok = i == 0 ? json::get(v, r.slot) : i == 1 ? json::get(v, r.model) : json::get(v, r.count);
      if (!ok) return false;
      ++i;
    }
    return true;
  });
}

CursorRows cursor_rows(const fs::path& path, bool* complete) {
  CursorRows out;
  // Stays false until the query has succeeded, so the caller can tell a failed read from a table
  // with no rows.
  if (complete) *complete = false;
  auto db = open_ro(path);
  if (!db) return out;
  // Integer division puts the times into slots of 900000 ms: 1700000500000 falls in slot 1888889,
  // which starts at 1700000100000. Grouping by the result columns merges null and empty models
  // into one 'unknown' row per slot.
  auto rs = sqlite::rows(*db,
                         "select timestamp / 900000 as q, coalesce(nullif(model, ''), 'unknown') as model, "
                         "count(*) as n from ai_code_hashes where timestamp is not null group by 1, 2");
  if (!rs) return out;
  if (complete) *complete = true;
  for (const auto& r : *rs) {
    // SQLite values carry their own types, so each is checked before use and an odd row is dropped
    // alone. The sign check keeps the cast below from turning a negative count into a huge one.
    if (r.size() < 3 || r[0].kind != Value::Kind::Integer || r[1].kind != Value::Kind::Text ||
        r[2].kind != Value::Kind::Integer || r[2].integer < 0)
      continue;
    out.push_back(CursorRow{r[0].integer, r[1].bytes, static_cast<std::uint64_t>(r[2].integer)});
  }
  return out;
}

Cursor cursor(const fs::path& home, const fs::path& data_dir, cache::Store& store, const usage::Zone& zone,
              std::int64_t from_ms) {
  Cursor out;
  fs::path db = home / ".cursor/ai-tracking/ai-code-tracking.db";
  struct stat st;
  CursorRows rows;
  if (::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    bool complete = false;
    // The second callback passes on `complete`, which the first sets as it runs, so the store
    // learns when the rows come from a failed read.
    rows = cache::get_or(store, db, [&] { return cursor_rows(db, &complete); },
                         [&](const CursorRows&) { return complete; });
  }
  // The slot holding `from_ms` counts whole, so edits from up to 15 minutes before the start can
  // be included.
  std::int64_t first = floor_div(from_ms, 900000);
  std::map<std::pair<std::string, std::string>, std::uint64_t> totals;
  for (const CursorRow& r : rows) {
    if (r.slot < first) continue;
    std::int64_t start;
    // A slot read back from a shard may be any 64-bit integer; one whose start time does not fit
    // is skipped, as signed overflow would be undefined.
    if (__builtin_mul_overflow(r.slot, 900000, &start)) continue;
    auto l = local(zone, start);
    if (!l) continue;
    // Many slots add up to one total per day and model, and the map's order leaves the edits
    // sorted by day key, then model.
    std::uint64_t& total = totals[{usage::day_key(l->day), r.model}];
    total = saturating::plus(total, r.count);
  }
  for (auto& [k, n] : totals) out.edits.push_back(CursorEdits{k.first, k.second, n});
  quota::cache::Cache qc = quota::cache::load(data_dir);
  if (qc.monthly) out.month_usd = qc.monthly->costs.cursor;
  return out;
}

namespace {
// Must pick the same start as `cursor_items`, so that the staleness check asks about the span that
// is then loaded.
std::int64_t start_of(const fs::path& data_dir, std::int64_t from_ms) {
  std::optional<std::int64_t> cycle = quota::cursor::cycle_start_ms(data_dir);
  return cycle && *cycle < from_ms ? *cycle : from_ms;
}
}  // namespace

std::pair<std::vector<usage::report::Item>, std::optional<double>> cursor_items(
    const fs::path& home, const fs::path& data_dir, const usage::Zone& zone, std::int64_t from_ms,
    std::int64_t now_ms, bool fetch) {
  std::vector<usage::report::Item> items;
  std::optional<std::int64_t> cycle = quota::cursor::cycle_start_ms(data_dir);
  std::int64_t start = cycle && *cycle < from_ms ? *cycle : from_ms;
  auto events = quota::cursor::usage_events(data_dir, home, start, now_ms / 1000, fetch);
  if (!events) return {items, std::nullopt};
  double spend = 0;
  auto empty = std::make_shared<const std::string>();
  // No event can fall in this slot, since dividing by 900000 never gives INT64_MIN, so the first
  // event past the cut looks up its day.
  std::int64_t slot = INT64_MIN;
  std::optional<std::string> day;
  for (const quota::cursor::UsageEvent& e : *events) {
    double value = quota::cursor::value(e.model, e.raw, e.cents);
    // Spend is added before the cut at `from_ms`. With a cycle from 1000 and a report from 5000,
    // an event at 3000 adds to the spend but gives no item.
    if (cycle && e.ts_ms >= *cycle) spend += value;
    if (e.ts_ms < from_ms) continue;
    std::int64_t s = floor_div(e.ts_ms, 900000);
    // The day is looked up again only when the slot changes, and a failed lookup is kept for the
    // slot as well.
    if (s != slot) {
      slot = s;
      auto l = local(zone, e.ts_ms);
      day = l ? std::optional(usage::day_key(l->day)) : std::nullopt;
    }
    if (!day) continue;
    usage::report::Item it;
    it.day = *day;
    it.model = usage::entry::intern(e.model);
    it.provider = "cursor";
    it.session = empty;
    it.project = empty;
    it.timestamp_ms = e.ts_ms;
    // Saturating: an event whose cached counts exceed its input never wraps around.
    std::uint64_t less = saturating::plus(e.raw.cached, e.raw.creation);
    // An input of 1000 with 700 cached and 100 created leaves 200; an input of 500 with the same
    // counts leaves 0.
    it.input = e.raw.input > less ? e.raw.input - less : 0;
    it.output = e.raw.output;
    it.cache_creation = e.raw.creation;
    it.cache_read = e.raw.cached;
    it.total = e.raw.total;
    it.cost = value;
    items.push_back(std::move(it));
  }
  // Without a known cycle the spend is absent, not zero.
  return {std::move(items), cycle ? std::optional(spend) : std::nullopt};
}

bool cursor_stale(const fs::path& home, const fs::path& data_dir, std::int64_t from_ms, std::int64_t now_ms) {
  return quota::cursor::events_stale(data_dir, home, start_of(data_dir, from_ms), now_ms / 1000);
}

std::map<std::string, std::string> codex_titles(const std::vector<fs::path>& homes) {
  std::map<std::string, std::string> out;
  for (const fs::path& home : homes) {
    auto db = open_ro(home / "state_5.sqlite");
    if (!db) continue;
    // A non-empty name wins over the title, and rows with neither are left out.
    auto rs = sqlite::rows(*db,
                           "select rollout_path, coalesce(nullif(name, ''), title) as title from threads "
                           "where title != '' or coalesce(name, '') != ''");
    if (!rs) continue;
    for (const auto& r : *rs) {
      if (r.size() < 2 || r[0].kind != Value::Kind::Text || r[1].kind != Value::Kind::Text) continue;
      std::string key = stem(fs::path(r[0].bytes));
      if (key.empty()) continue;
      // When two homes hold the same rollout stem, the later home in the list wins.
      out[key] = title_line(r[1].bytes);
    }
  }
  return out;
}

}  // namespace insights::sources
