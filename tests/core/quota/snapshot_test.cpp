#include "core/quota/model_json.h"
#include "core/quota/snapshot.h"

#include <gtest/gtest.h>

namespace {

using quota::snapshot::Counts;
using quota::snapshot::Sess;
using quota::snapshot::Snapshot;

Counts counts(std::uint64_t input, std::optional<double> cost) { return Counts{input, 10, 0, 0, cost}; }

TEST(SnapshotMerge, NoteCountsSessionsAndCopies) {
  Snapshot local;
  local.claude = {{"uuid:AAAA", {{"opus", counts(100, 1.0)}}}, {"uuid:bbbb", {{"opus", counts(5, 0.25)}}}};
  local.codex = {{"unknown:x1", {{"gpt", counts(7, 0.5)}}}};
  Snapshot remote;
  // The same session seen on both machines (ids differ only in letter case), once identical and
  // once with a longer copy on the remote.
  remote.claude = {{"uuid:aaaa", {{"opus", counts(100, 1.0)}}}, {"uuid:BBBB", {{"opus", counts(9, 0.5)}}}};
  auto merged = quota::snapshot::merge({{"local", local}, {"mini", remote}});
  EXPECT_EQ(merged.note,
            "local 2 claude/1 codex; mini 2 claude/0 codex; 1 duplicate model copies; 1 divergent copies (estimated)");
  EXPECT_EQ(merged.claude, 1.5);  // 1.0 once, and the larger copy's 0.5
  EXPECT_EQ(merged.codex, 0.5);
  EXPECT_TRUE(merged.claude_unpriced.empty());

  EXPECT_EQ(quota::snapshot::merge({}).note, "");
  EXPECT_EQ(quota::snapshot::merge({{"local", Snapshot{}}}).note, "local 0 claude/0 codex");
}

// Of two diverging copies the one with more tokens is kept, also when its counts sum past the
// largest count.
TEST(SnapshotMerge, TheLargerCopyIsKeptAtTheTopOfTheRange) {
  Snapshot local, remote;
  local.claude = {{"uuid:1", {{"opus", counts(100, 1.0)}}}};
  remote.claude = {{"uuid:1", {{"opus", Counts{UINT64_MAX, 10, 0, 0, 2.0}}}}};
  for (bool remote_first : {false, true}) {
    auto merged = remote_first ? quota::snapshot::merge({{"mini", remote}, {"local", local}})
                               : quota::snapshot::merge({{"local", local}, {"mini", remote}});
    EXPECT_EQ(merged.claude, 2.0) << remote_first;
  }
}

TEST(SnapshotMerge, UnpricedModelsAndRounding) {
  Snapshot s;
  s.claude = {{"uuid:1", {{"mystery", counts(10, std::nullopt)}, {"empty", Counts{}}}}};
  s.codex = {{"uuid:2", {{"gpt", counts(1, 0.125)}, {"odd", counts(1, std::nullopt)}}}};
  auto merged = quota::snapshot::merge({{"local", s}});
  EXPECT_FALSE(merged.claude);  // nothing priced and a model without price
  EXPECT_EQ(merged.claude_unpriced, std::vector<std::string>{"mystery"});
  EXPECT_EQ(merged.codex, 0.13);  // rounded to cents; the priced part is kept
  EXPECT_EQ(merged.codex_unpriced, std::vector<std::string>{"odd"});
}

TEST(SnapshotJson, SessionListsSitUnderSources) {
  Snapshot s;
  s.codex = {{"uuid:2", {{"gpt", Counts{1, 2, 3, 4, std::nullopt}}}}};
  std::string text = jsonio::compact(jsonio::Json(s));
  EXPECT_EQ(text,
            R"({"schema":1,"sources":{"claude":[],"codex":[{"session":"uuid:2","models":{"gpt":)"
            R"({"input":1,"output":2,"cache_creation":3,"cache_read":4}}}]}})");
  EXPECT_EQ(*quota::read<Snapshot>(*jsonio::parse(text)), s);
  for (const char* bad : {R"({"schema":1,"claude":[],"codex":[]})",
                          R"({"schema":1,"sources":{"claude":[]}})",
                          R"({"schema":1,"sources":{"claude":[{"session":"uuid:1","models":{"m":{"input":-1,"output":0,"cache_creation":0,"cache_read":0}}}],"codex":[]}})"})
    EXPECT_FALSE(quota::read<Snapshot>(*jsonio::parse(bad))) << bad;
}

}  // namespace
