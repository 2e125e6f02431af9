// The local report from a warm fold cache: the same document as a cold run over every range,
// whatever range warmed the cache; a date-bounded run that leaves out, unopened, the transcripts
// whose summary places them before the range; and an index of another version never trusted.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/binio.h"
#include "core/fsutil/fd.h"
#include "core/insights/cache.h"
#include "core/insights/insights.h"
#include "core/insights/pack.h"
#include "core/insights/report_json.h"
#include "tests/integration/insights/fixture.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"
#include "core/usage/report.h"

namespace {

using namespace insights;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace fx = insights_fixture;

constexpr std::int64_t DAY = 86'400'000;

std::string usage_line(const std::string& session, std::int64_t ms, const std::string& id, int input) {
  return R"({"timestamp":")" + fx::iso(ms) + R"(","sessionId":")" + session + R"(","requestId":"r-)" + id +
         R"(","message":{"id":"m-)" + id + R"(","role":"assistant","model":"claude-sonnet-4-5","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":7,"cache_creation_input_tokens":3,"cache_read_input_tokens":11}}})" "\n";
}

std::string prompt_line(const std::string& session, std::int64_t ms, const std::string& cwd) {
  return R"({"timestamp":")" + fx::iso(ms) + R"(","cwd":")" + cwd + R"(","sessionId":")" + session +
         R"(","message":{"role":"user","content":"go on"}})" "\n";
}

// A Codex rollout of one prompt and one token report at `ms`, in the dated folder of that day.
fs::path write_rollout(const fs::path& codex_home, std::int64_t ms, const std::string& id) {
  std::string day = fx::iso(ms).substr(0, 10);
  std::replace(day.begin(), day.end(), '-', '/');
  const std::string t = fx::iso(ms);
  fs::path p = codex_home / "sessions" / day / ("rollout-" + id + ".jsonl");
  write_file(p, R"({"timestamp":")" + t + R"(","type":"session_meta","payload":{"id":")" + id +
                    R"(","cwd":"/src/)" + id + R"("}})" "\n"
                    R"({"timestamp":")" + t + R"(","type":"turn_context","payload":{"model":"gpt-5","cwd":"/src/)" + id + R"("}})" "\n"
                    R"({"timestamp":")" + t + R"(","type":"event_msg","payload":{"type":"user_message","message":"tidy up"}})" "\n"
                    R"({"timestamp":")" + t + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":90,"cached_input_tokens":10,"output_tokens":9,"reasoning_output_tokens":0,"total_tokens":99},"last_token_usage":{"input_tokens":90,"cached_input_tokens":10,"output_tokens":9,"reasoning_output_tokens":0,"total_tokens":99}}}})" "\n");
  return p;
}

class Warm : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "home/.codex").string()};
  ScopedEnv keys{"VOSSALINE_SSH_DIR", (dir / "keys").string()};
  ScopedEnv tz{"TZ", "UTC"};
  const std::int64_t now = fx::now_ms();
  const fs::path projects = dir / "home/.claude/projects";

  const fs::path old_rollout = write_rollout(dir / "home/.codex", now - 50 * DAY, "codex-old");

  // Histories of all four agents from an hour ago, and transcripts spread over two months: one
  // alone 60 days back, one 40 days back resumed 2 days back (the resumed file copies a line and
  // records the first session's id), one 20 days back and one 3 days back; and a Codex rollout
  // 50 days back.
  Warm() {
    fx::write_histories(dir / "home", now - 3600000, "x");
    write_file(projects / "-src-old/old.jsonl",
               prompt_line("old", now - 60 * DAY, "/src/old") + usage_line("old", now - 60 * DAY + 1000, "o1", 100));
    write_file(projects / "-src-chain/first.jsonl",
               prompt_line("first", now - 40 * DAY, "/src/chain") + usage_line("first", now - 40 * DAY + 1000, "f1", 200));
    write_file(projects / "-src-chain/resumed.jsonl",
               usage_line("first", now - 40 * DAY + 1000, "f1", 200) + prompt_line("resumed", now - 2 * DAY, "/src/chain") +
                   usage_line("resumed", now - 2 * DAY + 1000, "s1", 300));
    write_file(projects / "-src-mid/mid.jsonl",
               prompt_line("mid", now - 20 * DAY, "/src/mid") + usage_line("mid", now - 20 * DAY + 1000, "m1", 400) +
                   usage_line("mid", now - 20 * DAY + 5000, "m2", 401));
    write_file(projects / "-src-new/new.jsonl",
               prompt_line("new", now - 3 * DAY, "/src/new") + usage_line("new", now - 3 * DAY + 1000, "n1", 500));
  }

  fs::path data(const std::string& name) const { return dir / name; }

  // The document without what differs from one call to the next: the time it was made and the
  // cache's counters.
  static std::string text(std::expected<Insights, usage::Error> doc) {
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
    if (!doc) return "";
    doc->generated_at_ms = 0;
    for (auto& m : doc->machines) m.seen_at = 0;
    doc->timing = {};
    return to_pretty(*doc);
  }
  std::string report(const Range& range, const fs::path& data_dir) const {
    return text(report_local(range, "UTC", data_dir, false, {}, true));
  }
};

