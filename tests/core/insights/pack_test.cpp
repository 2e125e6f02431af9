// The counts pack: what a report puts is served by the next one only for exactly the stamps (the
// members, the key) it was made for; what a report writes keeps what the next reports can still
// use; and a pack cut short, damaged anywhere or of another version serves nothing and is
// written anew, the per-file counts files of earlier versions removed with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/insights/cache.h"
#include "core/insights/pack.h"
#include "tests/support/tempdir.h"

namespace {

using namespace insights;
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Counts with something in every part of the record, told apart by `n`.
counts::Counts sample(std::uint32_t n) {
  counts::Counts c;
  c.prices = counts::prices();
  c.names = {"claude-sonnet-4-5", "unknown model (estimated as x" + std::to_string(n) + ")"};
  c.messages = {1, 2, 1000 + n};
  counts::Row a;
  a.member = 0;
  a.quarter = 2 * 1900000 + 1;
  a.model = 0;
  a.first_ms = 1709370000000 + n;
  a.min_ms = a.first_ms - 5;
  a.max_ms = a.first_ms + 5;
  a.tokens = {1, 2, 3, 4, 10 + n};
  a.cost = usage::cost::Sum(0.25);
  a.cost.add(1e-9);
  a.requests = 3;
  counts::Row b = a;
  b.member = 1;
  b.model.reset();
  b.unpriced = 1;
  b.cost = usage::cost::Sum(-std::numeric_limits<double>::infinity());
  c.rows = {a, b};
  c.latest = 1709370009000;
  c.earliest = std::nullopt;
  c.beh.cwd = "/src/app" + std::to_string(n);
  c.beh.child = n % 2 == 1;
  c.beh.prompts = {1709370000000, 1709370001000};
  c.beh.last_ms = 1709370002000;
  c.beh.activity = {scan::Activity{1709370000500, 1, 2, 3, 4, {7, 8}}, scan::Activity{1709370000600, 0, 0, 0, 1, {}}};
  return c;
}

pack::CodexRun run_of(std::uint32_t n) {
  pack::CodexRun r;
  r.counts = sample(n);
  r.counts.messages.clear();
  r.counts.latest.reset();
  r.counts.beh = {};
  r.sources = {{"2025/01/02/rollout-a", "/src/a"}, {"2025/01/03/rollout-b", ""}};
  r.behaviours = {{3, "rollout-a", 1709370009000, sample(n).beh}, {9, "rollout-b", std::nullopt, {}}};
  return r;
}

class Pack : public ::testing::Test {
 protected:
  TempDir dir;
  const fs::path folder = dir / cache::DIR_NAME;
  cache::Store store{folder};
  const fs::path file = folder / pack::NAME;
  const cache::Stamp at{1709370000000, 1234};
  const pack::Members chain{{"/p/first.jsonl", {1, 2}}, {"/p/resumed.jsonl", {3, 4}}};

  // A pack holding two transcripts, a group and a Codex run, written and read back.
  void write_one() {
    pack::Pack p(folder);
    p.put_counts("/p/a.jsonl", at, sample(1));
    p.put_counts("/p/first.jsonl", {1, 2}, sample(2));
    p.put_counts("/p/resumed.jsonl", {3, 4}, sample(3));
    p.put_group(chain, sample(4));
    p.put_codex("key one", run_of(5));
    p.save(store, true);
  }
};

TEST_F(Pack, ServesWhatWasPutForExactlyItsStamps) {
  write_one();
  pack::Pack p(folder);
  auto a = p.counts("/p/a.jsonl", at);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, sample(1));
  EXPECT_FALSE(p.counts("/p/a.jsonl", {at.mtime + 1, at.size}));
  EXPECT_FALSE(p.counts("/p/a.jsonl", {at.mtime, at.size + 1}));
  EXPECT_FALSE(p.counts("/p/b.jsonl", at));

  auto g = p.group(chain);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, sample(4));
  for (const pack::Members& other : {pack::Members{chain[0]},
                                     pack::Members{chain[1], chain[0]},
                                     pack::Members{chain[0], {"/p/resumed.jsonl", {3, 5}}},
                                     pack::Members{chain[0], chain[1], {"/p/third.jsonl", {5, 6}}}})
    EXPECT_FALSE(p.group(other));

  auto run = p.codex("key one");
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, run_of(5));
  EXPECT_FALSE(p.codex("key one "));
  EXPECT_FALSE(p.codex("key"));
}

