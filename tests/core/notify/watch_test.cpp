// The alert decision and the watcher, fed by the fake multiplexer and delivering to the relay on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/notify/fixture.h"
#include "core/fsutil/lock.h"
#include "core/machine/identity.h"
#include "core/mulvo/model_json.h"
#include "core/notify/watch.h"
#include "core/notify/watch/activity.h"
#include "core/notify/watch/delivery.h"

namespace {

using namespace notify_test;
using namespace std::chrono_literals;
using mulvo::model::AgentStatus;
using mulvo::model::Pane;
namespace delivery = notify::watch::delivery;

constexpr const char* A = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c01";
constexpr const char* B = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c02";
constexpr const char* C = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c03";

Pane pane(const std::string& id, AgentStatus status, std::optional<std::string> agent = "claude",
          std::optional<std::string> title = "Fix the build") {
  Pane p;
  p.pane_id = id;
  p.agent_status = status;
  p.agent = agent;
  p.title = title;
  return p;
}

mulvo::model::Snapshot snapshot(std::vector<Pane> panes) {
  mulvo::model::Snapshot s;
  s.version = "fake";
  s.protocol = 22;
  s.panes = std::move(panes);
  return s;
}

// Builds the fake's reply to `pane.read_passive`, with the screen text at result.read.text, where
// the client looks for it.
std::string read_passive_script(const std::string& screen) {
  jsonio::Json script = {{"methods", {{"pane.read_passive", {{"result", {{"read", {{"text", screen}}}}}}}}}};
  return jsonio::compact(script);
}

// Runs `emit` for one burst with fresh observer memory unless given.
struct Emitter {
  // These last as long as the Emitter. Two bursts through one object share the record of alerts
  // already sent, while a new `Emitter{}` starts without it.
  delivery::AlertMemory memory;
  delivery::PaneTimes working_since, unblocked_at;
  void operator()(const std::vector<Pane>& before, const std::vector<Pane>& after, const mulvo::api::Client& client,
                  std::vector<std::string> exited = {}) {
    delivery::emit(before, after, "local", "This Mac", exited, memory, working_since, unblocked_at, client);
  }
};

// Opens the pushes in the order the relay received them, so a test can compare both their texts
// and their sequence.
std::vector<std::string> bodies(const World& world) {
  std::vector<std::string> out;
  for (const auto& post : world.seen("POST")) out.push_back(open_push(post).display["body"].get<std::string>());
  return out;
}

TEST(NotifyEmit, NeedsYouCarriesThePanesQuestionAndReadsItOnce) {
  World world;
  world.registered(A);
  world.pair_phone("SHA256:second", {"local"});
  ASSERT_TRUE(notify::store::register_phone(world.registration(B, "SHA256:second")));
  // The question stands inside box-drawing borders, followed by a carriage return and a blank
  // line; the alert's body must be the bare sentence.
  fakes::FakeMulvo mulvo(world.root() / "m.sock",
                         read_passive_script("building...\n\u2502 Do you want to proceed? \u2502\r\n\n"), world.root());
  mulvo::api::Client client(mulvo.socket());
  Emitter emit;
  // p1 going from working to blocked is what raises the alert. p2 is new in this burst and raises
  // nothing, but it is counted, hence 1 working and 1 blocked below.
  emit({pane("p1", AgentStatus::Working)}, {pane("p1", AgentStatus::Blocked), pane("p2", AgentStatus::Working)}, client);

  auto posts = world.seen("POST");
  // One push for each of the two registered phones.
  ASSERT_EQ(posts.size(), 2u);
  auto opened = open_push(posts[0]);
  EXPECT_EQ(opened.display["state"], "blocked");
  EXPECT_EQ(opened.display["body"], "Do you want to proceed?");
  EXPECT_EQ(opened.display["title"], "Fix the build");
  EXPECT_EQ(opened.display["machine"], "This Mac");
  EXPECT_EQ(opened.display["working"], 1);
  EXPECT_EQ(opened.display["blocked"], 1);
  EXPECT_EQ(opened.display["route"]["machine"], *machine::id());
  EXPECT_EQ(opened.display["route"]["pane"], "p1");
  std::string log = mulvo.log();
  // The fake logs one line for each request, so a single newline shows that the screen was read
  // once and the text shared by both phones.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(R"("params":{"format":"text","lines":60,"pane_id":"p1","source":"recent","strip_ansi":true})"),
            std::string::npos)
      << log;

  // Within 30 s the same alert is not sent again.
  emit({pane("p1", AgentStatus::Working)}, {pane("p1", AgentStatus::Blocked)}, client);
  EXPECT_EQ(world.seen("POST").size(), 2u);
}

