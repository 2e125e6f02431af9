/*
 * Tests the Cursor quota code against a local HTTPS fake, with tokens in an in-memory Keychain and
 * an approval marker file that has to exist before anything is requested. A reply of the current
 * period is turned into windows of percent left. Usage events are fetched page by page, cached
 * under data, and then priced into a monthly cost. The handler in the fixture checks the path and
 * the token and can be told to fail, so the tests can tell a fresh fetch from a cached answer and
 * from an error.
 */
#include "tests/core/quota/providers/clock.h"
#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "core/platform/keychain_memory.h"
#include "core/quota/cache.h"
#include "core/quota/cursor.h"
#include "tests/support/tempdir.h"
#include "core/usage/cost.h"
#include "core/usage/entry.h"
#include "core/usage/pricing.h"

#include <atomic>

#include <gtest/gtest.h>

namespace {

using jsonio::Json;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

using quota_providers_test::NOW;

// Used amounts become percent left: 1500 of 2000 leaves 25 for Plan, 10 used leaves 90 for Auto,
// 42.5 leaves 57.5 for API, and 1250 of 5000 leaves 75 for On-demand. The cycle times are
// milliseconds written as strings, while windows hold seconds.
const char* PERIOD = R"({"billingCycleStart":"1898000000000","billingCycleEnd":"1900592000000",
  "planUsage":{"totalSpend":1500,"includedSpend":1500,"limit":2000,"autoPercentUsed":10,"apiPercentUsed":42.5,
               "totalPercentUsed":75},
  "spendLimitUsage":{"individualLimit":5000,"individualUsed":1250},"enabled":true})";

// The server's handler reads failing and on_events through this, so both are declared before the
// server and outlive it.
struct CursorFixture : ::testing::Test {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::path home = tmp / "home";
  platform::keychain::MemoryStore keychain;
  platform::keychain::ScopedStore use_keychain{keychain};
  // Every request gets a 500 while this is above zero. The handler does not count it down, so a
  // test has to lower it again itself.
  std::atomic<int> failing{0};
  // Answers the usage event requests. While it is empty they get a 404, so a test sets it before
  // it fetches events.
  std::function<fakes::Reply(const fakes::Seen&)> on_events;
  fakes::HttpsServer server{[this](const fakes::Seen& seen) {
    // Checked before the token, so a failing service answers 500 whatever login was sent.
    if (failing > 0) return fakes::Reply{500, "{}", {}};
    // Only the token that SetUp stores is accepted; any other value gives the 401 that request
    // reports as an expired login.
    if (seen.headers.count("authorization") == 0 || seen.headers.at("authorization") != "Bearer cur-token")
      return fakes::Reply{401, "{}", {}};
    if (seen.path == "/aiserver.v1.DashboardService/GetCurrentPeriodUsage") return fakes::Reply{200, PERIOD, {}};
    if (seen.path == "/aiserver.v1.DashboardService/GetFilteredUsageEvents" && on_events) return on_events(seen);
    return fakes::Reply{404, "{}", {}};
  }};
  // Has to follow server, whose address is known only once it has been constructed.
  ScopedEnv api{"QUILLMORE_CURSOR_API_URL", server.url()};

  // Stores both tokens but not the approval, so every fixture test starts unapproved and calls
  // approve() when it needs requests.
  void SetUp() override {
    platform::keychain::Item access{"cursor-access-token", "cursor-user", std::nullopt};
    platform::keychain::Item refresh{"cursor-refresh-token", "cursor-user", std::nullopt};
    ASSERT_TRUE(keychain.write(access, "cur-token"));
    ASSERT_TRUE(keychain.write(refresh, "cur-refresh"));
  }
  // The marker counts by being there; its content is empty.
  void approve() { testing_support::write_file(data / "cursor-keychain-approved", ""); }
  // Counts the requests to one method by adding each path comparison as 0 or 1, so a test can
  // prove that a cached answer caused no traffic.
  int requests(const std::string& method) {
    int n = 0;
    for (const auto& s : server.requests()) n += s.path == "/aiserver.v1.DashboardService/" + method;
    return n;
  }
};

TEST_F(CursorFixture, NothingIsAskedBeforeApproval) {
  EXPECT_FALSE(quota::cursor::approved(data, home));
  auto got = quota::cursor::request(data, home, "GetCurrentPeriodUsage", Json::object(), NOW);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Cursor Keychain access not approved");
  EXPECT_TRUE(server.requests().empty());
  // Nothing is cached, yet the events are not called stale: without approval a refresh could not
  // be made anyway.
  EXPECT_FALSE(quota::cursor::events_stale(data, home, 0, NOW));

  // Approval is also accepted from this place under home, without a marker in data.
  testing_support::write_file(home / ".local/share/mulvo-personal/accounts/cursor-keychain-approved", "");
  EXPECT_TRUE(quota::cursor::approved(data, home));
}

