#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/agents/table.h"
#include "core/insights/antigravity.h"
#include "core/insights/cache_json.h"
#include "core/insights/common.h"
#include "core/insights/counts.h"
#include "core/insights/insights.h"
#include "core/insights/pack.h"
#include "core/insights/scan_json.h"
#include "core/insights/antigravity_json.h"
#include "core/machine/identity.h"
#include "core/paths.h"
#include "core/usage/codex/codex.h"
#include "core/usage/dedup.h"
#include "core/usage/listing.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"
#include "core/work/par_map.h"
#include "core/work/task.h"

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

// `work::par_map` over runs of consecutive items, for items of a few microseconds each (a
// warm cache's files): a worker takes a run at a time, so that handing out items costs little
// beside the items themselves. Results in item order.
template <class T, class F>
auto par_runs(const std::vector<T>& items, F&& f) -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  const std::size_t run = std::max<std::size_t>(1, items.size() / (8 * work::online_processors()));
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < items.size(); i += run) runs.emplace_back(i, std::min(items.size(), i + run));
  auto done = work::par_map(runs, [&](const std::pair<std::size_t, std::size_t>& r) {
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
// reads to give the run's items (the homes, the range, the zone the days are reckoned in (the
// system's, when no zone is named, may change between runs), the service tier setting, the
// fold cache's version and every log with its stamp), each text with its length. The stamps
// are taken before any log is read, so that a log that changes meanwhile gives another key
// next time. What the cache's index knows of the logs is no part of it: it only spares reading
// logs that hold nothing of the range.
struct CodexLogs {
  std::vector<usage::codex::File> files;
  std::vector<std::pair<std::string, std::optional<cache::Stamp>>> logs;  // by file
  std::string key;
};

CodexLogs codex_logs(const std::vector<fs::path>& homes, const usage::Options& options, const usage::Zone& zone) {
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
  field(zone.cache_key());
  key += usage::codex::config_fast(homes) ? 'f' : 's';
  out.files = usage::codex::files(homes, options.listings);
  for (const usage::codex::File& f : out.files) {
    auto& [text, st] = out.logs.emplace_back(cache::path_text(f.path), cache::stamp(f.path));
    field(text);
    field(cache::path_text(f.root));
    if (st) {
      field(std::to_string(st->mtime));
      field(std::to_string(st->size));
      field(std::to_string(st->changed));
      field(std::to_string(st->inode));
    } else {
      key += '-';
    }
  }
  return out;
}

// The days and instants a report covers, and the options the usage readers take for them.
struct Span {
  std::optional<usage::Day> start_day;  // none for the whole history
  usage::Day end_day;
  Range echoed;  // the range as the document tells it
  std::int64_t start_ms = 0;
  std::int64_t end_ms = INT64_MAX;
  usage::Options options;
};

// The span of a range in the zone, today being `today`: the last days end today, and a custom
// range ends today at the latest. Fails on a custom bound that does not parse or a since day
// after the end day.
std::expected<Span, usage::Error> span_of(const Range& range, const std::optional<std::string>& zone_name,
                                          const usage::Zone& zone, const usage::Day& today) {
  Span span;
  span.end_day = today;
  span.echoed = range;
  switch (range.kind) {
    case Range::Kind::Days: {
      std::uint32_t n = std::clamp<std::uint32_t>(range.days, 1, 3650);
      span.echoed.days = n;
      span.start_day = usage::civil_from_days(usage::days_from_civil(today) - (n - 1));
      break;
    }
    case Range::Kind::Custom: {
      auto since = parse_iso_day(range.since);
      if (!since) return std::unexpected(usage::Error{usage::Error::Kind::InvalidDate, range.since});
      auto until = parse_iso_day(range.until);
      if (!until) return std::unexpected(usage::Error{usage::Error::Kind::InvalidDate, range.until});
      span.end_day = std::min(*until, today);
      if (*since > span.end_day)
        return std::unexpected(usage::Error{usage::Error::Kind::ReversedRange,
                                            usage::day_key(*since) + " is after " + usage::day_key(span.end_day)});
      span.start_day = since;
      break;
    }
    case Range::Kind::All:
      break;
  }
  span.start_ms = span.start_day ? day_start_ms(zone, *span.start_day) : 0;
  span.end_ms = span.end_day == usage::Day{9999, 12, 31}
                    ? INT64_MAX
                    : day_start_ms(zone, usage::civil_from_days(usage::days_from_civil(span.end_day) + 1));
  auto compact = [](const usage::Day& d) {
    std::string k = usage::day_key(d);
    std::erase(k, '-');
    return k;
  };
  if (span.start_day) span.options.since = compact(*span.start_day);
  span.options.until = compact(span.end_day);
  span.options.timezone = zone_name;
  return span;
}

// What the stages of one report share: its span and zone, the instant it is made at, the fold
// cache and the pack, and the progress of its sources.
struct Stage {
  const usage::Zone& zone;
  const Span& span;
  const usage::Bounds& bounds;
  std::int64_t now_ms;
  cache::Store& store;
  pack::Pack& pack;
  Gate& gate;
};

// The latest instant the index knows a log to hold at a stamp (INT64_MIN when it holds nothing
// timed); none when the index does not know.
std::optional<std::int64_t> known_latest(const cache::Store& store, std::string_view text, const cache::Stamp& st) {
  cache::Summary known = store.summary(text, st);
  if (!known.knows_latest) return std::nullopt;
  return known.latest.value_or(INT64_MIN);
}

// Whether a log may hold anything of the report's bounds, judged by its folder date and what the
// index knows of it at the stamp taken when the logs were listed.
bool codex_may_hold(const Stage& s, const CodexLogs& logs) {
  for (std::size_t i = 0; i < logs.files.size(); ++i) {
    const auto& [text, st] = logs.logs[i];
    usage::codex::LatestFn latest = [&](const fs::path&) -> std::optional<std::int64_t> {
      return st ? known_latest(s.store, text, *st) : std::nullopt;
    };
    // A line log's stamp is its own status: its time is the log's modification time.
    const std::optional<std::int64_t> modified = st ? std::optional(st->mtime) : std::nullopt;
    if (usage::codex::may_overlap(logs.files[i], s.bounds, modified, latest)) return true;
  }
  return false;
}

// The Codex logs' usage and behaviours, their progress told once the transcripts' is. When no log
// may hold anything of the range, the run is empty, and no log, shard or pack is read for it. A
// run whose logs and settings are those of a run the pack keeps is answered from it, without
// reading a log or a shard; another is read (each log from its shard when that serves) and kept
// in the pack.
std::expected<std::shared_ptr<const pack::CodexRun>, usage::Error> codex_stage(const Stage& s,
                                                                                const std::vector<fs::path>& homes) {
  const CodexLogs logs = codex_logs(homes, s.span.options, s.zone);
  const std::string& key = logs.key;
  if (!codex_may_hold(s, logs)) {
    s.gate.later("codex", 0, 0);
    auto run = std::make_shared<pack::CodexRun>();
    run->counts.prices = counts::prices();
    return run;
  }
  if (std::shared_ptr<const pack::CodexRun> kept = s.pack.codex(key)) {
    // Told, counted and noted as if each log read had been answered from its shard.
    const std::uint64_t n = kept->behaviours.size();
    for (std::uint64_t i = 0; i <= n; ++i) s.gate.later("codex", i, n);
    s.store.hit(n);
    for (const pack::CodexRun::Told& t : kept->behaviours)
      if (t.index < logs.logs.size() && logs.logs[t.index].second)
        s.store.note_latest(logs.logs[t.index].first, *logs.logs[t.index].second, t.latest);
    return kept;
  }
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> complete_all{true};
  std::mutex told_mu;
  auto run = std::make_shared<pack::CodexRun>();
  // Set before the first worker starts, read by the workers only.
  std::uint64_t total = 0;
  usage::codex::TotalFn started = [&](std::size_t files) {
    total = files;
    s.gate.later("codex", 0, total);
  };
  usage::codex::ParseFn parse = [&](std::size_t index, const fs::path& path) {
    s.gate.later("codex", done.fetch_add(1) + 1, total);
    bool complete = true;
    scan::CodexFold fold = cache::get_or(
        s.store, path, [&] { return scan::codex(path, &complete); }, [&](const scan::CodexFold&) { return complete; },
        [&](std::string_view text, const cache::Stamp& st, const scan::CodexFold& held) {
          s.store.note_latest(text, st, held.latest());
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
    return known_latest(s.store, cache::path_text(path), *st);
  };
  auto items = usage::codex::items_with(homes, s.span.options, started, parse, latest);
  if (!items) return std::unexpected(items.error());
  std::sort(run->behaviours.begin(), run->behaviours.end(),
            [](const pack::CodexRun::Told& a, const pack::CodexRun::Told& b) { return a.index < b.index; });
  // The items merged into rows, one source per log.
  std::unordered_map<const std::string*, std::uint32_t> source_of;
  counts::Rows rows(run->counts);
  for (const usage::report::Item& it : *items) {
    auto [at, added] = source_of.try_emplace(it.session.get(), static_cast<std::uint32_t>(run->sources.size()));
    if (added)
      run->sources.push_back(
          pack::CodexRun::Source{it.session ? *it.session : std::string(), it.project ? *it.project : std::string()});
    rows.add(it, at->second);
  }
  run->counts.prices = counts::prices();
  // A log that could not be read is read again next time, and so is the run.
  if (complete_all) s.pack.put_codex(key, *run);
  return run;
}

// What lies beside the agents' line logs: Antigravity conversations, Cursor's usage and tracking
// database, the titles of conversations and the activity record.
struct Side {
  std::vector<usage::report::Item> agy_items;
  std::deque<std::string> agy_ids;  // a deque, so that the behaviours' views of them stay put
  std::vector<std::shared_ptr<const scan::Behaviour>> agy_behaviours;
  std::vector<usage::report::Item> cursor_items;
  std::optional<double> cycle_usd;
  bool cursor_pending = false;
  sources::Cursor cursor;
  std::map<std::string, std::string> codex_titles, agy_titles;
  activity::Map activity_map;
};

Side side_stage(const Stage& s, const fs::path& home, const fs::path& data_dir,
                const std::vector<fs::path>& codex_homes, bool cursor_fetch) {
  Side side;
  std::vector<fs::path> files = antigravity::files(home);
  auto folds = work::par_map(files, [&](const fs::path& p) {
    // A database that could not be opened or copied is asked again next time.
    return cache::get_or(s.store, p, [&] { return antigravity::scan(p); },
                         [](const antigravity::AgyFold& f) { return f.v != 0; });
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& id = side.agy_ids.emplace_back(stem(files[i]));
    auto agy = folds[i].items(id, s.zone, s.span.start_ms, s.span.end_ms);
    side.agy_items.insert(side.agy_items.end(), std::make_move_iterator(agy.begin()),
                          std::make_move_iterator(agy.end()));
    side.agy_behaviours.push_back(std::make_shared<const scan::Behaviour>(std::move(folds[i].beh)));
  }
  std::tie(side.cursor_items, side.cycle_usd) =
      sources::cursor_items(home, data_dir, s.zone, s.span.start_ms, s.now_ms, cursor_fetch);
  side.cursor_pending = sources::cursor_stale(home, data_dir, s.span.start_ms, s.now_ms);
  side.codex_titles = sources::codex_titles(codex_homes);
  side.agy_titles = antigravity::all_titles(home);
  side.cursor = sources::cursor(home, data_dir, s.store, s.zone, s.span.start_ms);
  side.activity_map = activity::load(data_dir);
  return side;
}

// The transcripts a report reads, of those `walked` holds, else of the data folders walked now
// (through the kept listings of the span's options): a transcript whose summary is known for its
// stamp is judged without being opened, and the stamp it was judged by is kept in `stamps`.
std::expected<std::vector<usage::paths::Transcript>, usage::Error> claude_listed(
    const Stage& s, const std::vector<fs::path>& dirs, std::optional<std::vector<usage::paths::Transcript>> walked,
    Stamps& stamps) {
  auto probe = [&](const usage::paths::Transcript& t) {
    std::optional<cache::Stamp> st;
    usage::paths::Probe p = s.store.probe(t, &st);
    stamps.put(t.path, st);
    return p;
  };
  if (walked) return usage::claude_files(std::move(*walked), s.span.options, probe);
  return usage::claude_files(dirs, s.span.options, probe);
}

// One transcript's counts: stored ones when they serve its stamp, else those of its fold, whose
// entries are kept at hand for its group.
struct Transcribed {
  std::optional<cache::Stamp> stamp;
  bool complete = true;  // the file was read whole
  std::shared_ptr<const counts::Counts> counts;
  std::optional<usage::entry::Entries> entries;
};

// The price table a transcript's entries are priced with, parsed only when a transcript is folded
// again. Thread-safe.
class LazyPricing {
 public:
  explicit LazyPricing(const usage::Zone& tz) : tz_(tz) {}
  const scan::Pricing& operator()() {
    std::call_once(once_, [&] { prices_.emplace(tz_, &usage::pricing::embedded(), usage::cost::Mode::Auto); });
    return *prices_;
  }

 private:
  const usage::Zone& tz_;
  std::once_flag once_;
  std::optional<scan::Pricing> prices_;
};

// What the index learns of a transcript whenever the cache holds its fold at a stamp.
void note_transcript(cache::Store& store, const usage::paths::Transcript& t, std::string_view text,
                     const cache::Stamp& st, std::optional<std::int64_t> latest, std::optional<std::int64_t> earliest) {
  store.note_fold(text, st, latest, earliest, [&] { return usage::paths::recorded_session_id(t.path); });
}

// Each transcript's counts, in transcript order: the pack's when they serve its stamp (the file
// and its shard are not opened), else counts of its fold.
std::vector<Transcribed> transcribe(const Stage& s, const std::vector<usage::paths::Transcript>& transcripts,
                                    const Stamps& stamps, LazyPricing& pricing) {
  const std::uint64_t total = transcripts.size();
  s.gate.now("claude", 0, total);
  std::atomic<std::uint64_t> counter{0};
  return par_runs(transcripts, [&](const usage::paths::Transcript& t) {
    s.gate.now("claude", counter.fetch_add(1) + 1, total);
    Transcribed out;
    const std::optional<cache::Stamp> st = out.stamp = stamps.get(t.path);
    const std::string text = cache::path_text(t.path);
    if (st) out.counts = s.pack.counts(text, *st);
    if (out.counts) {
      s.store.hit();
      note_transcript(s.store, t, text, *st, out.counts->latest, out.counts->earliest);
    } else {
      bool& complete = out.complete;
      scan::ClaudeFold fold = cache::get_or(
          s.store, t.path, [&] { return scan::claude(t.path, t.session, &complete); },
          [&](const scan::ClaudeFold&) { return complete; },
          [&](std::string_view held_text, const cache::Stamp& held_st, const scan::ClaudeFold& held) {
            note_transcript(s.store, t, held_text, held_st, held.latest(), held.earliest());
          });
      out.entries.emplace(fold.entries(t, pricing()));
      auto made = std::make_shared<counts::Counts>(counts::of(fold, *out.entries));
      if (st && complete) s.pack.put_counts(text, *st, *made);
      out.counts = std::move(made);
    }
    return out;
  });
}

// The transcripts linked by a shared message: groups, each de-duplicated together, by their first
// member, members in order; every other transcript adds its counts as they are.
struct Linked {
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<bool> shared;  // by transcript: a member of a group
  std::vector<bool> first;   // by transcript: the first member of its group
};

Linked linked_by_messages(const std::vector<Transcribed>& results) {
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
  Linked out;
  out.shared.assign(results.size(), false);
  out.first.assign(results.size(), false);
  for (std::size_t i = 0, j; i < owners.size(); i = j) {
    for (j = i + 1; j < owners.size() && owners[j].first == owners[i].first; ++j) {
      out.shared[owners[i].second] = out.shared[owners[j].second] = true;
      std::uint32_t x = find(owners[i].second), y = find(owners[j].second);
      root[std::max(x, y)] = std::min(x, y);  // a group's root is its first member
    }
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> groups;  // by first member, members in order
  for (std::uint32_t i = 0; i < results.size(); ++i)
    if (out.shared[i]) groups[find(i)].push_back(i);
  out.groups.reserve(groups.size());
  for (auto& [first, members] : groups) {
    out.first[first] = true;
    out.groups.push_back(std::move(members));
  }
  return out;
}

// A group's counts, by group: the pack's when they serve its members' stamps, else made again (on
// several workers) from the members' folds and kept in the pack.
std::vector<std::shared_ptr<const counts::Counts>> group_counts(
    const Stage& s, const std::vector<usage::paths::Transcript>& transcripts, std::vector<Transcribed>& results,
    const Linked& linked, LazyPricing& pricing) {
  const std::size_t n = linked.groups.size();
  std::vector<std::shared_ptr<const counts::Counts>> out(n);
  std::vector<pack::Members> keyed(n);
  std::vector<std::size_t> unkept;
  for (std::size_t g = 0; g < n; ++g) {
    for (std::uint32_t i : linked.groups[g])
      if (results[i].stamp) keyed[g].emplace_back(cache::path_text(transcripts[i].path), *results[i].stamp);
    if (keyed[g].size() == linked.groups[g].size()) out[g] = s.pack.group(keyed[g]);
    if (!out[g]) unkept.push_back(g);
  }
  work::par_map(unkept, [&](std::size_t g) {
    const std::vector<std::uint32_t>& members = linked.groups[g];
    bool stamped = keyed[g].size() == members.size();
    std::vector<const usage::entry::Entries*> lists;
    for (std::uint32_t i : members) {
      Transcribed& r = results[i];
      if (!r.entries) {
        const usage::paths::Transcript& t = transcripts[i];
        std::optional<scan::ClaudeFold> fold = cache::peek<scan::ClaudeFold>(s.store, t.path);
        if (!fold)
          fold = cache::get_or(
              s.store, t.path, [&] { return scan::claude(t.path, t.session, &r.complete); },
              [&](const scan::ClaudeFold&) { return r.complete; });
        r.entries.emplace(fold->entries(t, pricing()));
      }
      lists.push_back(&*r.entries);
      // A member that could not be read whole is read again next time, and so is its group.
      stamped = stamped && r.complete;
    }
    auto made = std::make_shared<const counts::Counts>(counts::group(lists));
    if (stamped) s.pack.put_group(keyed[g], *made);
    out[g] = std::move(made);
    return 0;
  });
  return out;
}

// The Claude transcripts' usage as parts, in transcript order (a group's where its first member
// stands), with the counts the parts and behaviours view and the transcripts whose texts they view.
struct Claude {
  std::vector<usage::paths::Transcript> transcripts;
  std::vector<fold::Part> parts;
  std::vector<std::shared_ptr<const counts::Counts>> counts;
  std::vector<Behaved> behaviours;
};

std::expected<Claude, usage::Error> claude_stage(const Stage& s, const std::vector<fs::path>& dirs,
                                                 std::optional<std::vector<usage::paths::Transcript>> walked) {
  Claude out;
  Stamps stamps;
  auto listed = claude_listed(s, dirs, std::move(walked), stamps);
  if (!listed) return std::unexpected(listed.error());
  out.transcripts = std::move(*listed);
  const std::vector<usage::paths::Transcript>& transcripts = out.transcripts;
  LazyPricing pricing(s.bounds.tz);
  std::vector<Transcribed> results = transcribe(s, transcripts, stamps, pricing);
  const Linked linked = linked_by_messages(results);
  std::vector<std::shared_ptr<const counts::Counts>> groups = group_counts(s, transcripts, results, linked, pricing);

  std::size_t rows = 0;
  for (std::uint32_t i = 0; i < results.size(); ++i)
    if (!linked.shared[i]) rows += results[i].counts->rows.size();
  for (const auto& c : groups) rows += c->rows.size();
  out.parts.reserve(rows);
  std::size_t next_group = 0;
  for (std::uint32_t i = 0; i < results.size(); ++i) {
    if (!linked.shared[i]) {
      const counts::Source one{&transcripts[i].session, &transcripts[i].project};
      counts::parts(*results[i].counts, {&one, 1}, "claude", s.bounds.tz, s.bounds, out.parts);
    } else if (linked.first[i]) {
      std::vector<counts::Source> members;
      for (std::uint32_t m : linked.groups[next_group])
        members.push_back(counts::Source{&transcripts[m].session, &transcripts[m].project});
      counts::parts(*groups[next_group], members, "claude", s.bounds.tz, s.bounds, out.parts);
      out.counts.push_back(std::move(groups[next_group]));
      ++next_group;
    }
  }
  out.behaviours.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& c = results[i].counts;
    out.behaviours.push_back(Behaved{"claude", transcripts[i].session,
                                     std::shared_ptr<const scan::Behaviour>(c, &c->beh), !c->beh.child});
  }
  out.counts.reserve(out.counts.size() + results.size());
  for (Transcribed& r : results) out.counts.push_back(std::move(r.counts));
  return out;
}

// The names of a part's project and title: the project the working folder of its session names
// (the last one given for the session in the behaviours), else the part's own; the title its
// source keeps for the session. Views the behaviours' texts and the titles.
class Namer {
 public:
  Namer(const std::vector<Behaved>& behaviours, const std::map<std::string, std::string>& codex_titles,
        const std::map<std::string, std::string>& agy_titles)
      : codex_titles_(codex_titles), agy_titles_(agy_titles) {
    folders_.reserve(behaviours.size());
    for (const Behaved& b : behaviours)
      if (b.names_folder && b.beh->cwd) folders_.push_back(Folder{{b.provider, b.session}, *b.beh->cwd});
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return a.session < b.session; });
  }

  std::string project(const fold::Part& it) const {
    if (const std::string_view* cwd = folder_of({it.provider, tail(session_of(it))})) return std::string(*cwd);
    return it.project ? *it.project : std::string();
  }

  std::optional<std::string> title(const fold::Part& it) const {
    if (agents::is(it.provider, agents::Id::antigravity)) {
      auto f = agy_titles_.find(std::string(session_of(it)));
      if (f != agy_titles_.end()) return f->second;
    } else if (agents::is(it.provider, agents::Id::codex)) {
      auto f = codex_titles_.find(std::string(tail(session_of(it))));
      if (f != codex_titles_.end()) return f->second;
    }
    return std::nullopt;
  }

 private:
  struct Folder {
    std::pair<std::string_view, std::string_view> session;  // provider and session id
    std::string_view cwd;
  };
  // The folder of a session: the last one given for it.
  const std::string_view* folder_of(std::pair<std::string_view, std::string_view> session) const {
    auto after = std::upper_bound(folders_.begin(), folders_.end(), session,
                                  [](const auto& key, const Folder& f) { return key < f.session; });
    if (after == folders_.begin() || std::prev(after)->session != session) return nullptr;
    return &std::prev(after)->cwd;
  }
  static std::string_view tail(std::string_view s) {
    std::size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? s : s.substr(slash + 1);
  }
  static std::string_view session_of(const fold::Part& it) {
    return it.session ? std::string_view(*it.session) : std::string_view();
  }

  std::vector<Folder> folders_;  // by session; a session's in the order given
  const std::map<std::string, std::string>& codex_titles_;
  const std::map<std::string, std::string>& agy_titles_;
};

// The work patterns of the behaviours within the span, and their finalized form when asked for.
struct Patterned {
  patterns::PatternsRaw raw;
  patterns::Patterns finalized;
};

Patterned patterns_stage(const std::vector<Behaved>& behaviours, const Span& span, const usage::Zone& zone,
                         const usage::Day& today, bool finalize) {
  Patterned out;
  std::vector<patterns::Input> inputs;
  inputs.reserve(behaviours.size());
  for (const Behaved& b : behaviours) inputs.push_back(patterns::Input{b.provider, b.session, b.beh.get()});
  out.raw = patterns::collect(inputs, span.start_ms, span.end_ms);
  if (finalize) out.finalized = patterns::finalize(out.raw, zone, today);
  return out;
}

// The 5-hour blocks of Claude's and Codex's parts, by start, and the burn of each active one.
struct Blocked {
  std::vector<blocks::Block> blocks;
  std::vector<blocks::Burn> burn;
};

Blocked blocks_stage(const std::vector<fold::Part>& parts, std::int64_t now_ms) {
  Blocked out;
  for (const char* provider : {"claude", "codex"}) {
    std::vector<const fold::Part*> mine;
    for (const fold::Part& p : parts)
      if (p.provider == provider) mine.push_back(&p);
    auto [bl, burn] = blocks::blocks(provider, mine, now_ms);
    out.blocks.insert(out.blocks.end(), bl.begin(), bl.end());
    if (burn) out.burn.push_back(*burn);
  }
  std::stable_sort(out.blocks.begin(), out.blocks.end(),
                   [](const blocks::Block& a, const blocks::Block& b) { return a.start_ms < b.start_ms; });
  return out;
}

// The document's range, machine and timing around its usage, patterns and blocks.
void assemble(Insights& doc, const Range& range, const Span& span, const usage::Zone& zone, const usage::Day& today,
              std::int64_t now_ms, Side& side, const cache::Store& store,
              std::chrono::steady_clock::time_point started) {
  // Cursor block.
  doc.cursor = std::move(side.cursor);
  doc.cursor.cycle_usd = side.cycle_usd;
  const std::string until_text = usage::day_key(span.end_day);
  std::erase_if(doc.cursor.edits, [&](const sources::CursorEdits& e) { return e.date > until_text; });
  doc.cursor_pending = side.cursor_pending;

  doc.activity = activity::within(std::move(side.activity_map), span.start_ms, span.end_ms);

  doc.until = until_text;
  if (span.start_day) {
    doc.since = usage::day_key(*span.start_day);
  } else {
    std::optional<std::string> since;
    auto candidate = [&](const std::string& c) {
      if (!since || c < *since) since = c;
    };
    if (!doc.usage.daily.empty()) candidate(doc.usage.daily.front().key);
    if (!doc.patterns.days.empty()) candidate(doc.patterns.days.front().date);
    if (!doc.activity.empty())
      if (auto d = activity_date(doc.activity.begin()->first, zone)) candidate(*d);
    doc.since = since ? *since : usage::day_key(today);
  }
  Range echoed = span.echoed;
  if (range.kind == Range::Kind::Custom) {
    echoed.since = doc.since;
    echoed.until = doc.until;
  }
  doc.range = echoed;
  doc.generated_at_ms = now_ms;
  doc.range_days = static_cast<std::uint32_t>(days_between(doc.since, doc.until));
  doc.timezone = zone.name().empty() ? "local" : zone.name();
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
}

}  // namespace

std::expected<Insights, usage::Error> report_local(const Range& range, const std::optional<std::string>& zone_name,
                                                   const fs::path& data_dir, bool cursor_fetch,
                                                   const ProgressFn& progress, bool finalize) {
  const auto started = std::chrono::steady_clock::now();
  const bool dated = range.kind != Range::Kind::All;
  // A report of all history reads the pack while the zone and the sources are looked up, and
  // walks the Claude data folders meanwhile too: the first lookup of a zone reads the system's
  // zone database, and the walk needs no zone. A report of a range of days reads the pack only
  // once a source that may hold something of the range needs it, and walks the folders once it
  // knows the range, through the listings kept of them (which the usage report keeps too), so
  // that a folder unchanged since is not read again and a transcript is judged as it is found.
  // A failure to find the folders is told where it always is, after the zone's and the range's.
  const fs::path cache_dir = data_dir / cache::DIR_NAME;
  std::unique_ptr<usage::listing::Cache> listings;
  if (dated) listings = usage::listing::Cache::read(cache_dir / usage::listing::FILE_NAME);
  pack::Pack pack(cache_dir, dated ? pack::Pack::Read::when_needed : pack::Pack::Read::now);
  auto dirs = usage::paths::claude_dirs();
  work::Task<std::vector<usage::paths::Transcript>> walk;
  if (dirs && !dated) walk = work::task([&] { return usage::paths::transcripts(*dirs); });
  auto zone = usage::timezone(zone_name);
  if (!zone) return std::unexpected(zone.error());
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const usage::Day today = local(*zone, now_ms)->day;
  auto span = span_of(range, zone_name, *zone, today);
  if (!span) return std::unexpected(span.error());
  span->options.listings = listings.get();

  cache::Store store(cache_dir);
  Gate gate(progress);
  // What the report can fail on is found before any source is read.
  if (!dirs) return std::unexpected(dirs.error());
  auto bounds = usage::Bounds::make(span->options);
  if (!bounds) return std::unexpected(bounds.error());
  const Stage stage{*zone, *span, *bounds, now_ms, store, pack, gate};

  // The Codex logs and what lies beside the line logs are read on threads of their own while
  // the transcripts are read.
  const std::vector<fs::path> codex_homes = usage::codex::homes();
  auto codex = work::task([&] { return codex_stage(stage, codex_homes); });
  const fs::path home = paths::home();
  auto aside = work::task([&] { return side_stage(stage, home, data_dir, codex_homes, cursor_fetch); });

  std::optional<std::vector<usage::paths::Transcript>> walked;
  if (!dated) walked = walk.get();
  auto claude = claude_stage(stage, *dirs, std::move(walked));
  if (!claude) return std::unexpected(claude.error());
  gate.open();
  std::vector<fold::Part>& parts = claude->parts;
  std::vector<Behaved>& behaviours = claude->behaviours;

  auto codex_run = codex.get();
  if (!codex_run) return std::unexpected(codex_run.error());
  std::vector<counts::Source> codex_sources;
  codex_sources.reserve((*codex_run)->sources.size());
  for (const pack::CodexRun::Source& src : (*codex_run)->sources) codex_sources.push_back({&src.session, &src.project});
  parts.reserve(parts.size() + (*codex_run)->counts.rows.size());
  counts::parts((*codex_run)->counts, codex_sources, "codex", bounds->tz, *bounds, parts);
  for (const pack::CodexRun::Told& t : (*codex_run)->behaviours)
    behaviours.push_back(Behaved{"codex", t.id, std::shared_ptr<const scan::Behaviour>(*codex_run, &t.beh), true});
  store.save_index();
  if (listings)
    if (auto bytes = listings->changed()) store.write_file(usage::listing::FILE_NAME, *bytes);
  pack.save(store, !span->start_day);

  if (cursor_fetch) gate.now("cursor", 0, 1);
  Side side = aside.get();
  std::vector<usage::report::Item> items = std::move(side.agy_items);
  // A sub-agent's folder is not its parent session's project.
  for (std::size_t i = 0; i < side.agy_behaviours.size(); ++i)
    behaviours.push_back(
        Behaved{"antigravity", side.agy_ids[i], side.agy_behaviours[i], !side.agy_behaviours[i]->child});
  for (auto& it : side.cursor_items)
    if (span->start_ms <= it.timestamp_ms && it.timestamp_ms < span->end_ms) items.push_back(std::move(it));
  parts.reserve(parts.size() + items.size());
  for (const usage::report::Item& it : items) parts.push_back(fold::Part::of(it));

  // The patterns and the 5-hour blocks, on threads of their own while the usage view is made.
  const Namer names(behaviours, side.codex_titles, side.agy_titles);
  auto patterned = work::task([&] { return patterns_stage(behaviours, *span, *zone, today, finalize); });
  auto blocked = work::task([&] { return blocks_stage(parts, now_ms); });
  Insights doc;
  doc.usage = fold::fold(
      parts, *zone, [&](const fold::Part& it) { return names.project(it); },
      [&](const fold::Part& it) { return names.title(it); });
  Blocked bl = blocked.get();
  doc.blocks = std::move(bl.blocks);
  doc.burn = std::move(bl.burn);
  Patterned pat = patterned.get();
  if (finalize) doc.patterns = std::move(pat.finalized);
  doc.patterns_raw = std::move(pat.raw);

  assemble(doc, range, *span, *zone, today, now_ms, side, store, started);
  return doc;
}

}  // namespace insights
