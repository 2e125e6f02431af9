// The SQLite sources on real database files with the agents' table layouts: Antigravity
// conversations (immutable and live with a write-ahead log), their titles, Cursor's tracking
// database and Codex's thread titles. Every statement these sources run is exercised here.
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "core/insights/antigravity.h"
#include "core/insights/cache.h"
#include "core/insights/common.h"
#include "core/insights/sources.h"
#include "core/insights/sqlite.h"
#include "core/quota/cache.h"
#include "core/usage/usage.h"
#include "tests/support/tempdir.h"

namespace {

using namespace insights;
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A small Protocol Buffers writer for fixtures.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
std::string field_varint(std::uint64_t n, std::uint64_t v) { return varint(n << 3) + varint(v); }
std::string field_bytes(std::uint64_t n, const std::string& b) { return varint((n << 3) | 2) + varint(b.size()) + b; }

// A connection for writing fixtures, closed with the value.
struct Writer {
  sqlite3* db = nullptr;
  explicit Writer(const fs::path& p) { sqlite3_open(p.c_str(), &db); }
  ~Writer() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
  }
  void insert_blobs(const std::string& sql, const std::vector<std::optional<std::string>>& blobs) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      if (blobs[i]) sqlite3_bind_blob(st, static_cast<int>(i + 1), blobs[i]->data(), static_cast<int>(blobs[i]->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, static_cast<int>(i + 1));
    }
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
};

std::string step_meta(std::int64_t secs, std::string extra = "") {
  return field_bytes(1, field_varint(1, static_cast<std::uint64_t>(secs)) + field_varint(2, 5000000)) + extra;
}
std::string gen(const std::string& model, std::uint64_t in, std::uint64_t out, std::uint64_t read,
                std::vector<std::pair<std::string, std::string>> map) {
  std::string g = field_bytes(4, field_varint(2, in) + field_varint(3, out) + field_varint(5, read));
  for (auto& [k, v] : map) g += field_bytes(20, field_bytes(1, k) + field_bytes(2, v));
  g += field_bytes(21, model);
  return field_bytes(1, g);
}

void make_conversation(const fs::path& path, bool with_status) {
  Writer w(path);
  w.exec("create table trajectory_metadata_blob (id text primary key, data blob)");
  w.exec(std::string("create table steps (idx integer primary key, step_type integer, metadata blob, step_payload blob") +
         (with_status ? ", status integer)" : ")"));
  w.exec("create table gen_metadata (idx integer primary key, data blob)");
  w.insert_blobs("insert into trajectory_metadata_blob values ('main', ?)",
                 {field_bytes(7, "file:///home/u/my%20proj")});
  const std::string status = with_status ? ", 4" : "";
  const std::string cols = with_status ? "(idx, step_type, metadata, step_payload, status)" : "(idx, step_type, metadata, step_payload)";
  const std::string marks = with_status ? "(?, ?, ?, ?, ?)" : "(?, ?, ?, ?)";
  auto step = [&](int idx, int type, std::optional<std::string> meta, std::optional<std::string> payload) {
    std::string sql = "insert into steps " + cols + " values (" + std::to_string(idx) + ", " + std::to_string(type) +
                      ", ?, ?" + status + ")";
    w.insert_blobs(sql, {meta, payload});
  };
  step(0, 14, step_meta(1772442000), field_bytes(19, field_bytes(2, "please refactor this")));
  step(1, 5, step_meta(1772442060), std::nullopt);
  step(2, 132, step_meta(1772442120, field_bytes(4, field_bytes(2, "write_file") + field_bytes(3, R"({"Path":"/home/u/f"})"))),
       std::nullopt);
  step(3, 99, step_meta(-1), std::nullopt);  // negative seconds: ignored
  step(4, 7, std::nullopt, std::nullopt);     // no time: ignored
  w.insert_blobs("insert into gen_metadata values (0, ?)",
                 {gen("Gemini 3.1 Pro (High)", 1000000, 1000000, 0, {{"last_step_index", "1"}})});
  w.insert_blobs("insert into gen_metadata values (1, ?)", {gen("Gemini 3.1 Pro (Preview)", 5, 0, 0, {})});
  w.insert_blobs("insert into gen_metadata values (2, ?)",
                 {gen("Claude Sonnet 4.5", 1000, 0, 0, {{"root_cascade_id", "conv-1"}, {"parent_cascade_id", "other"}})});
}