TEST_F(CursorFixture, CurrentPeriodWindows) {
  approve();
  auto reply = quota::cursor::request(data, home, "GetCurrentPeriodUsage", Json::object(), NOW);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(server.requests()[0].body, "{}");
  auto wins = quota::cursor::windows(*reply);
  ASSERT_TRUE(wins) << wins.error().message;
  EXPECT_EQ(*wins, (std::vector<quota::Win>{{"Plan", 25.0, 1900592000},
                                            {"Auto", 90.0, 1900592000},
                                            {"API", 57.5, 1900592000},
                                            {"On-demand", 75.0, 1900592000}}));
  // With neither plan nor spend figures there is no window to show, which is an error and not an
  // empty list.
  auto none = quota::cursor::windows(*jsonio::parse(R"({"enabled":false})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Cursor usage unavailable");
  // 500 of 2000 spent leaves 75 percent. Without a cycle end the reset time is unknown, and
  // without the Auto and API percentages those windows are left out.
  auto spend_only = quota::cursor::windows(*jsonio::parse(R"({"planUsage":{"includedSpend":500,"limit":2000}})"));
  ASSERT_TRUE(spend_only);
  EXPECT_EQ(*spend_only, (std::vector<quota::Win>{{"Plan", 75.0, std::nullopt}}));
}

TEST(CursorWindows, ZeroValuesLeftOutOfTheReply) {
  // Connect's JSON leaves out a field whose value is zero: a new billing cycle has no spend and
  // no percent used, only its limits.
  struct Case {
    const char* reply;
    std::vector<quota::Win> want;
  };
  // A limit without a spend counts as nothing used, hence 100 percent left. A missing Auto or API
  // percentage adds no window, since there is no limit to show that it applies.
  const Case cases[] = {
      {R"({"billingCycleEnd":"1900592000000","planUsage":{"limit":2000,"remaining":2000}})",
       {{"Plan", 100.0, 1900592000}}},
      {R"({"planUsage":{"limit":2000,"remaining":2000},"spendLimitUsage":{"individualLimit":5000,
          "individualRemaining":5000}})",
       {{"Plan", 100.0, std::nullopt}, {"On-demand", 100.0, std::nullopt}}},
      {R"({"planUsage":{"includedSpend":500,"limit":2000}})", {{"Plan", 75.0, std::nullopt}}},
  };
  for (const Case& c : cases) {
    auto wins = quota::cursor::windows(*jsonio::parse(c.reply));
    ASSERT_TRUE(wins) << c.reply << ": " << wins.error().message;
    EXPECT_EQ(*wins, c.want) << c.reply;
  }
  // A plan without a limit still tells nothing.
  EXPECT_FALSE(quota::cursor::windows(*jsonio::parse(R"({"planUsage":{"remaining":0}})")));
}

TEST_F(CursorFixture, RequestFailures) {
  approve();
  // A method name with path characters is refused with the plain message, without the HTTP status
  // that the next case carries.
  EXPECT_EQ(quota::cursor::request(data, home, "Get/../Other", Json::object(), NOW).error().message,
            "Cursor request failed");
  ++failing;
  EXPECT_EQ(quota::cursor::request(data, home, "GetCurrentPeriodUsage", Json::object(), NOW).error().message,
            "Cursor request failed (HTTP 500)");
  --failing;
  // Replaces the stored token with a JSON value holding another one. The fake accepts only
  // cur-token, so it answers 401.
  platform::keychain::Item access{"cursor-access-token", "cursor-user", std::nullopt};
  ASSERT_TRUE(keychain.write(access, R"({"accessToken":"old-token"})"));
  EXPECT_EQ(quota::cursor::request(data, home, "GetCurrentPeriodUsage", Json::object(), NOW).error().message,
            "Cursor login expired");
}

