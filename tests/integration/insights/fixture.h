// A home folder holding the histories of all four agents, dated within the last day: a Claude
// Code transcript, a Codex rollout with its thread title in state_5.sqlite, an Antigravity
// conversation database and Cursor's code-tracking database, with the agents' table layouts.
#pragma once
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/tempdir.h"

namespace insights_fixture {

namespace fs = std::filesystem;
using testing_support::write_file;

// Writes small agent histories in the formats the agents use, as JSON lines and SQLite databases,
// for tests that read them back. One base time in milliseconds feeds them all and is turned into
// ISO text, seconds or plain milliseconds as a format needs. The `pb_` helpers build protobuf wire
// data from the inside out, and `sql` stores the result as a blob. `sql` opens and closes the
// database on each call, so tables have to be created by an earlier statement or call than the
// rows.
inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives UTC text with three digits of milliseconds. Adding 1000 and dropping the first digit keeps
// leading zeros: a remainder of 5 becomes 1005 and then `005`. This needs a time that isn't
// negative.
inline std::string iso(std::int64_t ms) {
  std::time_t s = ms / 1000;
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms % 1000).substr(1) + "Z";
}

// Emits seven bits at a time, lowest first, with the high bit set while more follow. 300 gives the
// bytes AC 02, and 0 still gives one zero byte.
inline std::string pb_varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// The key is the field number shifted by three, with wire type 0 in the low bits. `pb_int(2,
// 1000)` gives 10 E8 07.
inline std::string pb_int(std::uint64_t n, std::uint64_t v) { return pb_varint(n << 3) + pb_varint(v); }
// Wire type 2 puts the length before the bytes, so the same helper serves for text and for nested
// messages that are already encoded. `pb_bytes(2, "0")` gives 12 01 30.
inline std::string pb_bytes(std::uint64_t n, const std::string& b) {
  return pb_varint((n << 3) | 2) + pb_varint(b.size()) + b;
}

inline void sql(const fs::path& db, const std::string& text, const std::string& blob = "") {
  // SQLite creates a missing database file but not the folders above it.
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  const char* tail = text.c_str();
  while (*tail) {
    // SQLite compiles one statement per call and moves `tail` to the text after it, which is how
    // the loop gets through several statements.
    sqlite3_prepare_v2(h, tail, -1, &st, &tail);
    // No statement comes back when the text can't be compiled or holds nothing more to run, and
    // the loop ends there.
    if (!st) break;
    if (!blob.empty() && sqlite3_bind_parameter_count(st) > 0)
      sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    // One step completes a create, insert or update, since these return no rows to fetch.
    sqlite3_step(st);
    sqlite3_finalize(st);
    while (*tail == ' ' || *tail == '\n' || *tail == ';') ++tail;
  }
  sqlite3_close(h);
}

// Writes the four histories under `home` (Claude under home/.claude, Codex under home/.codex),
// stamped `base` ms and the minutes after it; `tag` makes the session ids of one home unique.
inline void write_histories(const fs::path& home, std::int64_t base, const std::string& tag) {
  const std::string t0 = iso(base), t1 = iso(base + 60000), t2 = iso(base + 120000);
  write_file(home / ".claude/projects/-src-app" / ("claude-" + tag + ".jsonl"),
             R"({"timestamp":")" + t0 + R"(","cwd":"/src/app","sessionId":"claude-)" + tag +
                 R"(","message":{"role":"user","content":"please add tests"}})" "\n" R"({"timestamp":")" + t1 +
                 R"(","sessionId":"claude-)" + tag + R"(","requestId":"r-)" + tag + R"(","message":{"id":"m-)" + tag +
                 R"(","role":"assistant","model":"claude-sonnet-4-5","usage":{"input_tokens":100,"output_tokens":50,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/src/app/a.c"}}]}})" "\n");
  // Turns the dashes of the UTC date into slashes, so the year, month and day become nested
  // folders.
  std::string day = t0.substr(0, 10);
  std::replace(day.begin(), day.end(), '-', '/');
  write_file(home / ".codex/sessions" / day / ("rollout-" + tag + ".jsonl"),
             R"({"timestamp":")" + t0 + R"(","type":"session_meta","payload":{"id":"codex-)" + tag +
                 R"(","cwd":"/src/tool"}})" "\n"
                 R"({"timestamp":")" + t0 + R"(","type":"turn_context","payload":{"model":"gpt-5","cwd":"/src/tool"}})" "\n"
                 R"({"timestamp":")" + t0 + R"(","type":"event_msg","payload":{"type":"user_message","message":"fix the build"}})" "\n"
                 R"({"timestamp":")" + t1 + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":200,"cached_input_tokens":0,"output_tokens":20,"reasoning_output_tokens":0,"total_tokens":220},"last_token_usage":{"input_tokens":200,"cached_input_tokens":0,"output_tokens":20,"reasoning_output_tokens":0,"total_tokens":220}}}})" "\n");
  // The row's id and the folder in its path match nothing else written here. The rollout's file
  // name is what links this title to the session.
  sql(home / ".codex/state_5.sqlite",
      "create table threads (id text primary key, rollout_path text not null, title text not null, name text);"
      "insert into threads values ('2', '/x/rollout-" + tag + ".jsonl', 'Build fix " + tag + "', '')");
  fs::path conv = home / ".gemini/antigravity-cli/conversations" / ("agy-" + tag + ".db");
  sql(conv,
      "create table trajectory_metadata_blob (id text primary key, data blob);"
      "create table steps (idx integer primary key, step_type integer, metadata blob, step_payload blob, status integer);"
      "create table gen_metadata (idx integer primary key, data blob)");
  // This field gets whole seconds, unlike the milliseconds of `base`.
  auto meta = pb_bytes(1, pb_int(1, static_cast<std::uint64_t>(base / 1000)));
  // `sql` binds a single blob, so the row is inserted with its metadata first and gets its payload
  // from the update that follows.
  sql(conv, "insert into steps values (0, 14, ?, null, 0)", meta);
  sql(conv, "update steps set step_payload = ? where idx = 0", pb_bytes(19, pb_bytes(2, "write the docs")));
  // The step index is stored as the text `0` and refers to the row with `idx` 0 inserted above.
  sql(conv, "insert into gen_metadata values (0, ?)",
      pb_bytes(1, pb_bytes(4, pb_int(2, 1000) + pb_int(3, 100)) +
                      pb_bytes(20, pb_bytes(1, "last_step_index") + pb_bytes(2, "0")) + pb_bytes(21, "Gemini 3 Flash")));
  sql(conv, "insert into trajectory_metadata_blob values ('main', ?)", pb_bytes(7, "file:///src/docs"));
  sql(home / ".gemini/antigravity-cli/conversation_summaries.db",
      "create table conversation_summaries (conversation_id text primary key, title text);"
      "insert into conversation_summaries values ('agy-" + tag + "', 'Docs " + tag + "')");
  // Both rows carry the same time, one with a model and one with an empty model name. Columns left
  // out of the insert stay null.
  sql(home / ".cursor/ai-tracking/ai-code-tracking.db",
      "create table ai_code_hashes (hash text primary key, source text, fileExtension text, fileName text, requestId "
      "text, conversationId text, timestamp integer, createdAt integer, model text);"
      "insert into ai_code_hashes (hash, timestamp, model) values ('h1', " + std::to_string(base) + ", 'gpt-5'), ('h2', " +
          std::to_string(base) + ", '')");
}

}  // namespace insights_fixture
