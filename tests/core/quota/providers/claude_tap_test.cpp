#include "core/accounts/native_claude.h"
#include "core/accounts/store.h"
#include "tests/core/quota/providers/clock.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/quota/cache.h"
#include "core/quota/claude.h"
#include "core/quota/run.h"
#include "tests/support/tempdir.h"

#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

using quota_providers_test::NOW;
const std::string GEN = "0b6f2f7c-1a2b-4c3d-8e9f-001122334455";
const std::string GEN2 = "9d3c1e2a-0000-4aaa-8bbb-ccccdddd0000";

// A status-line document as Claude Code hands it to the status-line command.
std::string status_line(const std::string& session, double five_hour_used) {
  return R"({"hook_event_name":"Status","session_id":")" + session +
         R"(","transcript_path":"/home/u/.claude/projects/-home-u-src/)" + session +
         R"(.jsonl","cwd":"/home/u/src","model":{"id":"claude-opus-4-1-20250805","display_name":"Opus 4.1"},)"
         R"("workspace":{"current_dir":"/home/u/src","project_dir":"/home/u/src"},"version":"1.0.88",)"
         R"("output_style":{"name":"default"},"cost":{"total_cost_usd":0.4213,"total_duration_ms":812345,)"
         R"("total_api_duration_ms":90210,"total_lines_added":156,"total_lines_removed":23},"exceeds_200k_tokens":false,)"
         R"("rate_limits":{"five_hour":{"used_percentage":)" +
         std::to_string(five_hour_used) +
         R"(,"resets_at":"2030-03-17T18:00:00Z"},"seven_day":{"used_percentage":12,"resets_at":1900195200},)"
         R"("seven_day_opus":{"used_percentage":30.5,"resets_at":1900195200}}})" "\n";
}

const char* IDENTITY = R"({"oauthAccount":{"emailAddress":"me@example.com","organizationUuid":"org-1","accountUuid":"U1"}})";

struct TapFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path home = tmp / "home";
  ScopedEnv vhome{"VOSSALINE_HOME", data.string()};
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv path{"PATH", (testing_support::tests_dir() / "fakes/quota").string() + ":/usr/bin:/bin"};
  ScopedEnv status{"FAKE_CLAUDE_STATUS", (tmp / "status.json").string()};
  std::vector<std::unique_ptr<ScopedEnv>> no_overrides;

  void SetUp() override {
    for (const char* var : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                            "CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                            "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_BASE_URL", "CLAUDE_CONFIG_DIR"})
      no_overrides.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
    // The native profile "work", committed at GEN and selected; the default login is its account.
    fs::path folder = data / "claude-profiles/work" / GEN;
    testing_support::write_file(folder / ".claude.json", IDENTITY);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    accounts::store::Meta meta;
    accounts::store::Entry entry;
    entry.provider = accounts::Agent::claude;
    entry.alias = "work";
    entry.added_at = accounts::now();
    entry.source = "native";
    entry.identity = accounts::native_claude::profile_acct("me@example.com", "org-1");
    entry.native_generation = GEN;
    meta.put(entry);
    meta.active[accounts::Agent::claude] = "work";
    ASSERT_TRUE(accounts::store::save(meta));
    testing_support::write_file(home / ".claude.json", IDENTITY);
    auth_status("me@example.com", "org-1");
  }

  void auth_status(const std::string& email, const std::string& org) {
    testing_support::write_file(tmp / "status.json", R"({"loggedIn":true,"authMethod":"claude.ai","email":")" + email +
                                                         R"(","orgId":")" + org + R"("})");
  }
  std::optional<quota::claude::Reading> profile_reading() { return quota::claude::read_live(data, home, "work"); }
};

TEST_F(TapFixture, TapRecordsTheReadingOfARealStatusLine) {
  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 37.5), NOW));
  fs::path file = data / "claude-tap/default.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = jsonio::parse(testing_support::read_file(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["session_id"], "s-1");
  EXPECT_EQ((*doc)["updated_at"], NOW);
  EXPECT_EQ((*doc)["windows"][0], (jsonio::Json{{"label", "5-hour"}, {"left", 62.5}, {"resets_at", 1900000800}}));
  EXPECT_EQ((*doc)["windows"][2]["label"], "7-day Opus");

  // A status line that arrives late with an older reading does not undo the newer one.
  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 90), NOW - 30));
  EXPECT_EQ((*jsonio::parse(testing_support::read_file(file)))["windows"][0]["left"], 62.5);
  // A document without limits changes nothing.
  ASSERT_TRUE(quota::claude::tap(data, R"({"session_id":"s-2","model":{"id":"x"}})", NOW + 5));
  EXPECT_EQ((*jsonio::parse(testing_support::read_file(file)))["session_id"], "s-1");
  EXPECT_TRUE(quota::claude::tap(data, "not json", NOW + 5));
}

