#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agents/table.h"
#include "insights/antigravity.h"
#include "insights/cache_json.h"
#include "insights/common.h"
#include "insights/counts.h"
#include "insights/insights.h"
#include "insights/pack.h"
#include "insights/scan_json.h"
#include "insights/antigravity_json.h"
#include "machine/identity.h"
#include "paths.h"
#include "usage/codex/codex.h"
#include "usage/dedup.h"
#include "usage/par_map.h"
#include "usage/paths.h"
#include "usage/pricing.h"

namespace insights {

namespace fs = std::filesystem;

const char* fleet::status_text(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Offline: return "offline";
    case Status::Update: return "update";
    case Status::NoCli: return "noCli";
    case Status::Error: return "error";
    case Status::Pending: return "pending";
  }
  return "error";
}

std::string range_key(const Range& r) {
  switch (r.kind) {
    case Range::Kind::All: return "all";
    case Range::Kind::Days: return "d" + std::to_string(r.days);
    case Range::Kind::Custom: {
      auto strip = [](std::string s) {
        std::erase(s, '-');
        return s;
      };
      return strip(r.since) + "-" + strip(r.until);
    }
  }
  return "all";
}

namespace {

// The behaviour of one session for the patterns, in the order of the sources (Claude
// transcripts, Codex logs, Antigravity conversations), so that sums over them do not depend on
// thread timing. The texts and the behaviour belong to the report's sources and their counts.
struct Behaved {
  std::string_view provider;
  std::string_view session;
  std::shared_ptr<const scan::Behaviour> beh;
  bool names_folder = true;  // whether its working folder names the session's project
};

// The stamps the transcripts were judged by when they were listed, by path, in shards of their
// own lock so that the workers probing thousands of files at once seldom wait for one another:
// a report judges a transcript by one stamp, and stats it once. Thread-safe.
class Stamps {
 public:
  void put(const fs::path& path, std::optional<cache::Stamp> stamp) {
    Shard& s = shard(path);
    std::lock_guard lock(s.mu);
    s.stamps.try_emplace(path.native(), stamp);
  }
  // The stamp `put` for the path, else its stamp now.
  std::optional<cache::Stamp> get(const fs::path& path) const {
    const Shard& s = shard(path);
    {
      std::lock_guard lock(s.mu);
      if (auto found = s.stamps.find(path.native()); found != s.stamps.end()) return found->second;
    }
    return cache::stamp(path);
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::optional<cache::Stamp>> stamps;
  };
  Shard& shard(const fs::path& path) { return shards_[hash(path.native()) % shards_.size()]; }
  const Shard& shard(const fs::path& path) const { return shards_[hash(path.native()) % shards_.size()]; }
  std::array<Shard, 32> shards_;
};

// The progress of a report whose sources are read at once, told in the order of the sources:
// events of a later source are held back until the earlier ones are told. Thread-safe.
class Gate {
 public:
  explicit Gate(const ProgressFn& progress) : progress_(progress) {}
  void now(const char* step, std::uint64_t done, std::uint64_t total) {
    if (progress_) progress_(Progress{step, done, total});
  }
  void later(const char* step, std::uint64_t done, std::uint64_t total) {
    if (!progress_) return;
    std::lock_guard lock(mu_);
    if (open_) progress_(Progress{step, done, total});
    else held_.push_back(Progress{step, done, total});
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    for (const Progress& p : held_) progress_(p);
    held_.clear();
  }

 private:
  const ProgressFn& progress_;
  std::mutex mu_;
  bool open_ = false;
  std::vector<Progress> held_;
};

// The hours-since-epoch key of the activity map as a date in the zone.
std::optional<std::string> activity_date(const std::string& key, const usage::Zone& zone) {
  std::string_view d = key;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) neg = d[0] == '-', d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::int64_t h = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(h, 10, &h) || __builtin_add_overflow(h, c - '0', &h)) return std::nullopt;
  }
  if (neg) h = -h;
  std::int64_t ms;
  if (__builtin_mul_overflow(h, std::int64_t{3600000}, &ms)) return std::nullopt;
  auto l = local(zone, ms);
  if (!l) return std::nullopt;
  return usage::day_key(l->day);
}

