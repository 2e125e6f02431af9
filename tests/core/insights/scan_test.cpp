// Claude and Codex line-log scans, their folds' JSON form and the fold cache.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "core/insights/cache_json.h"
#include "core/insights/common.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"
#include "tests/support/tempdir.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace {

using namespace insights;
using testing_support::TempDir;
using testing_support::write_file;

// Does the writing half alone: it appends the fold's JSON to an empty string, and a test passes
// the result to `read_back` to close the loop.
std::string round_trip(const auto& fold) {
  std::string text;
  scan::write_json(text, fold);
  return text;
}

// Gives nothing both when the text is not JSON and when it is JSON of the wrong shape, so a
// rejection test cannot tell the two apart. `Fold` cannot be deduced from the text and has to be
// named by the caller.
template <class Fold>
std::optional<Fold> read_back(const std::string& text) {
  json::element e;
  if (json::parser().parse(text).get(e)) return std::nullopt;
  Fold f;
  if (!scan::read_json(e, f)) return std::nullopt;
  return f;
}

// One transcript holds a line for each rule of the scan. The fold read from it is checked first,
// then the priced entries made from that fold, and last the ways a session is marked as a child.
TEST(ClaudeScan, UsageAndBehaviour) {
  TempDir dir;
  auto path = dir / "projects/p/subagentsx/s1.jsonl";
  // The lines are a minute apart, so an expected time tells which line it came from: 09:05 is
  // 1772442300000, and the closing 1772442600000 is 09:10. The undated line and the one that is
  // not JSON come last, to show that neither disturbs what was gathered before them.
  write_file(path,
             R"({"timestamp":"2026-03-02T09:05:00Z","cwd":"/src/app","sessionId":"s1","message":{"role":"user","content":"please add tests"}})" "\n"
             R"({"timestamp":"2026-03-02T09:06:00Z","sessionId":"s1","requestId":"r1","message":{"id":"m1","role":"assistant","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40,"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":20},"speed":"fast"},"content":[{"type":"tool_use","name":"Write","input":{"file_path":"/a"}},{"type":"tool_use","name":"Write","input":{"file_path":"/a"}},{"type":"tool_use","name":"Write","input":{}},{"type":"tool_use","name":"Bash"}]}})" "\n"
             R"({"timestamp":"2026-03-02T09:07:00Z","isMeta":true,"message":{"role":"user","content":[{"type":"tool_result","is_error":true}]}})" "\n"
             R"({"timestamp":"2026-03-02T09:08:00Z","message":{"role":"user","content":[{"type":"tool_result","is_error":true},{"type":"text","text":"one"},{"type":"text","text":"two"}]}})" "\n"
             R"({"timestamp":"2026-03-02T09:09:00Z","interruptedMessageId":null})" "\n"
             R"({"timestamp":"2026-03-02T09:10:00Z","interruptedMessageId":"m1"})" "\n"
             R"({"timestamp":"bad","cwd":"/other","message":{"role":"user","content":"typed again"}})" "\n"
             "not json\n");
  scan::ClaudeFold f = scan::claude(path, "s1");
  ASSERT_EQ(f.models, std::vector<std::string>{"claude-sonnet-4-5"});
  ASSERT_EQ(f.usage.size(), 1u);
  const scan::Rec& r = f.usage[0];
  // The model is held as an index into `f.models`, so the two have to be read together.
  EXPECT_EQ(r.model, 0u);
  // The order is input, output, cache creation and cache read, then the five-minute and one-hour
  // parts of the creation count. The parts repeat tokens already in the third figure (10 + 20 =
  // 30), so a sum over all six would count them twice.
  EXPECT_EQ(r.tokens, (std::array<std::uint64_t, 6>{10, 20, 30, 40, 10, 20}));
  EXPECT_EQ(r.flags, scan::SPLIT | scan::FAST);
  EXPECT_EQ(r.message_hash, hash("m1"));
  EXPECT_EQ(r.request_hash, hash("r1"));
  EXPECT_EQ(r.session_hash, hash("s1"));
  const scan::Behaviour& b = f.beh;
  // The last dated-looking line names "/other" with an invalid time, and the folder found first
  // stays.
  EXPECT_EQ(b.cwd, "/src/app");
  EXPECT_FALSE(b.child);  // "subagentsx" is not the sub-agents folder
  EXPECT_EQ(b.prompts.size(), 2u);  // the meta line and the undated line give none
  // The two `is_error` lines give one activity between them, and so do the null and the set
  // `interruptedMessageId`. With the assistant line that makes three.
  ASSERT_EQ(b.activity.size(), 3u);
  EXPECT_EQ(b.activity[0].tool_calls, 4u);
  // The three Write calls are edits and Bash is not.
  EXPECT_EQ(b.activity[0].edits, 3u);
  // A path written twice is listed twice, so the list is no set of distinct files. The third Write
  // has no `file_path`: it counts as an edit but adds no file, hence 3 edits and 2 files.
  EXPECT_EQ(b.activity[0].files, (std::vector<std::uint64_t>{hash("/a"), hash("/a")}));
  EXPECT_EQ(b.activity[1].tool_errors, 1u);
  EXPECT_EQ(b.activity[2].interrupts, 1u);
  // This is 09:10, the last line with a valid time; the "bad" line after it does not reset it.
  EXPECT_EQ(b.last_ms, 1772442600000);

  // Priced entries: ids as hex of their hashes, the fast name, the day in the zone.
  usage::paths::Transcript t{path, "s1", "p"};
  auto priced = f.entries(t, scan::Pricing{usage::Zone::utc(), &usage::pricing::embedded(), usage::cost::Mode::Auto});
  ASSERT_EQ(priced.entries.size(), 1u);
  EXPECT_EQ(priced.entries[0].model, "claude-sonnet-4-5-fast");
  EXPECT_EQ(priced.entries[0].day, "2026-03-02");
  // Sixteen hex digits are the most a 64-bit hash needs, plus the terminating zero. `%llx` pads
  // nothing, so a hash with leading zero digits gives a shorter id.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash("m1")));
  EXPECT_EQ(priced.entries[0].message_id, hex);
  // The transcript line states no cost, so a positive figure has to come from its tokens and the
  // embedded prices.
  EXPECT_GT(priced.entries[0].cost, 0.0);

  // A sub-agent folder and a spawned first prompt both make a child.
  auto sub = dir / "projects/p/subagents/a.jsonl";
  // The file is empty, so its folder alone must make it a child.
  write_file(sub, "");
  EXPECT_TRUE(scan::claude(sub, "a").beh.child);
  auto spawned = dir / "projects/p/b.jsonl";
  // This file lies outside the sub-agents folder, so here the mark can come only from the wording
  // of the prompt.
  write_file(spawned, R"({"timestamp":"2026-03-02T09:05:00Z","message":{"role":"user","content":"You are a careful reviewer"}})" "\n");
  EXPECT_TRUE(scan::claude(spawned, "b").beh.child);
  // A missing file gives an empty fold and no exception.
  EXPECT_EQ(scan::claude(dir / "missing.jsonl", "m"), scan::ClaudeFold{});
}