TEST(Antigravity, ReadsAConversationImmutably) {
  TempDir dir;
  fs::path db = dir / "home/.gemini/antigravity-cli/conversations/conv-1.db";
  fs::create_directories(db.parent_path());
  make_conversation(db, true);
  ASSERT_EQ(antigravity::files(dir / "home"), std::vector<fs::path>{db});
  EXPECT_FALSE(antigravity::live(db));
  antigravity::AgyFold f = antigravity::scan(db);
  EXPECT_EQ(f.v, 1);
  EXPECT_EQ(f.beh.cwd, "/home/u/my proj");
  EXPECT_FALSE(f.parent);  // the root id is the conversation's own
  EXPECT_FALSE(f.beh.child);
  EXPECT_EQ(f.beh.prompts, (std::vector<std::int64_t>{1772442000005}));
  ASSERT_EQ(f.beh.activity.size(), 2u);
  EXPECT_EQ(f.beh.activity[0].edits, 1u);
  EXPECT_EQ(f.beh.activity[0].tool_errors, 1u);  // status 4
  EXPECT_EQ(f.beh.activity[1].files, (std::vector<std::uint64_t>{hash("/home/u/f")}));
  ASSERT_EQ(f.gens.size(), 3u);
  EXPECT_EQ(f.gens[0].ts, 1772442060005);  // its step's time
  EXPECT_EQ(f.gens[1].ts, 1772442120005);  // no step index: the last step's time

  auto items = f.items("conv-1", usage::Zone::utc(), 0, INT64_MAX);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_DOUBLE_EQ(items[0].cost, 14.0);  // priced as Gemini 3.1 Pro: 2 + 12 per million
  EXPECT_EQ(items[1].unpriced, "Gemini 3.1 Pro (Preview)");
  EXPECT_FALSE(items[2].unpriced);  // looked up as claude-sonnet-4-5
  EXPECT_GT(items[2].cost, 0.0);
  EXPECT_EQ(*items[0].project, "/home/u/my proj");
  EXPECT_EQ(*items[0].session, "conv-1");

  // A database without the status column is read with the fallback statement.
  fs::path old = dir / "old.db";
  make_conversation(old, false);
  auto g = antigravity::scan(old);
  EXPECT_EQ(g.beh.activity[0].tool_errors, 0u);
  EXPECT_EQ(g.parent, "conv-1");  // another id: a child counted under it
  EXPECT_TRUE(g.beh.child);

  // A file that is no database gives the empty fold with v 0... or v 1 when it opens empty.
  testing_support::write_file(dir / "junk.db", "not a database");
  EXPECT_TRUE(antigravity::scan(dir / "junk.db").gens.empty());
}

// A step time that milliseconds cannot hold (the seconds, or the seconds and the nanoseconds,
// past the largest instant) is no time: the step is ignored as one without a time is, and a
// generation of that step takes the conversation's last dated step instead.
TEST(Antigravity, AStepTimeTooLargeForMillisecondsIsIgnored) {
  TempDir dir;
  fs::path db = dir / "conv-2.db";
  {
    Writer w(db);
    w.exec("create table trajectory_metadata_blob (id text primary key, data blob)");
    w.exec(
        "create table steps (idx integer primary key, step_type integer, metadata blob, step_payload blob, status "
        "integer)");
    w.exec("create table gen_metadata (idx integer primary key, data blob)");
    auto time = [](std::uint64_t secs, std::uint64_t nanos) {
      return field_bytes(1, field_varint(1, secs) + field_varint(2, nanos));
    };
    w.insert_blobs("insert into steps values (0, 5, ?, null, 0)", {time(1772442000, 0)});
    w.insert_blobs("insert into steps values (1, 5, ?, null, 0)", {time(std::uint64_t{1} << 62, 0)});
    w.insert_blobs("insert into steps values (2, 5, ?, null, 0)", {time(9223372036854775, 999999999)});
    w.insert_blobs("insert into gen_metadata values (0, ?)",
                   {gen("Gemini 3.1 Pro", 10, 0, 0, {{"last_step_index", "1"}})});
  }
  antigravity::AgyFold f = antigravity::scan(db);
  ASSERT_EQ(f.beh.activity.size(), 1u);
  EXPECT_EQ(f.beh.activity[0].ts, 1772442000000);
  EXPECT_EQ(f.beh.last_ms, 1772442000000);
  ASSERT_EQ(f.gens.size(), 1u);
  EXPECT_EQ(f.gens[0].ts, 1772442000000);
}

