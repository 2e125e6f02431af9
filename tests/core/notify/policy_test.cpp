// A phone's switches and quiet hours, and the once-per-fall quota alert.
#include <gtest/gtest.h>

#include "tests/core/notify/fixture.h"
#include "core/notify/watch/policy.h"

namespace {

using namespace notify_test;
namespace policy = notify::watch::policy;

// 2024-01-15 00:00:00 UTC, plus a local minute.
std::int64_t at(int hour, int minute) { return 1705276800 + hour * 3600 + minute * 60; }

// The start minute is already quiet and the end minute no longer is: 22:00 is silent, 08:00
// alerts. The night window runs past midnight, so 07:59 lies inside it although it is less than
// the start.
TEST(NotifyPolicy, QuietHoursAndSwitches) {
  notify::store::Settings night;
  night.quiet_hours = true;  // 22:00 to 08:00
  notify::store::Settings office = night;
  office.quiet_start_minute = 540;
  office.quiet_end_minute = 1020;
  notify::store::Settings never = night;
  // Equal start and end make an empty window, not a whole day: 10:00 is minute 600 and still
  // alerts.
  never.quiet_start_minute = never.quiet_end_minute = 600;
  notify::store::Settings berlin = night;
  berlin.time_zone = "Europe/Berlin";  // UTC+1 in January
  notify::store::Settings unknown = night;
  // Noon is outside the night window, yet the case expects no alert: a time zone that cannot be
  // found silences the phone.
  unknown.time_zone = "Nowhere/Else";
  notify::store::Settings off;
  off.done = false;
  struct Case {
    const notify::store::Settings* s;
    const char* kind;
    std::int64_t now;
    bool want;
  } cases[] = {
      {&night, "blocked", at(21, 59), true}, {&night, "blocked", at(22, 0), false},
      {&night, "blocked", at(7, 59), false}, {&night, "blocked", at(8, 0), true},
      {&office, "done", at(8, 59), true},    {&office, "done", at(9, 0), false},
      {&office, "done", at(16, 59), false},  {&office, "done", at(17, 0), true},
      {&never, "exited", at(10, 0), true},   {&berlin, "quotaLow", at(21, 0), false},
      {&berlin, "quotaLow", at(20, 59), true}, {&unknown, "blocked", at(12, 0), false},
      {&off, "done", at(12, 0), false},      {&off, "blocked", at(12, 0), true},
      {&off, "other", at(12, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(policy::alert_enabled(*c.s, c.kind, c.now), c.want) << c.kind << " " << c.now;
}

// An alert needs a change from not low to low. A first report has nothing to compare with, and a
// repeated low report changes nothing.
TEST(NotifyPolicy, QuotaAlertsGoOutOncePerFallForEachPhone) {
  World world;
  auto a = world.registered("5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a50");
  auto b = world.registered("5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a51");
  policy::QuotaMemory memory;
  std::int64_t now = notify::store::delivery::unix_now();
  auto report = [&](const notify::store::Grant& g, bool low) {
    policy::report_quota(memory, g, "local:claude:work", "claude", low, "This Mac", "SHA256:pin", now);
  };
  report(a, true);  // the first report never alerts
  report(b, false);
  EXPECT_TRUE(world.seen("POST").empty());
  report(a, true);
  report(b, true);  // b fell
  ASSERT_EQ(world.seen("POST").size(), 1u);
  report(a, false);
  report(a, true);  // a recovered and fell again
  report(b, true);
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 2u);
  // The count alone would not show a memory shared by both phones: b's first report would then
  // count as a recovery, and a's two later falls would also make two pushes. Different paths prove
  // that each phone got one.
  EXPECT_NE(posts[0].path, posts[1].path);
  auto opened = open_push(posts[1]);
  EXPECT_EQ(opened.display["title"], "Quota low");
  EXPECT_EQ(opened.display["state"], "quotaLow");
  EXPECT_EQ(opened.display["agent"], "claude");
  EXPECT_EQ(opened.display["route"], (jsonio::Json{{"machine", "SHA256:pin"}, {"pane", ""}}));
  EXPECT_EQ(opened.display["body"], "An account has less than 10% quota remaining");
}

}  // namespace
