/*
 * Builds one insights report from this machine and the others in a catalogue. The local report is
 * made first, since its resolved time zone, range and creation time decide what the other machines
 * are asked and which kept reply belongs to them. One thread per machine then runs the remote
 * command or reads the kept reply, and after they have all ended the replies are merged in
 * catalogue order on the calling thread. Patterns are merged raw and finalized once at the end,
 * followed by the final start date and day count.
 */
#include "core/insights/fleet.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/fsutil/atomic.h"
#include "core/fsutil/read.h"
#include "core/insights/common.h"
#include "core/insights/report_json.h"
#include "core/machine/profiles.h"
#include "core/machine/ssh.h"
#include "core/process/run.h"

namespace insights::fleet {

namespace fs = std::filesystem;
using json::element;

namespace {

// The most a machine may print as its reply.
constexpr std::uint64_t MAX_REPLY = 67108864;
// A kept reply is the reply written again compactly, with its time around it: the reply's own
// limit with room for numbers written longer than the machine wrote them.
constexpr std::size_t MAX_CACHED = MAX_REPLY + (std::size_t{8} << 20);

std::expected<Remote, std::string> read_remote_element(element root) {
  Remote r;
  std::string missing;
  auto refused = [&](const std::string& member) {
    return std::unexpected("reply member \"" + member + "\" missing, repeated or unreadable");
  };
  if (root.type() != simdjson::dom::element_type::OBJECT) return std::unexpected("reply is not a JSON object");
  // The usage members lie at the top level of the reply, beside the ones read below, so the same
  // root is read twice. If this reader fails without naming a member, the error names "totals".
  if (!read_view(root, r.usage, missing)) return refused(missing.empty() ? "totals" : missing);
  bool has_activity = false;
  bool ok = json::object(
      root, {"since", "timezone", "cursor", "patternsRaw", "machineId", "activity"}, 0b1111,
      [&](std::size_t i, element v) {
        // The index is the position in the name list above, so the list and these cases must be
        // changed together.
        switch (i) {
          case 0: return json::get(v, r.since);
          case 1: return json::get(v, r.timezone);
          case 2: return read_cursor(v, r.cursor, missing);
          case 3: return read_patterns_raw(v, r.patterns_raw, missing);
          case 4: return json::get(v, r.machine_id);
          default: return has_activity = true, read_activity(v, r.activity);
        }
      },
      &missing);
  if (!ok) return refused(missing);
  return r;
}

jsonio::Json remote_json(const Remote& r) { return jsonio::record::write(r); }

// Replaces what is not a letter or digit, above all the slash, so the zone fits in a file name.
// This loses information: "Etc/GMT+1" and "Etc/GMT-1" both become "Etc_GMT_1", which is why `node`
// compares the zone inside a kept reply with the one asked for.
std::string zone_key(const std::string& tz) {
  std::string out;
  for (char c : tz) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

}  // namespace

std::expected<Remote, std::string> read_remote(std::string_view bytes) {
  element root;
  // The parsed elements point into the parser's memory, so the parser has to live until the reply
  // has been read out of them.
  simdjson::dom::parser parser;
  if (auto err = parser.parse(bytes.data(), bytes.size()).get(root))
    return std::unexpected(std::string("reply is not JSON: ") + simdjson::error_message(err));
  return read_remote_element(root);
}

std::string cached_json(const Cached& c) {
  jsonio::Json o = jsonio::Json::object();
  o["received_at"] = c.received_at;
  o["remote"] = remote_json(c.remote);
  return jsonio::compact(o);
}

// Reads back what `cached_json` wrote. A file that is absent, too large, not JSON or of another
// shape gives none, so callers treat it like a reply that was never kept.
std::optional<Cached> read_cached(const fs::path& file) {
  auto text = fsutil::read_regular(file, MAX_CACHED);
  if (!text) return std::nullopt;
  element root;
  simdjson::dom::parser parser;
  if (parser.parse(text->data(), text->size()).get(root)) return std::nullopt;
  Cached c;
  bool ok = json::object(root, {"received_at", "remote"}, json::all(2), [&](std::size_t i, element v) {
    if (i == 0) return json::get(v, c.received_at);
    auto r = read_remote_element(v);
    if (!r) return false;
    c.remote = std::move(*r);
    return true;
  });
  if (!ok) return std::nullopt;
  return c;
}

fs::path cache_file(const fs::path& data_dir, const std::string& id, const Range& range, const std::string& tz) {
  // The id enters the name unchanged, so it must have passed `valid_id`; range and zone are part
  // of the name so that replies to different questions do not replace one another.
  return data_dir / "fleet" / ("insights-" + id + "-" + range_key(range) + "-" + zone_key(tz) + ".json");
}

// Accepts 1 to 64 letters, digits, '-' and '_'. Without slashes or dots an id cannot lead out of
// the cache directory, so "a/b" and ".." are refused, and a leading '-' is refused as it would
// look like an option.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

std::optional<std::vector<std::string>> remote_args(const Insights& doc) {
  const std::string& tz = doc.timezone;
  // The zone becomes a command argument, where a leading '-' would read as an option. A refused
  // zone gives no arguments at all, and `node` then reports an error for each machine it was to
  // ask.
  if (tz.empty() || tz.front() == '-') return std::nullopt;
  for (char c : tz)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '/' && c != '_')
      return std::nullopt;
  std::vector<std::string> args = {"insights", "--json", "--raw", "--tz", tz};
  switch (doc.range.kind) {
    case Range::Kind::Days:
      args.insert(args.end(), {"--days", std::to_string(doc.range.days)});
      break;
    case Range::Kind::All:
      args.push_back("--all");
      break;
    case Range::Kind::Custom:
      // The dates are those the local report settled on, so the machines cover the same days; a
      // range of 7 days is sent as "--days 7" instead.
      args.insert(args.end(), {"--since", doc.since, "--until", doc.until});
      break;
  }
  return args;
}

// Gets one machine's reply and says how that went. Where the machine could not be reached or its
// answer not used, the kept reply stands in beside the status; exit codes 2 and 127 return none,
// even if one is kept.
std::pair<Status, std::optional<Cached>> node(const machine::Machine& m, const fs::path& cache_path,
                                              const std::optional<std::vector<std::string>>& args,
                                              std::int64_t reply_time, bool ask, const std::string& zone_sent) {
  // A reply kept for another time zone (two zone names can share a file name) is not used.
  auto cached = [&]() -> std::optional<Cached> {
    auto c = read_cached(cache_path);
    if (c && c->remote.timezone != zone_sent) return std::nullopt;
    return c;
  };
  // Without asking, the status is Ok even when nothing is kept; `report_with` turns that pair into
  // Pending.
  if (!ask) return {Status::Ok, cached()};
  if (!args) return {Status::Error, cached()};
  auto command = machine::ssh::vossaline(m.target, *args);
  if (!command) return {Status::Error, cached()};
  auto out = process::run(std::move(*command), process::RunOptions::strict(std::chrono::seconds(120), MAX_REPLY));
  if (!out || out->status.signaled()) return {Status::Offline, cached()};
  int code = out->status.code();
  if (code == 2) return {Status::Update, std::nullopt};
  // A shell exits with 127 when it cannot find the command, and ssh itself exits with 255 when the
  // connection fails, so the first means a reached machine and the second an unreached one.
  if (code == 127) return {Status::NoCli, std::nullopt};
  if (code == 255) return {Status::Offline, cached()};
  if (code != 0) return {Status::Error, cached()};
  auto reply = read_remote(out->out);
  // A reply reckoned in another zone would have its days cut at other midnights and could not be
  // added to this report's days.
  if (!reply || reply->timezone != zone_sent) return {Status::Error, cached()};
  Cached fresh{reply_time, std::move(*reply)};
  // The results of the next three calls are dropped on purpose: if the reply cannot be kept, it is
  // still returned for this report. The reply is written before the return below moves it away.
  fs::path dir = cache_path.parent_path();
  (void)fsutil::create_private_dirs(dir);
  ::chmod(dir.c_str(), 0700);
  (void)fsutil::atomic_write(cache_path, cached_json(fresh), 0600);
  return {Status::Ok, std::move(fresh)};
}

void merge(Insights& doc, patterns::PatternsRaw& acc, Remote reply) {
  fold::merge(doc.usage, std::move(reply.usage));
  acc.merge(std::move(reply.patterns_raw));
  activity::merge(doc.activity, std::move(reply.activity));
  const sources::Cursor& mine = doc.cursor;
  const sources::Cursor& theirs = reply.cursor;
  // This part is not added up: the first source holding any of these figures supplies it whole,
  // this machine before the others and those in the order they are merged.
  bool mine_empty = !mine.month_usd && !mine.cycle_usd && mine.edits.empty();
  bool theirs_any = theirs.month_usd || theirs.cycle_usd || !theirs.edits.empty();
  if (mine_empty && theirs_any) doc.cursor = std::move(reply.cursor);
  // A reply's start that is not a day would stand as the report's start and sort before any date.
  if (doc.range.kind == Range::Kind::All && parse_iso_day(reply.since) && reply.since < doc.since)
    doc.since = reply.since;
}

std::expected<Insights, usage::Error> report(const Range& range, const std::optional<std::string>& zone,
                                             const fs::path& data_dir, bool cursor_fetch, int mode,
                                             const std::vector<std::string>& exclude, bool raw,
                                             const ProgressFn& progress) {
  // If the catalogue cannot be read, the report covers this machine alone instead of failing.
  auto catalogue = machine::profiles::list();
  return report_with(catalogue ? *catalogue : std::vector<machine::Machine>{}, range, zone, data_dir, cursor_fetch,
                     mode, exclude, raw, progress);
}

// Mode 2 asks the machines that are not excluded. Mode 1 asks none and merges kept replies,
// marking the report pending where one is missing or old. Mode 0 merges none and marks it pending
// as soon as another machine is listed.
std::expected<Insights, usage::Error> report_with(const std::vector<machine::Machine>& catalogue, const Range& range,
                                                  const std::optional<std::string>& zone, const fs::path& data_dir,
                                                  bool cursor_fetch, int mode, const std::vector<std::string>& exclude,
                                                  bool raw, const ProgressFn& progress) {
  auto local_doc = report_local(range, zone, data_dir, cursor_fetch, progress, false);
  if (!local_doc) return local_doc;
  Insights doc = std::move(*local_doc);
  std::vector<machine::Machine> kept;
  // The key "local" stands for this machine's own row, so a profile using it is left out, as are
  // disabled ones and ids that cannot go into a file name.
  for (const auto& m : catalogue)
    if (m.enabled && m.id != "local" && valid_id(m.id)) kept.push_back(m);
  const auto args = remote_args(doc);
  auto excluded = [&](const std::string& key) { return std::find(exclude.begin(), exclude.end(), key) != exclude.end(); };

  // Sized before the threads start, so the elements never move and each worker writes only its
  // own, without a lock.
  std::vector<std::pair<Status, std::optional<Cached>>> results(kept.size(), {Status::Error, std::nullopt});
  {
    std::vector<std::jthread> workers;
    workers.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      fs::path file = cache_file(data_dir, kept[i].id, doc.range, doc.timezone);
      bool ask = mode == 2 && !excluded(kept[i].id);
      // The index, file and flag are copied because they end with the loop pass. The rest is
      // shared by reference, so `doc` must not change until the block's end has joined the
      // threads.
      workers.emplace_back([&, i, file, ask] {
        // An exception leaving a thread's function would end the whole program, so it becomes an
        // error for this one machine.
        try {
          results[i] = node(kept[i], file, args, doc.generated_at_ms, ask, doc.timezone);
        } catch (...) {
          results[i] = {Status::Error, std::nullopt};
        }
      });
    }
  }  // joined in start order

