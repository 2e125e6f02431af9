/*
 * Exercises the on-disk quota cache against real files in temporary directories. sample() supplies
 * one filled value, which the tests save and then expect back unchanged from load, load_cached or
 * open. The reading calls answer bad input with an empty result instead of an error, while save
 * and open report failure to the caller. The locking tests rely on scope: the value returned by
 * open keeps the lock file locked until it is destroyed.
 */
#include "core/quota/cache.h"
#include "core/quota/model_json.h"
#include "tests/support/tempdir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Fills both the accounts and the optional monthly part, so a round trip covers each.
// SaveAndLoadRoundTrip spells out the JSON of this row, so a value changed here must be changed
// there too.
quota::cache::Cache sample() {
  quota::cache::Cache cache;
  quota::Row row;
  row.provider = "codex";
  row.name = "work";
  row.windows = {{"5-hour", 12.5, 1000}};
  row.window_observed = {{"5-hour", 900}};
  row.fetched_at = 900;
  row.retry_at = 1200;
  row.error = "Codex app-server failed";
  cache.accounts["codex:work"] = row;
  quota::monthly::Monthly m;
  m.month = "2024-05";
  m.checked = 77;
  m.costs.claude = 3.25;
  m.note = "n";
  m.sources["local"] = quota::snapshot::Snapshot{};
  cache.monthly = m;
  return cache;
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0600
// also proves those are off.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(QuotaCache, SaveAndLoadRoundTrip) {
  TempDir tmp;
  // Neither level exists yet, so save has to create both directories.
  fs::path dir = tmp / "data" / "nested";
  auto saved = quota::cache::save(dir, sample());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(quota::cache::load(dir), sample());
  EXPECT_EQ(mode_of(dir / "quota-cache.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  std::string text = testing_support::read_file(dir / "quota-cache.json");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Pins the key order and that unset optionals such as last_attempt are written as null, not left
  // out. The comparison stops where the monthly object opens.
  EXPECT_TRUE(text.starts_with(
      R"({"accounts":{"codex:work":{"provider":"codex","name":"work","active":false,"switchable":false,)"
      R"("windows":[{"label":"5-hour","left":12.5,"resets_at":1000}],"window_observed":{"5-hour":900},)"
      R"("resets":[],"fable_resets":[],"fetched_at":900,"last_attempt":null,"error":"Codex app-server failed",)"
      R"("retry_at":1200,"rate_limited":false,"tier":null,"acct":null,"direct":false,"generation":null}},"monthly":{)"))
      << text;

  // Saving again into the same directory replaces the whole file; nothing of the sample may
  // remain.
  quota::cache::Cache empty;
  ASSERT_TRUE(quota::cache::save(dir, empty));
  EXPECT_EQ(testing_support::read_file(dir / "quota-cache.json"), R"({"accounts":{},"monthly":null})");
}

TEST(QuotaCache, MissingOrUnreadableFileIsEmpty) {
  TempDir tmp;
  EXPECT_EQ(quota::cache::load(tmp / "nothing"), quota::cache::Cache{});
  // One bad element voids the whole file: a window that has only "left" costs its account and
  // everything beside it.
  for (const char* text : {"", "{", R"({"accounts":[]})", R"({"accounts":{},"accounts":{}})",
                           R"({"accounts":{"x":{"windows":[{"left":1}]}}})"}) {
    testing_support::write_file(tmp / "quota-cache.json", text);
    EXPECT_EQ(quota::cache::load(tmp.path()), quota::cache::Cache{}) << text;
  }
  // Members written by an older or newer program are ignored; missing ones take their defaults.
  testing_support::write_file(tmp / "quota-cache.json",
                              R"({"accounts":{"cursor:c":{"provider":"cursor","name":"c","extra":1}}})");
  quota::cache::Cache loaded = quota::cache::load(tmp.path());
  ASSERT_EQ(loaded.accounts.size(), 1u);
  EXPECT_EQ(loaded.accounts.at("cursor:c").provider, "cursor");
  EXPECT_FALSE(loaded.monthly);
}

TEST(QuotaCache, LoadCachedFollowsTheFile) {
  TempDir tmp;
  EXPECT_TRUE(quota::cache::load_cached(tmp.path())->accounts.empty());
  ASSERT_TRUE(quota::cache::save(tmp.path(), sample()));
  auto first = quota::cache::load_cached(tmp.path());
  EXPECT_EQ(*first, sample());
  EXPECT_EQ(quota::cache::load_cached(tmp.path()), first);  // unchanged file: the same value
  quota::cache::Cache changed = sample();
  changed.accounts.clear();
  // The rewrite comes right after the previous read, and a stale copy would still hold codex:work.
  ASSERT_TRUE(quota::cache::save(tmp.path(), changed));
  EXPECT_EQ(*quota::cache::load_cached(tmp.path()), changed);
}

TEST(QuotaCache, OpenHoldsTheLockAndLoads) {
  TempDir tmp;
  fs::path dir = tmp / "data";
  ASSERT_TRUE(quota::cache::save(dir, sample()));
  {
    auto opened = quota::cache::open(dir);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->second, sample());
    EXPECT_EQ(mode_of(dir / "quota-cache.lock"), 0600u);
    // The second attempt comes from the same process and must still be refused.
    auto other = fsutil::FileLock::try_lock(dir / "quota-cache.lock");
    ASSERT_FALSE(other);
    EXPECT_TRUE(fsutil::FileLock::busy(other.error()));
  }
  // Leaving the block destroyed opened, which released the lock.
  EXPECT_TRUE(fsutil::FileLock::try_lock(dir / "quota-cache.lock"));
}

TEST(QuotaCache, BusyLockGivesTheWouldBlockError) {
  TempDir tmp;
  auto holder = quota::cache::open(tmp.path());
  ASSERT_TRUE(holder);
  auto second = quota::cache::open(tmp.path());  // gives up after 3 s
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().would_block);
  EXPECT_EQ(second.error().message, "operation would block");
}

