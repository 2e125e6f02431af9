// Files that users and other programs can replace, in the insights readers: a FIFO, a folder or
// a file beyond its kind's limit in place of one is read as absent, at once, never waited on.
#include <functional>

#include <gtest/gtest.h>

#include "core/insights/activity.h"
#include "core/insights/antigravity.h"
#include "core/insights/cache_json.h"
#include "core/insights/fleet.h"
#include "core/insights/scan.h"
#include "core/insights/scan_json.h"
#include "core/insights/sources.h"
#include "tests/support/tempdir.h"

namespace {

using namespace insights;
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::Oddity;
using testing_support::place_oddity;

TEST(OutsideFiles, EveryInsightsReaderTakesOnlyRegularFilesWithinTheirLimit) {
  struct Reader {
    std::string name;
    fs::path file;          // relative to the test folder
    std::uint64_t over;     // a size beyond the reader's limit; 0 when the reader has none
    // Reads through the reader under test; true when it read nothing.
    std::function<bool(const fs::path& root)> nothing;
  };
  const std::vector<Reader> readers = {
      {"activity series", "data/activity.json", 4194305,
       [](const fs::path& root) { return activity::load(root / "data").empty(); }},
      {"fold cache shard", "shard", (std::uint64_t{256} << 20) + 1,
       [](const fs::path& root) {
         cache::Store store(root / "data/insights-cache");
         return !store.read(cache::path_text(root / "s.jsonl"));
       }},
      {"fleet reply cache", "data/fleet/insights-mini-d7-UTC.json", (std::uint64_t{72} << 20) + 1,
       [](const fs::path& root) { return !fleet::read_cached(root / "data/fleet/insights-mini-d7-UTC.json"); }},
      {"Antigravity conversation", "home/.gemini/antigravity-cli/conversations/c.db", 0,
       [](const fs::path& root) {
         return antigravity::scan(root / "home/.gemini/antigravity-cli/conversations/c.db").v == 0;
       }},
      {"Antigravity titles", "home/.gemini/antigravity-cli/conversation_summaries.db", 0,
       [](const fs::path& root) { return antigravity::all_titles(root / "home").empty(); }},
      {"Codex thread titles", "codex/state_5.sqlite", 0,
       [](const fs::path& root) { return sources::codex_titles({root / "codex"}).empty(); }},
      {"Cursor tracking database", "home/.cursor/ai-tracking/ai-code-tracking.db", 0,
       [](const fs::path& root) { return !sources::open_ro(root / "home/.cursor/ai-tracking/ai-code-tracking.db"); }},
      {"Claude transcript", "claude/s.jsonl", (std::uint64_t{4} << 30) + 1,
       [](const fs::path& root) {
         bool complete = true;
         scan::claude(root / "claude/s.jsonl", "s", &complete);
         return !complete;
       }},
      {"Codex rollout", "codex/rollout.jsonl", 0,
       [](const fs::path& root) {
         bool complete = true;
         scan::codex(root / "codex/rollout.jsonl", &complete);
         return !complete;
       }},
  };
  for (const Reader& reader : readers) {
    for (Oddity kind : {Oddity::fifo, Oddity::folder, Oddity::oversized}) {
      if (kind == Oddity::oversized && reader.over == 0) continue;
      TempDir dir;
      fs::path file = dir / reader.file;
      if (reader.file == "shard") file = dir / "data/insights-cache" / cache::shard_name(cache::path_text(dir / "s.jsonl"));
      place_oddity(file, kind, reader.over);
      EXPECT_TRUE(reader.nothing(dir.path())) << name_of(kind) << " in place of the " << reader.name;
    }
  }
}

// A database being written is read from a copy: a FIFO in place of the database makes no copy.
TEST(OutsideFiles, AntigravityCopiesOnlyRegularFiles) {
  TempDir dir;
  fs::path db = dir / "c.db";
  place_oddity(db, Oddity::fifo);
  testing_support::write_file(db.string() + "-wal", "log");
  EXPECT_TRUE(antigravity::live(db));
  EXPECT_EQ(antigravity::scan(db).v, 0);
}

}  // namespace
