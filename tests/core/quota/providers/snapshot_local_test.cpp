#include "core/quota/model_json.h"
#include "core/quota/snapshot.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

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
  ScopedEnv codex("CODEX_HOME", (tmp / "codex").string());
  ScopedEnv tz("TZ", "UTC");

  auto snap = quota::snapshot::local("20300301", "20300331");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->schema, 1u);
  EXPECT_TRUE(snap->codex.empty());
  ASSERT_EQ(snap->claude.size(), 2u);
  std::map<std::string, quota::snapshot::Sess> by_id;
  for (const auto& s : snap->claude) by_id[s.session] = s;
  ASSERT_TRUE(by_id.count("uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff"));
  ASSERT_TRUE(by_id.count("unknown:not-a-uuid"));
  const auto& models = by_id["uuid:6f9619ff-8b86-4011-b42d-00c04fc964ff"].models;
  ASSERT_TRUE(models.count("claude-sonnet-4-20250514"));
  EXPECT_EQ(models.at("claude-sonnet-4-20250514").input, 100u);
  EXPECT_GT(models.at("claude-sonnet-4-20250514").cost.value_or(0), 0);
  EXPECT_FALSE(models.at("made-up-model").cost);

  // A remote copy without costs is priced here to the same figures.
  quota::snapshot::Snapshot remote = *snap;
  for (auto& sess : remote.claude)
    for (auto& [model, counts] : sess.models) counts.cost.reset();
  quota::snapshot::Snapshot priced = quota::snapshot::price_remote(remote);
  EXPECT_EQ(priced.claude, snap->claude);

  EXPECT_TRUE(quota::snapshot::local("20300401", "20300430")->claude.empty());
  auto bad = quota::snapshot::local("2030-13-01", "20300430");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid date \"2030-13-01\": use YYYYMMDD");
}

// One assistant record at an instant, with its logged cost when it has one.
struct Record {
  std::string session, model, msg, at;
  std::uint64_t input = 0;
  std::optional<double> cost{};
  bool fast = false;

  std::string line() const {
    return R"({"timestamp":")" + at + R"(","sessionId":")" + session + R"(","requestId":"req_)" + msg +
           R"(","type":"assistant")" + (cost ? R"(,"costUSD":)" + std::to_string(*cost) : "") +
           R"(,"message":{"id":"msg_)" + msg + R"(","model":")" + model + R"(","usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":0)" + (fast ? R"(,"speed":"fast")" : "") + "}}}\n";
  }
};

class SnapshotMonth : public testing::Test {
 protected:
  void write(const std::vector<Record>& records) {
    std::map<std::string, std::string> files;
    for (const Record& r : records) files[r.session] += r.line();
    for (const auto& [session, lines] : files)
      testing_support::write_file(tmp / "claude/projects/-home-u-src" / (session + ".jsonl"), lines);
  }
  quota::snapshot::Counts model(const quota::snapshot::Snapshot& snap, const std::string& session,
                                const std::string& name) {
    for (const auto& s : snap.claude)
      if (s.session == "unknown:" + session && s.models.contains(name)) return s.models.at(name);
    ADD_FAILURE() << session << " " << name;
    return {};
  }

  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (tmp / "claude").string()};
  ScopedEnv codex{"CODEX_HOME", (tmp / "codex").string()};
};

// The month's days are those of Los Angeles whatever the zone of the process: the last second of
// November there is 07:59:59 UTC on the first of December, that of October 06:59:59 UTC on the
// first of November.
TEST_F(SnapshotMonth, DaysAreLosAngelesDaysUnderEveryZone) {
  write({{"edge", "claude-sonnet-4-20250514", "1", "2026-12-01T07:59:59.000Z", 10, 6.0},
         {"edge", "claude-sonnet-4-20250514", "2", "2026-12-01T08:00:00.000Z", 10, 6.0},
         {"edge", "claude-sonnet-4-20250514", "3", "2026-11-01T06:59:59.000Z", 10, 1.0}});
  struct Month {
    const char* since;
    const char* until;
    double claude;
  } months[] = {{"20261101", "20261130", 6}, {"20261201", "20261231", 6}, {"20261001", "20261031", 1}};
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Tokyo", "Pacific/Kiritimati", "Etc/GMT+12"}) {
    ScopedEnv tz("TZ", zone);
    for (const Month& m : months) {
      auto snap = quota::snapshot::local(m.since, m.until);
      ASSERT_TRUE(snap) << snap.error();
      auto merged = quota::snapshot::merge({{"local", *snap}});
      EXPECT_EQ(merged.claude, m.claude) << zone << " " << m.since;
    }
  }
}