TEST(NotifyEmit, ScreenAskPrefersACommandNearTheBottom) {
  World world;
  // In the first case the command line wins although a question stands above it, and its trailing
  // blanks are cut: "$ rm -rf build  " becomes "Run · rm -rf build". The second shows that plain
  // bars are stripped as borders and that the question need not be on the last line. Without
  // either, there is no text at all.
  struct Case {
    std::string screen;
    std::optional<std::string> want;
  } cases[] = {
      {"Allow this?\n$ rm -rf build  \n\u2503 waiting", "Run \u00b7 rm -rf build"},
      {"| Shall I continue? |\nthinking", "Shall I continue?"},
      {"no question here", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fake takes over the same socket path for each case; the one before it ended with its
    // loop pass.
    fakes::FakeMulvo mulvo(world.root() / "m.sock", read_passive_script(c.screen), world.root());
    EXPECT_EQ(delivery::screen_ask(mulvo::api::Client(mulvo.socket()), "p1"), c.want) << c.screen;
  }
}

TEST(NotifyEmit, DoneNeedsTwoMinutesOfWorkAndExitsAreReported) {
  World world;
  world.registered(A);
  fakes::FakeMulvo mulvo(world.root() / "m.sock", R"({"methods":{}})", world.root());
  mulvo::api::Client client(mulvo.socket());
  Emitter emit;
  // One second short of the two minutes, so nothing is sent. The 120 s given to p2 below is just
  // enough.
  emit.working_since["p1"] = delivery::Clock::now() - 119s;
  emit({pane("p1", AgentStatus::Working)}, {pane("p1", AgentStatus::Done)}, client);
  EXPECT_TRUE(world.seen("POST").empty());
  emit.working_since["p2"] = delivery::Clock::now() - 120s;
  emit({pane("p2", AgentStatus::Working, "codex")}, {pane("p2", AgentStatus::Done, "codex")}, client);
  // Never seen working: done counts.
  emit({pane("p3", AgentStatus::Idle, "\u00dfagent")}, {pane("p3", AgentStatus::Done, "\u00dfagent")}, client);
  // Gone with its exit event while working; gone while done raises nothing.
  emit({pane("p4", AgentStatus::Working), pane("p5", AgentStatus::Done)}, {}, client, {"p4", "p5"});
  // An exited pane that shows a restore error.
  auto broken = pane("p6", AgentStatus::Idle, std::nullopt);
  // p6 is still listed after its exit, unlike p4, which is missing from `after`. The two routes
  // give different sentences: "Agent exited" here and "An agent exited" for p4.
  broken.restore_error = "exited 1";
  emit({pane("p6", AgentStatus::Working)}, {broken}, client, {"p6"});
  // Already blocked when first seen: nothing.
  emit({}, {pane("p7", AgentStatus::Blocked)}, client);
  // p1, p5 and p7 leave no trace in this list. Capitalising the agent's name turns "ß" into "SS",
  // so "ßagent" is shown as "SSagent".
  EXPECT_EQ(bodies(world), (std::vector<std::string>{"Codex is done", "SSagent is done", "An agent exited",
                                                      "Agent exited"}));
}

TEST(NotifyEmit, PresenceAndSwitchesOfEachPhone) {
  World world;
  auto g = world.registered(A);
  // With the lease over, whether this phone is alerted depends on somebody being at the Mac, which
  // the probes below decide.
  g.active_only = true;
  g.active_until = 0;  // lease over
  ASSERT_TRUE(notify::store::save(notify::store::grant_path(A), g));
  fakes::FakeMulvo mulvo(world.root() / "m.sock", R"({"methods":{}})", world.root());
  mulvo::api::Client client(mulvo.socket());
  std::vector<Pane> before = {pane("p1", AgentStatus::Idle)}, after = {pane("p1", AgentStatus::Done)};

  platform::idle::set_probe([] { return std::optional<std::uint64_t>(12); });  // at the Mac
  // A new Emitter for each burst, or the rule against repeating an alert within 30 s could hide
  // what presence and switches do.
  Emitter{}(before, after, client);
  EXPECT_TRUE(world.seen("POST").empty());

  // Answers about presence are reused for a while, so without this the new probe would not be
  // asked.
  notify::idle::forget_answers();
  platform::idle::set_probe([] { return std::optional<std::uint64_t>(300); });  // away
  Emitter{}(before, after, client);
  EXPECT_EQ(world.seen("POST").size(), 1u);

  // Read again from the store, because sending a push advances the grant's stored sequence number;
  // saving the older copy would set it back.
  g = *notify::store::load_grant(notify::store::grant_path(A));
  g.settings.done = false;
  ASSERT_TRUE(notify::store::save(notify::store::grant_path(A), g));
  Emitter{}(before, after, client);
  // The user is still away, so it is the switch for done alerts that keeps the count at 1.
  EXPECT_EQ(world.seen("POST").size(), 1u);
}

TEST(NotifyActivity, SummaryOfTheMacAndItsRateGate) {
  World world;
  auto g = world.registered(A, true);
  notify::watch::Snapshots snapshots;
  notify::watch::activity::Sent sent;
  snapshots.map["local"] = {"This Mac", snapshot({pane("p1", AgentStatus::Working), pane("p2", AgentStatus::Blocked)})};
  auto devices = *machine::devices::devices();
  // Nothing was sent before, so the first summary goes out at once. A blocked pane outranks a
  // working one: it sets the state and the pane that the route opens, while the body counts both.
  notify::watch::activity::emit_activity_with(snapshots, sent, devices, {g});
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 1u);
  auto opened = open_push(posts[0]);
  EXPECT_EQ(opened.body["kind"], "activity");
  EXPECT_EQ(opened.display["state"], "blocked");
  EXPECT_EQ(opened.display["route"]["pane"], "p2");
  EXPECT_EQ(opened.display["body"], "1 working, 1 blocked");

  // A changed count within 15 s waits; past 15 s it goes out.
  snapshots.map["local"].second.panes[1].agent_status = AgentStatus::Working;
  notify::watch::activity::emit_activity_with(snapshots, sent, devices, {g});
  EXPECT_EQ(world.seen("POST").size(), 1u);
  // Moves the recorded time of the last summary back instead of sleeping. Exactly 15 s is enough
  // to open the gate.
  sent.map[A].at -= 15s;
  notify::watch::activity::emit_activity_with(snapshots, sent, devices, {g});
  ASSERT_EQ(world.seen("POST").size(), 2u);
  opened = open_push(world.seen("POST")[1]);
  EXPECT_EQ(opened.display["state"], "working");
  EXPECT_EQ(opened.display["route"]["pane"], "p1");

  // Nothing working: the idle summary; a grant without live activities loses its record.
  snapshots.map["local"].second.panes.clear();
  // Needed again, since the summary just sent renewed the recorded time.
  sent.map[A].at -= 15s;
  notify::watch::activity::emit_activity_with(snapshots, sent, devices, {g});
  opened = open_push(world.seen("POST").back());
  EXPECT_EQ(opened.display["title"], "Quillmore");
  EXPECT_EQ(opened.display["body"], "Watching your agents");
  // Changes this test's copy of the grant, which is what the call receives; the stored grant keeps
  // its setting.
  g.settings.live_activities = false;
  notify::watch::activity::emit_activity_with(snapshots, sent, devices, {g});
  EXPECT_TRUE(sent.map.empty());
}