// `usage::par_map` over runs of consecutive items, for items of a few microseconds each (a
// warm cache's files): a worker takes a run at a time, so that handing out items costs little
// beside the items themselves. Results in item order.
template <class T, class F>
auto par_runs(const std::vector<T>& items, F&& f) -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const std::size_t run = std::max<std::size_t>(1, items.size() / (8 * usage::online_processors()));
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < items.size(); i += run) runs.emplace_back(i, std::min(items.size(), i + run));
  auto done = usage::par_map(runs, [&](const std::pair<std::size_t, std::size_t>& r) {
    std::vector<R> out;
    out.reserve(r.second - r.first);
    for (std::size_t i = r.first; i < r.second; ++i) out.push_back(f(items[i]));
    return out;
  });
  std::vector<R> results;
  results.reserve(items.size());
  for (auto& part : done) std::move(part.begin(), part.end(), std::back_inserter(results));
  return results;
}

// Every Codex log with its path text and stamp (none when it has none), in the order of
// usage::codex::files, and the key a Codex run is kept under: everything the usage pipeline
// reads to give the run's items (the homes, the range and zone, the service tier setting, the
// fold cache's version and every log with its stamp), each text with its length. The stamps
// are taken before any log is read, so that a log that changes meanwhile gives another key
// next time. What the cache's index knows of the logs is no part of it: it only spares reading
// logs that hold nothing of the range.
struct CodexLogs {
  std::vector<std::pair<std::string, std::optional<cache::Stamp>>> logs;
  std::string key;
};

CodexLogs codex_logs(const std::vector<fs::path>& homes, const usage::Options& options) {
  CodexLogs out;
  std::string& key = out.key;
  auto field = [&](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  auto optional = [&](const std::optional<std::string>& text) { text ? field(*text) : (void)(key += '-'); };
  field("codex");
  field(std::to_string(cache::VERSION));
  for (const fs::path& home : homes) field(cache::path_text(home));
  key += ';';
  optional(options.since);
  optional(options.until);
  optional(options.timezone);
  key += usage::codex::config_fast(homes) ? 'f' : 's';
  for (const usage::codex::File& f : usage::codex::files(homes)) {
    auto& [text, st] = out.logs.emplace_back(cache::path_text(f.path), cache::stamp(f.path));
    field(text);
    field(cache::path_text(f.root));
    if (st) {
      field(std::to_string(st->mtime));
      field(std::to_string(st->size));
    } else {
      key += '-';
    }
  }
  return out;
}

}  // namespace