// A sub-agent's conversation names its parent in its generations: the root id wins over the
// parent id whatever their order, an empty id is no id, and every item is counted under that
// parent. A generation that names no step takes the last dated step; a conversation without any
// dated step has no generations.
TEST(Antigravity, SubAgentGenerationsAndUndatedConversations) {
  TempDir dir;
  auto tables = [](Writer& w) {
    w.exec("create table trajectory_metadata_blob (id text primary key, data blob)");
    w.exec(
        "create table steps (idx integer primary key, step_type integer, metadata blob, step_payload blob, status "
        "integer)");
    w.exec("create table gen_metadata (idx integer primary key, data blob)");
  };
  fs::path child = dir / "child-9.db";
  {
    Writer w(child);
    tables(w);
    w.insert_blobs("insert into steps values (0, 14, ?, ?, 0)",
                   {step_meta(1772442000), field_bytes(19, field_bytes(2, "look at the failing tests"))});
    w.insert_blobs("insert into steps values (1, 99, ?, null, 0)", {step_meta(1772442600)});
    w.insert_blobs("insert into gen_metadata values (0, ?)",
                   {gen("Gemini 3 Flash", 1000000, 0, 0,
                        {{"parent_cascade_id", "p-1"}, {"root_cascade_id", "root-1"}, {"last_step_index", "0"}})});
    w.insert_blobs("insert into gen_metadata values (1, ?)",
                   {gen("Gemini 3 Flash", 0, 1000000, 0, {{"root_cascade_id", ""}, {"parent_cascade_id", "other"}})});
    w.insert_blobs("insert into gen_metadata values (2, ?)", {gen("Nobody's Model", 0, 0, 0, {})});
  }
  antigravity::AgyFold f = antigravity::scan(child);
  EXPECT_EQ(f.parent, "root-1");
  EXPECT_TRUE(f.beh.child);
  ASSERT_EQ(f.gens.size(), 3u);
  EXPECT_EQ(f.gens[0].ts, 1772442000005);
  EXPECT_EQ(f.gens[1].ts, 1772442600005);  // no step named: the last dated step
  auto items = f.items("child-9", usage::Zone::utc(), 0, INT64_MAX);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& it : items) EXPECT_EQ(*it.session, "root-1");
  EXPECT_DOUBLE_EQ(items[0].cost, 0.5);  // Gemini 3 Flash: 0.5 per million in
  EXPECT_DOUBLE_EQ(items[1].cost, 3.0);  // and 3 per million out
  EXPECT_FALSE(items[2].unpriced);       // unpriced, but without tokens
  EXPECT_EQ(*items[2].project, "Unknown Project");

  fs::path undated = dir / "undated.db";
  {
    Writer w(undated);
    tables(w);
    w.insert_blobs("insert into steps values (0, 14, null, null, 0)", {});
    w.insert_blobs("insert into gen_metadata values (0, ?)",
                   {gen("Gemini 3 Flash", 10, 0, 0, {{"subagent_type", "research"}})});
  }
  antigravity::AgyFold u = antigravity::scan(undated);
  EXPECT_EQ(u.v, 1);
  EXPECT_TRUE(u.gens.empty());
  EXPECT_FALSE(u.beh.last_ms);
  EXPECT_TRUE(u.beh.child);  // its map is read even when it makes no generation
}