// User lines are told apart by their marks before they are read whole; whatever the spelling
// (blanks around colons, escaped look-alikes inside long tool results), each gives the prompts
// and tool errors the full reading gives.
// A transcript of many reads: every usage line and prompt counts, and the session's last time is
// the last valid one in the file, however many lines without one follow it.
TEST(ClaudeScan, TranscriptLongerThanOneRead) {
  TempDir dir;
  // A line is about 180 bytes, so 3000 of them pass half a million bytes. They share one message
  // id and one request id, yet 3000 records are expected: the scan does not drop repeats.
  const std::string usage_line =
      R"({"timestamp":"2026-03-02T09:06:00Z","sessionId":"s","requestId":"r","message":{"id":"m","role":"assistant","model":"claude-sonnet-4-5","usage":{"input_tokens":1,"output_tokens":2}}})" "\n";
  const std::string prompt = R"({"timestamp":"2026-03-02T09:05:00Z","message":{"role":"user","content":"please add tests"}})" "\n";
  const std::string later = R"({"timestamp":"2026-03-02T10:00:00Z","message":{"role":"assistant"}})" "\n";
  // Each repetition is two lines, one with an invalid time and one that is not JSON, about 240
  // bytes together. 3000 repetitions therefore put some 700,000 bytes after the last valid time.
  const std::string timeless = R"({"timestamp":"bad","note":")" + std::string(200, 'x') + "\"}\nnot json\n";
  auto times = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    std::int64_t last_ms;
  };
  // The expected times are 10:00 (1772445600000), from `later`, and 09:06 (1772442360000), from
  // the usage lines. In the third case the lines without a time stand in the middle, and the scan
  // has to go on to the times after them.
  const std::vector<Case> cases = {
      {"a valid time in the last read", prompt + times(usage_line, 3000) + later + times(timeless, 10), 1772445600000},
      {"reads of lines without one after it", prompt + times(usage_line, 3000) + later + times(timeless, 3000),
       1772445600000},
      {"the last line has one", prompt + times(timeless, 3000) + times(usage_line, 3000), 1772442360000},
  };
  for (const Case& c : cases) {
    write_file(dir / "s.jsonl", c.text);
    scan::ClaudeFold f = scan::claude(dir / "s.jsonl", "s");
    EXPECT_EQ(f.usage.size(), 3000u) << c.name;
    // The single prompt is the first line of each text, at 09:05, so it must survive the reads
    // that follow.
    EXPECT_EQ(f.beh.prompts, (std::vector<std::int64_t>{1772442300000})) << c.name;
    EXPECT_EQ(f.beh.last_ms, c.last_ms) << c.name;
  }
}

