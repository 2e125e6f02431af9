// The quota commands through the dispatcher in an empty private home: the report's form, the
// argument rules and a run that cannot use its data folder.
#include <gtest/gtest.h>

#include <thread>

#include "tests/desktop/harness.h"
#include "core/fsutil/lock.h"
#include "core/jsonio.h"
#include "core/process/child.h"
#include "tests/support/tempdir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

using harness::err;
using harness::ok;

// Member order matters: the folder comes first because the variables are built from its path, and
// the app comes last so that it is constructed and destroyed under the private home.
struct QuotaCommands : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv codex{"CODEX_HOME", std::nullopt};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
  harness::App app;
  // Only the home is created. The data folder stays missing, so a test can make it or put a plain
  // file in its place.
  QuotaCommands() { std::filesystem::create_directories(dir / "home"); }
};

TEST_F(QuotaCommands, ReportsWithoutMachineOrUsage) {
  for (std::string args : {R"({"refresh":false})", R"({"refresh":true})"}) {
    auto report = jsonio::parse(ok(app.call("quota_get", args)));
    ASSERT_TRUE(report && report->is_object()) << ok(app.call("quota_get", args));
    // `contains` is true even for a null value, so the key has to be left out altogether.
    EXPECT_FALSE(report->contains("machine")) << report->dump();
    EXPECT_FALSE(report->contains("usage")) << report->dump();
  }
  // Null counts as absent, and an account this empty home doesn't have still gets a report, not an
  // error.
  for (std::string args : {"{}", R"({"provider":null,"account":null})", R"({"provider":"codex"})",
                           R"({"provider":"codex","account":"work"})", R"({"account":""})"}) {
    auto report = jsonio::parse(ok(app.call("usage_refresh", args)));
    ASSERT_TRUE(report && report->is_object()) << args;
    EXPECT_FALSE(report->contains("machine")) << args;
  }
  EXPECT_EQ(err(app.call("usage_refresh", R"({"provider":3})")),
            "invalid args `provider` for command `usage_refresh`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(err(app.call("quota_get", "{}")),
            "invalid args `refresh` for command `quota_get`: command quota_get missing required key refresh");
}

TEST_F(QuotaCommands, ARunThatCannotUseItsFolderSaysSo) {
  // Nothing can be created beneath a plain file, whatever the user's permissions, so the failure
  // also happens for root.
  testing_support::write_file(dir / "data", "a file where the data folder should be");
  auto error = err(app.call("quota_get", R"({"refresh":false})"));
  EXPECT_TRUE(error.starts_with("quota cache: ")) << error;
}

}  // namespace

namespace {

TEST_F(QuotaCommands, FleetWithoutMachinesHasTheSixKeys) {
  ScopedEnv mulvo{"TAMBERLY_MULVO", "/nonexistent/mulvo"};  // an unreadable catalogue is an empty one
  auto view = jsonio::parse(ok(app.call("quota_fleet", R"({"refresh":false})")));
  ASSERT_TRUE(view && view->is_object()) << ok(app.call("quota_fleet", R"({"refresh":false})"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : view->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generated_at", "month", "machines", "accounts", "total"}));
  // The first call may have created the data folder by now, so the failing case needs a second
  // name.
  testing_support::write_file(dir / "data2", "x");
  // The app was built under the old value, so the error below also shows that the folder is looked
  // up at each call.
  ScopedEnv broken{"VOSSALINE_HOME", (dir / "data2").string()};
  EXPECT_TRUE(err(app.call("quota_fleet", R"({"refresh":true})")).starts_with("quota cache: "));
}

}  // namespace

namespace {

// Another program holds quota-cache.lock past the 3 s a run waits: both quota commands answer
// from the cache as it is, with the due account loading, asking no one and writing nothing.
TEST_F(QuotaCommands, BusyCacheLockGivesTheReadOnlyAnswer) {
  ScopedEnv mulvo{"TAMBERLY_MULVO", "/nonexistent/mulvo"};
  std::filesystem::create_directories(dir / "home/.gemini/antigravity");  // one Antigravity account
  // flock creates the lock file but not the folder around it.
  std::filesystem::create_directories(dir / "data");
  // Sixty seconds outlast the polling below, about 5 s, plus both commands' 3 s waits.
  process::Command holder("flock", {(dir / "data/quota-cache.lock").string(), "sleep", "60"});
  // sleep inherits the locked descriptor from flock, so killing flock alone would leave the lock
  // held until sleep ends.
  holder.new_process_group = true;  // killed whole below
  holder.in = holder.out = holder.err = process::Stdio::null();
  auto child = process::Child::spawn(holder);
  ASSERT_TRUE(child);
  // A successful try means the holder isn't there yet; that lock is a temporary, released before
  // the pause, so the holder can take it.
  for (int i = 0; i < 500 && fsutil::FileLock::try_lock(dir / "data/quota-cache.lock", 0600); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  harness::Replies replies;
  // Both calls are sent before either reply is awaited, so the replies may come in either order.
  for (std::string name : {"quota_get", "quota_fleet"})
    ASSERT_TRUE(dispatch(app.handle, Call{name, R"({"refresh":true})", "main", replies.responder()}));
  replies.wait(2);
  // Must follow the wait: freeing the lock earlier would let a run take it and refresh for real.
  child->kill_and_reap();
  for (const auto& reply : replies.got) {
    ASSERT_TRUE(reply) << reply.error();
    auto doc = jsonio::parse(*reply);
    ASSERT_TRUE(doc) << *reply;
    // Tells the replies apart by content, since their order isn't fixed.
    if (doc->contains("total")) {  // the fleet view over this computer's read-only run
      EXPECT_TRUE((*doc)["machines"][0]["local"].get<bool>()) << *reply;
      continue;
    }
    ASSERT_EQ((*doc)["accounts"].size(), 1u) << *reply;
    EXPECT_EQ((*doc)["accounts"][0]["provider"], "antigravity") << *reply;
    EXPECT_EQ((*doc)["accounts"][0]["state"], (jsonio::Json{{"kind", "loading"}})) << *reply;
    EXPECT_EQ((*doc)["accounts"][0]["note"], "refreshing") << *reply;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/quota-cache.json"));
}

}  // namespace
