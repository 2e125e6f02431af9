/*
 * Tests which machines a paired device is approved for and how a list of hosts is taken into its
 * fleet. Fleets writes the machine catalogue to a file for the fake mulvo and sends ssh to fakes,
 * with serve standing up a remote session. approved_fleet turns a saved device into entries with
 * host keys, or refuses. watch_fleet goes the other way: it takes entries, pins their host keys in
 * known_hosts, tries each machine and saves those that answer with the device. The profile list is
 * kept between calls, so a change to the catalogue has to be followed by forget_list.
 */
#include <gtest/gtest.h>

#include "tests/fakes/fake_mulvo.h"
#include "tests/core/machine/fixture.h"
#include "core/jsonio.h"
#include "core/machine/authkeys.h"
#include "core/machine/catalogue_json.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/devices_fleet_watch.h"
#include "core/machine/devices_fleet_watch_json.h"
#include "core/machine/devices_sync.h"
#include "core/machine/devices_sync_json.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace devices = machine::devices;
namespace sync = machine::devices::sync;
namespace watch = machine::devices::fleet_watch;

// The first list is what the device was approved for, the second is the catalogue. The local
// machine and one no longer in the catalogue both drop out without an error.
TEST(Installed, KeepsWhatIsStillInTheCatalogueUnchanged) {
  Machine gone{"m9", "Gone", "gone", "default", true, false};
  Machine off = STUDIO;
  off.enabled = false;
  Machine moved = STUDIO;
  moved.target = "studio2";
  EXPECT_EQ(*sync::installed({LOCAL, STUDIO, gone}, {STUDIO}), std::vector{STUDIO});
  EXPECT_TRUE(sync::installed({STUDIO}, {off})->empty());
  // Being disabled is decided before the target is compared: a machine that is both moved and
  // disabled just drops out, while one that moved and is still enabled needs a new approval.
  Machine moved_off = moved;
  moved_off.enabled = false;
  EXPECT_TRUE(sync::installed({STUDIO}, {moved_off})->empty());
  EXPECT_EQ(sync::installed({STUDIO}, {moved}).error().message(),
            "approved machine target or session changed; authorize it again");
}

// A machine with the multiplexer's catalogue in a file, no network route, and remote machines
// reached through the fake ssh.
class Fleets : public ::testing::Test {
 protected:
  World world;
  std::string pub = key_only(make_key(world.root() / "device/id_ed25519"));
  std::string fp = fingerprint(pub);
  // The variables stand after world because their paths come from it; members are destroyed in
  // reverse order, so they go before the folder does.
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string()};
  ScopedEnv commands{"FAKE_MULVO_COMMANDS", (world.root() / "commands.txt").string()};
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};
  ScopedEnv ip_dir{"FAKE_IP_DIR", (world.root() / "ip").string()};
  ScopedEnv config{"FAKE_SSH_CONFIG", (world.root() / "ssh-G.txt").string()};
  // Cleared so that values from the developer's own shell cannot change the session or the config
  // folder.
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv config_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};

  Fleets() {
    for (auto fake : {"ssh", "mulvo", "ip"}) world.use_fake(fake);
    world.script("tailscale", "exit 1");
    set_catalogue({STUDIO});
    machine::profiles::forget_list();
  }
  // The list belongs to the process, not to the fixture, and would otherwise carry this test's
  // machines into the next one.
  ~Fleets() override { machine::profiles::forget_list(); }
  void set_catalogue(const std::vector<Machine>& machines) {
    testing_support::write_file(world.root() / "catalog.json", jsonio::pretty(machine::to_json(machines)));
    machine::profiles::forget_list();
  }
  // The default session has its socket directly in the mulvo folder, a named one below sessions.
  // For me@studio and work that is
  // remote/me@studio/.config/quillmore/mulvo/sessions/work/mulvo.sock. The caller owns the server
  // and has to hold it while the machine should answer.
  std::unique_ptr<fakes::FakeMulvo> serve(const std::string& target, const std::string& session) {
    fs::path home = world.root() / "remote" / target;
    fs::path socket = session == "default" ? home / ".config/quillmore/mulvo/mulvo.sock"
                                           : home / ".config/quillmore/mulvo/sessions" / session / "mulvo.sock";
    // The server cannot create its socket in a folder that does not exist.
    fs::create_directories(socket.parent_path());
    fs::create_directories(world.root() / "work" / target);
    return std::make_unique<fakes::FakeMulvo>(socket, "{}", world.root() / "work" / target);
  }
};