// Each case supplies the `message` of a second user line; the line before it is the same
// throughout. The cases vary spacing, key order and the kind of content, and the counts must
// follow the JSON's meaning, not its spelling.
TEST(ClaudeScan, UserLinesPromptsAndErrors) {
  struct Case {
    std::string message;
    std::size_t prompts;
    std::uint32_t errors;
  };
  // In a raw string the backslashes stay, so within the JSON these are escaped quotes inside a
  // text value. A search that ignored the escapes would find an error, a tool call and a side
  // chain that are not there.
  const std::string quoted_lookalikes =
      R"(words \"text\" and \"is_error\":true and \"tool_use\" \"cwd\" then \"isSidechain\":true)";
  // One case gives `content` twice, a tool result list and then a string. No prompt is expected,
  // so the later string does not override the list. A content that is an object, a missing content
  // and a null message must give nothing without spoiling the rest of the fold.
  for (const Case& c : std::vector<Case>{
           {R"({"role":"user","content":[{"tool_use_id":"t","type":"tool_result","content":")" + quoted_lookalikes + R"(","is_error":false}]})", 0, 0},
           {R"({"role":"user","content":[{"type":"tool_result","content":"x","is_error":true}]})", 0, 1},
           {R"({"role":"user","content":[{"type":"tool_result","content":"x","is_error" : true}]})", 0, 1},
           {R"({"role":"user","content":[{"type":"tool_result","content":"x","is_error":true},{"type":"tool_result","is_error":true}]})", 0, 2},
           {R"({"role":"user","content":"please fix the parser"})", 1, 0},
           {R"({"role" : "user", "content" : "please fix the parser"})", 1, 0},
           {R"({"content":"please fix the parser","role":"user"})", 1, 0},
           {R"({"role":"user","content":[{"type" : "text", "text" : "hello there"}]})", 1, 0},
           {R"({"role":"user","content":[{"type":"tool_result","content":")" + quoted_lookalikes + R"("},{"type":"text","text":"and now this"}]})", 1, 0},
           {R"({"role":"user","content":[{"type":"tool_result","content":"x"}],"content":"please fix"})", 0, 0},
           {R"({"role":"assistant","content":"please fix the parser"})", 0, 0},
           {R"({"role":"user","content":{"text":"not a list"}})", 0, 0},
           {R"({"role":"user"})", 0, 0},
           {R"(null)", 0, 0},
       }) {
    TempDir dir;
    auto path = dir / "projects/p/s.jsonl";
    // This first line gives one prompt of its own, which is why the check below expects `1 +
    // c.prompts`. It also shows that the line under test does not undo what came before.
    write_file(path, R"({"type":"user","timestamp":"2026-03-02T09:05:00Z","cwd":"/src","message":{"role":"user","content":"first"}})" "\n"
                     R"({"type":"user","timestamp":"2026-03-02T09:06:00Z","cwd":"/src","isSidechain":false,"message":)" +
                         c.message + "}\n");
    scan::ClaudeFold f = scan::claude(path, "s");
    EXPECT_EQ(f.beh.prompts.size(), 1 + c.prompts) << c.message;
    // The errors are summed over the activities, so the check does not depend on how they are
    // divided among them.
    std::uint32_t errors = 0;
    for (const scan::Activity& a : f.beh.activity) errors += a.tool_errors;
    EXPECT_EQ(errors, c.errors) << c.message;
    // The line itself says `isSidechain` false, while the quoted look-alike says true; taking the
    // quoted one would make the session a child.
    EXPECT_FALSE(f.beh.child) << c.message;
  }
}