// What a report writes: what it used or made, and of the rest what later reports can still use.
TEST_F(Pack, KeepsWhatTheNextReportsCanUse) {
  struct Case {
    const char* name;
    bool listed_all;
    bool a_used;                   // the report looked up /p/a.jsonl
    std::optional<cache::Stamp> resumed;  // counts the report put for the chain's second file
    bool a_stays, group_stays;
  } cases[] = {
      {"a report of every transcript that used them all", true, true, std::nullopt, true, true},
      {"a report of every transcript, without /p/a", true, false, std::nullopt, false, true},
      {"a report of some transcripts, without /p/a", false, false, std::nullopt, true, true},
      {"a member of the group changed", false, true, cache::Stamp{3, 5}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_one();
    {
      pack::Pack p(folder);
      if (c.a_used) {
        EXPECT_TRUE(p.counts("/p/a.jsonl", at));
      }
      EXPECT_TRUE(p.counts("/p/first.jsonl", {1, 2}));
      if (c.resumed) p.put_counts("/p/resumed.jsonl", *c.resumed, sample(6));
      else EXPECT_TRUE(p.counts("/p/resumed.jsonl", {3, 4}));
      EXPECT_TRUE(p.group(chain));
      p.save(store, c.listed_all);
    }
    pack::Pack p(folder);
    EXPECT_EQ(static_cast<bool>(p.counts("/p/a.jsonl", at)), c.a_stays);
    EXPECT_EQ(static_cast<bool>(p.group(chain)), c.group_stays);
    EXPECT_TRUE(p.counts("/p/resumed.jsonl", c.resumed.value_or(cache::Stamp{3, 4})));
    EXPECT_TRUE(p.codex("key one"));
  }
}

TEST_F(Pack, KeepsTheNewestCodexRuns) {
  for (std::uint32_t n = 0; n < pack::CODEX_RUNS + 2; ++n) {
    pack::Pack p(folder);
    p.put_codex("key " + std::to_string(n), run_of(n));
    p.save(store, false);
  }
  pack::Pack p(folder);
  for (std::uint32_t n = 0; n < pack::CODEX_RUNS + 2; ++n) {
    SCOPED_TRACE(n);
    auto run = p.codex("key " + std::to_string(n));
    EXPECT_EQ(static_cast<bool>(run), n >= 2);
    if (run) {
      EXPECT_EQ(*run, run_of(n));
    }
  }
}

// A report that only reads writes nothing; one that learns something writes the pack again.
TEST_F(Pack, WrittenOnlyWhenSomethingChanged) {
  write_one();
  auto stamp = [&] { return fs::last_write_time(file); };
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = stamp();
  {
    pack::Pack p(folder);
    EXPECT_TRUE(p.counts("/p/a.jsonl", at));
    EXPECT_TRUE(p.counts("/p/first.jsonl", {1, 2}));
    EXPECT_TRUE(p.counts("/p/resumed.jsonl", {3, 4}));
    EXPECT_TRUE(p.group(chain));
    EXPECT_TRUE(p.codex("key one"));
    p.save(store, true);
  }
  EXPECT_EQ(stamp(), before);
  {
    pack::Pack p(folder);
    p.put_counts("/p/new.jsonl", at, sample(7));
    p.save(store, false);
  }
  EXPECT_NE(stamp(), before);
}

// A pack to be read when needed is read by its first lookup (or put) and written as any pack;
// one that nothing was looked up in or put into is not read, and a spoilt one is left as it is.
TEST_F(Pack, APackReadWhenNeededIsReadOnlyOnceConsulted) {
  write_one();
  const std::string good = read_file(file);
  const std::string spoilt = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::function<void(pack::Pack&)> consult;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"nothing", [](pack::Pack&) {}, false},
      {"a lookup", [&](pack::Pack& p) { EXPECT_FALSE(p.counts("/p/a.jsonl", at)); }, true},
      {"a put", [&](pack::Pack& p) { p.put_counts("/p/new.jsonl", at, sample(7)); }, true},
      {"started", [](pack::Pack& p) { p.start_reading(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, spoilt);
    {
      pack::Pack p(folder, pack::Pack::Read::when_needed);
      c.consult(p);
      p.save(store, false);
    }
    EXPECT_EQ(read_file(file) != spoilt, c.rewritten);
  }
  // Read when needed, a good pack serves as one read at once.
  write_one();
  pack::Pack p(folder, pack::Pack::Read::when_needed);
  auto a = p.counts("/p/a.jsonl", at);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, sample(1));
  EXPECT_TRUE(p.codex("key one"));
}

// Every way a pack can be spoilt: cut short anywhere, any byte changed (the header's version,
// byte order mark and price table among them), something after its end. Each serves nothing,
// and the next report writes a whole pack again.
TEST_F(Pack, ASpoiltPackServesNothingAndIsWrittenAgain) {
  write_one();
  const std::string good = read_file(file);
  ASSERT_GT(good.size(), 48u);
  std::vector<std::pair<std::string, std::string>> spoilt;
  for (std::size_t n = 0; n < good.size(); ++n) spoilt.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string s = good;
    s[i] = static_cast<char>(s[i] ^ 0x10);
    spoilt.emplace_back("byte " + std::to_string(i) + " changed", s);
  }
  spoilt.emplace_back("trailing bytes", good + "x");
  for (const auto& [name, bytes] : spoilt) {
    SCOPED_TRACE(name);
    write_file(file, bytes);
    pack::Pack p(folder);
    EXPECT_FALSE(p.counts("/p/a.jsonl", at));
    EXPECT_FALSE(p.group(chain));
    EXPECT_FALSE(p.codex("key one"));
    if (::testing::Test::HasFailure()) break;
  }
  // Rebuilt by the report that found it spoilt.
  {
    pack::Pack p(folder);
    p.put_counts("/p/a.jsonl", at, sample(1));
    p.save(store, false);
  }
  pack::Pack p(folder);
  auto a = p.counts("/p/a.jsonl", at);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, sample(1));
  EXPECT_FALSE(p.group(chain));
}

// The per-file counts of the versions before the pack are removed when a pack is first written;
// the fold shards stay.
TEST_F(Pack, TheFirstPackRemovesThePerFileCountsOfEarlierVersions) {
  for (const char* name : {"0123456789abcdef.counts.json", "fedcba9876543210.group.json", "0123456789abcdef.json"})
    write_file(folder / name, "{}");
  {
    pack::Pack p(folder);
    p.save(store, false);
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder / "0123456789abcdef.counts.json"));
  EXPECT_FALSE(fs::exists(folder / "fedcba9876543210.group.json"));
  EXPECT_TRUE(fs::exists(folder / "0123456789abcdef.json"));
}

}  // namespace
