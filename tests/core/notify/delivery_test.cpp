// Encrypted pushes end to end: queued for a registered phone, posted to the relay on 127.0.0.1,
// opened there with the phone's key, retried while the relay fails.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "tests/core/notify/fixture.h"
#include "core/machine/identity.h"
#include "core/notify/watch/delivery.h"
#include "core/notify/wire.h"

namespace {

using namespace notify_test;
namespace store = notify::store;
namespace delivery = notify::watch::delivery;

constexpr const char* ID = "2b8e6c1a-4d3f-4a5b-9c7d-0e1f2a3b4c5d";

// The times are fixed, so two calls with the same body give equal displays. The tests rely on this
// when they compare a decrypted push with a fresh sample().
notify::wire::Display sample(std::string body = "Claude needs you") {
  notify::wire::Display d;
  d.title = "Fix the build";
  d.machine = "This Mac";
  d.agent = "claude";
  d.state = "blocked";
  d.started_at = d.updated_at = 1700000000;
  d.working = 1;
  d.blocked = 1;
  d.machines = {"This Mac"};
  d.route = {"SHA256:pin", "p1"};
  d.body = std::move(body);
  return d;
}

// The relay's settings are changed under its mutex, since it may be serving a request on another
// thread.
void set_status(World& world, int status) {
  std::lock_guard lock(world.relay.mu);
  world.relay.push_status = status;
}

// Call only when a push is known to be stored: the loaded value is dereferenced without a check.
store::Push stored_push() { return *store::load_push(store::push_path(ID)); }

// Follows a push from queue() to the relay and opens it with the phone's key. The second argument
// of queue() selects the kind: false sends an alert, true an activity.
TEST(NotifyQueue, ThePhoneOpensWhatTheRelayReceives) {
  World world;
  auto grant = world.registered(ID);
  auto outcome = delivery::queue(grant, false, sample());
  // The result has two layers. An outer error means that the push could not be queued at all; the
  // inner optional is empty when there is no trouble to report and otherwise says why the push was
  // not delivered.
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_FALSE(fs::exists(store::push_path(ID)));  // delivered

  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, std::string("/v1/devices/") + ID + "/push");
  EXPECT_EQ(posts[0].headers.at("authorization"), "Bearer " + world.relay.secret);
  EXPECT_EQ(posts[0].headers.at("content-type"), "application/json");
  // Keys in byte order, compact.
  EXPECT_TRUE(posts[0].body.starts_with(R"({"envelope":{"ciphertext":")")) << posts[0].body;
  auto opened = open_push(posts[0]);
  const auto& env = opened.body["envelope"];
  EXPECT_EQ(env["v"], 1);
  EXPECT_EQ(env["kid"], KEY_ID);
  EXPECT_EQ(env["seq"], 1);
  EXPECT_EQ(env["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(opened.body["kind"], "alert");
  EXPECT_TRUE(codec::parse_uuid(opened.body["eventId"].get<std::string>()));
  EXPECT_EQ(jsonio::compact(opened.display), sample().json());
  // The stored grant moves on with each push and now holds the number the envelope carried.
  EXPECT_EQ(store::load_grant(store::grant_path(ID))->seq, 1u);

  // The same display again: a new nonce, event and ciphertext, the next sequence number.
  ASSERT_TRUE(delivery::queue(grant, true, sample()));
  posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 2u);
  auto second = open_push(posts[1]);
  EXPECT_EQ(second.body["envelope"]["seq"], 2);
  EXPECT_EQ(second.body["kind"], "activity");
  EXPECT_NE(second.body["envelope"]["nonce"], env["nonce"]);
  EXPECT_NE(second.body["eventId"], opened.body["eventId"]);
  EXPECT_NE(second.body["envelope"]["ciphertext"], env["ciphertext"]);
}

// A 503 keeps the push on disk for a later try, and the inner text reports the refusal although
// queue() itself succeeded.
TEST(NotifyQueue, UndeliveredPushesWaitWithBackOffAndGoOutLater) {
  World world;
  auto grant = world.registered(ID);
  set_status(world, 503);
  auto outcome = delivery::queue(grant, false, sample());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "relay rejected push");
  auto push = stored_push();
  EXPECT_EQ(push.attempts, 1);
  // The first wait is two seconds. The clock may tick between the failure and this line, so one
  // remaining second is accepted too.
  EXPECT_GE(push.retry_at - store::delivery::unix_now(), 1);
  EXPECT_LE(push.retry_at - store::delivery::unix_now(), 2);

  set_status(world, 200);
  // The relay would accept the push now, but the retry time has not come, so no request is made;
  // the count of two posts below confirms it.
  EXPECT_EQ(*delivery::deliver_claimed(ID), "relay retry pending");
  push.retry_at = store::delivery::unix_now();  // due this second
  ASSERT_TRUE(store::save(store::push_path(ID), push));
  EXPECT_EQ(*delivery::deliver_claimed(ID), std::nullopt);
  EXPECT_FALSE(fs::exists(store::push_path(ID)));
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);  // the same encrypted push, retried
  EXPECT_EQ(open_push(posts[1]).display["body"], "Claude needs you");
}