// Codex logs can tell one event in two forms, so the scan must choose what counts. The lines cover
// a prompt told twice, instructions under the user role, edited files, exit codes and a line that
// starts with a blank.
TEST(CodexScan, BehaviourAndUsage) {
  TempDir dir;
  auto path = dir / "rollout-1.jsonl";
  write_file(path,
             R"({"timestamp":"2026-03-02T09:00:00Z","type":"session_meta","payload":{"cwd":"/w","source":"subagent"}})" "\n"
             R"({"timestamp":"2026-03-02T09:01:00Z","type":"event_msg","payload":{"type":"user_message","message":"add a test"}})" "\n"
             R"({"timestamp":"2026-03-02T09:01:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"add a test"}]}})" "\n"
             R"({"timestamp":"2026-03-02T09:01:02Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w"}]}})" "\n"
             R"({"timestamp":"2026-03-02T09:02:00Z","type":"response_item","payload":{"type":"function_call"}})" "\n"
             R"({"timestamp":"2026-03-02T09:03:00Z","type":"event_msg","payload":{"type":"patch_apply_end","path":"/w/a","changes":{"/w/b":{}}}})" "\n"
             R"({"timestamp":"2026-03-02T09:04:00Z","type":"event_msg","payload":{"type":"patch_apply_end","changes":{"/w/d":{},"/w/c":{}}}})" "\n"
             R"({"timestamp":"2026-03-02T09:05:00Z","type":"response_item","payload":{"type":"custom_tool_call_output","output":{"exit_code":0.0}}})" "\n"
             R"({"timestamp":"2026-03-02T09:06:00Z","type":"response_item","payload":{"type":"custom_tool_call_output","output":{"exit_code":0}}})" "\n"
             R"( {"timestamp":"2026-03-02T10:00:00Z","type":"event_msg","payload":{"type":"user_message","message":"late"}})" "\n");
  scan::CodexFold f = scan::codex(path);
  const scan::Behaviour& b = f.beh;
  EXPECT_EQ(b.cwd, "/w");
  EXPECT_FALSE(b.child);  // a string source is no sub-agent mark
  // This is 09:01, the `user_message` event. The same text one second later as a `response_item`
  // is not counted again, and neither are the AGENTS.md instructions nor the "late" message.
  EXPECT_EQ(b.prompts, (std::vector<std::int64_t>{1772442060000}));
  EXPECT_EQ(b.last_ms, 1772442360000);  // the last line starts with a blank: no time
  ASSERT_EQ(b.activity.size(), 4u);
  EXPECT_EQ(b.activity[0].tool_calls, 1u);
  // The line has both a `path` and `changes`; the path is taken and "/w/b" is left out.
  EXPECT_EQ(b.activity[1].files, (std::vector<std::uint64_t>{hash("/w/a")}));
  // Without a `path` the files come from the keys of `changes`. The line names "/w/d" first, so
  // the expected order is not that of the line.
  EXPECT_EQ(b.activity[2].files, (std::vector<std::uint64_t>{hash("/w/c"), hash("/w/d")}));
  // Of the two outputs, with exit codes 0.0 and 0, exactly one counts as an error; the other
  // leaves no activity, which keeps the total at four.
  EXPECT_EQ(b.activity[3].tool_errors, 1u);
  EXPECT_EQ(scan::codex(dir / "nope.jsonl"), scan::CodexFold{});
}