// The same reading again is not rewritten (the file keeps its inode) until it is REFRESH_SECS
// newer; a changed window or session is written at once.
TEST_F(TapFixture, TheSameReadingIsWrittenOnlyWhenItChangesOrAges) {
  fs::path file = data / "claude-tap/default.json";
  auto inode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  };
  auto updated_at = [&] { return (*jsonio::parse(testing_support::read_file(file)))["updated_at"]; };
  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 37.5), NOW));
  const auto first = inode();

  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 37.5), NOW + 5));
  EXPECT_EQ(inode(), first);
  EXPECT_EQ(updated_at(), NOW);

  struct Case {
    const char* what;
    std::string session;
    double used;
    std::int64_t at;
  } cases[] = {
      {"a window moved", "s-1", 40, NOW + 6},
      {"another session", "s-2", 40, NOW + 7},
      {"the same, aged", "s-2", 40, NOW + 7 + quota::claude::REFRESH_SECS},
  };
  for (const Case& c : cases) {
    auto before = inode();
    ASSERT_TRUE(quota::claude::tap(data, status_line(c.session, c.used), c.at)) << c.what;
    EXPECT_NE(inode(), before) << c.what;
    EXPECT_EQ(updated_at(), c.at) << c.what;
  }
}

// A reading saved while the clock ran a year ahead, then set right: the next status line's
// figures replace it at once, including when they are the same figures (the saved times are
// set right too), instead of waiting a year for the clock to pass the saved ones.
TEST_F(TapFixture, AReadingSavedWhileTheClockRanAheadGivesWayToTheNextOne) {
  const std::int64_t year = 365 * 86400;
  struct Case {
    const char* what;
    double ahead_used;
    std::int64_t ahead_at;
  } cases[] = {
      {"other figures", 90, NOW + year},
      {"the same figures", 20, NOW + year},
      {"other figures, two refreshes ahead", 90, NOW + 2 * quota::claude::REFRESH_SECS},
  };
  for (const Case& c : cases) {
    fs::remove_all(data / "claude-tap");
    ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN, status_line("p-1", c.ahead_used), c.ahead_at));
    ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN, status_line("p-1", 20), NOW)) << c.what;
    auto reading = profile_reading();
    ASSERT_TRUE(reading) << c.what;
    EXPECT_EQ(reading->updated_at, NOW) << c.what;
    ASSERT_FALSE(reading->windows.empty()) << c.what;
    EXPECT_EQ(reading->windows[0].left, 80.0) << c.what;
    for (const auto& [label, at] : reading->observed) EXPECT_EQ(at, NOW) << c.what << ": " << label;
  }
}

// A saved reading dated at the first instant (a damaged file) is as old as can be: the next
// status line is recorded over it and it is too stale to bind.
TEST_F(TapFixture, AReadingDatedAtTheFirstInstantIsTheOldest) {
  const fs::path file = data / "claude-tap/default.json";
  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 20), NOW));
  jsonio::Json saved = *jsonio::parse(testing_support::read_file(file));
  saved["updated_at"] = std::numeric_limits<std::int64_t>::min();
  testing_support::write_file(file, jsonio::compact(saved));
  auto bound = quota::claude::bind_default(data, home.string(), "claude", NOW);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Default Claude usage reading is stale");
  // The same figures again: written, since the saved ones are far more than a refresh old.
  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 20), NOW + 5));
  EXPECT_EQ((*jsonio::parse(testing_support::read_file(file)))["updated_at"], NOW + 5);
}

TEST_F(TapFixture, ProfileReadingCountsOnlyForItsCommittedGeneration) {
  EXPECT_FALSE(profile_reading());
  ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN, status_line("p-1", 10), NOW));
  auto reading = profile_reading();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->updated_at, NOW);
  EXPECT_EQ(reading->windows[0], (quota::Win{"5-hour", 90.0, 1900000800}));
  EXPECT_EQ(reading->observed.at("5-hour"), NOW);

  // A reading of another sign-in replaces the file and is not this account's.
  ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN2, status_line("p-2", 50), NOW + 1));
  EXPECT_FALSE(profile_reading());

  auto bad = quota::claude::tap_profile(data, "../work", GEN, status_line("p-1", 10), NOW);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid account name");
  EXPECT_FALSE(quota::claude::tap_profile(data, "work", "../../x", status_line("p-1", 10), NOW));
  EXPECT_FALSE(fs::exists(data / "claude-tap/work.json"));
}

