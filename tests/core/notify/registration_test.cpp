// Registration, presence, unregistration and revocation against a relay on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/core/notify/fixture.h"
#include "core/machine/identity.h"

namespace {

using namespace notify_test;
namespace store = notify::store;

// Takes a phone's registration through its life against a local relay: registering, refreshing
// presence, withdrawing and revoking. A World supplies the paired phone, the relay and the notify
// folder. The tests set the relay's reply, call the store, then look at the result or its error
// text, the requests the relay saw and the files left behind. A registration leaves a grant file;
// a withdrawal removes it and keeps a pending file until the relay confirms. Relay replies are
// changed under its mutex, which is released before the store is called.
constexpr const char* REG_ID = "7d3a0b5e-9c41-4f2e-a6d8-1b2c3d4e5f60";
// Differs from REG_ID in the last digit only, so a path or lookup that cut the id short would mix
// the two up.
constexpr const char* ID2 = "7d3a0b5e-9c41-4f2e-a6d8-1b2c3d4e5f61";

TEST(NotifyRegister, RegistersWithTheRelayAndStoresTheGrant) {
  World world;
  auto input = world.registration(REG_ID);
  input.settings.quiet_hours = true;
  auto done = store::register_phone(input);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->id, REG_ID);
  EXPECT_EQ(done->relay_url, world.url() + "/");
  EXPECT_EQ(done->secret, world.relay.secret);
  // The hash is cut to 16 bytes before the hex encoding, so the sender is 32 characters and stays
  // the same as long as the machine id does.
  auto sender = codec::hex(codec::sha256(*machine::id()).substr(0, 16));
  EXPECT_EQ(done->sender, sender);

  auto puts = world.seen("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, std::string("/v1/devices/") + REG_ID);
  EXPECT_EQ(puts[0].headers.count("authorization"), 0u);
  // Compared as one string, so the order of the keys counts, and a missing activity token must be
  // sent as null rather than left out.
  EXPECT_EQ(puts[0].body, R"({"activityToken":null,"alertToken":")" + hex_token(64) +
                              R"(","revokeHash":")" + input.revoke_hash + R"(","sender":")" + sender + R"("})");

  auto grant = store::load_grant(store::grant_path(REG_ID));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->secret, world.relay.secret);
  EXPECT_TRUE(grant->settings.quiet_hours);
  EXPECT_FALSE(grant->activity);
  EXPECT_EQ(grant->seq, 0u);
}

TEST(NotifyRegister, SequenceNumbersFollowTheKey) {
  World world;
  auto grant = world.registered(REG_ID);
  // Any number above zero would do: a registration that wrongly started again would store 0 here.
  grant.seq = 41;
  ASSERT_TRUE(store::save(store::grant_path(REG_ID), grant));
  ASSERT_TRUE(store::register_phone(world.registration(REG_ID)));  // same key id and key: kept
  EXPECT_EQ(store::load_grant(store::grant_path(REG_ID))->seq, 41u);

  auto other_key = world.registration(REG_ID);
  other_key.key = codec::base64_encode(std::string(32, '\x43'));
  auto refused = store::register_phone(other_key);
  EXPECT_EQ(refused.error(), "key id reused with another key");
  // One PUT came from registered() and one from the repeated registration; the refused call adds
  // none.
  EXPECT_EQ(world.seen("PUT").size(), 2u);  // refused before the relay was asked

  other_key.key_id = "1f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f";
  ASSERT_TRUE(store::register_phone(other_key));  // a new key id starts again
  EXPECT_EQ(store::load_grant(store::grant_path(REG_ID))->seq, 0u);
}

