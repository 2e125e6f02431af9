#include "core/accounts/keychain.h"
#include "tests/core/quota/providers/clock.h"
#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/quota/claude_direct_json.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using jsonio::Json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace cd = quota::claude_direct;
namespace fs = std::filesystem;

using quota_providers_test::NOW;

Json credential(const std::string& access, const std::string& refresh, std::int64_t expires_at_ms) {
  return {{"claudeAiOauth",
           {{"accessToken", access},
            {"refreshToken", refresh},
            {"expiresAt", expires_at_ms},
            {"scopes", {"user:inference", "user:profile"}},
            {"subscriptionType", "max"}}}};
}

const char* PROFILE = R"({"account":{"uuid":"U1","has_claude_max":true,"has_claude_pro":false},
  "organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})";

const char* USAGE = R"({"five_hour":{"utilization":20.0,"resets_at":"2030-03-17T18:00:00Z"},
  "seven_day":{"utilization":55.5,"resets_at":"2030-03-20T00:00:00+00:00"},
  "seven_day_oauth_apps":null,"seven_day_opus":{"utilization":100,"resets_at":null},
  "reset_credits":["2030-03-18T00:00:00Z"],"fable_reset_credits":[{"resets_at":1900000500}]})";

TEST(ClaudeWindows, ResetTimesOfEveryShape) {
  struct Case {
    const char* resets_at;  // as JSON
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {R"("2030-03-17T18:00:00Z")", 1900000800},
      {R"("2030-03-17T18:00:00.452394+00:00")", 1900000800},
      {"1900000800", 1900000800},
      {"1900000800.9", 1900000800},
      {R"({"resets_at":1900000800})", 1900000800},
      {"null", std::nullopt},
      {R"("soon")", std::nullopt},
      // Numbers no clock reaches are no reset time, not one wrapped round to another.
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"18446744073709551615", std::nullopt},
      // A count past ten thousand million seconds (the year 2286) is one in milliseconds.
      {"1900000800000", 1900000800},
      {"1900000800999", 1900000800},
      {"1900000800000.0", 1900000800},
      {R"({"resets_at":1900000800000})", 1900000800},
      {"10000000000", 10000000000},
      {"10000000001", 10000000},
      {"9223372036854775807", 9223372036854775},
  };
  for (const Case& c : cases) {
    auto usage = jsonio::parse(std::string(R"({"five_hour":{"utilization":20,"resets_at":)") + c.resets_at + "}}");
    ASSERT_TRUE(usage) << c.resets_at;
    auto wins = cd::windows(*usage);
    ASSERT_TRUE(wins) << c.resets_at;
    ASSERT_EQ(wins->size(), 1u);
    EXPECT_EQ((*wins)[0].resets_at, c.want) << c.resets_at;
    EXPECT_EQ((*wins)[0].left, 80.0);
  }
}

// A Claude API on 127.0.0.1: the profile, the usage and the token endpoints, with the tokens it
// currently accepts.
struct ClaudeFixture : ::testing::Test {
  TempDir tmp;
  fs::path profile_dir = tmp / "profile";
  ScopedEnv vhome{"VOSSALINE_HOME", (tmp / "data").string()};
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};

  std::mutex mu;
  std::string valid_token = "access-1";
  std::function<fakes::Reply(const fakes::Seen&)> on_usage;
  std::function<void()> during_refresh;
  std::atomic<int> refreshes{0};
  std::string expires_in = "28800";  // the token endpoint's lifetime of a new login, as JSON

  fakes::HttpsServer server{[this](const fakes::Seen& seen) { return handle(seen); }};
  ScopedEnv api{"QUILLMORE_CLAUDE_API_URL", server.url()};

  fakes::Reply handle(const fakes::Seen& seen) {
    std::string auth = seen.headers.count("authorization") ? seen.headers.at("authorization") : "";
    if (seen.path == "/v1/oauth/token") {
      ++refreshes;
      if (during_refresh) during_refresh();
      auto body = jsonio::parse(seen.body);
      if (!body || (*body)["refresh_token"] != "refresh-1") return {400, R"({"error":"invalid_grant"})", {}};
      std::lock_guard lock(mu);
      valid_token = "access-2";
      return {200, R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":)" + expires_in + "}", {}};
    }
    {
      std::lock_guard lock(mu);
      if (auth != "Bearer " + valid_token) return {401, R"({"error":"expired"})", {}};
    }
    if (seen.path == "/api/oauth/profile") return {200, PROFILE, {}};
    if (seen.path == "/api/oauth/usage") return on_usage ? on_usage(seen) : fakes::Reply{200, USAGE, {}};
    return {404, "", {}};
  }

  void store(const Json& cred) { testing_support::write_file(profile_dir / ".credentials.json", jsonio::compact(cred)); }
  Json stored() { return *jsonio::parse(testing_support::read_file(profile_dir / ".credentials.json")); }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& s : server.requests()) n += s.path == path;
    return n;
  }
};