Range days(std::uint32_t n) { return Range{Range::Kind::Days, n, "", ""}; }
Range custom(std::int64_t since, std::int64_t until) {
  return Range{Range::Kind::Custom, 0, fx::iso(since).substr(0, 10), fx::iso(until).substr(0, 10)};
}

TEST_F(Warm, EveryRangeGivesTheColdDocumentWhateverWarmedTheCache) {
  const std::vector<Range> ranges = {days(1),
                                     days(7),
                                     days(30),
                                     days(90),
                                     Range{Range::Kind::All, 0, "", ""},
                                     custom(now - 45 * DAY, now - 10 * DAY),
                                     custom(now - 25 * DAY, now - 15 * DAY),
                                     custom(now - 41 * DAY, now - 39 * DAY)};
  for (const Range& warmer : {days(7), Range{Range::Kind::All, 0, "", ""}}) {
    const fs::path shared = data("shared-" + range_key(warmer));
    report(warmer, shared);
    for (const Range& r : ranges) {
      SCOPED_TRACE(range_key(warmer) + " then " + range_key(r));
      const std::string cold = report(r, data("cold-" + range_key(warmer) + "-" + range_key(r)));
      EXPECT_EQ(report(r, shared), cold);
      // Again, now that this range's summaries are kept too.
      EXPECT_EQ(report(r, shared), cold);
    }
  }
  // The ranges do tell the transcripts apart: the resumed chain is in the last 7 days, the lone
  // transcript 60 days back only in the widest ranges.
  auto last7 = report_local(days(7), "UTC", data("probe"), false, {}, true);
  ASSERT_TRUE(last7);
  std::set<std::string> projects_seen;
  for (const auto& s : last7->usage.sessions) projects_seen.insert(s.project);
  EXPECT_TRUE(projects_seen.contains("/src/chain"));
  EXPECT_FALSE(projects_seen.contains("/src/old"));
  EXPECT_FALSE(projects_seen.contains("/src/mid"));
}

// A warm cache serves a transcript only at the stamp it was folded at: a transcript that grows
// after a warm run, in a file of its own or in a chain of files sharing a message, is read
// again, and the next document is a cold run's. A stray "-wal" beside a transcript is no part
// of it.
TEST_F(Warm, ATranscriptThatChangesAfterAWarmRunIsReadAgain) {
  const Range all{Range::Kind::All, 0, "", ""};
  const fs::path shared = data("shared");
  const std::string before = report(all, shared);
  EXPECT_EQ(report(all, shared), before);
  auto append = [&](const fs::path& p, const std::string& line) {
    write_file(p, testing_support::read_file(p) + line);
  };
  append(projects / "-src-new/new.jsonl", usage_line("new", now - 3 * DAY + 9000, "n2", 650));
  append(projects / "-src-chain/resumed.jsonl", usage_line("resumed", now - 2 * DAY + 9000, "s2", 750));
  write_file(projects / "-src-mid/mid.jsonl-wal", "stray");
  const std::string after = report(all, shared);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, report(all, data("cold")));
  EXPECT_EQ(report(all, shared), after);
}