TEST_F(CursorFixture, BillingCycleStartFromTheCachedRow) {
  // No quota cache has been saved yet, so there is no cycle to derive a start from.
  EXPECT_FALSE(quota::cursor::cycle_start_ms(data));
  quota::cache::Cache cache;
  // The active row has to win: the idle one also has a reset time, 1000, which would give a quite
  // different start.
  quota::Row idle, live;
  idle.provider = live.provider = "cursor";
  idle.windows = {{"Plan", 50, 1000}};
  live.active = true;
  // The first window has no reset time, so the search has to go on to the second.
  live.windows = {{"Plan", 50, std::nullopt}, {"Auto", 20, 1901145600}};  // 2030-03-31T00:00:00Z
  cache.accounts["cursor:a"] = idle;
  cache.accounts["cursor:b"] = live;
  ASSERT_TRUE(quota::cache::save(data, cache));
  // The start is one calendar month before the reset. 31 February does not exist, so the day falls
  // back to the 28th, 2030 being no leap year.
  EXPECT_EQ(quota::cursor::cycle_start_ms(data), std::int64_t(1898467200) * 1000);  // 2030-02-28
}

TEST_F(CursorFixture, UsageEventsOfAServiceWithSmallerPagesAreAllRead) {
  approve();
  // The service sends at most two events a page, whatever page size was asked, and says how many
  // there are in all.
  on_events = [](const fakes::Seen& seen) {
    int page = (*jsonio::parse(seen.body))["page"].get<int>();
    Json list = Json::array();
    // Pages count from 1: page 1 holds events 0 and 1, page 2 holds 2 and 3, and page 3 only event
    // 4, since min(6, 5) ends the loop at 5.
    for (int i = (page - 1) * 2; i < std::min(page * 2, 5); ++i)
      list.push_back({{"timestamp", std::to_string(1'899'500'000'000 + i)}, {"tokenUsage", {{"totalCents", 100}}}});
    return fakes::Reply{200, jsonio::compact({{"totalUsageEventsCount", "5"}, {"usageEventsDisplay", list}}), {}};
  };
  auto events = quota::cursor::usage_events(data, home, 1'899'000'000'000, NOW, true);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(events->size(), 5u);
  // 2 + 2 + 1 events reach the stated total of 5 on the third page. Reading must not stop at a
  // page shorter than the size asked for, because here every page is.
  EXPECT_EQ(requests("GetFilteredUsageEvents"), 3);
  EXPECT_FALSE(quota::cursor::events_stale(data, home, 1'899'000'000'000, NOW));
}

TEST_F(CursorFixture, UsageEventsAreCachedAndFallBack) {
  // The last argument forbids fetching, so without a cache there is nothing to return.
  auto missing = quota::cursor::usage_events(data, home, 0, NOW, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cursor events not fetched yet");

  approve();
  on_events = [](const fakes::Seen& seen) {
    auto body = jsonio::parse(seen.body);
    // The start goes out as a string of milliseconds.
    EXPECT_EQ((*body)["startDate"], "1899000000000");
    // The last event lies before the requested start, so the fetch has to filter what the service
    // sends.
    return fakes::Reply{200, R"({"totalUsageEventsCount":3,"usageEventsDisplay":[
      {"timestamp":"1899500000000","model":"no-such-model","tokenUsage":{"inputTokens":10,"outputTokens":5,"totalCents":12.5}},
      {"timestamp":"1899600000000","model":"claude-4-sonnet","tokenUsage":{"inputTokens":1000,"outputTokens":200,
        "cacheWriteTokens":300,"cacheReadTokens":4000,"totalCents":3}},
      {"timestamp":"1898000000000","model":"old","tokenUsage":{"inputTokens":1}}]})", {}};
  };
  const std::int64_t start = 1'899'000'000'000;
  EXPECT_TRUE(quota::cursor::events_stale(data, home, start, NOW));
  auto events = quota::cursor::usage_events(data, home, start, NOW, true);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u);  // the event before the start is left out
  // Input includes cache traffic: 1000 + 4000 read + 300 written = 5300, and with 200 output the
  // total is 5500. The last field is the event's cents.
  EXPECT_EQ((*events)[1], (quota::cursor::UsageEvent{1899600000000, "claude-4-sonnet", {5300, 4000, 300, 200, 0, 5500}, 3}));
  // The cache is fresh for 300 seconds, and at exactly 300 it is stale. An earlier start is stale
  // at once, because the cached events do not reach back that far.
  EXPECT_FALSE(quota::cursor::events_stale(data, home, start, NOW + 299));
  EXPECT_TRUE(quota::cursor::events_stale(data, home, start, NOW + 300));
  EXPECT_TRUE(quota::cursor::events_stale(data, home, start - 1, NOW));

  // Fresh cache: no request. Stale cache and a failing service: the cached events.
  EXPECT_TRUE(quota::cursor::usage_events(data, home, start, NOW + 10, true));
  EXPECT_EQ(requests("GetFilteredUsageEvents"), 1);
  ++failing;
  // 400 seconds on, the cache is stale and the service answers 500, so old events are returned in
  // place of an error.
  auto fallback = quota::cursor::usage_events(data, home, start, NOW + 400, true);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->size(), 2u);

  // The month's spend: priced from the price table when the model is known, else the cents.
  --failing;
  // 12.5 cents of the event whose model has no listed price.
  double expected = 0.125;
  if (auto price = usage::pricing::embedded().find("claude-4-sonnet")) {
    usage::entry::Usage u;
    // Here input means the uncached tokens only, 5300 - 4000 - 300 = 1000, unlike the event's raw
    // input; passing 5300 would charge the cached tokens twice.
    u.input_tokens = 1000;
    u.output_tokens = 200;
    u.cache_creation_input_tokens = 300;
    u.cache_read_input_tokens = 4000;
    expected += usage::cost::with_pricing(u, *price);
  } else {
    expected += 0.03;
  }
  auto cost = quota::cursor::monthly_cost(data, home, start, NOW + 500);
  ASSERT_TRUE(cost) << cost.error();
  // Rounded to whole cents once, on the sum. Rounding each event first would turn 0.125 into 0.13
  // and could shift the result by a cent.
  EXPECT_DOUBLE_EQ(*cost, std::round(expected * 100) / 100);
}

