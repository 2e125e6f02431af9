
/*
 * Decides whether the stored monthly record can still be used and builds a new one when it can't.
 * `get` is the entry point: it tests the previous record's age and month, then gathers this
 * machine's snapshot, one per configured SSH host and Cursor's spend. `compute` turns those
 * results into the record and works only on what it is handed. Failures travel as short texts
 * inside `SourceResult` and end up in the record's note. The previous record serves both as a
 * cache and as a store of last good snapshots for sources that fail now.
 */
#include "core/quota/monthly.h"

#include <chrono>

#include "core/machine/ssh.h"
#include "core/quota/cursor.h"
#include "core/quota/model_json.h"
#include "core/quota/monthly_json.h"
#include "core/process/run.h"
#include "core/saturating.h"
#include "core/usage/usage.h"

namespace quota::monthly {

namespace {

constexpr std::int64_t MAX_AGE_SECS = 900;
// A refresh request still reuses a record younger than this, so repeated requests don't contact
// every host each time.
constexpr std::int64_t REFRESH_MAX_AGE_SECS = 60;
constexpr std::uint64_t REMOTE_TIMEOUT_SECS = 60;
constexpr std::uint64_t REMOTE_CAP = 16u << 20;
// The month is passed as an argument and quoted, so it stays one word. `exec` replaces the shell,
// so the exit status tested in `remote_snapshot` is the tool's own.
constexpr const char* REMOTE_SCRIPT = "exec ~/.local/bin/usage-snapshot \"$1\"";

std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// The sign is taken off before padding, so the zeros go between it and the digits: -5 becomes
// "-0005".
std::string year_text(int y) {
  std::string s = std::to_string(y < 0 ? -y : y);
  while (s.size() < 4) s.insert(0, "0");
  return (y < 0 ? "-" : "") + s;
}

bool valid_session(const std::string& id) { return id.starts_with("uuid:") || id.starts_with("unknown:"); }

// Each stage that fails ends the attempt with a reason that `compute` puts in the note. A snapshot
// that reads well still passes through `price_remote` before it counts as a source.
SourceResult remote_snapshot(const std::string& target, const std::string& month) {
  auto command = machine::ssh::sh(target, REMOTE_SCRIPT, {month});
  if (!command) return std::unexpected(std::string("unreachable"));
  auto ran = process::run(std::move(*command), process::RunOptions::strict(std::chrono::seconds(REMOTE_TIMEOUT_SECS), REMOTE_CAP));
  if (!ran) return std::unexpected(std::string("unreachable"));
  if (!ran->status.success()) return std::unexpected(std::string("snapshot failed"));
  auto read = read_remote(ran->out);
  if (!read) return read;
  return snapshot::price_remote(std::move(*read));
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The Los Angeles month at `now` without the time-zone database, when the zone's offset cannot
// matter: Los Angeles is always 7 or 8 hours behind UTC, so outside the hour where those two
// readings fall in different months both give its month. Reading the database walks the whole
// zoneinfo tree, which an answer from a young record should not pay for.
std::optional<std::string> plain_la_month(std::int64_t now) {
  auto month_at = [](std::int64_t local) {
    // Rounds down also before 1970, where plain division would round towards zero: -1 gives
    // -(86400 / 86400) = -1, the day before the epoch, not day 0.
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    usage::Day day = usage::civil_from_days(days);
    return year_text(day.year) + "-" + two(day.month);
  };
  // At 07:30 UTC on 1 March the readings are 23:30 on 28 February and 00:30 on 1 March, so the
  // month is left undecided.
  std::string early = month_at(now - 8 * 3600), late = month_at(now - 7 * 3600);
  if (early != late) return std::nullopt;
  return early;
}

}  // namespace

std::optional<LaMonth> la_month(std::int64_t now) {
  auto zone = usage::timezone(std::string(snapshot::ZONE));
  if (!zone || zone->database_zone() == nullptr) return std::nullopt;
  try {
    std::int64_t local = now + zone->offset_at(now);
    std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    usage::Day today = usage::civil_from_days(days);
    usage::Day first{today.year, today.month, 1};
    LaMonth out;
    out.month = year_text(today.year) + "-" + two(today.month);
    out.first_day = year_text(today.year) + two(today.month) + "01";
    out.today = year_text(today.year) + two(today.month) + two(today.day);
    // The zone converts the first midnight itself instead of reusing the offset at `now`, because
    // daylight saving may have changed since. Late in November the offset is -8 hours, but
    // midnight on 1 November can still be at -7.
    out.start = zone->to_unix(usage::days_from_civil(first) * 86400);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SourceResult read_remote(std::string_view output) {
  auto value = jsonio::parse_strict(output, {"schema", "sources", "claude", "codex", "session", "models", "input",
                                             "output", "cache_creation", "cache_read", "cost"});
  if (!value) return std::unexpected(std::string("unsupported snapshot"));
  auto snap = quota::read<snapshot::Snapshot>(*value);
  if (!snap || snap->schema != 1) return std::unexpected(std::string("unsupported snapshot"));
  // One session with another kind of id rejects the whole snapshot, not just that session.
  for (const auto* list : {&snap->claude, &snap->codex})
    for (const auto& sess : *list)
      if (!valid_session(sess.session)) return std::unexpected(std::string("unsupported snapshot"));
  return std::move(*snap);
}

std::vector<std::string> remotes(const jsonio::Json& usage_remotes) {
  std::vector<std::string> out;
  if (!usage_remotes.is_array()) return out;
  for (const auto& entry : usage_remotes) {
    if (!entry.is_string()) continue;
    std::string target = entry.get<std::string>();
    if (machine::ssh::check_target(target)) out.push_back(std::move(target));
  }
  return out;
}

Monthly compute(const std::string& month, const std::vector<std::pair<std::string, SourceResult>>& sources,
                const std::optional<Monthly>& previous, const CursorResult& cursor, std::int64_t now) {
  // A record of another month is ignored here, so last month's snapshots can't stand in for a
  // source that fails after the month turns.
  const Monthly* prev = previous && previous->month == month ? &*previous : nullptr;
  Monthly out;
  out.month = month;
  out.checked = now;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, snapshot::Snapshot>> merge_list;
  bool complete = true;
  for (const auto& [name, result] : sources) {
    if (result) {
      out.sources[name] = *result;
      merge_list.emplace_back(name, *result);
      continue;
    }
    if (prev) {
      if (auto it = prev->sources.find(name); it != prev->sources.end()) {
        notes.push_back(name + " usage stale (" + result.error() + "; last good snapshot)");
        // The old snapshot is stored again in the new record, so it survives several failed runs
        // in a row within the month.
        out.sources[name] = it->second;
        merge_list.emplace_back(name, it->second);
        continue;
      }
    }
    notes.push_back(name + " usage unavailable (" + result.error() + "); total incomplete");
    // The loop goes on, because the other sources' snapshots are still kept as fallbacks for the
    // next run.
    complete = false;
  }
  // With a source missing, Claude and Codex costs stay null rather than showing a sum that is too
  // low.
  if (complete) {
    snapshot::Merged merged = snapshot::merge(merge_list);
    if (!merged.note.empty()) notes.push_back(merged.note);
    // Each provider's figure stands on its own: a month with Codex sessions only still shows
    // its Codex cost.
    out.costs.claude = merged.claude;
    if (!merged.claude_unpriced.empty()) notes.push_back("claude: excludes " + join(merged.claude_unpriced, ", "));
    out.costs.codex = merged.codex;
    if (!merged.codex_unpriced.empty()) notes.push_back("codex: excludes " + join(merged.codex_unpriced, ", "));
  }
  // Without approval the Cursor cost stays null and nothing is added to the note.
  if (cursor.approved) {
    if (cursor.spend)
      out.costs.cursor = *cursor.spend;
    else
      notes.push_back(cursor.spend.error());
  }
  out.note = std::string(NOTE);
  if (!notes.empty()) out.note += " \u00b7 " + join(notes, "; ");
  return out;
}

Monthly get(const std::optional<Monthly>& previous, const std::filesystem::path& data_dir,
            const std::filesystem::path& home, bool refresh, std::int64_t now) {
  const std::int64_t max_age = refresh ? REFRESH_MAX_AGE_SECS : MAX_AGE_SECS;
  // A record checked after now was computed while the clock ran ahead: of no known age, it is
  // computed again rather than reused until the clock passes it.
  const bool young = previous && previous->checked <= now && saturating::minus(now, previous->checked) < max_age;
  // An undecided month is an empty optional, which equals no text, so the test fails and
  // `la_month` settles it below.
  if (young && plain_la_month(now) == previous->month) return *previous;
  auto la = la_month(now);
  if (!la) {
    // This record has an empty month, which matches no computed month, so the next call tries
    // again instead of reusing it.
    Monthly none;
    none.note = "Los Angeles timezone unavailable";
    return none;
  }
  if (young && previous->month == la->month) return *previous;

  std::vector<std::pair<std::string, SourceResult>> sources;
  sources.emplace_back("local", snapshot::local(la->first_day, la->today));
  if (auto settings = cache::read_json_value(data_dir / "settings.json"); settings && settings->is_object()) {
    // Hosts are asked one after another, so the waits for slow ones add up.
    if (auto it = settings->find("usage_remotes"); it != settings->end())
      for (const std::string& target : remotes(*it)) sources.emplace_back(target, remote_snapshot(target, la->month));
  }

  CursorResult cursor;
  cursor.approved = cursor::approved(data_dir, home);
  if (cursor.approved) {
    // Without a known billing cycle the spend is counted from the month's first midnight in Los
    // Angeles, turned from seconds into milliseconds.
    std::int64_t start_ms = cursor::cycle_start_ms(data_dir).value_or(la->start * 1000);
    cursor.spend = cursor::monthly_cost(data_dir, home, start_ms, now);
  }
  return compute(la->month, sources, previous, cursor, now);
}

}  // namespace quota::monthly