TEST(Antigravity, LiveDatabaseIsReadFromAPrivateCopy) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  fs::path db = dir / "live.db";
  make_conversation(db, true);
  // Antigravity is writing: a log with rows not yet in the main file.
  Writer w(db);
  w.exec("pragma journal_mode=wal");
  w.exec("pragma wal_autocheckpoint=0");
  w.insert_blobs("insert into gen_metadata values (3, ?)", {gen("Gemini 2.5 Flash", 10, 10, 0, {})});
  ASSERT_TRUE(antigravity::live(db));
  auto before = fs::file_size(db);
  auto f = antigravity::scan(db);
  EXPECT_EQ(f.gens.size(), 4u);  // the row that exists only in the log
  EXPECT_EQ(fs::file_size(db), before);
  EXPECT_TRUE(fs::is_empty(dir / "run"));  // the copy folder is gone
}

TEST(Antigravity, FieldScannersAndPrices) {
  std::string m = field_varint(1, 300) + field_bytes(2, "ab") + field_varint(2, 7);
  EXPECT_EQ(antigravity::varint(m, 1), 300u);
  EXPECT_EQ(antigravity::bytes(m, 2), "ab");
  EXPECT_EQ(antigravity::varint(m, 2), 7u);  // the bytes field of that number is skipped
  EXPECT_FALSE(antigravity::bytes(m, 3));
  EXPECT_FALSE(antigravity::bytes(varint((2 << 3) | 2) + varint(50) + "x", 2));  // length past the end
  EXPECT_FALSE(antigravity::varint(std::string(11, '\xff'), 1));
  const std::int64_t before = 1796083199999, after = 1796083200000;
  EXPECT_DOUBLE_EQ(*antigravity::price("Orchestrator (Argon)", before, 1000000, 0, 0), 2.0);
  EXPECT_DOUBLE_EQ(*antigravity::price("Orchestrator (Argon)", after, 1000000, 0, 0), 4.0);
  EXPECT_FALSE(antigravity::price("Orchestrator (Krypton)", after, 1, 0, 0));
  EXPECT_FALSE(antigravity::price("Gemini 3.1 Pro (Preview)", after, 1, 0, 0));
  EXPECT_DOUBLE_EQ(*antigravity::price("Gemini 3.1 Pro (High)", after, 0, 1000000, 0), 12.0);
}

TEST(Antigravity, TitlesThroughTheCache) {
  TempDir dir;
  fs::path db = dir / "home/.gemini/antigravity-cli/conversation_summaries.db";
  fs::create_directories(db.parent_path());
  {
    Writer w(db);
    w.exec("create table conversation_summaries (conversation_id text primary key, title text)");
    w.exec("insert into conversation_summaries values ('a', 'First line\r\nsecond'), ('b', '" + std::string(200, 'x') +
           "'), ('c', '')");
  }
  EXPECT_TRUE(antigravity::titles(dir / "home", {}).empty());
  auto t = antigravity::titles(dir / "home", {"a", "b", "c", "z"});
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t["a"], "First line");
  EXPECT_EQ(t["b"].size(), 120u);
  {
    Writer w(db);
    w.exec("update conversation_summaries set title = 'Renamed' where conversation_id = 'a'");
  }
  EXPECT_EQ(antigravity::titles(dir / "home", {"a"})["a"], "Renamed");
}