TEST_F(Fleets, ApprovedFleetOfThisMacAndItsMachines) {
  // The host key is filed under studio.lan, the host name in the ssh configuration, so the lookup
  // has to go through that resolved name.
  testing_support::write_file(world.root() / "ssh-G.txt",
                              "hostname studio.lan\nuser me\nport 22\nuserknownhostsfile ~/.ssh/known_hosts\n");
  testing_support::write_file(world.home() / ".ssh/known_hosts", "studio.lan ssh-ed25519 AAAAC3NzStudio\n");
  Machine gone{"m9", "Gone", "gone", "default", true, false};
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {LOCAL, STUDIO, gone}, {}, false, false}}));
  auto fleet = sync::approved_fleet(fp);
  ASSERT_TRUE(fleet) << fleet.error().message();
  // Three machines were saved, but one is not in the catalogue. The local machine is not in it
  // either and still stays, unlike in the result of installed.
  ASSERT_EQ(fleet->machines.size(), 2u);
  EXPECT_EQ(fleet->machines[0].id, "local");
  EXPECT_EQ(fleet->machines[0].entry.label, machine::local_label());
  EXPECT_EQ(fleet->machines[0].entry.host, "");
  EXPECT_EQ(fleet->machines[0].entry.user, "tester");
  EXPECT_EQ(fleet->machines[0].entry.session, "quillmore");
  EXPECT_EQ(fleet->machines[0].entry.hostkey, key_only(world.host_pub()));
  EXPECT_EQ(fleet->machines[1].id, "m2");
  EXPECT_EQ(fleet->machines[1].entry.hostkey, "ssh-ed25519 AAAAC3NzStudio");
  // The time in the text changes from run to run, so only the start and one later piece are
  // compared; they also fix the order of the keys.
  std::string text = jsonio::compact(sync::to_json(*fleet));
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"generated_at":")")) << text;
  EXPECT_NE(text.find(R"(,"machines":[{"id":"local","entry":{"label":)"), std::string::npos);
}

TEST_F(Fleets, ApprovedFleetRefusals) {
  EXPECT_EQ(sync::approved_fleet(fp).error().message(), "device is not paired on this Mac");
  // The device is known, but its machines do not include this Mac, which is a different refusal
  // from an unknown device.
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {STUDIO}, {}, false, false}}));
  EXPECT_EQ(sync::approved_fleet(fp).error().message(), "this device is not approved on this Mac");
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {LOCAL}, {}, true, false}}));
  EXPECT_EQ(sync::approved_fleet(fp).error().message(), "device removal is pending");
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {LOCAL}, {}, false, false}}));
  {
    // Without USER the password database names the user (a session started without it).
    ScopedEnv no_user("USER", std::nullopt);
    auto fleet = sync::approved_fleet(fp);
    ASSERT_TRUE(fleet) << fleet.error().message();
  }
  // The saved record is the one that was just accepted, so the missing public host key alone
  // causes this refusal.
  fs::remove(world.host_keys() / "ssh_host_ed25519_key.pub");
  EXPECT_EQ(sync::approved_fleet(fp).error().message(), "an approved machine has no verified SSH host key");
}

class FleetWatch : public Fleets {
 protected:
  // The line has to be written first, since adopt_local refuses a key that is not installed. A
  // failed ASSERT here leaves only this helper, not the test that called it.
  void adopt() {
    testing_support::write_file(world.authorized_keys(), machine::authkeys::device_line(pub, fp, "Phone", std::nullopt) + "\n");
    ASSERT_TRUE(devices::adopt::adopt_local(pub, "Phone"));
  }
  // The user me and the session work have to agree with the arguments the tests give to serve.
  watch::WatchEntry entry(const std::string& host, const std::string& hostkey, std::uint16_t port = 22) {
    return watch::WatchEntry{"Studio", host, "me", port, "work", hostkey};
  }
  std::string known_hosts() { return testing_support::read_file(world.home() / ".ssh/known_hosts"); }
};

TEST_F(FleetWatch, TextsOfAnEntry) {
  EXPECT_EQ(watch::target_of(entry("studio", "k")), "me@studio");
  EXPECT_EQ(watch::target_of(entry("studio", "k", 2222)), "ssh://me@studio:2222");
  EXPECT_EQ(watch::known_hosts_name_of(entry("studio", "k")), "studio");
  EXPECT_EQ(watch::known_hosts_name_of(entry("studio", "k", 2222)), "[studio]:2222");
  // The request is an array read by position. An unknown key such as more is ignored, while an
  // object in place of the array is refused.
  auto request = watch::watch_fleet_from_json(jsonio::Json::parse(
      R"(["SHA256:x",[{"label":"S","host":"h","user":"u","port":22,"session":"w","hostkey":"k","more":1}]])"));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->machines.size(), 1u);
  EXPECT_FALSE(watch::watch_fleet_from_json(jsonio::Json::parse(R"({"deviceFp":"x"})")));
}