TEST_F(TapFixture, BindDefaultThenTapDefaultFeedsTheProfile) {
  auto bound = quota::claude::bind_default(data, home.string(), "claude", NOW);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "No default Claude usage reading yet");

  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 20), NOW));
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 601);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Default Claude usage reading is stale");

  // Before the binding the default session's readings go nowhere.
  ASSERT_TRUE(quota::claude::tap_default(data, home.string(), status_line("s-1", 20), NOW));
  EXPECT_FALSE(profile_reading());

  // Earlier sessions, more than a megabyte of them, stay bound beside the new one.
  std::string earlier;
  for (int i = 0; i < 10000; ++i)
    earlier += std::string(earlier.empty() ? "" : ",") + R"("old-)" + std::to_string(i) +
               R"(":{"alias":"home","generation":")" + GEN + R"(","acct":"a1:0000000000000000"})";
  testing_support::write_file(data / "claude-tap/bindings.json", R"({"sessions":{)" + earlier + "}}");
  ASSERT_GT(fs::file_size(data / "claude-tap/bindings.json"), 1u << 20);
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 60);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(*bound, "work");
  auto kept = jsonio::parse(testing_support::read_file(data / "claude-tap/bindings.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["sessions"].size(), 10001u);

  ASSERT_TRUE(quota::claude::tap_default(data, home.string(), status_line("s-1", 25), NOW + 70));
  auto reading = profile_reading();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->windows[0].left, 75.0);
  EXPECT_EQ(reading->session_id, "s-1");

  // Another session of the default environment is not bound.
  ASSERT_TRUE(quota::claude::tap_default(data, home.string(), status_line("s-2", 99), NOW + 80));
  EXPECT_EQ(profile_reading()->windows[0].left, 75.0);

  // Once the default login is another account, its readings stop counting for the profile.
  testing_support::write_file(home / ".claude.json",
                              R"({"oauthAccount":{"emailAddress":"other@example.com","organizationUuid":"org-2"}})");
  ASSERT_TRUE(quota::claude::tap_default(data, home.string(), status_line("s-1", 99), NOW + 90));
  EXPECT_EQ(profile_reading()->windows[0].left, 75.0);
}

TEST_F(TapFixture, BindDefaultRefusals) {
  ASSERT_TRUE(quota::claude::tap(data, R"({"rate_limits":{"five_hour":{"used_percentage":1}}})", NOW));
  auto bound = quota::claude::bind_default(data, home.string(), "claude", NOW);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Default Claude reading has no session ID");

  ASSERT_TRUE(quota::claude::tap(data, status_line("s-1", 20), NOW + 1));
  {
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-test");
    bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "Default Claude environment has an authentication override");
  }
  testing_support::write_file(home / ".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://proxy"}})");
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Default Claude environment has an authentication override");
  fs::remove(home / ".claude/settings.json");

  auth_status("me@example.com", "org-other");
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Legacy status-line session has no verified binding; direct Claude limits do not need it");
  auth_status("me@example.com", "org-1");

  {
    auto held = accounts::store::try_lock(data);
    ASSERT_TRUE(held);
    bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "Account store is busy; retry");
  }

  testing_support::write_file(data / "claude-tap/bindings.json",
                              R"({"sessions":{"s-1":{"alias":"old","generation":")" + GEN2 +
                                  R"(","acct":"a1:0000000000000000"}}})");
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Claude session is already bound to another account");

  // Bindings that cannot be read are never rewritten without the sessions they hold.
  const fs::path bindings = data / "claude-tap/bindings.json";
  for (const std::string& kept : {std::string(R"({"sessions":{"s-9":{"alias":"old")"), std::string(17u << 20, ' ')}) {
    testing_support::write_file(bindings, kept);
    bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "Claude session bindings cannot be read: " + bindings.string());
    EXPECT_TRUE(testing_support::read_file(bindings) == kept);
  }
  fs::remove(bindings);

  accounts::store::Meta meta = *accounts::store::load();
  meta.active.clear();
  ASSERT_TRUE(accounts::store::save(meta));
  bound = quota::claude::bind_default(data, home.string(), "claude", NOW + 2);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Selected Claude profile unavailable");
}