TEST(NotifyRegister, RefusesBadInputBeforeTheRelay) {
  World world;
  // Read once for the whole table. Time passing can only shorten a lease counted from here, so the
  // accepted one at the end cannot grow past the limit.
  auto now = notify::store::delivery::unix_now();
  struct Case {
    std::function<void(store::Register&)> change;
    const char* error;
  } cases[] = {
      {[](auto& r) { r.key = "not base64"; }, "invalid key"},
      {[](auto& r) { r.key = codec::base64_encode(std::string(31, 'k')); }, "invalid registration"},
      {[](auto& r) { r.alert_token = hex_token(62); }, "invalid registration"},
      {[](auto& r) { r.activity_token = hex_token(63); }, "invalid registration"},
      {[](auto& r) { r.revoke_hash += "="; }, "invalid registration"},
      {[](auto& r) { r.active_until = -1; }, "invalid registration"},
      {[now](auto& r) { r.active_until = now + 360; }, "invalid registration"},
      {[](auto& r) { r.settings.time_zone = "Nowhere/Else"; }, "invalid time zone"},
      {[](auto& r) { r.device_fp = "SHA256:unknown"; }, "device is not paired or is revoking"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid registration, so its own change is the only thing that
    // can be refused.
    auto r = world.registration(REG_ID);
    c.change(r);
    auto done = store::register_phone(r);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
  }
  auto r = world.registration(REG_ID);
  // Together with the refused now + 360 this brackets the longest lease: five minutes pass, six do
  // not.
  r.active_until = now + 300;
  EXPECT_TRUE(store::register_phone(r));
  // The single PUT belongs to the accepted registration, which proves that none of the refused
  // ones reached the relay.
  EXPECT_EQ(world.seen("PUT").size(), 1u);
}

TEST(NotifyRegister, RelayRepliesThatCannotBeUsed) {
  World world;
  // A complete, valid reply that the cases below damage one way at a time. Padding drops its
  // closing brace, then adds 8 characters, the x's and 2 more: with 1025 - size - 9 x's the body
  // is 1025 bytes, one too many.
  std::string good = R"({"id":")" + std::string(REG_ID) + R"(","secret":")" + world.relay.secret + R"("})";
  // The column in the last expected error depends on the lengths of the id and the secret, so a
  // fixture secret of another length moves it.
  struct Case {
    int status;
    std::string body;
    const char* error;
  } cases[] = {
      {500, good, "relay rejected registration"},
      {200, R"({"id":")" + std::string(REG_ID) + R"("})", "relay omitted sender secret"},
      {200, R"({"id":"7D3A0B5E-9C41-4F2E-A6D8-1B2C3D4E5F60","secret":")" + world.relay.secret + R"("})",
       "invalid relay registration"},
      {200, R"({"id":")" + std::string(REG_ID) + R"(","secret":"c2hvcnQ"})", "invalid relay registration"},
      {200, good.substr(0, good.size() - 1) + R"(,"pad":")" + std::string(1025 - good.size() - 9, 'x') + R"("})",
       "invalid relay response"},
      // The status decides before the body's length: a long body neither hides a refusal nor
      // makes the relay count as unreachable.
      {500, std::string(2 << 20, ' '), "relay rejected registration"},
      {201, good + std::string(2 << 20, ' '), "invalid relay response"},
      // A reply cut inside its secret is refused without quoting the secret.
      {201, good.substr(0, good.find(world.relay.secret) + world.relay.secret.size()),
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 99"},
  };
  for (const auto& c : cases) {
    {
      // The braces free the mutex before the request goes out; a relay handler waiting for it
      // would otherwise never answer this thread.
      std::lock_guard lock(world.relay.mu);
      world.relay.register_status = c.status;
      world.relay.register_body = c.body;
    }
    auto done = store::register_phone(world.registration(REG_ID));
    ASSERT_FALSE(done) << c.body.substr(0, 80);
    EXPECT_EQ(done.error(), c.error);
    // An unusable reply must leave no grant, or the phone would count as registered with a secret
    // that was never received whole.
    EXPECT_FALSE(fs::exists(store::grant_path(REG_ID)));
  }
  // Exactly 1024 bytes is accepted.
  {
    std::lock_guard lock(world.relay.mu);
    // Only the body is replaced: the status is still the 201 of the last case, so the length alone
    // decides here.
    world.relay.register_body =
        good.substr(0, good.size() - 1) + R"(,"pad":")" + std::string(1024 - good.size() - 9, 'x') + R"("})";
    ASSERT_EQ(world.relay.register_body->size(), 1024u);
  }
  EXPECT_TRUE(store::register_phone(world.registration(REG_ID)));
}

TEST(NotifyRegister, TheAdminTokenIsTheBearerOfRegistration) {
  World world;
  std::string token(40, 't');
  ASSERT_TRUE(store::configure({world.url(), token}));
  ASSERT_TRUE(store::register_phone(world.registration(REG_ID)));
  // Using at() makes a missing header fail the test instead of comparing an empty value.
  EXPECT_EQ(world.seen("PUT")[0].headers.at("authorization"), "Bearer " + token);
}

TEST(NotifyPresence, RefreshesTheLeaseOfTheSamePhoneOnly) {
  World world;
  auto before = world.registered(REG_ID);
  // Alerts off, active only, and a lease of one minute; alerts and active_only are the two flags
  // in that order.
  store::Presence p{REG_ID, PHONE, false, true, notify::store::delivery::unix_now() + 60, {}};
  p.settings.done = false;
  ASSERT_TRUE(store::presence(p));
  auto after = *store::load_grant(store::grant_path(REG_ID));
  EXPECT_FALSE(after.alerts);
  EXPECT_TRUE(after.active_only);
  EXPECT_FALSE(after.settings.done);
  // A presence update carries neither the secret nor the sequence number, so both have to survive
  // the rewrite of the grant.
  EXPECT_EQ(after.secret, before.secret);
  EXPECT_EQ(after.seq, before.seq);

  // The second phone is paired too, so the refusal can only come from the grant belonging to
  // another device.
  world.pair_phone("SHA256:other", {"local"});
  p.device_fp = "SHA256:other";
  EXPECT_EQ(store::presence(p).error(), "device mismatch");
  // The right phone is put back so that the lease, 400 seconds long, is the only fault left.
  p.device_fp = PHONE;
  p.active_until = notify::store::delivery::unix_now() + 400;
  EXPECT_EQ(store::presence(p).error(), "invalid device or lease");
  p.id = ID2;
  // A lease of 0 is within the rules, which leaves the unknown id as the reason for the refusal.
  p.active_until = 0;
  EXPECT_EQ(store::presence(p).error(), std::string("unknown registration ") + ID2);
}

TEST(NotifyUnregister, RevocationIsPendingUntilTheRelayAnswers204) {
  World world;
  world.registered(REG_ID);
  {
    std::lock_guard lock(world.relay.mu);
    // Even another success status is not a confirmation: only 204 ends a revocation.
    world.relay.revoke_status = 200;
  }
  EXPECT_EQ(store::unregister(REG_ID, PHONE).error(), "relay revocation pending");
  EXPECT_FALSE(fs::exists(store::grant_path(REG_ID)));
  // The marker outlives the grant and is what later blocks the id from being registered again.
  EXPECT_EQ(testing_support::read_file(store::revoked_path(REG_ID)), "revoked");
  EXPECT_TRUE(fs::exists(store::pending_path(REG_ID)));
  EXPECT_TRUE(store::has_pending_revoke());
  auto deletes = world.seen("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  // A revocation is authorised by the secret the relay issued for this registration, not by the
  // admin token.
  EXPECT_EQ(deletes[0].headers.at("authorization"), "Bearer " + world.relay.secret);

  // The grant is gone but the pending revocation is sent again, and 204 ends it.
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.revoke_status = 204;
  }
  EXPECT_TRUE(store::unregister(REG_ID, PHONE));
  EXPECT_FALSE(fs::exists(store::pending_path(REG_ID)));
  EXPECT_FALSE(store::has_pending_revoke());
  // Completing the revocation removes the pending file but not the marker, so the id stays
  // refused.
  EXPECT_EQ(store::register_phone(world.registration(REG_ID)).error(), "registration id was revoked");
}

// A registration withdrawn while the relay was down leaves its revocation pending; the phone
// registering that id again replaces it at the relay, and the old revocation must not take the
// new registration away.
TEST(NotifyRegister, ARegistrationAgainEndsTheWithdrawalOfTheEarlierOne) {
  World world;
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.revoke_status = 503;
    // The hook unpairs the phone while the relay is handling the PUT, after the store's first
    // pairing check has passed. The store must notice on return and withdraw what it has just
    // registered.
    world.relay.on_register = [&world] { world.unpair_all(); };
  }
  EXPECT_EQ(store::register_phone(world.registration(REG_ID)).error(), "device removed during registration");
  EXPECT_TRUE(fs::exists(store::pending_path(REG_ID)));
  // This withdrawal was not asked for by the phone, so no marker is written and the same id may
  // register again.
  EXPECT_FALSE(fs::exists(store::revoked_path(REG_ID)));

  world.pair_phone(PHONE, {"local"});
  {
    std::lock_guard lock(world.relay.mu);
    // Left in place, the hook would unpair the phone during the second registration as well.
    world.relay.on_register = nullptr;
    world.relay.revoke_status = 204;
  }
  ASSERT_TRUE(store::register_phone(world.registration(REG_ID)));
  EXPECT_FALSE(fs::exists(store::pending_path(REG_ID)));
  // Counted first because the failed withdrawal already sent a DELETE; the retry must add none.
  const auto deletes = world.seen("DELETE").size();
  store::delivery::retry_revokes();
  EXPECT_EQ(world.seen("DELETE").size(), deletes);
  EXPECT_TRUE(fs::exists(store::grant_path(REG_ID)));

  // A withdrawal pending at another relay is not this registration's, and is kept.
  ASSERT_TRUE(store::save(store::pending_path(ID2), store::Pending{ID2, "https://elsewhere.example/", "old"}));
  ASSERT_TRUE(store::register_phone(world.registration(ID2)));
  EXPECT_TRUE(fs::exists(store::pending_path(ID2)));
}

TEST(NotifyUnregister, RevokingADeviceRevokesEveryGrantAndReportsFailures) {
  World world;
  world.registered(REG_ID);
  world.registered(ID2);
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.revoke_status = 503;
  }
  // The relay's refusal is reported, yet both grants are removed locally, so nothing more can be
  // sent with them.
  EXPECT_EQ(store::revoke_device(PHONE).error(), "push revocation pending");
  EXPECT_FALSE(fs::exists(store::grant_path(REG_ID)));
  EXPECT_FALSE(fs::exists(store::grant_path(ID2)));
  EXPECT_TRUE(fs::exists(store::pending_path(REG_ID)));

  // The next retry completes both; files named otherwise are left alone.
  testing_support::write_file(world.notify_dir() / "not-a-uuid.revoke", "{}");
  // A name with nothing before the extension, to cover an empty id.
  testing_support::write_file(world.notify_dir() / ".revoke", "{}");
  {
    std::lock_guard lock(world.relay.mu);
    world.relay.revoke_status = 204;
  }
  store::delivery::retry_revokes();
  EXPECT_FALSE(fs::exists(store::pending_path(REG_ID)));
  EXPECT_FALSE(fs::exists(store::pending_path(ID2)));
  EXPECT_TRUE(store::has_pending_revoke());  // the stray file still counts for the watcher
  // A device without grants has nothing to revoke and succeeds, even with the stray files still in
  // the folder.
  EXPECT_TRUE(store::revoke_device("SHA256:no-grants"));
}

}  // namespace