// The values are picked at the edges of the number types, where a JSON writer or reader that went
// through doubles or signed integers would change them.
TEST(FoldJson, RoundTripsAndRejects) {
  scan::ClaudeFold f;
  f.models = {"m"};
  scan::Rec r;
  r.ts = -5;
  r.model = 0;
  r.tokens = {1, 2, 3, 4, 5, 6};
  // A cost of zero is not the same as no cost: it must print as `0.0` and read back as present,
  // while the default record beside it has none.
  r.cost = 0.0;
  r.message_hash = 0xFFFFFFFFFFFFFFFFull;
  // 2^53 + 1 is the first whole number a double cannot hold; the other two hashes are the largest
  // unsigned 64-bit value and 2^63, one past the signed range.
  r.request_hash = (1ull << 53) + 1;
  r.session_hash = 1ull << 63;
  f.usage = {r, scan::Rec{}};
  f.beh.prompts = {1, 2};
  f.beh.activity = {scan::Activity{.ts = 3, .interrupts = 0, .tool_calls = 0, .tool_errors = 0, .edits = 1, .files = {7, 7, 7}}};
  std::string text = round_trip(f);
  // A record is an array without names, so its meaning rests on position: time, model, tokens,
  // flags, cost, then the message, request and session hashes. Changing the order changes what
  // stored text means.
  EXPECT_NE(text.find("[-5,0,[1,2,3,4,5,6],0,0.0,18446744073709551615,9007199254740993,9223372036854775808]"),
            std::string::npos);
  EXPECT_EQ(read_back<scan::ClaudeFold>(text), f);
  EXPECT_EQ(read_back<scan::ClaudeFold>(round_trip(scan::ClaudeFold{})), scan::ClaudeFold{});

  // A non-finite cost is written as null and reads back as none.
  scan::ClaudeFold nan = f;
  nan.usage[0].cost = std::numeric_limits<double>::infinity();
  auto back = read_back<scan::ClaudeFold>(round_trip(nan));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->usage[0].cost);

  // In order: a record of seven values instead of eight, a token list of five instead of six, a
  // `beh` without `child`, and a member given twice. Each is refused as a whole, with no partly
  // filled fold.
  for (const char* bad : {
           R"({"models":[],"usage":[[0,null,[0,0,0,0,0,0],0,null,null,null]],"beh":{"child":false,"prompts":[],"activity":[]}})",
           R"({"models":[],"usage":[[0,null,[0,0,0,0,0],0,null,null,null,0]],"beh":{"child":false,"prompts":[],"activity":[]}})",
           R"({"models":[],"usage":[],"beh":{"prompts":[],"activity":[]}})",
           R"({"models":[],"models":[],"usage":[],"beh":{"child":false,"prompts":[],"activity":[]}})",
       })
    EXPECT_FALSE(read_back<scan::ClaudeFold>(bad)) << bad;
  // By contrast, an unknown member is passed over and a missing `cwd` reads as none.
  auto optional_members = read_back<scan::ClaudeFold>(R"({"models":[],"usage":[],"beh":{"child":true,"prompts":[],"activity":[]},"x":1})");
  ASSERT_TRUE(optional_members);
  EXPECT_FALSE(optional_members->beh.cwd);
}