std::expected<Insights, usage::Error> report_local(const Range& range, const std::optional<std::string>& zone_name,
                                                   const fs::path& data_dir, bool cursor_fetch,
                                                   const ProgressFn& progress, bool finalize) {
  const auto started = std::chrono::steady_clock::now();
  // The pack is read while the zone and the sources are looked up.
  pack::Pack pack(data_dir / cache::DIR_NAME);
  // The Claude data folders are walked meanwhile too: the first lookup of a zone reads the
  // system's zone database, and the walk needs no zone. A failure to find the folders is told
  // where it always is, after the zone's and the range's.
  auto dirs = usage::paths::claude_dirs();
  std::vector<usage::paths::Transcript> walked;
  std::exception_ptr walk_failure;
  std::optional<usage::Beside> walker;
  if (dirs)
    walker.emplace(usage::beside([&] {
      try {
        walked = usage::paths::transcripts(*dirs);
      } catch (...) {
        walk_failure = std::current_exception();
      }
    }));
  auto zone = usage::timezone(zone_name);
  if (!zone) return std::unexpected(zone.error());
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const usage::Day today = local(*zone, now_ms)->day;
  const std::int64_t today_days = usage::days_from_civil(today);

  // Range.
  std::optional<usage::Day> start_day;
  usage::Day end_day = today;
  Range echoed = range;
  switch (range.kind) {
    case Range::Kind::Days: {
      std::uint32_t n = std::clamp<std::uint32_t>(range.days, 1, 3650);
      echoed.days = n;
      start_day = usage::civil_from_days(today_days - (n - 1));
      break;
    }
    case Range::Kind::Custom: {
      auto since = parse_iso_day(range.since);
      if (!since) return std::unexpected(usage::Error{usage::Error::Kind::InvalidDate, range.since});
      auto until = parse_iso_day(range.until);
      if (!until) return std::unexpected(usage::Error{usage::Error::Kind::InvalidDate, range.until});
      end_day = std::min(*until, today);
      if (*since > end_day)
        return std::unexpected(usage::Error{usage::Error::Kind::ReversedRange,
                                            usage::day_key(*since) + " is after " + usage::day_key(end_day)});
      start_day = since;
      break;
    }
    case Range::Kind::All:
      break;
  }
  const std::int64_t start_ms = start_day ? day_start_ms(*zone, *start_day) : 0;
  const std::int64_t end_ms = end_day == usage::Day{9999, 12, 31}
                                  ? INT64_MAX
                                  : day_start_ms(*zone, usage::civil_from_days(usage::days_from_civil(end_day) + 1));
  auto compact = [](const usage::Day& d) {
    std::string k = usage::day_key(d);
    std::erase(k, '-');
    return k;
  };
  usage::Options options;
  if (start_day) options.since = compact(*start_day);
  options.until = compact(end_day);
  options.timezone = zone_name;

  cache::Store store(data_dir / cache::DIR_NAME);
  std::atomic<std::uint64_t> counter{0};
  Gate gate(progress);
  auto report = [&](const char* step, std::uint64_t done, std::uint64_t total) { gate.now(step, done, total); };
  // The usage of every source as parts, in source order; the items and texts they view.
  std::vector<fold::Part> parts;
  std::vector<usage::report::Item> items;
  std::vector<std::shared_ptr<const counts::Counts>> claude_counts;
  std::vector<Behaved> behaviours;
  std::expected<std::vector<usage::paths::Transcript>, usage::Error> transcripts;

  // What the report can fail on is found before any source is read.
  if (!dirs) return std::unexpected(dirs.error());
  auto bounds = usage::Bounds::make(options);
  if (!bounds) return std::unexpected(bounds.error());

  // Codex session logs, read on a thread of their own while the transcripts are read below;
  // their progress is told once the transcripts' is. A run whose logs and settings are those of
  // a run the pack keeps is answered from it, without reading a log or a shard.
  const std::vector<fs::path> codex_homes = usage::codex::homes();
  std::shared_ptr<const pack::CodexRun> codex_run;
  std::optional<usage::Error> codex_error;
  std::exception_ptr codex_failure;
  std::optional<usage::Beside> codex;
  codex.emplace(usage::beside([&] {
    // What the reading throws is thrown again by the report, as if read on its own thread.
    try {
      const CodexLogs logs = codex_logs(codex_homes, options);
      const std::string& key = logs.key;
      if ((codex_run = pack.codex(key))) {
        // Told, counted and noted as if each log read had been answered from its shard.
        const std::uint64_t n = codex_run->behaviours.size();
        for (std::uint64_t i = 0; i <= n; ++i) gate.later("codex", i, n);
        store.hit(n);
        for (const pack::CodexRun::Told& t : codex_run->behaviours)
          if (t.index < logs.logs.size() && logs.logs[t.index].second)
            store.note_latest(logs.logs[t.index].first, *logs.logs[t.index].second, t.latest);
        return;
      }
      std::atomic<std::uint64_t> done{0};
      std::atomic<bool> complete_all{true};
      std::mutex told_mu;
      auto run = std::make_shared<pack::CodexRun>();
      // Set before the first worker starts, read by the workers only.
      std::uint64_t total = 0;
      usage::codex::TotalFn started = [&](std::size_t files) {
        total = files;
        gate.later("codex", 0, total);
      };
      usage::codex::ParseFn parse = [&](std::size_t index, const fs::path& path) {
        gate.later("codex", done.fetch_add(1) + 1, total);
        bool complete = true;
        scan::CodexFold fold = cache::get_or(
            store, path, [&] { return scan::codex(path, &complete); }, [&](const scan::CodexFold&) { return complete; },
            [&](std::string_view text, const cache::Stamp& st, const scan::CodexFold& held) {
              store.note_latest(text, st, held.latest());
            });
        if (!complete) complete_all = false;
        {
          const std::optional<std::int64_t> fold_latest = fold.latest();
          std::lock_guard lock(told_mu);
          run->behaviours.push_back(pack::CodexRun::Told{index, stem(path), fold_latest, std::move(fold.beh)});
        }
        return std::make_shared<const usage::codex::parse::Parsed>(std::move(fold.parsed));
      };
      usage::codex::LatestFn latest = [&](const fs::path& path) -> std::optional<std::int64_t> {
        std::optional<cache::Stamp> st = cache::stamp(path);
        if (!st) return std::nullopt;
        cache::Summary known = store.summary(cache::path_text(path), *st);
        if (!known.knows_latest) return std::nullopt;
        return known.latest.value_or(INT64_MIN);
      };
      auto items = usage::codex::items_with(codex_homes, options, started, parse, latest);
      if (!items) {
        codex_error = items.error();
        return;
      }
      std::sort(run->behaviours.begin(), run->behaviours.end(),
                [](const pack::CodexRun::Told& a, const pack::CodexRun::Told& b) { return a.index < b.index; });
      // The items merged into rows, one source per log.
      std::unordered_map<const std::string*, std::uint32_t> source_of;
      counts::Rows rows(run->counts);
      for (const usage::report::Item& it : *items) {
        auto [at, added] = source_of.try_emplace(it.session.get(), static_cast<std::uint32_t>(run->sources.size()));
        if (added)
          run->sources.push_back(pack::CodexRun::Source{it.session ? *it.session : std::string(),
                                                        it.project ? *it.project : std::string()});
        rows.add(it, at->second);
      }
      run->counts.prices = counts::prices();
      // A log that could not be read is read again next time, and so is the run.
      if (complete_all) pack.put_codex(key, *run);
      codex_run = std::move(run);
    } catch (...) {
      codex_failure = std::current_exception();
    }
  }));

  // What lies beside the agents' line logs, read on a thread of its own meanwhile: Antigravity
  // conversations, Cursor's usage and tracking database, the titles of conversations and the
  // activity record.
  const fs::path home = paths::home();
  std::vector<usage::report::Item> agy_items;
  std::deque<std::string> agy_ids;  // a deque, so that the behaviours' views of them stay put
  std::vector<std::shared_ptr<const scan::Behaviour>> agy_behaviours;
  std::vector<usage::report::Item> cursor_items;
  std::optional<double> cycle_usd;
  bool cursor_pending = false;
  sources::Cursor cursor;
  std::map<std::string, std::string> codex_titles, agy_titles;
  activity::Map activity_map;
  std::exception_ptr side_failure;
  std::optional<usage::Beside> side;
  side.emplace(usage::beside([&] {
    try {
      std::vector<fs::path> files = antigravity::files(home);
      auto folds = usage::par_map(files, [&](const fs::path& p) {
        // A database that could not be opened or copied is asked again next time.
        return cache::get_or(store, p, [&] { return antigravity::scan(p); },
                             [](const antigravity::AgyFold& f) { return f.v != 0; });
      });
      for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& id = agy_ids.emplace_back(stem(files[i]));
        auto agy = folds[i].items(id, *zone, start_ms, end_ms);
        agy_items.insert(agy_items.end(), std::make_move_iterator(agy.begin()), std::make_move_iterator(agy.end()));
        agy_behaviours.push_back(std::make_shared<const scan::Behaviour>(std::move(folds[i].beh)));
      }
      std::tie(cursor_items, cycle_usd) = sources::cursor_items(home, data_dir, *zone, start_ms, now_ms, cursor_fetch);
      cursor_pending = sources::cursor_stale(home, data_dir, start_ms, now_ms);
      codex_titles = sources::codex_titles(codex_homes);
      agy_titles = antigravity::all_titles(home);
      cursor = sources::cursor(home, data_dir, store, *zone, start_ms);
      activity_map = activity::load(data_dir);
    } catch (...) {
      side_failure = std::current_exception();
    }
  }));

  // Claude Code transcripts.
  Stamps stamps;
  {
    // A transcript whose summary is known for its stamp is judged without being opened.
    walker.reset();
    if (walk_failure) std::rethrow_exception(walk_failure);
    transcripts = usage::claude_files(std::move(walked), options, [&](const usage::paths::Transcript& t) {
      std::optional<cache::Stamp> st;
      usage::paths::Probe p = store.probe(t, &st);
      stamps.put(t.path, st);
      return p;
    });
    if (!transcripts) return std::unexpected(transcripts.error());
    const std::uint64_t total = transcripts->size();
    report("claude", 0, total);
    // The price table is parsed only when a transcript is folded again.
    std::once_flag priced;
    std::optional<scan::Pricing> prices;
    auto pricing = [&]() -> const scan::Pricing& {
      std::call_once(priced, [&] { prices.emplace(bounds->tz, &usage::pricing::embedded(), usage::cost::Mode::Auto); });
      return *prices;
    };
    // What the index learns of a transcript whenever the cache holds its fold at a stamp.
    auto note = [&](const usage::paths::Transcript& t, std::string_view text, const cache::Stamp& st,
                    std::optional<std::int64_t> latest, std::optional<std::int64_t> earliest) {
      store.note_fold(text, st, latest, earliest, [&] { return usage::paths::recorded_session_id(t.path); });
    };
    // Each transcript gives its counts: stored ones when they serve its stamp (the file and its
    // shard are not opened), else counts of its fold, whose entries are kept at hand.
    struct Transcribed {
      std::optional<cache::Stamp> stamp;
      bool complete = true;  // the file was read whole
      std::shared_ptr<const counts::Counts> counts;
      std::optional<usage::entry::Entries> entries;
    };
    auto results = par_runs(*transcripts, [&](const usage::paths::Transcript& t) {
      report("claude", counter.fetch_add(1) + 1, total);
      Transcribed out;
      const std::optional<cache::Stamp> st = out.stamp = stamps.get(t.path);
      const std::string text = cache::path_text(t.path);
      if (st) out.counts = pack.counts(text, *st);
      if (out.counts) {
        store.hit();
        note(t, text, *st, out.counts->latest, out.counts->earliest);
      } else {
        bool& complete = out.complete;
        scan::ClaudeFold fold = cache::get_or(
            store, t.path, [&] { return scan::claude(t.path, t.session, &complete); },
            [&](const scan::ClaudeFold&) { return complete; },
            [&](std::string_view held_text, const cache::Stamp& held_st, const scan::ClaudeFold& held) {
              note(t, held_text, held_st, held.latest(), held.earliest());
            });
        out.entries.emplace(fold.entries(t, pricing()));
        auto made = std::make_shared<counts::Counts>(counts::of(fold, *out.entries));
        if (st && complete) pack.put_counts(text, *st, *made);
        out.counts = std::move(made);
      }
      return out;
    });

    // Files linked by a shared message form a group, de-duplicated together; every other file
    // adds its counts as they are.
    // The (message, file) pairs are spread over buckets by the message hash's top bits (one
    // pass counting, one placing), and each small bucket is sorted: a message held by several
    // files is a run of one bucket.
    constexpr int BUCKET_SHIFT = 64 - 12;
    std::vector<std::uint32_t> bucket_start((std::size_t{1} << (64 - BUCKET_SHIFT)) + 1, 0);
    for (const Transcribed& r : results)
      for (std::uint64_t m : r.counts->messages) ++bucket_start[(m >> BUCKET_SHIFT) + 1];
    for (std::size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
    std::vector<std::pair<std::uint64_t, std::uint32_t>> owners(bucket_start.back());
    {
      std::vector<std::uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
      for (std::uint32_t i = 0; i < results.size(); ++i)
        for (std::uint64_t m : results[i].counts->messages) owners[next[m >> BUCKET_SHIFT]++] = {m, i};
    }
    for (std::size_t b = 0; b + 1 < bucket_start.size(); ++b)
      std::sort(owners.begin() + bucket_start[b], owners.begin() + bucket_start[b + 1]);
    std::vector<std::uint32_t> root(results.size());
    for (std::uint32_t i = 0; i < root.size(); ++i) root[i] = i;
    auto find = [&](std::uint32_t i) {
      while (root[i] != i) i = root[i] = root[root[i]];
      return i;
    };
    std::vector<bool> shared(results.size(), false);
    for (std::size_t i = 0, j; i < owners.size(); i = j) {
      for (j = i + 1; j < owners.size() && owners[j].first == owners[i].first; ++j) {
        shared[owners[i].second] = shared[owners[j].second] = true;
        std::uint32_t x = find(owners[i].second), y = find(owners[j].second);
        root[std::max(x, y)] = std::min(x, y);  // a group's root is its first member
      }
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;  // by first member, members in order
    for (std::uint32_t i = 0; i < results.size(); ++i)
      if (shared[i]) groups[find(i)].push_back(i);
    std::vector<const std::vector<std::uint32_t>*> group_list;
    for (const auto& [first, members] : groups) group_list.push_back(&members);
    // A group's counts are the pack's when they serve its members' stamps, else made again (on
    // several workers) from the members' folds.
    std::vector<std::shared_ptr<const counts::Counts>> group_counts(group_list.size());
    std::vector<pack::Members> keyed(group_list.size());
    std::vector<std::size_t> unkept;
    for (std::size_t g = 0; g < group_list.size(); ++g) {
      for (std::uint32_t i : *group_list[g])
        if (results[i].stamp) keyed[g].emplace_back(cache::path_text((*transcripts)[i].path), *results[i].stamp);
      if (keyed[g].size() == group_list[g]->size()) group_counts[g] = pack.group(keyed[g]);
      if (!group_counts[g]) unkept.push_back(g);
    }
    usage::par_map(unkept, [&](std::size_t g) {
      const std::vector<std::uint32_t>& members = *group_list[g];
      bool stamped = keyed[g].size() == members.size();
      std::vector<const usage::entry::Entries*> lists;
      for (std::uint32_t i : members) {
        Transcribed& r = results[i];
        if (!r.entries) {
          const usage::paths::Transcript& t = (*transcripts)[i];
          std::optional<scan::ClaudeFold> fold = cache::peek<scan::ClaudeFold>(store, t.path);
          if (!fold)
            fold = cache::get_or(
                store, t.path, [&] { return scan::claude(t.path, t.session, &r.complete); },
                [&](const scan::ClaudeFold&) { return r.complete; });
          r.entries.emplace(fold->entries(t, pricing()));
        }
        lists.push_back(&*r.entries);
        // A member that could not be read whole is read again next time, and so is its group.
        stamped = stamped && r.complete;
      }
      auto made = std::make_shared<const counts::Counts>(counts::group(lists));
      if (stamped) pack.put_group(keyed[g], *made);
      group_counts[g] = std::move(made);
      return 0;
    });
    // In transcript order; a group's usage stands where its first member does.
    std::size_t rows = 0;
    for (std::uint32_t i = 0; i < results.size(); ++i)
      if (!shared[i]) rows += results[i].counts->rows.size();
    for (const auto& c : group_counts) rows += c->rows.size();
    parts.reserve(rows);
    std::size_t next_group = 0;
    for (std::uint32_t i = 0; i < results.size(); ++i) {
      if (!shared[i]) {
        const counts::Source one{&(*transcripts)[i].session, &(*transcripts)[i].project};
        counts::parts(*results[i].counts, {&one, 1}, "claude", bounds->tz, *bounds, parts);
      } else if (find(i) == i) {
        std::vector<counts::Source> members;
        for (std::uint32_t m : *group_list[next_group])
          members.push_back(counts::Source{&(*transcripts)[m].session, &(*transcripts)[m].project});
        counts::parts(*group_counts[next_group], members, "claude", bounds->tz, *bounds, parts);
        claude_counts.push_back(std::move(group_counts[next_group]));
        ++next_group;
      }
    }
    behaviours.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      const auto& c = results[i].counts;
      behaviours.push_back(Behaved{"claude", (*transcripts)[i].session,
                                   std::shared_ptr<const scan::Behaviour>(c, &c->beh), !c->beh.child});
    }
    claude_counts.reserve(results.size());
    for (Transcribed& r : results) claude_counts.push_back(std::move(r.counts));
  }
  gate.open();

  // The Codex logs' usage, read while the transcripts were.
  codex.reset();
  if (codex_failure) std::rethrow_exception(codex_failure);
  if (!codex_run) return std::unexpected(*codex_error);
  parts.reserve(parts.size() + codex_run->counts.rows.size());
  std::vector<counts::Source> codex_sources;
  codex_sources.reserve(codex_run->sources.size());
  for (const pack::CodexRun::Source& src : codex_run->sources) codex_sources.push_back({&src.session, &src.project});
  counts::parts(codex_run->counts, codex_sources, "codex", bounds->tz, *bounds, parts);
  for (const pack::CodexRun::Told& t : codex_run->behaviours)
    behaviours.push_back(Behaved{"codex", t.id, std::shared_ptr<const scan::Behaviour>(codex_run, &t.beh), true});
  store.save_index();
  pack.save(store, !start_day);

  if (cursor_fetch) report("cursor", 0, 1);
  side.reset();
  if (side_failure) std::rethrow_exception(side_failure);
  items.insert(items.end(), std::make_move_iterator(agy_items.begin()), std::make_move_iterator(agy_items.end()));
  // A sub-agent's folder is not its parent session's project.
  for (std::size_t i = 0; i < agy_behaviours.size(); ++i)
    behaviours.push_back(Behaved{"antigravity", agy_ids[i], agy_behaviours[i], !agy_behaviours[i]->child});

  // Cursor usage.
  for (auto& it : cursor_items)
    if (start_ms <= it.timestamp_ms && it.timestamp_ms < end_ms) items.push_back(std::move(it));
  parts.reserve(parts.size() + items.size());
  for (const usage::report::Item& it : items) parts.push_back(fold::Part::of(it));

  // Working folders and titles. The folders are views of the behaviours' texts, the last one of
  // a session standing.
  struct Folder {
    std::pair<std::string_view, std::string_view> session;  // provider and session id
    std::string_view cwd;
  };
  std::vector<Folder> folders;
  folders.reserve(behaviours.size());
  for (const Behaved& b : behaviours)
    if (b.names_folder && b.beh->cwd) folders.push_back(Folder{{b.provider, b.session}, *b.beh->cwd});
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.session < b.session; });
  // The folder of a session: the last one given for it.
  auto folder_of = [&](std::pair<std::string_view, std::string_view> session) -> const std::string_view* {
    auto after = std::upper_bound(folders.begin(), folders.end(), session,
                                  [](const auto& key, const Folder& f) { return key < f.session; });
    if (after == folders.begin() || std::prev(after)->session != session) return nullptr;
    return &std::prev(after)->cwd;
  };
  auto tail = [](std::string_view s) {
    std::size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
  };
  auto session_of = [](const fold::Part& it) { return it.session ? std::string_view(*it.session) : std::string_view(); };
  fold::ProjectNamer project = [&](const fold::Part& it) {
    if (const std::string_view* cwd = folder_of({it.provider, tail(session_of(it))})) return std::string(*cwd);
    return it.project ? *it.project : std::string();
  };
  fold::TitleNamer title = [&](const fold::Part& it) -> std::optional<std::string> {
    if (agents::is(it.provider, agents::Id::antigravity)) {
      auto f = agy_titles.find(std::string(session_of(it)));
      if (f != agy_titles.end()) return f->second;
    } else if (agents::is(it.provider, agents::Id::codex)) {
      auto f = codex_titles.find(std::string(tail(session_of(it))));
      if (f != codex_titles.end()) return f->second;
    }
    return std::nullopt;
  };

  // Patterns, on a thread of their own while the usage view and the blocks are made.
  patterns::PatternsRaw raw;
  patterns::Patterns finalized;
  std::exception_ptr patterns_failure;
  std::optional<usage::Beside> patterns_thread;
  patterns_thread.emplace(usage::beside([&] {
    try {
      std::vector<patterns::Input> inputs;
      inputs.reserve(behaviours.size());
      for (const Behaved& b : behaviours) inputs.push_back(patterns::Input{b.provider, b.session, b.beh.get()});
      raw = patterns::collect(inputs, start_ms, end_ms);
      if (finalize) finalized = patterns::finalize(raw, *zone, today);
    } catch (...) {
      patterns_failure = std::current_exception();
    }
  }));

  // The 5-hour blocks, on a thread of their own too.
  Insights doc;
  std::exception_ptr blocks_failure;
  std::optional<usage::Beside> blocks_thread;
  blocks_thread.emplace(usage::beside([&] {
    try {
      for (const char* provider : {"claude", "codex"}) {
        std::vector<const fold::Part*> mine;
        for (const fold::Part& p : parts)
          if (p.provider == provider) mine.push_back(&p);
        auto [bl, burn] = blocks::blocks(provider, mine, now_ms);
        doc.blocks.insert(doc.blocks.end(), bl.begin(), bl.end());
        if (burn) doc.burn.push_back(*burn);
      }
      std::stable_sort(doc.blocks.begin(), doc.blocks.end(),
                       [](const blocks::Block& a, const blocks::Block& b) { return a.start_ms < b.start_ms; });
    } catch (...) {
      blocks_failure = std::current_exception();
    }
  }));

  doc.usage = fold::fold(parts, *zone, project, title);

  blocks_thread.reset();
  if (blocks_failure) std::rethrow_exception(blocks_failure);
  patterns_thread.reset();
  if (patterns_failure) std::rethrow_exception(patterns_failure);
  if (finalize) doc.patterns = std::move(finalized);
  doc.patterns_raw = std::move(raw);

  // Cursor block.
  doc.cursor = std::move(cursor);
  doc.cursor.cycle_usd = cycle_usd;
  const std::string until_text = usage::day_key(end_day);
  std::erase_if(doc.cursor.edits, [&](const sources::CursorEdits& e) { return e.date > until_text; });
  doc.cursor_pending = cursor_pending;

  doc.activity = activity::within(std::move(activity_map), start_ms, end_ms);

  doc.until = until_text;
  if (start_day) {
    doc.since = usage::day_key(*start_day);
  } else {
    std::optional<std::string> since;
    auto candidate = [&](const std::string& c) {
      if (!since || c < *since) since = c;
    };
    if (!doc.usage.daily.empty()) candidate(doc.usage.daily.front().key);
    if (!doc.patterns.days.empty()) candidate(doc.patterns.days.front().date);
    if (!doc.activity.empty())
      if (auto d = activity_date(doc.activity.begin()->first, *zone)) candidate(*d);
    doc.since = since ? *since : usage::day_key(today);
  }
  if (range.kind == Range::Kind::Custom) {
    echoed.since = doc.since;
    echoed.until = doc.until;
  }
  doc.range = echoed;
  doc.generated_at_ms = now_ms;
  doc.range_days = static_cast<std::uint32_t>(days_between(doc.since, doc.until));
  doc.timezone = zone->name().empty() ? "local" : zone->name();
  doc.fleet_pending = false;
  doc.machine_id = machine::id();
  fleet::InsightsMachine me;
  me.key = "local";
  me.label = machine::local_label();
  me.local = true;
  me.status = fleet::Status::Ok;
  me.included = true;
  me.seen_at = now_ms;
  me.sessions = doc.usage.totals.sessions;
  me.total_tokens = doc.usage.totals.tokens.total;
  doc.machines.push_back(std::move(me));
  doc.timing.total_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  doc.timing.cache_hits = store.hits();
  doc.timing.cache_misses = store.misses();
  return doc;
}

}  // namespace insights
