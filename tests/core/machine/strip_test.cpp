// Hostile state files never reach the authorized_keys scripts: every text a strip would filter
// by is checked to be one line of the form this system writes, and the user's own keys stay.
#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/devices_json.h"
#include "core/machine/pair.h"
#include "core/text.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace ak = machine::authkeys;
namespace devices = machine::devices;

// Starts each test with an authorized_keys file that holds two keys of the user and one device
// line. The file is compared byte for byte with keys_before after a refused call, so even a
// harmless rewrite of it would fail.
class HostileStrip : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: the keys are written below this
  // folder, and the fingerprint is computed from the device key.
  World world;
  std::string own_ed25519 = make_key(world.root() / "own/id_ed25519", "me@laptop");
  std::string device_pub = key_only(make_key(world.root() / "device/id_ed25519"));
  std::string device_fp = fingerprint(device_pub);
  std::string keys_before;

  HostileStrip() {
    fs::create_directories(world.authorized_keys().parent_path());
    keys_before = own_ed25519 + "\nssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 me@desktop\n" +
                  ak::device_line(device_pub, device_fp, "Phone", std::nullopt) + "\n";
    testing_support::write_file(world.authorized_keys(), keys_before);
  }
  std::string keys() { return testing_support::read_file(world.authorized_keys()); }
};

TEST_F(HostileStrip, OnlyTheSystemsOwnFormsAreStripTexts) {
  // Skips "ssh-ed25519 ", which is 11 characters and a space, leaving the encoded part of the
  // user's key.
  const std::string body = key_only(own_ed25519).substr(12);
  struct Case {
    std::string text;
    bool accepted;
  };
  // Just a device tag, a pairing tag and a full device line are accepted. grep takes each line of
  // a pattern as a pattern of its own, so "no-such-key\nssh-" would also match every line
  // containing "ssh-", the user's keys among them. A prefix of a key, or a whole key without its
  // tag, could likewise select a line the user wrote.
  for (const auto& c : std::vector<Case>{
           {ak::device_tag(device_fp), true},
           {ak::pairing_tag(device_pub), true},
           {ak::device_line(device_pub, device_fp, "Phone", "192.168.1.0/24"), true},
           {"no-such-key\nssh-", false},
           {ak::pairing_tag("no-such-key\nssh-"), false},
           {ak::device_tag(device_fp + "\n"), false},
           {ak::device_tag("SHA256:ab cd"), false},
           {"ssh-ed25519 " + body.substr(0, 20), false},  // a prefix of the user's own key
           {key_only(own_ed25519), false},                // a bare key, not the pairing line
           {ak::pairing_tag("ssh-ed25519 " + body.substr(0, 60)), false},
           {ak::device_line(device_pub, device_fp, "Phone\nssh-ed25519", std::nullopt), false},
           {ak::device_line(device_pub, device_fp, "Phone", "10.0.0.0/8\nssh-"), false},
           {ak::device_line(device_pub, device_fp + "\n", "Phone", std::nullopt), false},
       }) {
    EXPECT_EQ(ak::check_strip_text(c.text).has_value(), c.accepted) << text::quoted(c.text);
    if (!c.accepted) {
      // The same text goes to the real removal as well, to show that strip applies the check
      // itself and leaves the file as it was.
      auto refused = ak::strip(std::nullopt, c.text);
      ASSERT_FALSE(refused) << text::quoted(c.text);
      EXPECT_TRUE(refused.error().message().ends_with(": not a line this system writes")) << refused.error().message();
      EXPECT_EQ(keys(), keys_before) << text::quoted(c.text);
    }
  }
}

TEST_F(HostileStrip, RemovalKeepsUserLinesThatAreNotUtf8OrHoldANul) {
  // grep reads a file with such bytes as binary and, filtering it, prints nothing of it at all.
  ScopedEnv locale("LC_ALL", "C.UTF-8");
  const std::string user_lines = own_ed25519 + "\r\n" + "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 J\xfcrgen\n";
  // The NUL is added as a single character because a string literal converted to std::string would
  // end at it.
  const std::string nul_line = std::string("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC8 a") + '\0' + "b\n";
  // The first round has the invalid byte alone and the second adds the NUL, so each cause is
  // covered. The carriage return after the first key has to survive too.
  for (const std::string& user : {user_lines, user_lines + nul_line}) {
    testing_support::write_file(world.authorized_keys(),
                                user + ak::device_line(device_pub, device_fp, "Phone", std::nullopt) + "\n");
    ASSERT_TRUE(ak::strip(std::nullopt, ak::device_tag(device_fp)));
    EXPECT_EQ(keys(), user) << text::quoted(user);
  }
}

TEST_F(HostileStrip, PairCancelWithAHostilePendingFile) {
  fs::create_directories(world.data() / "pair");
  // The first text smuggles in a second pattern. The second is the fixed start shared by ed25519
  // key lines, so filtering by it would remove the user's own key.
  for (std::string onetime : {std::string("no-such-key\nssh-"), std::string("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA")}) {
    testing_support::write_file(world.data() / "pair/pending.json", jsonio::compact(jsonio::Json{{"onetime", onetime}}));
    auto cancelled = machine::pair::cancel();
    // Cancelling has to report the failure instead of passing over a pending file it cannot use.
    ASSERT_FALSE(cancelled) << text::quoted(onetime);
    EXPECT_EQ(keys(), keys_before);
  }
}

TEST_F(HostileStrip, DeviceRemovalAndLineSyncWithAHostileRegistry) {
  // A fingerprint ending in a line feed: the removal is refused before the record changes.
  devices::Device newline{device_fp + "\n", "Phone", device_pub, {LOCAL}, {}, false, false};
  // Saving does not check the fingerprint, so the hostile record really reaches the file and the
  // removal has to catch it.
  ASSERT_TRUE(devices::save_devices({newline}));
  // Read after saving, since the comparison below is about what the removal changes.
  const std::string registry = testing_support::read_file(world.data() / "devices.json");
  auto removed = devices::remove_device(newline.fp);
  ASSERT_FALSE(removed);
  EXPECT_EQ(keys(), keys_before);
  EXPECT_EQ(testing_support::read_file(world.data() / "devices.json"), registry);

  // A device name that would make its old line two lines: no script runs at all.
  devices::Device named{device_fp, "Phone\nssh-ed25519", device_pub, {LOCAL}, {}, false, false};
  ASSERT_TRUE(devices::save_devices({named}));
  // Syncing to a new subnet has to replace the device's old line, and that line is rebuilt from
  // the stored name. The line feed in the name makes the text unfit as a filter, so the sync
  // fails.
  ASSERT_FALSE(devices::sync_lines("192.168.1.0/24"));
  EXPECT_EQ(keys(), keys_before);
}

TEST_F(HostileStrip, RegistryErrorsNameTheFile) {
  const fs::path file = world.data() / "devices.json";
  testing_support::write_file(file, "[{\"fp\":1}]");
  auto bad = devices::devices();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), file.string() + ": bad json: invalid type for `fp`: expected a string");
  // mkfifo fails when the path exists, so the regular file goes first. An ordinary open of a FIFO
  // for reading waits for a writer; the expected answer is an immediate error.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = devices::devices();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), file.string() + ": not a regular file");
}

}  // namespace