// Every way a source or the pack can change after a warm run, one after the other: each next
// run gives the document a cold run gives, and the run after it is answered from the cache
// again, reading no source.
TEST_F(Warm, EveryChangeAfterAWarmRunGivesTheColdDocument) {
  const Range all{Range::Kind::All, 0, "", ""};
  const fs::path shared = data("shared");
  const fs::path pack_file = shared / cache::DIR_NAME / pack::NAME;
  report(all, shared);
  auto append = [](const fs::path& p, const std::string& line) {
    write_file(p, testing_support::read_file(p) + line);
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"a transcript grows",
       [&] { append(projects / "-src-new/new.jsonl", usage_line("new", now - 3 * DAY + 9000, "n2", 650)); }},
      {"a transcript is replaced by one of the same size",
       [&] {
         const fs::path p = projects / "-src-mid/mid.jsonl";
         std::string text = testing_support::read_file(p);
         text.replace(text.find(":401,"), 5, ":409,");
         write_file(p, text);
       }},
      // As a copy that keeps its time leaves it (cp -p, rsync -t): only the change time differs.
      {"a transcript is replaced by one of the same size and modification time",
       [&] {
         const fs::path p = projects / "-src-new/new.jsonl";
         const auto modified = fs::last_write_time(p);
         std::string text = testing_support::read_file(p);
         text.replace(text.find(":500,"), 5, ":509,");
         const fs::path copy = projects / "-src-new/.new.jsonl.part";
         write_file(copy, text);
         fs::last_write_time(copy, modified);
         fs::rename(copy, p);
       }},
      {"a transcript is removed", [&] { fs::remove(projects / "-src-old/old.jsonl"); }},
      {"a transcript is added",
       [&] { write_file(projects / "-src-added/added.jsonl", usage_line("added", now - 4 * DAY, "a1", 111)); }},
      {"a member of a group of transcripts changes",
       [&] { append(projects / "-src-chain/first.jsonl", usage_line("first", now - 39 * DAY, "f2", 222)); }},
      {"a Codex log is added", [&] { write_rollout(dir / "home/.codex", now - 5 * DAY, "codex-added"); }},
      {"a Codex log grows",
       [&] {
         std::string text = testing_support::read_file(old_rollout);
         const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
         std::string more = last;
         for (const char* n : {"90", "99"}) {
           std::size_t at = 0;
           while ((at = more.find(n, at)) != std::string::npos) more.replace(at, 2, "95"), at += 2;
         }
         write_file(old_rollout, text + more);
       }},
      {"a Codex log is removed", [&] { fs::remove(old_rollout); }},
      {"the pack is cut short",
       [&] {
         const std::string bytes = testing_support::read_file(pack_file);
         write_file(pack_file, bytes.substr(0, bytes.size() / 2));
       }},
      {"a byte of the pack changes",
       [&] {
         std::string bytes = testing_support::read_file(pack_file);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
         write_file(pack_file, bytes);
       }},
      {"the pack is removed", [&] { fs::remove(pack_file); }},
  };
  int n = 0;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const std::string before = report(all, shared);
    c.apply();
    const std::string cold = report(all, data("cold-" + std::to_string(++n)));
    if (std::string_view(c.name).starts_with("a ") && !std::string_view(c.name).starts_with("a byte")) {
      EXPECT_NE(cold, before);
    }
    EXPECT_EQ(report(all, shared), cold);
    auto again = report_local(all, "UTC", shared, false, {}, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->timing.cache_misses, 0u);
    EXPECT_EQ(text(std::move(again)), cold);
  }
}

// A cache left by the versions before the pack: shards and an index at the transcripts' stamps,
// and a counts file beside every shard (here counting a thousand times the tokens the files
// hold), without a pack. The report folds from the shards, never from those counts files, gives
// the cold document, writes the pack and removes the counts files; the run after it is answered
// from the pack.
TEST_F(Warm, ACacheOfTheCountsFilesBeforeThePackIsRebuilt) {
  const Range all{Range::Kind::All, 0, "", ""};
  const fs::path shared = data("shared");
  const fs::path folder = shared / cache::DIR_NAME;
  const std::string cold = report(all, data("cold"));
  report(all, shared);
  fs::remove(folder / pack::NAME);
  std::vector<fs::path> old_files;
  for (const char* name : {"-src-old/old.jsonl", "-src-mid/mid.jsonl", "-src-new/new.jsonl", "-src-chain/first.jsonl",
                           "-src-chain/resumed.jsonl"}) {
    const fs::path counts = folder / cache::shard_name(cache::path_text(projects / name), ".counts");
    write_file(counts, R"({"v":1,"prices":0,"names":["claude-sonnet-4-5"],"messages":[],)"
                       R"("rows":[[0,0,0,null,0,0,0,500000,7000,3000,11000,521000,1,0,0,0,0,0]]})");
    old_files.push_back(counts);
  }
  const fs::path group = folder / cache::shard_name(cache::path_text(projects / "-src-chain/first.jsonl"), ".group");
  write_file(group, R"({"v":1,"rows":[]})");
  old_files.push_back(group);

  EXPECT_EQ(report(all, shared), cold);
  EXPECT_TRUE(fs::exists(folder / pack::NAME));
  for (const fs::path& f : old_files) EXPECT_FALSE(fs::exists(f)) << f;
  auto again = report_local(all, "UTC", shared, false, {}, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->timing.cache_misses, 0u);
  EXPECT_EQ(text(std::move(again)), cold);
}