// A direct row written while the clock ran a year ahead, then set right: the status line's
// reading taken since replaces its old figures instead of waiting for the clock to catch up.
TEST_F(TapFixture, AReadingTakenAfterTheClockWentBackReplacesARowFromAhead) {
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  const std::int64_t now = testing_support::unix_now();
  const std::int64_t ahead = now + 365 * 86400;
  quota::Row row;
  row.provider = "claude";
  row.name = "work";
  row.acct = accounts::native_claude::profile_acct("me@example.com", "org-1");
  row.direct = true;
  row.generation = GEN;
  row.windows = {{"5-hour", 95.0, 1900000800}};
  row.window_observed = {{"5-hour", ahead}};
  row.fetched_at = row.last_attempt = ahead;
  quota::cache::Cache cache;
  cache.accounts["claude:work"] = row;
  ASSERT_TRUE(quota::cache::save(data, cache));
  ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN, status_line("p-1", 60), now));

  quota::AccountRef ref;
  ref.provider = "claude";
  ref.name = "work";
  ref.acct = row.acct;
  ref.active = true;
  auto got = quota::run({{ref}}, data, home, quota::refresh_flag(false), false);
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->accounts.at(0).windows.empty());
  EXPECT_EQ(got->accounts.at(0).windows[0].label, "5-hour");
  EXPECT_EQ(got->accounts.at(0).windows[0].left, 40.0);
  EXPECT_LE(*quota::cache::load(data).accounts.at("claude:work").fetched_at, testing_support::unix_now());
}

// A status-line reading saved while the clock ran a year ahead, and no status line since: its
// figures are of no known age, so the run keeps the row's own recent figures and dates instead
// of showing the old reading as current until the clock passes it.
TEST_F(TapFixture, AReadingDatedAheadOfTheClockDoesNotReplaceTheRow) {
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  const std::int64_t now = testing_support::unix_now();
  ASSERT_TRUE(quota::claude::tap_profile(data, "work", GEN, status_line("p-1", 95), now + 365 * 86400));
  quota::Row row;
  row.provider = "claude";
  row.name = "work";
  row.acct = accounts::native_claude::profile_acct("me@example.com", "org-1");
  row.direct = true;
  row.generation = GEN;
  row.windows = {{"5-hour", 40.0, 1900000800}};
  row.window_observed = {{"5-hour", now - 10}};
  row.fetched_at = row.last_attempt = now - 10;
  quota::cache::Cache cache;
  cache.accounts["claude:work"] = row;
  ASSERT_TRUE(quota::cache::save(data, cache));

  quota::AccountRef ref;
  ref.provider = "claude";
  ref.name = "work";
  ref.acct = row.acct;
  ref.active = true;
  for (int run = 0; run < 2; ++run) {
    auto got = quota::run({{ref}}, data, home, quota::refresh_flag(false), false);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->accounts.at(0).windows.size(), 1u) << "run " << run;
    EXPECT_EQ(got->accounts.at(0).windows[0].left, 40.0) << "run " << run;
    EXPECT_LE(*quota::cache::load(data).accounts.at("claude:work").fetched_at, testing_support::unix_now());
  }
}

TEST_F(TapFixture, TakeRowChecksTheCommittedProfile) {
  quota::Row row;
  row.provider = "claude";
  row.name = "work";
  row.acct = accounts::native_claude::profile_acct("me@example.com", "org-1");
  row.direct = true;
  row.generation = GEN;
  row.fetched_at = NOW;
  quota::AccountRef ref;
  ref.provider = "claude";
  ref.name = "work";
  ref.acct = row.acct;
  ref.active = true;

  quota::cache::Cache cache;
  cache.accounts["claude:work"] = row;
  quota::Row kept = quota::take_row(cache, ref);
  EXPECT_EQ(kept.fetched_at, NOW);
  EXPECT_EQ(kept.generation, GEN);

  // Signed in again into a new generation: the old direct data is not this profile's.
  accounts::store::Meta meta = *accounts::store::load();
  meta.find(accounts::Agent::claude, "work")->native_generation = GEN2;
  ASSERT_TRUE(accounts::store::save(meta));
  fs::path folder = data / "claude-profiles/work" / GEN2;
  testing_support::write_file(folder / ".claude.json", IDENTITY);
  cache.accounts["claude:work"] = row;
  quota::Row reset = quota::take_row(cache, ref);
  EXPECT_FALSE(reset.fetched_at);
  EXPECT_EQ(reset.generation, GEN2);
}

}  // namespace