TEST(Sources, CursorEditsAndCodexTitles) {
  TempDir dir;
  ScopedEnv data("VOSSALINE_HOME", (dir / "data").string());
  fs::path tracking = dir / "home/.cursor/ai-tracking/ai-code-tracking.db";
  fs::create_directories(tracking.parent_path());
  {
    Writer w(tracking);
    w.exec("create table ai_code_hashes (hash text primary key, source text, fileExtension text, fileName text, "
           "requestId text, conversationId text, timestamp integer, createdAt integer, model text)");
    // 2026-03-02 00:00 UTC = 1772409600000; the slot holding `from` and two slots of one day.
    w.exec("insert into ai_code_hashes (hash, timestamp, model) values "
           "('h1', 1772409600000, 'gpt'), ('h2', 1772409600000 + 900000, 'gpt'), ('h3', 1772409600000 + 60000, ''),"
           "('h4', 1772409600000 - 1, 'gpt'), ('h5', null, 'gpt'), ('h6', 1772409600000 + 86400000, null)");
  }
  cache::Store store(dir / "data/insights-cache");
  auto c = sources::cursor(dir / "home", dir / "data", store, usage::Zone::utc(), 1772409600000 + 1000);
  std::vector<sources::CursorEdits> want = {{"2026-03-02", "gpt", 2}, {"2026-03-02", "unknown", 1}, {"2026-03-03", "unknown", 1}};
  EXPECT_EQ(c.edits, want);
  EXPECT_FALSE(c.month_usd);
  EXPECT_EQ(store.misses(), 1u);
  sources::cursor(dir / "home", dir / "data", store, usage::Zone::utc(), 1772409600000 + 1000);
  EXPECT_EQ(store.hits(), 1u);

  fs::path state = dir / "codex/state_5.sqlite";
  fs::create_directories(state.parent_path());
  {
    Writer w(state);
    w.exec("create table threads (id text primary key, rollout_path text not null, created_at integer, updated_at "
           "integer, source text, model_provider text, cwd text, title text not null, name text)");
    w.exec("insert into threads (id, rollout_path, title, name) values "
           "('1', '/s/rollout-a.jsonl', 'Title A\nmore', ''), ('2', '/s/rollout-b.jsonl', 'Title B', 'Named B'),"
           "('3', '/s/rollout-c.jsonl', '', null), ('4', '/s/rollout-d.jsonl', '', 'Only name')");
  }
  auto titles = sources::codex_titles({dir / "codex", dir / "missing"});
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{"rollout-a", "Title A"}, {"rollout-b", "Named B"}, {"rollout-d", "Only name"}}));
}

// A day's edits of one model are the sum of its slots' counts, and a sum too large for a count
// stops at the largest one: counts kept in a shard that claim that many never come out small.
TEST(Sources, CursorEditsOfADayStopAtTheLargestCount) {
  TempDir dir;
  ScopedEnv data("VOSSALINE_HOME", (dir / "data").string());
  fs::path tracking = dir / "home/.cursor/ai-tracking/ai-code-tracking.db";
  fs::create_directories(tracking.parent_path());
  {
    Writer w(tracking);
    w.exec("create table ai_code_hashes (hash text primary key, timestamp integer, model text)");
    // Two slots of 2026-03-02 (UTC) with one edit each.
    w.exec(
        "insert into ai_code_hashes (hash, timestamp, model) values "
        "('h1', 1772409600000, 'gpt'), ('h2', 1772409600000 + 900000, 'gpt')");
  }
  cache::Store store(dir / "data/insights-cache");
  auto first = sources::cursor(dir / "home", dir / "data", store, usage::Zone::utc(), 1772409600000);
  ASSERT_EQ(first.edits, (std::vector<sources::CursorEdits>{{"2026-03-02", "gpt", 2}}));

  fs::path shard = dir / "data/insights-cache" / cache::shard_name(cache::path_text(tracking));
  std::string text = testing_support::read_file(shard);
  for (const std::string& slot : {"1969344,", "1969345,"}) {
    std::size_t at = text.find(slot + "\"gpt\",1]");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, slot.size() + 8, slot + "\"gpt\",18446744073709551615]");
  }
  testing_support::write_file(shard, text);
  auto kept = sources::cursor(dir / "home", dir / "data", store, usage::Zone::utc(), 1772409600000);
  EXPECT_EQ(store.hits(), 1u);
  EXPECT_EQ(kept.edits, (std::vector<sources::CursorEdits>{{"2026-03-02", "gpt", UINT64_MAX}}));
}