// The wait is two to the power of the new attempt count, with the exponent held at 6: four earlier
// attempts make this the fifth, so 32 seconds, and from the sixth on it stays at 64. The count
// itself stops at 255 and does not wrap to 0, which would bring back short waits.
TEST(NotifyQueue, BackOffDoublesUpToAMinute) {
  World world;
  auto grant = world.registered(ID);
  set_status(world, 429);
  struct Case {
    int attempts_before;
    int wait;
  } cases[] = {{0, 2}, {4, 32}, {5, 64}, {9, 64}, {255, 64}};
  for (const auto& c : cases) {
    ASSERT_TRUE(delivery::queue(grant, false, sample()));
    auto push = stored_push();
    push.attempts = std::uint8_t(c.attempts_before);
    // A retry time of 0 is long past, so deliver_claimed() tries at once instead of reporting a
    // pending retry.
    push.retry_at = 0;
    ASSERT_TRUE(store::save(store::push_path(ID), push));
    // The clock is read on both sides of the call, so the bounds hold even if a second passes
    // during it.
    auto before = store::delivery::unix_now();
    EXPECT_EQ(*delivery::deliver_claimed(ID), "relay rejected push");
    auto after = store::delivery::unix_now();
    push = stored_push();
    EXPECT_EQ(push.attempts, std::min(c.attempts_before + 1, 255));
    EXPECT_GE(push.retry_at, before + c.wait) << c.attempts_before;
    EXPECT_LE(push.retry_at, after + c.wait) << c.attempts_before;
  }
}

// All these statuses drop the push without a retry, but they differ in what they switch off. 401
// and 404, and 410 for an alert, turn off alerts and activities; 410 for a live activity turns off
// activities alone, and 403 changes neither.
TEST(NotifyQueue, RefusalsOfThePhoneSwitchItsAlertsOff) {
  struct Case {
    int status;
    bool activity;  // a live-activity push
    bool alerts_after, activity_after;
  } cases[] = {
      {404, false, false, false},
      {401, false, false, false},
      {410, true, true, false},
      {410, false, false, false},
      {403, false, true, true},
  };
  for (const auto& c : cases) {
    World world;
    // Registered with activities on; otherwise the cases could not show which status turns them
    // off.
    auto grant = world.registered(ID, true);
    set_status(world, c.status);
    EXPECT_EQ(*delivery::queue(grant, c.activity, sample()), "relay rejected push");
    EXPECT_FALSE(fs::exists(store::push_path(ID))) << c.status;
    auto after = *store::load_grant(store::grant_path(ID));
    EXPECT_EQ(after.alerts, c.alerts_after) << c.status;
    EXPECT_EQ(after.activity, c.activity_after) << c.status;
  }
}

// The relay's status decides a push's fate: a reply body that is long or never ends is not read
// and does not make the relay count as unreachable (which would send the push again and again).
TEST(NotifyQueue, TheStatusDecidesWhateverTheReplyBody) {
  struct Case {
    int status;
    bool trickle;  // else a body of 2 MiB
    // Empty for a delivered push, else the text that queue() reports.
    std::optional<std::string> outcome;
    bool kept, alerts_after;
  } cases[] = {
      {200, false, std::nullopt, false, true},
      {200, true, std::nullopt, false, true},
      {404, false, "relay rejected push", false, false},
      {404, true, "relay rejected push", false, false},
      {503, false, "relay rejected push", true, true},
  };
  for (const auto& c : cases) {
    World world;
    auto grant = world.registered(ID);
    {
      // The lock ends with this block, before the push is sent, so it cannot hold up a relay that
      // needs the same mutex to answer.
      std::lock_guard lock(world.relay.mu);
      world.relay.push_status = c.status;
      world.relay.push_trickle = c.trickle;
      if (!c.trickle) world.relay.push_body = std::string(2 << 20, 'x');
    }
    auto outcome = delivery::queue(grant, false, sample());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome) << c.status << (c.trickle ? " trickle" : " long");
    EXPECT_EQ(fs::exists(store::push_path(ID)), c.kept) << c.status;
    // Only a kept push can be loaded; stored_push() has nothing to return for the others.
    if (c.kept) {
      EXPECT_EQ(stored_push().attempts, 1) << c.status;
    }
    EXPECT_EQ(store::load_grant(store::grant_path(ID))->alerts, c.alerts_after) << c.status;
  }
}