  // The local report was still needed for its zone, range and time; now its content is emptied
  // while its row stays, marked as not included. This has to come before the merges, which would
  // otherwise be wiped too.
  if (excluded("local")) {
    doc.machines.front().included = false;
    doc.usage = fold::UsageView{};
    doc.blocks.clear();
    doc.burn.clear();
    doc.cursor = sources::Cursor{};
    doc.patterns_raw.reset();
    doc.activity.clear();
    // With no local data the start falls to the end date, and merging can only move it back: with
    // an end of 2024-06-30, a reply starting 2024-02-01 makes that the start.
    if (doc.range.kind == Range::Kind::All) doc.since = doc.until;
  }
  patterns::PatternsRaw acc = doc.patterns_raw ? std::move(*doc.patterns_raw) : patterns::PatternsRaw{};
  doc.patterns_raw.reset();
  std::set<std::string> seen;
  if (doc.machine_id) seen.insert(*doc.machine_id);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto& [status, reply] = results[i];
    if (reply && reply->remote.machine_id) {
      // Two profiles can lead to one machine, or back to this one; the first in order counts and
      // later ones get no row, so usage is not added twice. Ids of excluded machines count as
      // seen, and a reply without an id cannot be matched, so it stays.
      if (seen.contains(*reply->remote.machine_id)) continue;
      seen.insert(*reply->remote.machine_id);
    }
    bool included = !excluded(kept[i].id);
    InsightsMachine row;
    row.key = kept[i].id;
    row.label = kept[i].label;
    row.local = false;
    row.status = (status == Status::Ok && !reply) ? Status::Pending : status;
    row.included = included;
    // These figures must be read before the merge below moves the reply's content away.
    if (reply) {
      row.seen_at = reply->received_at;
      row.sessions = reply->remote.usage.totals.sessions;
      row.total_tokens = reply->remote.usage.totals.tokens.total;
    }
    doc.machines.push_back(std::move(row));
    if (mode == 0) {
      doc.fleet_pending = true;
    } else if (mode == 1) {
      if (included) {
        // A kept reply older than 600000 ms, ten minutes, marks the report pending but is still
        // merged: one received 11 minutes before gives 660000 and counts as old.
        if (!reply || doc.generated_at_ms - reply->received_at > 600000) doc.fleet_pending = true;
        if (reply) merge(doc, acc, std::move(reply->remote));
      }
    } else if (included && reply) {
      // The reply may be fresh or, after a failed attempt, a kept one; the row's status and
      // `seen_at` tell which.
      merge(doc, acc, std::move(reply->remote));
    }
  }
  // The local report names the zone it was made in; a system zone that could not be found is
  // named "Etc/Unknown", which no zone database holds, so that name stands for that zone again.
  auto tz = doc.timezone == usage::Zone::unknown().name() ? usage::Zone::unknown() : usage::timezone(doc.timezone);
  if (!tz) return std::unexpected(tz.error());
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  usage::Day today = local(*tz, now_ms)->day;
  // With `raw` the data is copied, because it is handed out with the report further down;
  // otherwise it is moved into the call.
  doc.patterns = patterns::finalize(raw ? acc : std::move(acc), *tz, today);
  if (doc.range.kind == Range::Kind::All && !doc.patterns.days.empty() && doc.patterns.days.front().date < doc.since)
    doc.since = doc.patterns.days.front().date;
  // Counted only now, because the merges and the earliest pattern day may both have moved the
  // start back. From 2024-06-01 to 2024-06-30 it gives 30.
  doc.range_days = static_cast<std::uint32_t>(days_between(doc.since, doc.until));
  if (raw) doc.patterns_raw = std::move(acc);
  return doc;
}

}  // namespace insights::fleet