// A FIFO in place of the lock file once stopped every quota run for good: it is refused at
// once, named, and the cache file is neither read nor written.
TEST(QuotaCache, ALockFileThatIsNoFileIsAnErrorNotAWait) {
  using testing_support::Oddity;
  for (Oddity kind : {Oddity::fifo, Oddity::folder}) {
    TempDir tmp;
    // Saved before the lock path is spoiled, so the last check can show that the contents survived
    // the refused open.
    ASSERT_TRUE(quota::cache::save(tmp.path(), sample()));
    fs::path lock = tmp / "quota-cache.lock";
    testing_support::place_oddity(lock, kind);
    auto opened = quota::cache::open(tmp.path());
    ASSERT_FALSE(opened) << testing_support::name_of(kind);
    EXPECT_FALSE(opened.error().would_block);
    // The FIFO message carries the path, while the folder gives the bare system error text.
    EXPECT_EQ(opened.error().message, kind == Oddity::fifo ? lock.string() + ": not a regular file" : "Is a directory");
    EXPECT_EQ(quota::cache::load(tmp.path()), sample());
  }
}

TEST(QuotaCache, ReadJsonNeverFails) {
  TempDir tmp;
  EXPECT_FALSE(quota::cache::read_json<jsonio::Json>(tmp / "missing.json"));
  testing_support::write_file(tmp / "settings.json", R"({"usage_remotes":["a"]})");
  auto settings = quota::cache::read_json<jsonio::Json>(tmp / "settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["usage_remotes"][0], "a");
  // Well-formed JSON, but a month alone is not enough for a Monthly, so the typed read gives
  // nothing.
  testing_support::write_file(tmp / "bad.json", R"({"month":"2024-05"})");
  EXPECT_FALSE(quota::cache::read_json<quota::monthly::Monthly>(tmp / "bad.json"));
  // Repeated keys are refused even when reading into the generic Json type.
  testing_support::write_file(tmp / "dup.json", R"({"a":1,"a":2})");
  EXPECT_FALSE(quota::cache::read_json<jsonio::Json>(tmp / "dup.json"));
}

}  // namespace