// Open events of the files watched, read without waiting: the kernel queues them when the file
// is opened, so that after the report returns they are all there.
class Opens {
 public:
  Opens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  void watch(const fs::path& p, const std::string& name) {
    int wd = ::inotify_add_watch(fd_.get(), p.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << p;
    names_[wd] = name;
  }
  std::set<std::string> drain() {
    std::set<std::string> opened;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        opened.insert(names_[ev->wd]);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opened;
  }

 private:
  fsutil::Fd fd_;
  std::map<int, std::string> names_;
};

TEST_F(Warm, ABoundedWarmRunOpensNoTranscriptBeforeItsRange) {
  const fs::path shared = data("shared");
  const std::string cold = report(days(7), data("cold"));
  report(Range{Range::Kind::All, 0, "", ""}, shared);
  Opens opens;
  for (const char* name : {"-src-old/old.jsonl", "-src-mid/mid.jsonl", "-src-new/new.jsonl",
                           "-src-chain/first.jsonl", "-src-chain/resumed.jsonl"})
    opens.watch(projects / name, name);
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(projects / "-src-old/old.jsonl")),
              "old shard");
  opens.watch(old_rollout, "old rollout");
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(old_rollout)), "old rollout shard");
  EXPECT_EQ(report(days(7), shared), cold);
  // Every file is answered from its shard, and the ones before the range not even from that.
  EXPECT_EQ(opens.drain(), std::set<std::string>{});

  // Without the summaries the transcripts are opened to link sessions, and the cache then knows
  // them again; the Codex usage of the range, its logs unchanged, is the pack's, so that neither
  // the old rollout nor its shard is read.
  fs::remove(shared / cache::DIR_NAME / cache::INDEX_NAME);
  EXPECT_EQ(report(days(7), shared), cold);
  const std::set<std::string> without_index = opens.drain();
  EXPECT_TRUE(without_index.contains("-src-old/old.jsonl"));
  EXPECT_FALSE(without_index.contains("old rollout shard"));
  EXPECT_FALSE(without_index.contains("old rollout"));
  EXPECT_EQ(report(days(7), shared), cold);
  EXPECT_EQ(opens.drain(), std::set<std::string>{});

  // A transcript that changes is read again, whatever its summary said.
  std::string mid = testing_support::read_file(projects / "-src-mid/mid.jsonl");
  write_file(projects / "-src-mid/mid.jsonl", mid + usage_line("mid", now - DAY, "m3", 402));
  auto after = report_local(days(7), "UTC", shared, false, {}, true);
  ASSERT_TRUE(after);
  EXPECT_TRUE(opens.drain().contains("-src-mid/mid.jsonl"));
  EXPECT_EQ(text(after), report(days(7), data("cold-after")));
}

// A range that no source reaches, with the summaries of a warm run, reads no transcript, log or
// shard, and not the pack either: the document is made of the sources' stamps and summaries
// alone, and is the cold one.
TEST_F(Warm, ARangeNoSourceReachesReadsNoFoldNorThePack) {
  const fs::path shared = data("shared");
  const Range empty = custom(now - 100 * DAY, now - 90 * DAY);
  const std::string cold = report(empty, data("cold"));
  report(Range{Range::Kind::All, 0, "", ""}, shared);
  Opens opens;
  for (const char* name : {"-src-old/old.jsonl", "-src-mid/mid.jsonl", "-src-new/new.jsonl",
                           "-src-chain/first.jsonl", "-src-chain/resumed.jsonl"}) {
    opens.watch(projects / name, name);
    opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(projects / name)),
                std::string(name) + " shard");
  }
  opens.watch(old_rollout, "old rollout");
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(old_rollout)), "old rollout shard");
  opens.watch(shared / cache::DIR_NAME / pack::NAME, "pack");
  auto doc = report_local(empty, "UTC", shared, false, {}, true);
  ASSERT_TRUE(doc);
  EXPECT_EQ(opens.drain(), std::set<std::string>{});
  EXPECT_EQ(doc->timing.cache_misses, 0u);
  EXPECT_EQ(text(std::move(doc)), cold);
}