TEST_F(CursorFixture, SpendingUnavailableWithoutEvents) {
  approve();
  // Unlike the fallback above, no events were ever cached, so a failing service leaves no cost to
  // report, and zero would be misleading.
  ++failing;
  auto cost = quota::cursor::monthly_cost(data, home, 0, NOW);
  ASSERT_FALSE(cost);
  EXPECT_EQ(cost.error(), "Cursor spending unavailable");
}

// An event's value prices cache reads at the input price where the catalogue lists no cache-read
// price (over the context tier at the tier's input price), and at the listed price elsewhere.
TEST(CursorValue, CacheReadsCostInputWhereTheCatalogueListsNoCacheReadPrice) {
  struct Case {
    const char* model;
    quota::cursor::Raw raw;  // input (cached and written included), cached, creation, output
    double dollars;
  } cases[] = {
      // 2000 uncached and 1000 cached at 30 per million, 100 out at 60.
      {"gpt-4", {3000, 1000, 0, 100, 0, 3100}, (2000 * 30 + 1000 * 30 + 100 * 60) / 1e6},
      // Over 272000 tokens of context: 60 per million for uncached and cached input alike.
      {"gpt-5.4-pro", {300000, 200000, 0, 0, 0, 300000}, (100000 * 60 + 200000 * 60) / 1e6},
      // A listed cache-read price stays: 0.3 per million.
      {"claude-sonnet-4", {3000, 1000, 0, 100, 0, 3100}, (2000 * 3 + 1000 * 0.3 + 100 * 15) / 1e6},
  };
  // The 99.0 stands where the event's own cents go. It is far from every expected price, so
  // falling back to it for a listed model would fail the test.
  for (const Case& c : cases) EXPECT_NEAR(quota::cursor::value(c.model, c.raw, 99.0), c.dollars, 1e-12) << c.model;
}

// Numbers of Cursor's replies past what 64 bits hold: a cycle end or an event time that is no
// instant is unknown (the event is left out), and token counts stop at the largest count.
TEST_F(CursorFixture, NumbersPastSixtyFourBits) {
  // The window survives with 90 percent left; only its reset time is unknown.
  auto wins = quota::cursor::windows(Json{{"billingCycleEnd", "1e300"}, {"planUsage", {{"totalPercentUsed", 10}}}});
  ASSERT_TRUE(wins) << wins.error().message;
  ASSERT_EQ(wins->size(), 1u);
  EXPECT_EQ((*wins)[0].resets_at, std::nullopt);

  approve();
  // The reply counts two events but only one has a usable time, and dropping the other must not
  // fail the fetch.
  on_events = [](const fakes::Seen&) {
    return fakes::Reply{200,
                        R"({"totalUsageEventsCount":2,"usageEventsDisplay":[
      {"timestamp":"1e300","model":"m","tokenUsage":{"inputTokens":1}},
      {"timestamp":"1899600000000","model":"m","tokenUsage":{"inputTokens":"1e30","outputTokens":5}}]})",
                        {}};
  };
  auto events = quota::cursor::usage_events(data, home, 0, NOW, true);
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].ts_ms, 1899600000000);
  EXPECT_EQ((*events)[0].raw.input, UINT64_MAX);
  EXPECT_EQ((*events)[0].raw.output, 5u);
  // Adding 5 output tokens to the largest count would wrap round to 4, so the sum has to stop at
  // the limit just as the input does.
  EXPECT_EQ((*events)[0].raw.total, UINT64_MAX);
}

}  // namespace
