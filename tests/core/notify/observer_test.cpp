// The observer's parts that need no clock: subscriptions, bursts of a stream that ends, and
// presence asked of another Mac over (fake) SSH.
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/notify/fixture.h"
#include "core/fsutil/lock.h"
#include "core/machine/profiles.h"
#include "core/mulvo/model_json.h"
#include "core/notify/watch.h"
#include "core/notify/watch/burst.h"

namespace {

using namespace notify_test;
using namespace std::chrono_literals;

// The lists are compared as whole text, so order counts too: five event types that are there even
// without panes, then one status subscription for each pane in the snapshot's order.
TEST(NotifyObserver, SubscriptionsNameEveryPane) {
  mulvo::model::Snapshot empty;
  std::string five =
      R"({"type":"pane.created"},{"type":"pane.closed"},{"type":"pane.exited"},{"type":"pane.agent_detected"},{"type":"pane.updated"})";
  EXPECT_EQ(jsonio::compact(jsonio::Json(notify::watch::subscriptions(empty))), "[" + five + "]");
  mulvo::model::Snapshot two = empty;
  two.panes.resize(2);
  two.panes[0].pane_id = "p1";
  two.panes[1].pane_id = "p2";
  EXPECT_EQ(jsonio::compact(jsonio::Json(notify::watch::subscriptions(two))),
            "[" + five +
                R"(,{"pane_id":"p1","type":"pane.agent_status_changed"},{"pane_id":"p2","type":"pane.agent_status_changed"}])");
}

TEST(NotifyObserver, AStreamThatEndsClosesTheLastBurst) {
  int served = 0;
  // The source gives 7 on its first call and a closed error on every later one. The 7 is already
  // gathered when the error arrives, so it must still come out as a burst, and only the next call
  // reports the end.
  notify::watch::burst::Bursts<int> bursts(
      [&served]() -> std::optional<mulvo::Result<int>> {
        if (served++ == 0) return mulvo::Result<int>(7);
        return mulvo::Result<int>(std::unexpected(mulvo::Error::closed()));
      },
      std::nullopt);
  auto first = bursts.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<int>{7});
  EXPECT_FALSE(bursts.next());
}

// A subscription names its panes, so the first one, made while only p1 exists, cannot cover p2.
// The pane.created event has to lead to a fresh snapshot and a second subscription.
TEST(NotifyObserver, ANewPaneMakesTheObserverSubscribeAgain) {
  World world;
  world.registered("4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f01");
  auto snap = [](std::vector<std::string> ids) {
    mulvo::model::Snapshot s;
    s.protocol = 22;
    for (auto& id : ids) {
      mulvo::model::Pane p;
      p.pane_id = id;
      p.agent_status = mulvo::model::AgentStatus::Working;
      s.panes.push_back(p);
    }
    return jsonio::Json{{"result", {{"snapshot", mulvo::model::to_json(s)}}}};
  };
  // Only the last of the three snapshots lists p2, so the text searched for below cannot come from
  // a subscription built on an earlier one.
  jsonio::Json script = {
      {"methods",
       {{"session.snapshot", {snap({"p1"}), snap({"p1"}), snap({"p1", "p2"})}},
        {"events.subscribe",
         {{"result", {{"type", "subscription_started"}}},
          {"events", {{{"sleep", 0.2}}, {{"event", "pane.created"}, {"data", {{"pane_id", "p2"}}}}}},
          {"after", "hold"}}}}}};
  fs::path socket = world.root() / "home/.config/quillmore/mulvo/sessions/quillmore/mulvo.sock";
  fs::create_directories(socket.parent_path());
  fakes::FakeMulvo mulvo(socket, jsonio::compact(script), world.root());
  auto watch = notify::watch::Watch::start(std::nullopt);
  ASSERT_TRUE(watch) << watch.error();
  const std::string second = R"({"pane_id":"p2","type":"pane.agent_status_changed"})";
  auto end = std::chrono::steady_clock::now() + 60s;
  while (mulvo.log().find(second) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  watch->stop();
  EXPECT_NE(mulvo.log().find(second), std::string::npos) << mulvo.log();
  // A lock that can be taken is held by nobody else, so this keeps the world's folder in place
  // until the observer has let go of it, or until the deadline shared with the wait above has
  // passed.
  while (!fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
}

TEST(NotifyPresence, AnotherMacIsAskedOverSsh) {
  World world;
  fs::path bin = world.root() / "bin", homes = world.root() / "homes", reply = world.root() / "idle-reply";
  fs::create_directories(bin);
  fs::create_symlink(testing_support::tests_dir() / "fakes/ssh", bin / "ssh");
  // The program on the other Mac ignores its arguments and prints the file named by IDLE_REPLY, so
  // each case only has to rewrite that file.
  testing_support::write_file(homes / "u@studio/.local/bin/quillmore", "#!/bin/sh\ncat \"$IDLE_REPLY\"\n");
  fs::permissions(homes / "u@studio/.local/bin/quillmore", fs::perms::owner_all);
  testing_support::write_file(world.root() / "catalog.json",
                              R"([{"id":"m2","label":"Mini","target":"u@mini","session":"default","enabled":false,"selected":false},)"
                              R"({"id":"m1","label":"Studio","target":"u@studio","session":"default","enabled":true,"selected":false}])");
  const char* path = std::getenv("PATH");
  // The fake's folder comes first so that it shadows the real ssh; the old path stays behind it
  // because the scripts still need tools such as cat.
  ScopedEnv env_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  ScopedEnv env_homes("FAKE_SSH_HOMES", homes.string());
  ScopedEnv env_log("FAKE_SSH_LOG", (world.root() / "ssh.log").string());
  ScopedEnv env_reply("IDLE_REPLY", reply.string());
  ScopedEnv env_runtime("XDG_RUNTIME_DIR", world.root().string());
  ScopedEnv env_mulvo("TAMBERLY_MULVO", fakes::mulvo_program().string());
  ScopedEnv env_catalog("FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string());
  machine::profiles::forget_list();

  machine::devices::Device device;
  device.fp = PHONE;
  device.machines = {{"m2", "Mini", "u@mini", "default", false, false},
                     {"m1", "Studio", "u@studio", "default", true, false}};
  // Twelve idle seconds count as present, 300 do not. A reply without a non-negative whole number
  // counts as absent too: 12.0 is refused although it equals the 12 of the first case.
  struct Case {
    std::string reply;
    bool present;
  } cases[] = {{R"({"idleSeconds":12})", true}, {R"({"idleSeconds":300})", false},
               {R"({"idleSeconds":12.0})", false}, {R"({"idleSeconds":-1})", false},
               {"[12]", false},                    {"{}", false}};
  for (const auto& c : cases) {
    notify::idle::forget_answers();
    testing_support::write_file(reply, c.reply + "\n");
    EXPECT_EQ(notify::idle::active_mac(device), c.present) << c.reply;
  }
  std::string log = testing_support::read_file(world.root() / "ssh.log");
  EXPECT_EQ(log.find("u@mini"), std::string::npos);  // disabled: never asked
  EXPECT_NE(log.find("u@studio"), std::string::npos);
  // Each argument stands in single quotes and the command is quoted once more, which turns every
  // inner quote into '\''. The text looked for is 'notify' 'idle' '--json' in that form.
  EXPECT_NE(log.find("notify'\\'' '\\''idle'\\'' '\\''--json"), std::string::npos) << log;
  machine::profiles::forget_list();
}

}  // namespace