// A model's cost follows its records: what the priced ones cost is kept, and a model none of
// whose records had a price (fast ones included) has no cost and is named as excluded.
TEST_F(SnapshotMonth, ModelsWithoutAPriceFollowTheirRecords) {
  ScopedEnv tz("TZ", "UTC");
  const std::string day = "2030-03-05T10:00:00.000Z";
  write({{"mixed", "mystery", "1", day, 100, 5.003},
         {"mixed", "mystery", "2", day, 200},
         {"bare", "mystery", "3", day, 300},
         {"quick", "riddle", "4", day, 400, std::nullopt, true},
         {"known", "claude-opus-4-6", "5", day, 100, std::nullopt, true}});
  auto snap = quota::snapshot::local("20300301", "20300331");
  ASSERT_TRUE(snap) << snap.error();
  struct Case {
    const char* session;
    const char* model;
    std::optional<double> cost;
  } cases[] = {
      {"mixed", "mystery", 5.003},
      {"bare", "mystery", std::nullopt},
      {"quick", "riddle-fast", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model(*snap, c.session, c.model).cost, c.cost) << c.session;
  EXPECT_GT(model(*snap, "known", "claude-opus-4-6-fast").cost.value_or(0), 0);

  auto merged = quota::snapshot::merge({{"local", *snap}});
  EXPECT_EQ(merged.claude_unpriced, (std::vector<std::string>{"mystery", "riddle-fast"}));
  ASSERT_TRUE(merged.claude);
  EXPECT_GT(*merged.claude, 5.0);
}

// A remote total is never priced as one request: ten requests of 100k tokens each stay below the
// long-context tier where they were made, and cost the same in the remote's snapshot.
TEST_F(SnapshotMonth, RemoteTotalsArePricedLikeTheirRequests) {
  ScopedEnv tz("TZ", "UTC");
  std::vector<Record> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back({"ten", "claude-sonnet-4-20250514", std::to_string(i), "2030-03-05T10:00:00.000Z", 100000});
  write(ten);
  auto snap = quota::snapshot::local("20300301", "20300331");
  ASSERT_TRUE(snap) << snap.error();
  const auto own = model(*snap, "ten", "claude-sonnet-4-20250514");
  ASSERT_EQ(own.input, 1000000u);
  ASSERT_TRUE(own.cost);
  EXPECT_NEAR(*own.cost, 3.0, 1e-9);

  struct Case {
    const char* what;
    std::string model;
    std::optional<double> sent;
    std::optional<double> priced;
  } cases[] = {
      {"the remote's own cost", "claude-sonnet-4-20250514", 3.0, 3.0},
      {"no cost: base prices", "claude-sonnet-4-20250514", std::nullopt, 3.0},
      {"an unsound cost: base prices", "claude-sonnet-4-20250514", -1.0, 3.0},
      {"a model unknown here", "mystery", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    quota::snapshot::Snapshot remote;
    remote.claude = {{"uuid:r", {{c.model, quota::snapshot::Counts{1000000, 0, 0, 0, c.sent}}}}};
    auto priced = quota::snapshot::price_remote(remote).claude[0].models.at(c.model).cost;
    ASSERT_EQ(priced.has_value(), c.priced.has_value()) << c.what;
    if (priced) {
      EXPECT_NEAR(*priced, *c.priced, 1e-9) << c.what;
    }
  }
  auto local = quota::snapshot::merge({{"local", *snap}});
  auto as_remote = quota::snapshot::merge({{"mini", quota::snapshot::price_remote(*snap)}});
  EXPECT_EQ(local.claude, as_remote.claude);
}

// A remote's Codex totals are priced as the Codex usage items price their events: cache reads
// of a model the price table lists no cache-read price for cost the input price.
TEST(SnapshotRemote, CacheReadsCostInputWhereTheCatalogueListsNoCacheReadPrice) {
  struct Case {
    const char* model;
    double priced;
  } cases[] = {
      {"gpt-5-pro", 15.0 + 15.0},  // a million uncached and a million cached, at 15 per million
      {"gpt-5", 1.25 + 0.125},     // the listed cache-read price
  };
  for (const Case& c : cases) {
    quota::snapshot::Snapshot remote;
    remote.codex = {{"unknown:r", {{c.model, quota::snapshot::Counts{1000000, 0, 0, 1000000, std::nullopt}}}}};
    auto priced = quota::snapshot::price_remote(remote).codex[0].models.at(c.model).cost;
    ASSERT_TRUE(priced) << c.model;
    EXPECT_NEAR(*priced, c.priced, 1e-9) << c.model;
  }
}

// A report name of fast requests ("-fast" after the model) is priced at the model's fast rate,
// as the report priced them, also where the whole name would be found in the price table by
// containment; a name the table lists itself keeps its own row.
TEST(SnapshotRemote, FastReportNamesCostTheFastRate) {
  struct Case {
    const char* model;
    double priced;  // a million input tokens
  } cases[] = {
      {"claude-opus-4-6", 5.0},            // the base rate
      {"claude-opus-4-6-fast", 6 * 5.0},   // found as the base by containment
      {"gpt-5.5-fast", 2.5 * 5.0},         // found only without "-fast"
      {"claude-fable-5-2-fast", 16.0},     // a row of the table
      {"claude-opus-4-8-fast-fast", 5.0},  // fast requests of a model named "-fast": no faster rate
  };
  for (const Case& c : cases) {
    quota::snapshot::Snapshot remote;
    remote.claude = {{"uuid:r", {{c.model, quota::snapshot::Counts{1000000, 0, 0, 0, std::nullopt}}}}};
    auto priced = quota::snapshot::price_remote(remote).claude[0].models.at(c.model).cost;
    ASSERT_TRUE(priced) << c.model;
    EXPECT_NEAR(*priced, c.priced, 1e-9) << c.model;
  }
}

}  // namespace