TEST(NotifyWatch, StartIsRefusedWithoutRegistrationAndWhileAnotherRuns) {
  World world;
  // Takes the configuration away with the folder. A refused start must not bring the folder back,
  // which the check after it shows.
  fs::remove_all(world.notify_dir());
  EXPECT_EQ(notify::watch::Watch::start("s1").error(), "no configured registration");
  EXPECT_FALSE(fs::exists(world.notify_dir()));

  ASSERT_TRUE(notify::store::configure({world.url(), std::nullopt}));
  world.registered(A);
  // Stands in for another watcher and must stay in scope until the refused start has returned.
  auto held = fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock");
  ASSERT_TRUE(held);
  EXPECT_EQ(notify::watch::Watch::start("s1").error(), "notify watcher already running");
}

// Waits (without a time limit of its own beyond `limit`) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  // The condition is tried before the time is looked at, so it is tested at least once whatever
  // the limit, and a success seen on a late pass still counts.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(NotifyWatch, MultiplexerEventsBecomeEncryptedPushes) {
  World world;
  world.registered(A);
  // B keeps quiet hours around the present minute; C wants alerts only while its owner is away.
  world.pair_phone("SHA256:quiet", {"local"});
  auto quiet = world.registration(B, "SHA256:quiet");
  quiet.settings.quiet_hours = true;
  // Minute of the UTC day, 0 to 1439. At 00:30 this is 30, so the quiet hours run from (30 + 1440
  // - 60) % 1440 = 1410 to 90, across midnight. Adding 1440 first keeps the difference from going
  // negative before it is cast to an unsigned type.
  int minute = int((notify::store::delivery::unix_now() / 60) % 1440);
  quiet.settings.quiet_start_minute = std::uint16_t((minute + 1440 - 60) % 1440);
  quiet.settings.quiet_end_minute = std::uint16_t((minute + 60) % 1440);
  ASSERT_TRUE(notify::store::register_phone(quiet));
  world.pair_phone("SHA256:away-only", {"local"});
  auto away = world.registration(C, "SHA256:away-only");
  away.active_only = true;
  ASSERT_TRUE(notify::store::register_phone(away));
  platform::idle::set_probe([] { return std::optional<std::uint64_t>(3); });  // the user is at the Mac

  auto before = jsonio::Json{{"result", {{"snapshot", mulvo::model::to_json(snapshot({pane("p1", AgentStatus::Working)}))}}}};
  auto after = jsonio::Json{{"result", {{"snapshot", mulvo::model::to_json(snapshot({pane("p1", AgentStatus::Blocked)}))}}}};
  // The snapshots are listed in the order they are handed out: p1 is working in the first two and
  // blocked in the third. The subscription confirms itself, waits 0.3 s, reports the change and is
  // then held open, so the alert comes from an event and not from a pane that was blocked when
  // first seen.
  jsonio::Json script = {
      {"methods",
       {{"session.snapshot", {before, before, after}},
        {"events.subscribe",
         {{"result", {{"type", "subscription_started"}}},
          {"events",
           {{{"sleep", 0.3}},
            {{"event", "pane.agent_status_changed"}, {"data", {{"pane_id", "p1"}, {"status", "blocked"}}}}}},
          {"after", "hold"}}},
        {"pane.read_passive", {{"result", {{"read", {{"text", "Proceed with the migration?\n"}}}}}}}}}};
  // The watcher is started below without a session name and has to find the socket at this path by
  // itself. The folder must exist before the fake can open its socket there.
  fs::path socket = world.root() / "home/.config/quillmore/mulvo/sessions/quillmore/mulvo.sock";
  fs::create_directories(socket.parent_path());
  fakes::FakeMulvo mulvo(socket, jsonio::compact(script), world.root());

  auto watch = notify::watch::Watch::start(std::nullopt);
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_TRUE(eventually([&] { return !world.seen("POST").empty(); })) << mulvo.log();
  watch->stop();
  // The lock is free once the supervisor and its observer have ended.
  EXPECT_TRUE(eventually([&] { return fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock").has_value(); }));

  auto posts = world.seen("POST");
  // Three phones are registered, but the one push is for A: B is in its quiet hours, and the owner
  // of C is at the Mac.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, std::string("/v1/devices/") + A + "/push");
  auto opened = open_push(posts[0]);
  EXPECT_EQ(opened.display["state"], "blocked");
  EXPECT_EQ(opened.display["body"], "Proceed with the migration?");
  // A's first push carries number 1. B and C stay at 0, so nothing was even numbered for them,
  // which says more than the missing requests do.
  EXPECT_EQ(opened.body["envelope"]["seq"], 1);
  EXPECT_EQ(notify::store::load_grant(notify::store::grant_path(B))->seq, 0u);
  EXPECT_EQ(notify::store::load_grant(notify::store::grant_path(C))->seq, 0u);
  std::string log = mulvo.log();
  // The watcher must have subscribed to the status of this pane by its id.
  EXPECT_NE(log.find(R"({"pane_id":"p1","type":"pane.agent_status_changed"})"), std::string::npos) << log;
}

TEST(NotifyWatch, TheCycleRetriesUndeliveredPushes) {
  World world;
  auto g = world.registered(A);
  {
    // The relay's status is shared under its mutex. The block ends the hold before the push below
    // needs an answer.
    std::lock_guard lock(world.relay.mu);
    world.relay.push_status = 503;
  }
  notify::wire::Display d;
  d.state = "done";
  d.body = "Claude is done";
  // A 503 is reported as an error, but the push stays stored for this phone, which is why it can
  // be loaded next.
  ASSERT_EQ(*delivery::queue(g, false, d), "relay rejected push");
  auto push = *notify::store::load_push(notify::store::push_path(A));
  // Makes the stored push due at once; otherwise the cycle would leave it until its planned time.
  push.retry_at = 0;
  ASSERT_TRUE(notify::store::save(notify::store::push_path(A), push));
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.push_status = 200;
  }
  // No fake multiplexer runs in this test, so a push that reaches the relay can come only from the
  // retry.
  auto watch = notify::watch::Watch::start("no-such-session");
  ASSERT_TRUE(watch) << watch.error();
  // The stored file goes away once the relay has accepted the push.
  EXPECT_TRUE(eventually([&] { return !fs::exists(notify::store::push_path(A)); }));
  watch->stop();
  EXPECT_TRUE(eventually([&] { return fsutil::FileLock::try_lock(world.notify_dir() / "watch.lock").has_value(); }));
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 2u);
  // Equal bodies show that the retry sends the stored message as it was and does not encrypt it
  // anew.
  EXPECT_EQ(posts[0].body, posts[1].body);
}

}  // namespace
