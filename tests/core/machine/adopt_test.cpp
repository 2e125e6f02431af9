/*
 * Tests how a device key whose line already stands in this Mac's authorized_keys becomes a saved
 * device record, and when that record counts as active or as ended. managed_line is tried on text
 * alone, without files. The other tests write the file in a World and call adopt_local, which
 * checks the line, merges with the saved devices and returns the record. active and ended then
 * judge that record by reading the file again, so the tests change the file between calls to move
 * the answer.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/core/machine/fixture.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/identity.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace devices = machine::devices;
namespace adopt = machine::devices::adopt;

TEST(ManagedLine, Recognition) {
  std::string key = "ssh-ed25519 AAAAkey";
  std::string fp = "SHA256:fp";
  struct Case {
    std::string text;
    bool managed;
  };
  // A managed line needs both restrict and from, the same key, the same fingerprint and a name
  // after it. An empty from value and CRLF endings are accepted. A quote inside the value or a
  // further option such as command makes it somebody else's line.
  for (const auto& c : std::vector<Case>{
           {"restrict,from=\"100.64.0.0/10\" ssh-ed25519 AAAAkey vossaline:SHA256:fp Phone", true},
           {"other\r\nrestrict,from=\"\" ssh-ed25519 AAAAkey vossaline:SHA256:fp My phone\r\n", true},
           {"restrict ssh-ed25519 AAAAkey vossaline:SHA256:fp Phone", false},
           {"restrict,from=\"100.64.0.0/10\" ssh-ed25519 AAAAkey vossaline:SHA256:fp", false},
           {"restrict,from=\"100.64.0.0/10\" ssh-ed25519 AAAAkey vossaline:SHA256:other Phone", false},
           {"restrict,from=\"100.64.0.0/10\" ssh-ed25519 AAAAother vossaline:SHA256:fp Phone", false},
           {"restrict,from=\"a\"b\" ssh-ed25519 AAAAkey vossaline:SHA256:fp Phone", false},
           {"restrict,from=\"100.64.0.0/10\",command=\"x\" ssh-ed25519 AAAAkey vossaline:SHA256:fp Phone", false},
           {"", false}})
    EXPECT_EQ(adopt::managed_line(c.text, key, fp), c.managed) << c.text;
}

class Adoption : public ::testing::Test {
 protected:
  World world;
  // Members are initialised in the order they stand: world has to exist before a key is made in
  // it, and fp is computed from pub.
  std::string pub = key_only(make_key(world.root() / "device/id_ed25519"));
  std::string fp = fingerprint(pub);
  ScopedEnv session{"TAMBERLY_SESSION", "quillmore"};

  void install() {
    testing_support::write_file(world.authorized_keys(),
                                "x\n" + machine::authkeys::device_line(pub, fp, "Phone", "10.0.0.0/8") + "\n");
  }
  Machine here() { return Machine{"local", machine::local_label(), "", "quillmore", true, false}; }
};

TEST_F(Adoption, AdoptsAnInstalledLineOnce) {
  // No file exists yet, so the system's read error comes through. Once the file exists without the
  // line, the refusal is about the key instead.
  EXPECT_EQ(adopt::adopt_local(pub, "Phone").error().message(), "No such file or directory");
  testing_support::write_file(world.authorized_keys(), "x\n");
  auto refused = adopt::adopt_local(pub, "Phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this device key is not installed for Quillmore on this Mac");
  install();
  // The text after the key is dropped, since the expected record holds pub alone, and the name
  // comes from the argument, not from the Phone in the line.
  auto adopted = adopt::adopt_local(pub + " comment", "New name");
  ASSERT_TRUE(adopted) << adopted.error().message();
  // The fields run: fingerprint, name, key, machines, pending machines, revoking, adopted_local.
  devices::Device expected{fp, "New name", pub, {here()}, {}, false, true};
  EXPECT_EQ(*adopted, expected);
  // Adopting again gives the same record, and the saved list still holds one entry, not two.
  EXPECT_EQ(*adopt::adopt_local(pub, "New name"), expected);
  EXPECT_EQ(*devices::devices(), std::vector{expected});
  EXPECT_TRUE(adopt::active(expected));
  // Deleting the line by hand ends the activity at the next look.
  testing_support::write_file(world.authorized_keys(), "x\n");
  EXPECT_FALSE(adopt::active(expected));
}

// An adoption is over only when this Mac's authorized_keys is known to lack the line: a file that
// cannot be read, or holds text that is not UTF-8 in another key's comment, says nothing of it,
// since the phone's registrations go for good once it is judged over.
TEST_F(Adoption, AnAdoptionEndsOnlyWhenItsLineIsKnownToBeGone) {
  const std::string line = machine::authkeys::device_line(pub, fp, "Phone", "10.0.0.0/8");
  const devices::Device adopted{fp, "Phone", pub, {here()}, {}, false, true};
  struct Case {
    std::string name;
    std::function<void()> make;
    bool active, ended;
  };
  const fs::path keys = world.authorized_keys();
  // The text is captured by value because the parameter is gone by the time the returned function
  // runs; keys outlives the cases and may be a reference.
  auto write = [&](std::string text) { return [&, text] { testing_support::write_file(keys, text); }; };
  // active and ended are not opposites: when the file says nothing certain, as in the last two
  // cases, both are false.
  const std::vector<Case> cases = {
      {"the line stands", write("x\n" + line + "\n"), true, false},
      {"the line was deleted", write("x\n"), false, true},
      {"the file was deleted", [&] {}, false, true},
      {"a folder where the file was", [&] { fs::create_directories(keys); }, false, false},
      {"another key's comment is not UTF-8", write("ssh-ed25519 AAAAx jos\xe9@old\n" + line + "\n"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file or folder the previous case left; the case of the deleted file relies on
    // this, as its own step does nothing.
    fs::remove_all(keys);
    c.make();
    EXPECT_EQ(adopt::active(adopted), c.active);
    EXPECT_EQ(adopt::ended(adopted), c.ended);
  }
  testing_support::write_file(keys, "x\n" + line + "\n");
  devices::Device other_key = adopted;
  // The line stands again, but for another key, so a record with this key has ended.
  other_key.pubkey = key_only(make_key(world.root() / "other/id_ed25519"));
  EXPECT_TRUE(adopt::ended(other_key));
  devices::Device removing = adopted;
  // A removal under way ends the adoption even while the line is still there.
  removing.revoking = true;
  EXPECT_TRUE(adopt::ended(removing));
  // Without HOME the file cannot be located, which is not proof that the line is gone.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(adopt::ended(adopted));
}

TEST_F(Adoption, DevicesPairedHereStayPairedHere) {
  install();
  Machine mini{"m1", "Mini", "mini", "default", true, false};
  devices::Device direct{fp, "Phone", pub, {here(), mini}, {}, false, false};
  ASSERT_TRUE(devices::save_devices({direct}));
  auto adopted = adopt::adopt_local(pub, "Renamed");
  ASSERT_TRUE(adopted);
  // Adopting a device that was paired here changes its name only: the flag stays false and the
  // second machine is kept.
  EXPECT_FALSE(adopted->adopted_local);
  EXPECT_EQ(adopted->machines, (std::vector{here(), mini}));
  EXPECT_EQ(adopted->name, "Renamed");
  // Paired here: active even without its line; never while being removed.
  testing_support::write_file(world.authorized_keys(), "");
  EXPECT_TRUE(adopt::active(*adopted));
  EXPECT_FALSE(adopt::ended(*adopted));
  adopted->revoking = true;
  EXPECT_FALSE(adopt::active(*adopted));
  EXPECT_FALSE(adopt::ended(*adopted));
}

TEST_F(Adoption, PendingLocalMovesToMachines) {
  install();
  // This Mac is only pending here, so unlike a device that has it among its machines, the record
  // ends up marked as adopted.
  devices::Device pending{fp, "Phone", "", {}, {here()}, false, false};
  ASSERT_TRUE(devices::save_devices({pending}));
  auto adopted = adopt::adopt_local(pub, "Phone");
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->pending.empty());
  EXPECT_EQ(adopted->machines, std::vector{here()});
  EXPECT_TRUE(adopted->adopted_local);
}

TEST_F(Adoption, Refusals) {
  install();
  std::string other = key_only(make_key(world.root() / "other/id_ed25519"));
  // Same fingerprint but a different key: the saved record is not overwritten.
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", other, {}, {}, false, false}}));
  EXPECT_EQ(adopt::adopt_local(pub, "Phone").error().message(), "device key does not match saved record");
  ASSERT_TRUE(devices::save_devices({devices::Device{fp, "Phone", pub, {}, {}, true, false}}));
  EXPECT_EQ(adopt::adopt_local(pub, "Phone").error().message(), "device removal is pending");
  // The record being removed is still saved, yet the name error is returned, so the name is
  // checked before the saved state.
  EXPECT_EQ(adopt::adopt_local(pub, "my vossaline").error().message(), "invalid device name \"my vossaline\"");
  EXPECT_EQ(adopt::adopt_local("ssh-rsa AAAA", "Phone").error().message(), "expected an ssh-ed25519 public key");
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(adopt::adopt_local(pub, "Phone").error().message(), "HOME is not set");
  EXPECT_EQ(adopt::read_authorized_keys(), std::nullopt);
}

}  // namespace