// Looks at the folder itself and not below it, and throws if the folder does not exist.
int count_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Each call of `compute` gives a new name, "x1", "x2" and so on, so the name returned tells
// whether the fold was computed now or came from the store.
TEST(FoldCache, HitsMissesAndShards) {
  TempDir dir;
  auto source = dir / "s.jsonl";
  write_file(source, "{}\n");
  int computed = 0;
  auto compute = [&] {
    ++computed;
    scan::ClaudeFold f;
    f.models = {"x" + std::to_string(computed)};
    return f;
  };
  {
    cache::Store store(dir / "data/insights-cache");
    EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x1");
    EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x1");
    EXPECT_EQ(store.hits(), 1u);
    EXPECT_EQ(store.misses(), 1u);
    struct stat st;
    ASSERT_EQ(::stat((dir / "data/insights-cache").c_str(), &st), 0);
    // The folder is open to its owner alone, and so is the shard below.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto shard = dir / "data/insights-cache" / cache::shard_name(cache::path_text(source));
    ASSERT_EQ(::stat(shard.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(count_files(dir / "data/insights-cache"), 1);
  }
  // A new store counts hits and misses from zero but meets the shard the first one left on disk.
  cache::Store store(dir / "data/insights-cache");
  // Appending a line changes the stamp: one miss, the shard rewritten.
  write_file(source, "{}\n{}\n");
  EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x2");
  // Only the modification time changes: a miss.
  struct utimbuf times{1000, 1000};
  ::utime(source.c_str(), &times);
  EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x3");
  // Another version or trailing text: a miss, rewritten.
  auto shard = dir / "data/insights-cache" / cache::shard_name(cache::path_text(source));
  // Taken after "x3" was stored, so the shard matches the source's present stamp and the added "x"
  // is the one reason to refuse it.
  std::string good = testing_support::read_file(shard);
  write_file(shard, good + "x");
  EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x4");
  std::string v2 = testing_support::read_file(shard);
  const std::string current = "\"v\":" + std::to_string(cache::VERSION);
  // The version is lowered by one in an otherwise valid shard, so the version check alone must
  // cause the miss.
  v2.replace(v2.find(current), current.size(), "\"v\":" + std::to_string(cache::VERSION - 1));
  write_file(shard, v2);
  EXPECT_EQ(cache::get_or(store, source, compute).models[0], "x5");
  EXPECT_NE(testing_support::read_file(shard).find(current), std::string::npos);
  // The four misses are "x2" to "x5": new content, new time, trailing text and old version.
  EXPECT_EQ(store.misses(), 4u);
  EXPECT_EQ(store.hits(), 0u);
  // A source without a stamp is computed, neither counted nor stored; before 1970 likewise.
  EXPECT_EQ(cache::get_or(store, dir / "gone", compute).models[0], "x6");
  // Ten seconds before 1970, a time for which `stamp` gives nothing.
  struct utimbuf old{0, -10};
  ::utime(source.c_str(), &old);
  EXPECT_FALSE(cache::stamp(source));
  EXPECT_EQ(store.misses(), 4u);
}

// For a database name the three reads give three folds, such as x1, x2 and x3, as the "-wal" file
// appears and goes. For "s.jsonl" one fold serves all three.
TEST(FoldCache, ADatabasesCompanionJoinsItsStampALineLogHasNone) {
  TempDir dir;
  int computed = 0;
  auto compute = [&] {
    scan::ClaudeFold f;
    f.models = {"x" + std::to_string(++computed)};
    return f;
  };
  cache::Store store(dir / "c");
  struct Case {
    const char* name;
    bool companion_counts;
  } cases[] = {{"state.vscdb", true}, {"s.db", true}, {"s.jsonl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = dir / c.name;
    write_file(source, "d");
    const std::string first = cache::get_or(store, source, compute).models[0];
    write_file(source.string() + "-wal", "w");
    const std::string with = cache::get_or(store, source, compute).models[0];
    EXPECT_EQ(with != first, c.companion_counts);
    std::filesystem::remove(source.string() + "-wal");
    // Removing the companion restores the first state of the files, but the fold stored since
    // belongs to the second, so a database is computed once more.
    EXPECT_EQ(cache::get_or(store, source, compute).models[0] != with, c.companion_counts);
  }
}

TEST(FoldCache, AReadFailureIsNeverKept) {
  TempDir dir;
  cache::Store store(dir / "c");
  // A folder under a transcript's name: its metadata reads, its content does not.
  std::filesystem::create_directories(dir / "t.jsonl");
  for (int i = 0; i < 2; ++i) {
    // Reset to true in each round, so the false seen below was set by that round's scan. The last
    // argument of `get_or` reads it to decide whether the fold may be stored, and so has to run
    // after the scan.
    bool complete = true;
    auto fold = cache::get_or(store, dir / "t.jsonl", [&] { return scan::claude(dir / "t.jsonl", "t", &complete); },
                              [&](const scan::ClaudeFold&) { return complete; });
    EXPECT_FALSE(complete);
    EXPECT_EQ(fold, scan::ClaudeFold{});
  }
  // The second round misses too, and no file is left in the folder: an empty fold from a failed
  // read would otherwise pass for the transcript's content until its stamp changed.
  EXPECT_EQ(store.misses(), 2u);
  EXPECT_EQ(count_files(dir / "c"), 0);
}

TEST(FoldCache, SharedKeyNeverServesAnotherPath) {
  TempDir dir;
  cache::Store store(dir / "c");
  write_file(dir / "a", "1");
  auto text_a = cache::path_text(dir / "a");
  // Plant a shard under a's name that claims another path.
  std::string forged = cache::encode(std::string(text_a) + "x", *cache::stamp(dir / "a"), scan::CodexFold{});
  write_file(dir / "c" / cache::shard_name(text_a), forged);
  int n = 0;
  cache::get_or(store, dir / "a", [&] {
    ++n;
    return scan::CodexFold{};
  });
  EXPECT_EQ(n, 1);
}

// Two file names that differ only in bytes that are not UTF-8 are one text to the cache; of the
// same size and modification time, each is still folded from its own content, never from the
// other's shard.
TEST(FoldCache, TwoPathsOfOneTextAndOneTimeNeverShareAFold) {
  TempDir dir;
  cache::Store store(dir / "c");
  const std::filesystem::path a = dir / "a\xff.jsonl", b = dir / "a\xfe.jsonl";
  ASSERT_EQ(cache::path_text(a), cache::path_text(b));
  write_file(a, "1");
  write_file(b, "2");
  // With one byte in each file and the times made equal, neither path text, size nor modification
  // time can tell the two apart.
  std::filesystem::last_write_time(b, std::filesystem::last_write_time(a));
  auto fold_of = [&](const std::filesystem::path& p) {
    return cache::get_or(store, p, [&] {
      scan::ClaudeFold f;
      // The fold carries the file's own content, so a fold served for the wrong path shows at
      // once.
      f.models = {testing_support::read_file(p)};
      return f;
    });
  };
  // The second round matters most: by then both paths have been folded, and whatever either left
  // in the store is there to be mistaken for the other's.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(fold_of(a).models, std::vector<std::string>{"1"});
    EXPECT_EQ(fold_of(b).models, std::vector<std::string>{"2"});
  }
}

}  // namespace