TEST_F(FleetWatch, ADevicePairedHereGetsTheAnswerOnly) {
  EXPECT_EQ(watch::watch_fleet({fp, {}}).error().message(), "device is not paired on this Mac");
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {LOCAL}, {}, false, false}}));
  std::string before = testing_support::read_file(world.data() / "devices.json");
  // The entry has a key type that would be reported as invalid for an adopted device. Here the
  // list is not acted on at all: no states come back and devices.json stays as it was.
  auto answer = watch::watch_fleet({fp, {entry("studio", "ssh-rsa AAAA")}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->hostId, machine::id());
  EXPECT_EQ(answer->hostName, machine::local_label());
  // This is the user's own public key from ~/.ssh, not the server's host key that approved_fleet
  // gives out.
  EXPECT_EQ(answer->hostKey, key_only(testing_support::read_file(world.home() / ".ssh/id_ed25519.pub")));
  EXPECT_TRUE(answer->machines.empty());
  EXPECT_EQ(testing_support::read_file(world.data() / "devices.json"), before);
  // An adopted device whose line is gone is not active here.
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {LOCAL}, {}, false, true}}));
  EXPECT_EQ(watch::watch_fleet({fp, {}}).error().message(), "device is not active on this Mac");
}

TEST_F(FleetWatch, StatesOfEachKindOfEntry) {
  adopt();
  auto studio = serve("me@studio", "work");
  std::string studio_key = "ssh-ed25519 AAAAC3NzStudio";
  std::string other_key = "ssh-ed25519 AAAAC3NzOther";
  // Without a final line feed, an appended entry would run into the last line, so one has to be
  // added first.
  testing_support::write_file(world.home() / ".ssh/known_hosts",
                              "pinned ssh-ed25519 AAAAC3NzPinned\npinned ssh-rsa AAAArsa");  // no final line feed
  // Answers for me@denied with a refused login and hands every other call to the fake ssh.
  world.script("ssh", "case \"$*\" in *me@denied*) echo 'me@denied: Permission denied (publickey).' >&2; exit 255;; esac\n"
                      "exec " + quote((testing_support::tests_dir() / "fakes/ssh").string()) + " \"$@\"");
  set_catalogue({});
  // Eight entries give seven states: self carries this Mac's own host key and is left out. rsa has
  // the wrong type, nodata has no key data and dash has a character outside base64.
  auto answer = watch::watch_fleet(
      {fp,
       {entry("studio", studio_key), entry("rsa", "ssh-rsa AAAA"), entry("nodata", "ssh-ed25519"),
        entry("dash", "ssh-ed25519 AA-A"), entry("self", key_only(world.host_pub())), entry("pinned", other_key),
        entry("denied", "ssh-ed25519 AAAAC3NzDenied"), entry("down", "ssh-ed25519 AAAAC3NzDown")}});
  ASSERT_TRUE(answer) << answer.error().message();
  std::vector<std::string> states;
  for (const auto& s : answer->machines) states.push_back(s.host + "=" + s.state);
  EXPECT_EQ(states, (std::vector<std::string>{"studio=watching", "rsa=invalid", "nodata=invalid", "dash=invalid",
                                              "pinned=pinMismatch", "denied=needsTrust", "down=unreachable"}));
  // A new key is pinned before the connection is judged, so denied and down are in the file too.
  // The conflicting key for pinned is not added, and its old lines stay.
  EXPECT_EQ(known_hosts(), "pinned ssh-ed25519 AAAAC3NzPinned\npinned ssh-rsa AAAArsa\nstudio " + studio_key +
                               "\ndenied ssh-ed25519 AAAAC3NzDenied\ndown ssh-ed25519 AAAAC3NzDown\n");
  auto d = devices::devices()->front();
  // Only the machine that was reached joins this Mac in the saved device.
  ASSERT_EQ(d.machines.size(), 2u);
  EXPECT_EQ(d.machines[0].id, "local");
  EXPECT_EQ(d.machines[1].target, "me@studio");
  EXPECT_EQ(d.machines[1].session, "work");

  // Again with only the studio: nothing new is pinned and the device keeps the same machines.
  auto again = watch::watch_fleet({fp, {entry("studio", studio_key)}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->machines.front().state, "watching");
  EXPECT_EQ(devices::devices()->front().machines, d.machines);
  std::string pinned = known_hosts();
  // Two lines from the start and three pinned by the first call; the second call added none.
  EXPECT_EQ(std::count(pinned.begin(), pinned.end(), '\n'), 5);
}

TEST_F(FleetWatch, ADisabledProfileIsEnabledFirst) {
  adopt();
  auto studio = serve("me@studio", "work");
  // The profile has the same target and session as the entry, so it is found and enabled under its
  // id m5 instead of a second one being made.
  set_catalogue({Machine{"m5", "Studio", "me@studio", "work", false, false}});
  auto answer = watch::watch_fleet({fp, {entry("studio", "ssh-ed25519 AAAAC3NzStudio")}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->machines.front().state, "watching");
  EXPECT_NE(testing_support::read_file(world.root() / "commands.txt").find("machine enable m5\n"), std::string::npos);
  EXPECT_TRUE(devices::devices()->front().machines.back().enabled);
}

}  // namespace