// A push sent 280 seconds ago still goes out, while one of 300 seconds is dropped, so the age
// limit lies between them. The gap leaves room for time passing during the test. A body that is
// not JSON, or whose sent is not an integer, is dropped as well.
TEST(NotifyQueue, StalePushesAndRevokedPhonesAreDroppedUnsent) {
  World world;
  auto grant = world.registered(ID);
  auto now = store::delivery::unix_now();
  struct Case {
    std::string body;
    bool sent;
  } cases[] = {
      {R"({"envelope":{"sent":)" + std::to_string(now - 280) + "}}", true},
      {R"({"envelope":{"sent":)" + std::to_string(now - 300) + "}}", false},
      {"not json", false},
      {R"({"envelope":{"sent":1.5}})", false},
  };
  for (const auto& c : cases) {
    // Posts add up over the cases, so each one compares with the count before it.
    auto before = world.seen("POST").size();
    // Writes the push file directly, past queue(), so that the body can be anything, even text
    // that is no envelope.
    ASSERT_TRUE(store::delivery::write_pending_push(store::push_path(ID), grant, c.body));
    (void)delivery::deliver_claimed(ID);
    EXPECT_EQ(world.seen("POST").size() - before, c.sent ? 1u : 0u) << c.body;
    EXPECT_FALSE(fs::exists(store::push_path(ID)));
  }

  // A push of an older secret is dropped; so is every push once the id is revoked.
  auto old = grant;
  old.secret = "older";
  // The body is recent enough to be sent, which leaves the differing secret as the only reason to
  // drop it.
  ASSERT_TRUE(store::delivery::write_pending_push(store::push_path(ID), old, cases[0].body));
  EXPECT_TRUE(std::holds_alternative<store::delivery::NothingToSend>(store::delivery::due_push(ID)));
  EXPECT_FALSE(fs::exists(store::push_path(ID)));
  ASSERT_TRUE(store::delivery::write_pending_push(store::push_path(ID), grant, cases[0].body));
  testing_support::write_file(store::revoked_path(ID), "revoked");
  EXPECT_TRUE(std::holds_alternative<store::delivery::NothingToSend>(store::delivery::due_push(ID)));
  EXPECT_FALSE(fs::exists(store::push_path(ID)));
}

// The check comes when a stored push is looked up for sending, so a phone unpaired after queueing
// is still caught. due_push() gives a text in this case, not NothingToSend, and a later queue()
// fails outright.
TEST(NotifyQueue, AnUnpairedPhoneGetsNothing) {
  World world;
  auto grant = world.registered(ID);
  ASSERT_TRUE(store::delivery::write_pending_push(store::push_path(ID), grant, "{}"));
  world.unpair_all();
  auto due = store::delivery::due_push(ID);
  ASSERT_TRUE(std::holds_alternative<std::string>(due));
  EXPECT_EQ(std::get<std::string>(due), "device is no longer paired");
  // Marked unregistered: the grant and its push are gone, its revocation waits.
  EXPECT_FALSE(fs::exists(store::grant_path(ID)));
  EXPECT_FALSE(fs::exists(store::push_path(ID)));
  EXPECT_TRUE(fs::exists(store::revoked_path(ID)));
  EXPECT_TRUE(fs::exists(store::pending_path(ID)));
  EXPECT_FALSE(delivery::queue(grant, false, sample()));
  EXPECT_TRUE(world.seen("POST").empty());
}

TEST(NotifyQueue, SequenceLimitAndBadKeys) {
  World world;
  auto grant = world.registered(ID);
  // One below 2^53 - 1 = 9007199254740991, up to which a double holds every integer exactly. The
  // next push takes that last number, and the one after it is refused.
  grant.seq = 9007199254740990ull;
  ASSERT_TRUE(store::save(store::grant_path(ID), grant));
  ASSERT_TRUE(delivery::queue(grant, false, sample()));
  EXPECT_EQ(open_push(world.seen("POST").back()).body["envelope"]["seq"], 9007199254740991ull);
  EXPECT_EQ(delivery::queue(grant, false, sample()).error(), "sequence exhausted");

  grant.seq = 3;
  // Decodes to 31 bytes, a length that is refused when the push is to be encrypted.
  grant.key = codec::base64_encode(std::string(31, 'k'));
  ASSERT_TRUE(store::save(store::grant_path(ID), grant));
  EXPECT_EQ(delivery::queue(grant, false, sample()).error(), "invalid key");
  // The number is taken and stored before the key is used. A failure leaves a gap in the sequence,
  // but no number is given out twice.
  EXPECT_EQ(store::load_grant(store::grant_path(ID))->seq, 4u);  // the number stays used
}