TEST_F(Warm, ACustomRangeOpensNoTranscriptAfterItsEnd) {
  const fs::path shared = data("shared");
  const Range before_new = custom(now - 45 * DAY, now - 10 * DAY);
  const std::string cold = report(before_new, data("cold"));
  report(Range{Range::Kind::All, 0, "", ""}, shared);
  Opens opens;
  opens.watch(projects / "-src-new/new.jsonl", "new");
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(projects / "-src-new/new.jsonl")),
              "new shard");
  // The resumed file is written after the range's end but copies a line from within it: the
  // two files of the chain are counted as one group, whose counts serve without either shard.
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(projects / "-src-chain/resumed.jsonl")),
              "resumed shard");
  opens.watch(shared / cache::DIR_NAME / cache::shard_name(cache::path_text(projects / "-src-chain/first.jsonl")),
              "first shard");
  EXPECT_EQ(report(before_new, shared), cold);
  EXPECT_EQ(opens.drain(), std::set<std::string>{});
}

// A report in the system's zone after that zone changed (a laptop carried across zones, TZ set
// otherwise) gives the days of the new zone: a Codex log read under the old one is not answered
// with the usage the old zone's days kept. The log's usage lies late in a UTC day, early in the
// next one in Tokyo.
TEST_F(Warm, AReportInTheSystemZoneAfterItChangedGivesTheNewZonesDays) {
  const std::int64_t late = now / DAY * DAY - 10 * DAY + 20 * 3600000;
  write_rollout(dir / "home/.codex", late, "codex-late");
  const Range next_day = custom(late + 6 * 3600000, late + 6 * 3600000);
  auto in_system_zone = [&](const fs::path& data_dir) {
    return text(report_local(next_day, std::nullopt, data_dir, false, {}, true));
  };
  const fs::path shared = data("shared");
  EXPECT_EQ(in_system_zone(shared).find("rollout-codex-late"), std::string::npos);
  ScopedEnv tokyo{"TZ", "Asia/Tokyo"};
  const std::string cold = in_system_zone(data("cold"));
  EXPECT_NE(cold.find("rollout-codex-late"), std::string::npos);
  EXPECT_EQ(in_system_zone(shared), cold);
}