TEST_F(ClaudeFixture, ReadsWindowsResetsAndTier) {
  store(credential("access-1", "refresh-1", (NOW + 3600) * 1000));
  auto stored_login = cd::source(profile_dir);
  ASSERT_TRUE(stored_login) << stored_login.error().message;
  auto got = cd::read(*stored_login, "U1", NOW, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->fetched.windows,
            (std::vector<quota::Win>{{"5-hour", 80.0, 1900000800}, {"7-day", 44.5, 1900195200}, {"7-day Opus", 0.0, std::nullopt}}));
  EXPECT_EQ(got->fetched.resets, (std::vector<std::int64_t>{1900022400}));
  EXPECT_EQ(got->fable_resets, (std::vector<std::int64_t>{1900000500}));
  EXPECT_EQ(got->fetched.tier, "Max 20x");
  EXPECT_FALSE(got->credential);
  EXPECT_EQ(refreshes, 0);
  auto usage = server.requests();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(count("/api/oauth/usage"), 1);
  for (const auto& s : usage) {
    if (s.path == "/api/oauth/usage") {
      EXPECT_EQ(s.target, "/api/oauth/usage?cedar_ember=1&skip_spend=1");
    }
  }
}

TEST_F(ClaudeFixture, RateLimitKeepsTheOldWindowsAndRecordsTheRetryTime) {
  store(credential("access-1", "refresh-1", (NOW + 3600) * 1000));
  on_usage = [](const fakes::Seen&) { return fakes::Reply{429, "{}", {{"Retry-After", "120"}}}; };
  auto got = cd::read(*cd::source(profile_dir), "U1", NOW, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (quota::Fail{"Claude rate limited", NOW + 120, true}));

  quota::Row row;
  row.windows = {{"5-hour", 70, 1900100000}};
  row.fetched_at = NOW - 400;
  quota::Row before = row;
  quota::apply(row, std::unexpected(got.error()), NOW);
  EXPECT_EQ(row.windows, before.windows);
  EXPECT_EQ(row.fetched_at, before.fetched_at);
  EXPECT_EQ(row.retry_at, NOW + 120);
  EXPECT_TRUE(row.rate_limited);
  EXPECT_EQ(row.error, "Claude rate limited");
  // Even a forced refresh waits for the provider's retry time.
  EXPECT_FALSE(quota::due(row, NOW + 61, 120, true));
  EXPECT_TRUE(quota::due(row, NOW + 120, 120, true));
}