// bound() changes the display in place. The title is held to 120 bytes whatever the budget; after
// that, parts are dropped or shortened until the JSON fits.
TEST(NotifyDisplay, BoundCutsAndShortensInOrder) {
  auto d = sample();
  d.title = std::string(130, 't');
  ASSERT_TRUE(d.bound(notify::wire::ALERT_BUDGET));
  EXPECT_EQ(d.title.size(), 120u);

  // 119 + 2 = 121 bytes. Cutting at 120 would split the last character, so it is removed whole and
  // 119 bytes remain.
  d.title = std::string(119, 't') + "\u00e9";  // a two-byte character across the limit
  ASSERT_TRUE(d.bound(notify::wire::ALERT_BUDGET));
  EXPECT_EQ(d.title.size(), 119u);

  // The detail goes first and entirely, then the body is cut just as far as needed, which makes
  // the JSON exactly 500 bytes long.
  d = sample(std::string(400, 'b'));
  d.detail = std::string(600, 'd');
  ASSERT_TRUE(d.bound(500));
  EXPECT_FALSE(d.detail.has_value());
  EXPECT_LT(d.body.size(), 400u);
  EXPECT_FALSE(d.body.empty());
  EXPECT_EQ(d.json().size(), 500u);

  d = sample();
  // The state is not shortened, so it alone can exceed the budget. The call then fails, but body,
  // title and machines have been emptied by that time: a display is not restored after an error.
  d.state = std::string(530, 's');
  EXPECT_EQ(d.bound(notify::wire::ACTIVITY_BUDGET).error(), "push display exceeds size limit");
  EXPECT_TRUE(d.body.empty());
  EXPECT_TRUE(d.title.empty());
  EXPECT_TRUE(d.machines.empty());
}

TEST(NotifyRoute, ThisMacIsItsOwnPin) {
  World world;
  EXPECT_EQ(delivery::route_pin("local"), machine::id());
}

}  // namespace

namespace {

// The relay's hook holds the first push open while a second one is queued for the same phone. The
// second must neither be sent alongside the first nor be deleted when the first one's reply
// arrives.
TEST(NotifyQueue, APushQueuedWhileAnotherIsInFlightWaitsForTheNextCycle) {
  World world;
  auto grant = world.registered(ID);
  std::mutex gate_mu;
  std::condition_variable gate;
  // Both flags are guarded by gate_mu: arrived is set by the relay's hook, release by the test.
  bool arrived = false, release = false;
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.on_push = [&] {
      std::unique_lock lock(gate_mu);
      if (arrived) return;  // only the first push is held
      arrived = true;
      gate.notify_all();
      // Waiting gives up gate_mu, so the test can take it to see arrived and to set release.
      gate.wait(lock, [&] { return release; });
    };
  }
  std::thread first([&] { EXPECT_EQ(*delivery::queue(grant, false, sample("first")), std::nullopt); });
  {
    std::unique_lock lock(gate_mu);
    // Without this wait the second push could be queued before the first has been claimed, and the
    // test would prove nothing.
    gate.wait(lock, [&] { return arrived; });
  }
  // The grant's push is claimed: the second one is written and left for the next cycle.
  EXPECT_EQ(*delivery::queue(grant, false, sample("second")), std::nullopt);
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate.notify_all();
  // Joined before the checks, so the first push's reply has been dealt with and its clean-up of
  // the push file is over.
  first.join();
  ASSERT_TRUE(fs::exists(store::push_path(ID)));  // the first push's reply left it alone
  EXPECT_EQ(world.seen("POST").size(), 1u);
  EXPECT_EQ(*delivery::deliver_claimed(ID), std::nullopt);
  auto posts = world.seen("POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(open_push(posts[1]).display["body"], "second");
  // The second push was given its own sequence number when it was queued, though it was sent
  // later.
  EXPECT_EQ(open_push(posts[1]).body["envelope"]["seq"], 2);
  EXPECT_FALSE(fs::exists(store::push_path(ID)));
}

}  // namespace
