/*
 * Takes a month's snapshot of local session logs end to end. The test lays out a Claude projects
 * folder in a temporary directory, points the environment at it, and calls local() for March and
 * then April of 2030. The March snapshot, given false costs, then serves as the remote copy for
 * price_remote().
 */
#include "quota/model_json.h"
#include "quota/snapshot.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// One assistant record ending in a line feed, so that calls can be joined into a log. `msg` goes
// into both the request id and the message id, which keeps two records distinct.
std::string line(const std::string& session, const std::string& model, const std::string& msg, int input) {
  return R"({"timestamp":"2030-03-05T10:00:00.000Z","sessionId":")" + session +
         R"(","requestId":"req_)" + msg + R"(","version":"1.0.88","type":"assistant","message":{"id":"msg_)" + msg +
         R"(","model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"output_tokens":50,"cache_creation_input_tokens":10,"cache_read_input_tokens":5}}})" "\n";
}

TEST(SnapshotLocal, SessionsOfTheMonthWithPricedModels) {
  TempDir tmp;
  const std::string uuid = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  testing_support::write_file(tmp / "claude/projects/-home-u-src" / (uuid + ".jsonl"),
                              line(uuid, "claude-sonnet-4-20250514", "1", 100) +
                                  line(uuid, "made-up-model", "2", 7));
  testing_support::write_file(tmp / "claude/projects/-home-u-src/not-a-uuid.jsonl",
                              line("not-a-uuid", "claude-sonnet-4-20250514", "3", 1));
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv claude("CLAUDE_CONFIG_DIR", (tmp / "claude").string());
  // This folder is never created: the codex list must then be empty, not an error.
  ScopedEnv codex("CODEX_HOME", (tmp / "codex").string());
  ScopedEnv tz("TZ", "UTC");

  auto snap = quota::snapshot::local("20300301", "20300331");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->schema, 1u);
  EXPECT_TRUE(snap->codex.empty());
  ASSERT_EQ(snap->claude.size(), 2u);
  std::map<std::string, quota::snapshot::Sess> by_id;
  // Keyed by session id, so the checks don't depend on the order of the list.
  for (const auto& s : snap->claude) by_id[s.session] = s;
  ASSERT_TRUE(by_id.count("uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  ASSERT_TRUE(by_id.count("unknown:not-a-uuid"));
  const auto& models = by_id["uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff"].models;
  ASSERT_TRUE(models.count("claude-sonnet-4-20250514"));
  EXPECT_EQ(models.at("claude-sonnet-4-20250514").input, 100u);
  EXPECT_GT(models.at("claude-sonnet-4-20250514").cost.value_or(0), 0);
  EXPECT_FALSE(models.at("made-up-model").cost);

  // A remote copy is priced again here, whatever costs it carried.
  quota::snapshot::Snapshot remote = *snap;
  // Whichever session comes first, the comparison below holds only if price_remote() replaces the
  // 1000, or clears it for a model without a price.
  for (auto& [model, counts] : remote.claude[0].models) counts.cost = 1000;
  quota::snapshot::Snapshot priced = quota::snapshot::price_remote(remote);
  EXPECT_EQ(priced.claude, snap->claude);

  EXPECT_TRUE(quota::snapshot::local("20300401", "20300430")->claude.empty());
  auto bad = quota::snapshot::local("2030-13-01", "20300430");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid date \"2030-13-01\": use YYYYMMDD");
}

}  // namespace
