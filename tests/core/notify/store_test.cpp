// The store's records, their JSON forms, and the checks that run before anything is sent.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/core/notify/fixture.h"
#include "core/notify/store_json.h"
#include "core/notify/watch.h"

namespace {

using namespace notify_test;
using notify::store::Config;
using notify::store::Settings;

// Checks the store's records from both sides: JSON text read into grants, pushes, presences and
// configurations, and the exact text written back. The first tests call the readers and writers
// directly on parsed JSON; the later ones work in a World, whose folder holds the real files.
// There they check validation, file permissions, listing, and what happens when a file is missing,
// odd or cut short. Error texts are compared closely because they must name the faulty key or file
// without showing its secrets.
TEST(NotifyRecords, GrantWithoutOptionalKeysTakesTheDefaults) {
  auto g = notify::store::grant_from_json(*jsonio::parse(
      R"({"id":"0F4C7A3E-2B1D-4C9A-8E6F-5A4B3C2D1E0F","deviceFp":"fp","keyId":"0f4c7a3e2b1d4c9a8e6f5a4b3c2d1e0f","key":"k","relayUrl":"https://r/","secret":"s","alerts":true,"activeOnly":false,"activeUntil":5,"seq":7,"extra":1})"));
  ASSERT_TRUE(g) << g.error();
  // Ids are brought to one form on reading: upper case becomes lower case, and a key id without
  // dashes gets them. Without this, one id could stand for two different files.
  EXPECT_EQ(g->id, "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f");
  EXPECT_EQ(g->key_id, "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f");
  // None of the settings keys are in the input, so every setting must come from the defaults; the
  // unknown key "extra" is ignored.
  EXPECT_EQ(g->settings, Settings{});
  EXPECT_FALSE(g->activity);
  // The text below shows the defaults: quiet hours start at minute 1320, which is 22:00, and end
  // at minute 480, which is 08:00.
  EXPECT_EQ(g->seq, 7u);
  // Written back compact, in the fixed order, with every key.
  EXPECT_EQ(jsonio::compact(notify::store::to_json(*g)),
            R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"fp","keyId":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","key":"k","relayUrl":"https://r/","secret":"s","alerts":true,"activeOnly":false,"activeUntil":5,"needsYou":true,"done":true,"errors":true,"quota":true,"liveActivities":true,"quietHours":false,"quietStartMinute":1320,"quietEndMinute":480,"timeZone":"UTC","activity":false,"seq":7})");
}

TEST(NotifyRecords, ReadersNameWhatIsWrong) {
  // The cases show that a required key is named when absent, that the number 1 is not taken for
  // true, and that a bad id is reported before the keys missing after it.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"fp","keyId":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","key":"k","relayUrl":"u","secret":"s","alerts":true,"activeOnly":false,"activeUntil":5})",
       "missing field `seq`"},
      {R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"fp","keyId":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","key":"k","relayUrl":"u","secret":"s","alerts":1,"activeOnly":false,"activeUntil":5,"seq":1})",
       "invalid type for `alerts`"},
      {R"({"id":"nope","deviceFp":"fp"})", "invalid UUID for `id`"},
      {R"([1])", "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    auto g = notify::store::grant_from_json(*jsonio::parse(c.json));
    // ASSERT stops here if a case is wrongly accepted, since reading error() from a success would
    // not be valid.
    ASSERT_FALSE(g) << c.json;
    EXPECT_EQ(g.error(), c.error);
  }
}

// Runs faulty and sound input through the push, pending, presence, registration and configuration
// readers in one table, then checks the writers and the defaults of a partial record.
TEST(NotifyRecords, EveryReaderNamesTheFaultyMember) {
  using notify::store::config_from_json;
  const std::string id = R"("id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f")";
  // This already holds activeUntil, so the case that appends a second one with 1.5 shows that the
  // later value of a repeated key is the one read.
  const std::string presence = id + R"(,"deviceFp":"fp","alerts":true,"activeOnly":false,"activeUntil":5)";
  const std::string reg = id + R"(,"deviceFp":"fp","keyId":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","key":"k",)"
                               R"("alertToken":"a","revokeHash":"h","alerts":true,"activeOnly":false,"activeUntil":5)";
  // Turns a result into text, with "ok" for success, so accepted and refused inputs can share one
  // table.
  auto error_of = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  struct Case {
    // Each reader returns its own result type; wrapping the call in a function to string hides
    // that from the table. In the cases below, attempts of 256 is refused rather than wrapped
    // round to 0, and a configuration array is accepted only when the second argument is true.
    std::function<std::string(const jsonio::Json&)> read;
    std::string json;
    const char* error;
  } cases[] = {
      {[&](const auto& j) { return error_of(notify::store::push_from_json(j)); },
       "{" + id + R"(,"relay_url":"u","secret":"s","body":"b","attempts":256})", "invalid type for `attempts`"},
      {[&](const auto& j) { return error_of(notify::store::push_from_json(j)); },
       "{" + id + R"(,"relay_url":"u","secret":"s","body":"b","retry_at":null})", "invalid type for `retry_at`"},
      {[&](const auto& j) { return error_of(notify::store::pending_from_json(j)); }, "{" + id + R"(,"relay_url":"u"})",
       "missing field `secret`"},
      {[&](const auto& j) { return error_of(notify::store::pending_from_json(j)); }, R"({"id":7})",
       "invalid type for `id`"},
      {[&](const auto& j) { return error_of(notify::store::presence_from_json(j)); },
       "{" + presence + R"(,"quietStartMinute":-1})", "invalid type for `quietStartMinute`"},
      {[&](const auto& j) { return error_of(notify::store::presence_from_json(j)); },
       "{" + presence + R"(,"timeZone":"Europe/Paris","done":false})", "ok"},
      {[&](const auto& j) { return error_of(notify::store::presence_from_json(j)); },
       "{" + presence + R"(,"activeUntil":1.5})", "invalid type for `activeUntil`"},
      {[&](const auto& j) { return error_of(notify::store::register_from_json(j)); }, "{" + reg + "}", "ok"},
      {[&](const auto& j) { return error_of(notify::store::register_from_json(j)); },
       "{" + reg + R"(,"activityToken":null})", "ok"},
      {[&](const auto& j) { return error_of(notify::store::register_from_json(j)); },
       "{" + reg + R"(,"activityToken":1})", "invalid type for `activityToken`"},
      {[&](const auto& j) { return error_of(notify::store::register_from_json(j)); },
       R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","deviceFp":"fp","keyId":"x"})", "invalid UUID for `keyId`"},
      {[&](const auto& j) { return error_of(notify::store::register_from_json(j)); }, R"("x")",
       "invalid type: expected an object"},
      {[&](const auto& j) { return error_of(config_from_json(j)); }, R"({"relayURL":"a","relayUrl":"b"})",
       "duplicate field `relayURL`"},
      {[&](const auto& j) { return error_of(config_from_json(j)); }, R"({"relayUrl":5,"adminToken":5})",
       "invalid type for `relayUrl`"},
      {[&](const auto& j) { return error_of(config_from_json(j)); }, R"({"adminToken":5})",
       "invalid type for `adminToken`"},
      {[&](const auto& j) { return error_of(config_from_json(j)); }, R"(["u","t"])",
       "invalid type: expected an object"},
      {[&](const auto& j) { return error_of(config_from_json(j, true)); }, R"(["u","t",null])",
       "invalid length: expected at most 2 elements"},
      {[&](const auto& j) { return error_of(config_from_json(j, true)); }, R"([1])", "invalid type for `relayURL`"},
      {[&](const auto& j) { return error_of(config_from_json(j, true)); }, R"(["u",2])",
       "invalid type for `adminToken`"},
  };
  // The JSON in the table must itself be well formed, because the parse result is dereferenced
  // unchecked; only the readers are being tested.
  for (const auto& c : cases) EXPECT_EQ(c.read(*jsonio::parse(c.json)), c.error) << c.json;

  auto from_array = config_from_json(*jsonio::parse(R"(["https://x/",null])"), true);
  ASSERT_TRUE(from_array);
  // A null token in the array form means no token, the same as in the object form.
  EXPECT_EQ(*from_array, (Config{"https://x/", std::nullopt}));
  // The writer uses the spelling relayURL, although the reader accepts relayUrl as well.
  EXPECT_EQ(jsonio::compact(notify::store::to_json(Config{"u", "t"})), R"({"relayURL":"u","adminToken":"t"})");
  EXPECT_EQ(jsonio::compact(notify::store::to_json(Config{"u", std::nullopt})), R"({"relayURL":"u","adminToken":null})");
  EXPECT_EQ(jsonio::compact(notify::store::to_json(notify::store::Registration{"i", "u", "s", "f"})),
            R"({"id":"i","relayURL":"u","secret":"s","sender":"f"})");
  // Pushes and pending revocations use relay_url and retry_at with underscores, unlike grants;
  // files already on disk depend on these names. A negative retry time is written as it is.
  EXPECT_EQ(jsonio::compact(notify::store::to_json(notify::store::Push{"i", "u", "s", "b", 3, -4})),
            R"({"id":"i","relay_url":"u","secret":"s","body":"b","attempts":3,"retry_at":-4})");
  EXPECT_EQ(jsonio::compact(notify::store::to_json(notify::store::Pending{"i", "u", "s"})),
            R"({"id":"i","relay_url":"u","secret":"s"})");
  auto presence_read = notify::store::presence_from_json(*jsonio::parse("{" + presence + R"(,"done":false})"));
  ASSERT_TRUE(presence_read);
  EXPECT_FALSE(presence_read->settings.done);
  // Only "done" was given, so the other settings keep their defaults instead of turning false.
  EXPECT_TRUE(presence_read->settings.needs_you);
}

// Needs a World because the configuration is read from a file in its folder.
TEST(NotifyRecords, ConfigurationAndPushDefaults) {
  World world;
  struct Case {
    const char* json;
    Config want;
  } cases[] = {
      {R"({"relayUrl":"https://a.example/","adminToken":null})", {"https://a.example/", std::nullopt}},
      {R"({"relayURL":"https://b.example/"})", {"https://b.example/", std::nullopt}},
      {R"({"adminToken":"t"})", {notify::store::relay_url(), "t"}},
  };
  for (const auto& c : cases) {
    // Written straight to disk, past configure(), so that forms it would not write itself, such as
    // the spelling relayUrl or a missing URL, reach the reader.
    testing_support::write_file(notify::store::config_path(), c.json);
    auto got = notify::store::config();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  fs::remove(notify::store::config_path());
  // A missing file is not an error: it gives the built-in relay and no token, the same URL that
  // fills in for a file holding only a token.
  EXPECT_EQ(*notify::store::config(), (Config{notify::store::relay_url(), std::nullopt}));

  auto push = notify::store::push_from_json(
      *jsonio::parse(R"({"id":"0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e0f","relay_url":"u","secret":"s","body":"b"})"));
  ASSERT_TRUE(push);
  // A push without these two keys counts as never tried and due at once.
  EXPECT_EQ(push->attempts, 0);
  EXPECT_EQ(push->retry_at, 0);
}

TEST(NotifyRecords, SettingsValidation) {
  // Minutes run from 0 to 1439, the last minute of the day. A start after the end is valid, so
  // quiet hours may span midnight. The last case has two faults and shows that the zone is checked
  // before the minutes.
  struct Case {
    std::string zone;
    int start, end;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"UTC", 1439, 0, nullptr},
      {"Europe/Berlin", 0, 1439, nullptr},
      {"UTC", 1440, 0, "invalid quiet hours"},
      {"UTC", 0, 1440, "invalid quiet hours"},
      {"", 0, 0, "invalid time zone"},
      {"Mars/Olympus", 2000, 0, "invalid time zone"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.time_zone = c.zone;
    // The cast keeps the invalid values intact: 2000 fits in 16 bits, so validate() sees it
    // unchanged.
    s.quiet_start_minute = std::uint16_t(c.start);
    s.quiet_end_minute = std::uint16_t(c.end);
    auto ok = s.validate();
    if (c.error == nullptr)
      EXPECT_TRUE(ok) << c.zone << " " << c.start;
    else
      EXPECT_EQ(ok ? "" : ok.error(), c.error) << c.zone << " " << c.start;
  }
}

// The URL must be https with a host and nothing but an optional port and slash after it. A token
// is 32 to 256 letters, digits, dashes or underscores; the lengths 31 and 257 lie just outside.
TEST(NotifyRelayConfig, OnlyAPlainHttpsBaseAndAWellFormedTokenAreStored) {
  World world;
  const std::string t32(32, 'a'), t256(256, 'Z');
  struct Case {
    std::string url;
    std::optional<std::string> token;
    bool ok;
  } cases[] = {
      {"https://relay.example:8443/", std::nullopt, true},
      {"https://relay.example", t32, true},
      {"https://relay.example/", t256, true},
      {"https://relay.example/", "abc-DEF_0123456789abcdef-ghijklm", true},
      {"http://relay.example/", std::nullopt, false},
      {"https://user@relay.example/", std::nullopt, false},
      {"https://user:pw@relay.example/", std::nullopt, false},
      {"https://relay.example/?q", std::nullopt, false},
      {"https://relay.example/#f", std::nullopt, false},
      {"https://relay.example/v1", std::nullopt, false},
      {"https:///", std::nullopt, false},
      {"https://relay.example/", std::string(31, 'a'), false},
      {"https://relay.example/", std::string(257, 'a'), false},
      {"https://relay.example/", std::string(31, 'a') + "+", false},
  };
  for (const auto& c : cases) {
    // Taken before each call, so a refused configuration can be shown to leave the earlier one
    // untouched.
    auto before = testing_support::read_file(notify::store::config_path());
    auto done = notify::store::configure({c.url, c.token});
    EXPECT_EQ(done.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(done.error(), "invalid relay configuration");
      EXPECT_EQ(testing_support::read_file(notify::store::config_path()), before);
    }
  }
  ASSERT_TRUE(notify::store::configure({"https://relay.example/", std::nullopt}));
  // An absent token is written as null, so both keys are present in the stored file.
  EXPECT_EQ(testing_support::read_file(notify::store::config_path()),
            R"({"relayURL":"https://relay.example/","adminToken":null})");
}

TEST(NotifyRelayConfig, TokensAndEndpoints) {
  // Tokens are hex of either case, 64 to 512 digits long and even in number. The lengths 62 and
  // 514 are the nearest even ones outside, 65 is odd, and the last case has the right length but a
  // letter that is not hex.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex_token(64, 'A'), true},        {hex_token(512, 'f'), true}, {hex_token(62), false},
      {hex_token(514), false},           {hex_token(65), false},      {hex_token(63) + "g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::store::token_valid(c.text), c.ok) << c.text.size();
  // All trailing slashes are dropped before the path is added, so a base with or without them
  // gives the same address.
  EXPECT_EQ(notify::store::endpoint("https://r.example///", "abc"), "https://r.example/v1/devices/abc");
  EXPECT_EQ(notify::store::endpoint("https://r.example", "abc"), "https://r.example/v1/devices/abc");
}

TEST(NotifyStore, PrivateFilesAndTheGrantList) {
  World world;
  // A bare file name has no parent folder to write in, and is refused rather than placed in the
  // working directory.
  EXPECT_EQ(notify::store::private_write("file-without-folder", "x").error(), "invalid notify path");
  ASSERT_TRUE(notify::store::delivery::grants());
  // Having no grants is an empty list, not an error.
  EXPECT_TRUE(notify::store::delivery::grants()->empty());

  auto grant = world.registered("0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e01");
  // The mask leaves out anything beyond the permission bits, so the comparison is with exactly
  // 0600: the file holds a key and a secret, and only its owner may read it.
  EXPECT_EQ(fs::status(notify::store::grant_path(grant.id)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto list = notify::store::delivery::grants();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], grant);

  // A changed file is read again; a stray JSON file fails the list.
  grant.alerts = false;
  ASSERT_TRUE(notify::store::save(notify::store::grant_path(grant.id), grant));
  // The list was read once before the save, so an answer kept from that first reading would still
  // show alerts on.
  EXPECT_FALSE((*notify::store::delivery::grants())[0].alerts);
  testing_support::write_file(world.notify_dir() / "stray.json", "{}");
  auto stray = notify::store::delivery::grants();
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), (world.notify_dir() / "stray.json").string() + ": missing field `id`");
  // The brace stands at column 9 of the second line: two spaces, four characters of "id" with its
  // quotes, a colon and a space come before it.
  testing_support::write_file(world.notify_dir() / "stray.json", "{\n  \"id\": }");
  EXPECT_EQ(notify::store::delivery::grants().error(),
            (world.notify_dir() / "stray.json").string() +
                ": syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 2 column 9");
}

// A phone unregistered by another process while the folder is being listed leaves an entry that
// is gone by the time it is read; a link to nothing stands for it here (listed, then not found).
// It is no grant any more: the others are listed, and revoking a device goes through.
TEST(NotifyStore, AGrantGoneSinceTheListingFailsNoList) {
  World world;
  auto grant = world.registered("0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e01");
  // The target is never created, so the name appears in the listing while opening it reports that
  // nothing is there.
  fs::create_symlink(world.root() / "gone.json", notify::store::grant_path("0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e02"));
  auto list = notify::store::delivery::grants();
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], grant);
  // Revoking has to find the device's grants first, so an entry that failed the list would also
  // keep a phone from being revoked.
  auto revoked = notify::store::revoke_device(PHONE);
  EXPECT_TRUE(revoked) << revoked.error();
  EXPECT_FALSE(fs::exists(notify::store::grant_path(grant.id)));
}

// A registration the store does not hold is named as unknown, and asking for it leaves nothing
// behind in the folder (no lock file either).
TEST(NotifyStore, UnknownRegistrationsAreNamed) {
  World world;
  // Uses the error code forms, so a folder that does not exist yet gives an empty set instead of
  // throwing.
  auto listing = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(world.notify_dir(), ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  };
  const auto before = listing();
  const std::string id = "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e09";
  // A paired phone may name any id: each one asked for must not leave a file that stays.
  const notify::store::Presence presence{id, PHONE, true, false, 0, {}};
  struct Case {
    const char* what;
    std::function<notify::Result<void>()> ask;
  } cases[] = {
      {"unregister", [&] { return notify::store::unregister(id, "fp"); }},
      {"presence", [&] { return notify::store::presence(presence); }},
  };
  for (const auto& c : cases) {
    auto asked = c.ask();
    ASSERT_FALSE(asked) << c.what;
    EXPECT_EQ(asked.error(), "unknown registration " + id) << c.what;
    EXPECT_EQ(listing(), before) << c.what;
    // Checked by its own path too, so the test holds even if lock files are kept outside the
    // listed folder.
    EXPECT_FALSE(std::filesystem::exists(notify::store::lock_path(id))) << c.what;
  }
}

// A FIFO in the folder once hung the watcher at its start, and a 200 MB push took a gigabyte
// to read: what is no record of the store is refused at once, named, and left where it is.
TEST(NotifyStore, WhatIsNoRecordIsRefusedAtOnceAndKept) {
  using testing_support::Oddity;
  namespace store = notify::store;
  constexpr const char* ID = "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e01";
  // The odd grant takes this second id, so it lies beside the valid grant of the first one and
  // must fail the list all the same.
  constexpr const char* OTHER = "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e02";
  auto error_of = [](const auto& result) -> std::string { return result ? "no error" : result.error(); };
  struct Target {
    std::string name;
    fs::path file;
    bool read;  // read whole (else only opened, as a lock file is): an oversized one is refused
    std::function<std::string()> use;
  };
  // Built before any World exists, so the folders in these paths are not the ones used later; the
  // loop keeps only the file names. The functions work out their paths when called, inside the
  // World of that round.
  const std::vector<Target> targets = {
      {"grant", store::grant_path(OTHER), true, [&] { return error_of(store::delivery::grants()); }},
      {"queued push", store::push_path(ID), true,
       [&] {
         auto due = store::delivery::due_push(ID);
         // The text alternative of the result carries the reason a push cannot be sent; any other
         // alternative would mean the odd file was accepted.
         auto* reason = std::get_if<std::string>(&due);
         return reason ? *reason : std::string("no reason");
       }},
      {"pending revocation", store::pending_path(ID), true, [&] { return error_of(store::delivery::pending_revoke(ID)); }},
      {"relay configuration", store::config_path(), true, [&] { return error_of(store::config()); }},
      {"grant lock", store::lock_path(ID), false, [&] { return error_of(store::GrantLock::take(ID)); }},
      {"watcher lock", store::folder() / "watch.lock", false,
       [&] { return error_of(notify::watch::Watch::start("s1")); }},
  };
  for (const Target& target : targets) {
    for (Oddity kind : {Oddity::fifo, Oddity::folder, Oddity::oversized}) {
      // A lock file is opened but its content is not read, so its size makes no difference.
      if (kind == Oddity::oversized && !target.read) continue;
      // A new World for each pair keeps one odd file from failing the next target's call.
      World world;
      world.registered(ID);
      const fs::path file = world.notify_dir() / target.file.filename();
      // Registration may already have put a file in this place, such as the lock; removing one
      // that is not there does no harm.
      fs::remove(file);
      // The size is 200 shifted by 20 bits, 209715200 bytes, and is used for the oversized kind.
      testing_support::place_oddity(file, kind, 200u << 20);
      // A record read names its file whatever the failure; a lock's open names it for a refusal.
      std::string want = kind == Oddity::folder ? (target.read ? file.string() + ": " : "") + "Is a directory"
                         : kind == Oddity::fifo ? file.string() + ": not a regular file"
                                                : file.string() + ": larger than the limit for its kind";
      EXPECT_EQ(target.use(), want) << testing_support::name_of(kind) << " in place of the " << target.name;
      // Refusing must not delete: the file may be somebody else's, and the error has just told the
      // user where to find it.
      EXPECT_TRUE(fs::exists(file)) << target.name;
    }
  }
}

}  // namespace

// The JSON reader quotes the text it read last before a fault. In a file cut short inside a
// string that text is the string itself, and in these files the strings are the phone's key, the
// relay's sender secret and the admin token: the error names the file and the fault, never them.
TEST(NotifyStore, AFileCutShortNeverShowsTheSecretItHeld) {
  namespace store = notify::store;
  constexpr const char* ID = "0f4c7a3e-2b1d-4c9a-8e6f-5a4b3c2d1e01";
  // Forty characters lie within the 32 to 256 that configure() accepts, so the token is stored and
  // can be cut.
  const std::string token(40, 'T');
  auto error_of = [](const auto& result) -> std::string { return result ? "no error" : result.error(); };
  struct Case {
    std::string name;
    fs::path file;
    std::string secret;  // the file is cut just after it, inside its string
    std::function<std::string()> read;
  };
  World world;
  auto grant = world.registered(ID);
  // The pending file and the push are saved with the grant's own secret, so one search text serves
  // all three records.
  ASSERT_TRUE(store::save(store::pending_path(ID), store::Pending{ID, grant.relay_url, grant.secret}));
  ASSERT_TRUE(store::save(store::push_path(ID), store::Push{ID, grant.relay_url, grant.secret, "{}", 0, 0}));
  // Set after the registration, which therefore runs without an admin token.
  ASSERT_TRUE(store::configure({world.url() + "/", token}));
  // The grant file appears twice, cut once after the key and once after the secret, since each is
  // a separate string that could be quoted.
  const std::vector<Case> cases = {
      {"grant key", store::grant_path(ID), grant.key, [&] { return error_of(store::delivery::grants()); }},
      {"grant secret", store::grant_path(ID), grant.secret, [&] { return error_of(store::delivery::grants()); }},
      {"queued push", store::push_path(ID), grant.secret,
       [&] {
         auto due = store::delivery::due_push(ID);
         auto* reason = std::get_if<std::string>(&due);
         return reason ? *reason : std::string("no reason");
       }},
      {"pending revocation", store::pending_path(ID), grant.secret,
       [&] { return error_of(store::delivery::pending_revoke(ID)); }},
      {"admin token", store::config_path(), token, [&] { return error_of(store::config()); }},
  };
  for (const Case& c : cases) {
    // Kept so the file can be put back at the end of the round: the second grant case starts from
    // the same file.
    const std::string whole = testing_support::read_file(c.file);
    const auto at = whole.find(c.secret);
    // If the value were not in the file as plain text, the cut would fall in the wrong place and
    // the checks below would prove nothing.
    ASSERT_NE(at, std::string::npos) << c.name;
    // Ends the file right after the value and before its closing quote, so the reader is inside
    // that string when the input runs out.
    testing_support::write_file(c.file, whole.substr(0, at + c.secret.size()));
    const std::string error = c.read();
    // Looks for the first eight characters only, so an error quoting a shortened value is caught
    // as well.
    EXPECT_EQ(error.find(c.secret.substr(0, 8)), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(error.starts_with(c.file.string() + ": ")) << c.name << ": " << error;
    EXPECT_NE(error.find("missing closing quote at line 1 column "), std::string::npos) << c.name << ": " << error;
    testing_support::write_file(c.file, whole);
  }
}