// A usage report from a since day, with the cache's summaries, opens none of the transcripts
// whose stamp shows they end before that day (once it knows the session ids they record), and
// reports what it reports without them.
TEST_F(Warm, AUsageReportFromASinceDayOpensNoTranscriptThatEndsBeforeIt) {
  // Each transcript dated by its last line, as the agent leaves it.
  for (const auto& [name, ms] : std::vector<std::pair<std::string, std::int64_t>>{
           {"-src-old/old.jsonl", now - 60 * DAY + 1000},
           {"-src-chain/first.jsonl", now - 40 * DAY + 1000},
           {"-src-chain/resumed.jsonl", now - 2 * DAY + 1000},
           {"-src-mid/mid.jsonl", now - 20 * DAY + 5000},
           {"-src-new/new.jsonl", now - 3 * DAY + 1000}})
    fs::last_write_time(projects / name,
                        fs::file_time_type::clock::from_sys(
                            std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
  usage::Options options;
  options.since = fx::iso(now - 7 * DAY).substr(0, 10);
  std::erase(*options.since, '-');
  options.timezone = "UTC";
  options.source = usage::Source::Claude;
  auto plain = usage::make_report(options);
  ASSERT_TRUE(plain);
  const std::string expected = usage::report::to_json(*plain);
  ASSERT_NE(expected.find("\"resumed\""), std::string::npos);

  Opens opens;
  opens.watch(projects / "-src-old/old.jsonl", "old");
  opens.watch(projects / "-src-mid/mid.jsonl", "mid");
  auto with_index = [&] {
    cache::Store store(data("shared") / cache::DIR_NAME);
    auto r = usage::make_report(options, [&](const usage::paths::Transcript& t) { return store.probe(t); });
    store.save_index();
    EXPECT_TRUE(r);
    return r ? usage::report::to_json(*r) : "";
  };
  // The first run reads their first lines for the session ids they record.
  EXPECT_EQ(with_index(), expected);
  EXPECT_EQ(opens.drain(), (std::set<std::string>{"mid", "old"}));
  EXPECT_EQ(with_index(), expected);
  EXPECT_EQ(opens.drain(), std::set<std::string>{});
}

// One record of the index file, its fields in file order.
struct IndexRecord {
  std::string path;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::int64_t changed = 0;
  std::uint64_t inode = 0;
  std::uint8_t parts = 0;
  std::optional<std::string> recorded;
  std::optional<std::int64_t> latest, earliest;
};

std::vector<IndexRecord> index_records(std::string_view file) {
  std::optional<std::string_view> body = binio::unframed(file, cache::INDEX_MARK, cache::INDEX_VERSION);
  EXPECT_TRUE(body);
  std::vector<IndexRecord> out;
  if (!body) return out;
  binio::In in(*body);
  for (std::uint32_t n = in.u32(); n > 0 && in.ok(); --n) {
    IndexRecord r;
    r.path = std::string(in.text());
    r.mtime = in.i64();
    r.size = in.u64();
    r.changed = in.i64();
    r.inode = in.u64();
    r.parts = in.u8();
    r.recorded = in.opt_text();
    r.latest = in.opt_i64();
    r.earliest = in.opt_i64();
    out.push_back(std::move(r));
  }
  EXPECT_TRUE(in.done());
  return out;
}

std::string index_body(const std::vector<IndexRecord>& records) {
  std::string body;
  binio::Out o(body);
  o.u32(static_cast<std::uint32_t>(records.size()));
  for (const IndexRecord& r : records) {
    o.text(r.path);
    o.i64(r.mtime);
    o.u64(r.size);
    o.i64(r.changed);
    o.u64(r.inode);
    o.u8(r.parts);
    o.opt(r.recorded);
    o.opt(r.latest);
    o.opt(r.earliest);
  }
  return body;
}

TEST_F(Warm, AnIndexOfAnotherVersionOrShapeIsRebuilt) {
  const fs::path shared = data("shared");
  const std::string cold = report(days(7), data("cold"));
  // The text index of earlier versions is removed once the binary one is written.
  write_file(shared / cache::DIR_NAME / "index.json", R"({"v":2,"files":[]})");
  report(days(7), shared);
  EXPECT_FALSE(fs::exists(shared / cache::DIR_NAME / "index.json"));
  const fs::path index = shared / cache::DIR_NAME / cache::INDEX_NAME;
  const std::string good = testing_support::read_file(index);
  // Summaries that would have every transcript left out as holding nothing.
  std::vector<IndexRecord> records = index_records(good);
  ASSERT_FALSE(records.empty());
  for (IndexRecord& r : records) r.latest.reset();
  const std::string body = index_body(records);
  const std::string nothing = binio::framed(cache::INDEX_MARK, cache::INDEX_VERSION, body);
  ASSERT_NE(nothing, good);
  std::vector<IndexRecord> bad_parts = records;
  bad_parts.front().parts = 8;
  std::vector<IndexRecord> twice = records;
  twice.push_back(records.front());
  std::string damaged = nothing;
  damaged[damaged.size() - 3] ^= 0x40;
  struct Case {
    std::string name;
    std::string index;
  };
  for (const Case& c : std::vector<Case>{
           {"another version", binio::framed(cache::INDEX_MARK, cache::INDEX_VERSION - 1, body)},
           {"another format's mark", binio::framed("qmlisted", cache::INDEX_VERSION, body)},
           {"cut short", nothing.substr(0, nothing.size() - 1)},
           {"damaged", damaged},
           {"a byte after the records", binio::framed(cache::INDEX_MARK, cache::INDEX_VERSION, body + "x")},
           {"an unknown part", binio::framed(cache::INDEX_MARK, cache::INDEX_VERSION, index_body(bad_parts))},
           {"a path listed twice", binio::framed(cache::INDEX_MARK, cache::INDEX_VERSION, index_body(twice))},
           {"the text index", R"({"v":3,"files":[]})"}}) {
    SCOPED_TRACE(c.name);
    write_file(index, c.index);
    EXPECT_EQ(report(days(7), shared), cold);
    // Rebuilt whole on the run that did not trust it.
    EXPECT_EQ(testing_support::read_file(index), good);
  }
  // The same summaries in the current version are trusted, which is what made them dangerous.
  write_file(index, nothing);
  EXPECT_NE(report(days(7), shared), cold);
}

}  // namespace