TEST_F(ClaudeFixture, ExpiredTokenIsRefreshedOnceAndTheUsageAskedAgain) {
  // The stored expiry says fresh, but the service has already dropped the token.
  store(credential("access-1", "refresh-1", (NOW + 3600) * 1000));
  {
    std::lock_guard lock(mu);
    valid_token = "access-0";
  }
  // Verification sees the expired token, refreshes, then the usage request succeeds.
  auto got = cd::read(*cd::source(profile_dir), "U1", NOW, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(refreshes, 1);
  ASSERT_TRUE(got->credential);
  Json saved = stored();
  EXPECT_EQ(saved["claudeAiOauth"]["accessToken"], "access-2");
  EXPECT_EQ(saved["claudeAiOauth"]["refreshToken"], "refresh-2");
  EXPECT_EQ(saved["claudeAiOauth"]["expiresAt"], (NOW + 28800) * 1000);
  EXPECT_EQ(saved["claudeAiOauth"]["subscriptionType"], "max");  // other members are kept
  EXPECT_FALSE(saved.contains("_mulvoIdentityPending"));
  EXPECT_FALSE(saved.contains("_mulvoPreviousRefreshHash"));
  EXPECT_EQ(keychain.size(), 0u);  // the refresh journal is gone
}

// A token endpoint whose lifetime for the new login is too large to make an expiry: the new
// tokens are saved and the stored expiry stays as it was.
TEST_F(ClaudeFixture, RefreshWithALifetimeTooLargeKeepsTheStoredExpiry) {
  for (const char* lifetime : {"1e300", "9300000000000000", "18446744073709551615"}) {
    store(credential("access-1", "refresh-1", (NOW - 10) * 1000));
    {
      std::lock_guard lock(mu);
      valid_token = "access-1";
    }
    expires_in = lifetime;
    auto src = cd::source(profile_dir);
    ASSERT_TRUE(src) << src.error().message;
    auto got = cd::refresh(src->source, src->credential, "U1", NOW, true);
    ASSERT_TRUE(got) << lifetime << ": " << got.error().message;
    Json saved = stored();
    EXPECT_EQ(saved["claudeAiOauth"]["accessToken"], "access-2") << lifetime;
    EXPECT_EQ(saved["claudeAiOauth"]["expiresAt"], (NOW - 10) * 1000) << lifetime;
  }
}

TEST_F(ClaudeFixture, UsageRefusedWithUnauthorizedTriggersOneRefreshAndRetry) {
  store(credential("access-1", "refresh-1", (NOW + 3600) * 1000));
  std::atomic<int> usage_calls{0};
  // The first usage request is refused although the profile check passed just before.
  on_usage = [&](const fakes::Seen& seen) {
    if (usage_calls++ == 0) return fakes::Reply{401, "{}", {}};
    EXPECT_EQ(seen.headers.at("authorization"), "Bearer access-2");
    return fakes::Reply{200, USAGE, {}};
  };
  auto got = cd::read(*cd::source(profile_dir), "U1", NOW, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(usage_calls, 2);
  EXPECT_EQ(stored()["claudeAiOauth"]["accessToken"], "access-2");

  // A second refusal after that one refresh is the fetch's failure; no further refresh.
  store(credential("access-2", "refresh-2", (NOW + 3600) * 1000));
  usage_calls = 0;
  on_usage = [&](const fakes::Seen&) {
    ++usage_calls;
    return fakes::Reply{401, "{}", {}};
  };
  auto again = cd::read(*cd::source(profile_dir), "U1", NOW, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Claude sign-in expired; sign in again");  // refresh-2 is refused
  EXPECT_EQ(usage_calls, 1);
  EXPECT_EQ(refreshes, 2);
}

TEST_F(ClaudeFixture, RefreshRacingAChangedLoginWritesNothing) {
  Json mine = credential("access-1", "refresh-1", (NOW + 10) * 1000);
  Json theirs = credential("access-9", "refresh-9", (NOW + 7200) * 1000);
  store(mine);
  // Claude Code refreshes the same login while our exchange is in flight.
  during_refresh = [&] { store(theirs); };
  auto got = cd::refresh(cd::source(profile_dir)->source, mine, "U1", NOW, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Claude login changed during refresh");
  EXPECT_EQ(stored(), theirs);
  EXPECT_EQ(keychain.size(), 0u);
}

TEST_F(ClaudeFixture, RefreshWhoseStoreCannotBeReadAfterTheExchangeIsFinishedLater) {
  Json mine = credential("access-1", "refresh-1", (NOW + 10) * 1000);
  store(mine);
  // The credentials file is away for a moment while the exchange is in flight.
  during_refresh = [&] { fs::rename(profile_dir / ".credentials.json", tmp / "away.json"); };
  auto got = cd::refresh(cd::source(profile_dir)->source, mine, "U1", NOW, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, cd::fetch::CREDENTIALS_UNAVAILABLE);
  // The exchange used refresh-1 up: the next look at the store saves the login it gave.
  fs::rename(tmp / "away.json", profile_dir / ".credentials.json");
  auto again = cd::source(profile_dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(stored()["claudeAiOauth"]["refreshToken"], "refresh-2");
  EXPECT_EQ(keychain.size(), 0u);
}

TEST_F(ClaudeFixture, LookingWhileTheStoreIsStillAwayKeepsTheRefreshJournal) {
  Json mine = credential("access-1", "refresh-1", (NOW + 10) * 1000);
  store(mine);
  during_refresh = [&] { fs::rename(profile_dir / ".credentials.json", tmp / "away.json"); };
  ASSERT_FALSE(cd::refresh(cd::source(profile_dir)->source, mine, "U1", NOW, true));
  ScopedEnv user{"USER", "tester"};  // with no file, the look goes to the login item
  // A look while nothing is stored cannot tell whether the login moved on: the journal, the only
  // copy of the tokens that replaced the used-up refresh-1, must survive it.
  auto away = cd::source(profile_dir);
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message, cd::fetch::CREDENTIALS_UNAVAILABLE);
  EXPECT_EQ(keychain.size(), 1u);
  fs::rename(tmp / "away.json", profile_dir / ".credentials.json");
  auto again = cd::source(profile_dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(stored()["claudeAiOauth"]["refreshToken"], "refresh-2");
  EXPECT_EQ(keychain.size(), 0u);
}

TEST_F(ClaudeFixture, VerificationNeverRefreshes) {
  store(credential("access-1", "refresh-1", (NOW + 30) * 1000));  // about to expire
  auto got = cd::read(*cd::source(profile_dir), "U1", NOW, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Claude login in use");
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClaudeFixture, ProfileOfAnotherAccountIsRefused) {
  store(credential("access-1", "refresh-1", (NOW + 3600) * 1000));
  auto got = cd::read(*cd::source(profile_dir), "U2", NOW, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Claude profile identity changed");
  EXPECT_EQ(count("/api/oauth/usage"), 0);
}

TEST_F(ClaudeFixture, PendingIdentityIsSettledBeforeTheUsage) {
  Json pending = credential("access-1", "refresh-1", (NOW + 3600) * 1000);
  pending["_mulvoIdentityPending"] = true;
  pending["_mulvoPreviousRefreshHash"] = "abc";
  store(pending);
  auto got = cd::read(*cd::source(profile_dir), "U1", NOW, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(stored(), credential("access-1", "refresh-1", (NOW + 3600) * 1000));
}

TEST_F(ClaudeFixture, InterruptedRefreshIsFinishedFromTheJournal) {
  Json old_login = credential("access-1", "refresh-1", (NOW - 10) * 1000);
  store(old_login);
  Json refreshed = credential("access-2", "refresh-2", (NOW + 3600) * 1000);
  refreshed["_mulvoIdentityPending"] = true;
  std::string service = *accounts::service();
  std::string journal = "claude-refresh:" + cd::folder_key(profile_dir);

  // A journal written for another refresh token (the store has moved on) is dropped unused.
  refreshed["_mulvoPreviousRefreshHash"] = "47a07fe72c52e0361b80d253f57f3a288b37c67c516a51a6a3adcda2bbad5b2e";
  ASSERT_TRUE(accounts::keychain::write_json(service, journal, refreshed));
  auto src = cd::source(profile_dir);
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(src->credential, old_login);
  EXPECT_EQ(stored(), old_login);
  EXPECT_EQ(keychain.size(), 0u);

  // New tokens whose exchange used up the stored "refresh-1" (its SHA-256 below) but never
  // reached the store: the next look at the login finishes the save.
  refreshed["_mulvoPreviousRefreshHash"] = "bd473e5dcdce2510c2df4f0c5a54a605fa3647fe74afae20a8cdb8b91b1a1f63";
  ASSERT_TRUE(accounts::keychain::write_json(service, journal, refreshed));
  src = cd::source(profile_dir);
  ASSERT_TRUE(src) << src.error().message;
  EXPECT_EQ(src->credential, refreshed);
  EXPECT_EQ(stored(), refreshed);
  EXPECT_EQ(keychain.size(), 0u);

  // The read then confirms the new token's account and drops the markers.
  {
    std::lock_guard lock(mu);
    valid_token = "access-2";
  }
  auto got = cd::read(*src, "U1", NOW, true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(stored(), credential("access-2", "refresh-2", (NOW + 3600) * 1000));
  EXPECT_EQ(refreshes, 0);
}

// A reset time of the reply that is no 64-bit instant is unknown, never a made-up one.
TEST(ClaudeWindows, ResetTimesOutsideTheRangeAreUnknown) {
  struct Case {
    Json resets_at;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {9.3e18, std::nullopt},
      {1900000000.5, 1900000000},
      {"2030-03-17T18:00:00Z", 1900000800},
  };
  for (const Case& c : cases) {
    auto wins = cd::windows(Json{{"five_hour", {{"utilization", 20.0}, {"resets_at", c.resets_at}}}});
    ASSERT_TRUE(wins) << c.resets_at.dump();
    ASSERT_EQ(wins->size(), 1u);
    EXPECT_EQ((*wins)[0].resets_at, c.expected) << c.resets_at.dump();
  }
}

}  // namespace