// Cursor's metered usage as the report takes it from the cached usage events: the events of
// the billing cycle add up to its spend, and those from `from` on become items dated in the
// report zone, their input without the cached and the written tokens. Without a known cycle
// there is no spend and the events start at `from`.
TEST(Sources, CursorUsageItemsAndCycleSpend) {
  TempDir dir;
  const fs::path data = dir / "data", home = dir / "home";
  // The cached Cursor row resets on 2026-04-15: the cycle began on 2026-03-15T00:00Z.
  quota::cache::Cache cache;
  quota::Row row;
  row.provider = "cursor";
  row.name = "me";
  row.active = true;
  row.windows = {{"Plan", 50, 1776211200}};
  cache.accounts["cursor:me"] = row;
  ASSERT_TRUE(quota::cache::save(data, cache));
  // Priced from their cents (no model the price table knows): before the cycle, in the cycle
  // but before `from`, and two in one quarter hour late on 2026-03-21 (UTC).
  auto event = [](std::int64_t ms, int cents, int input, int cached, int creation, int output) {
    return "{\"ts_ms\":" + std::to_string(ms) +
           ",\"model\":\"no-such-model\",\"raw\":{\"input\":" + std::to_string(input) +
           ",\"cached\":" + std::to_string(cached) + ",\"creation\":" + std::to_string(creation) +
           ",\"output\":" + std::to_string(output) + ",\"reasoning\":0,\"total\":" + std::to_string(input + output) +
           "},\"cents\":" + std::to_string(cents) + "}";
  };
  testing_support::write_file(data / "cursor-events.json",
                              "{\"since_ms\":1773100800000,\"checked\":1774137300,\"complete\":true,\"events\":[" +
                                  event(1773100800000, 250, 1, 0, 0, 0) + "," + event(1773662400000, 123, 2, 0, 0, 0) +
                                  "," + event(1774137000000, 77, 30, 5, 5, 3) + "," +
                                  event(1774137300000, 11, 40, 0, 10, 4) + "]}");
  const std::int64_t from = 1773964800000, now = 1774137400000;  // 2026-03-20T00:00Z
  auto berlin = usage::timezone(std::string("Europe/Berlin"));
  ASSERT_TRUE(berlin);

  auto [items, spend] = sources::cursor_items(home, data, *berlin, from, now, false);
  ASSERT_TRUE(spend);
  EXPECT_DOUBLE_EQ(*spend, 1.23 + 0.77 + 0.11);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].day, "2026-03-22");  // 00:50 in Berlin
  EXPECT_EQ(items[1].day, "2026-03-22");
  EXPECT_EQ(items[0].provider, "cursor");
  EXPECT_EQ(items[0].model, "no-such-model");
  EXPECT_FALSE(items[0].unpriced);
  EXPECT_EQ(*items[0].session, "");
  EXPECT_EQ((std::array{items[0].input, items[0].output, items[0].cache_creation, items[0].cache_read, items[0].total}),
            (std::array<std::uint64_t, 5>{20, 3, 5, 5, 33}));
  EXPECT_EQ((std::array{items[1].input, items[1].cache_creation, items[1].cache_read, items[1].total}),
            (std::array<std::uint64_t, 4>{30, 10, 0, 44}));
  EXPECT_DOUBLE_EQ(items[0].cost, 0.77);

  // No cached Cursor row: no cycle, no spend, and nothing before `from` counts.
  fs::remove(data / "quota-cache.json");
  auto [later, none] = sources::cursor_items(home, data, usage::Zone::utc(), from, now, false);
  EXPECT_FALSE(none);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].day, "2026-03-21");
}

TEST(Sources, OpensNamesWithUriCharacters) {
  TempDir dir;
  fs::path odd = dir / "we?ird#na%me.db";
  {
    Writer w(odd);
    w.exec("create table t (x integer)");
    w.exec("insert into t values (1)");
  }
  EXPECT_EQ(sqlite::uri("/a b/c?d#e%f.db", "?mode=ro"), "file:/a%20b/c%3Fd%23e%25f.db?mode=ro");
  auto db = sqlite::open_immutable(odd);
  ASSERT_TRUE(db);
  auto rows = sqlite::rows(db, "select x from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(sources::open_ro(odd));
  EXPECT_FALSE(sources::open_ro(dir.path()));  // not a regular file
  // Never written: a read-only connection refuses a write.
  auto ro = sources::open_ro(odd);
  EXPECT_NE(sqlite3_exec(ro->get(), "insert into t values (2)", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
