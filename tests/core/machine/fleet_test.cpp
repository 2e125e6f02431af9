/*
 * Checks how a paired machine becomes a fleet entry: ssh's resolved settings are parsed,
 * known-hosts output is filtered down to usable keys, and one host key is chosen or fetched from
 * the machine itself. The text tests work on plain strings, while the fixture's tests put a fake
 * ssh first on PATH and steer it through files and FAKE_SSH variables. Such a test writes the
 * fake's settings and the known-hosts files first, then asks for an entry, a fleet or a pin. The
 * fake's call log shows whether ssh ran again or a kept result was used.
 */
#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/host_pin.h"
#include "core/machine/identity.h"

namespace {

using namespace machine_test;
using machine::Machine;
namespace devices = machine::devices;

TEST(FleetText, SshConfigValuesAndPorts) {
  // The sample holds an empty value and a value of two files: an empty one reads as "", just like
  // the missing proxyjump, and a value runs to the end of its line.
  std::string g = "user me\nhostname studio.lan\nhostkeyalias \nport 2222\nuserknownhostsfile ~/.ssh/a ~/.ssh/b\n";
  EXPECT_EQ(devices::ssh_config_value(g, "hostname"), "studio.lan");
  EXPECT_EQ(devices::ssh_config_value(g, "user"), "me");
  EXPECT_EQ(devices::ssh_config_value(g, "hostkeyalias"), "");
  EXPECT_EQ(devices::ssh_config_value(g, "proxyjump"), "");
  EXPECT_EQ(devices::ssh_config_value(g, "userknownhostsfile"), "~/.ssh/a ~/.ssh/b");
  EXPECT_EQ(devices::ssh_config_port("2222"), 2222);
  EXPECT_EQ(devices::ssh_config_port("+2222"), 2222);
  // Whatever is no port falls back to 22: 70000 is above 65535 and "22x" has trailing text, while
  // the leading plus above is accepted.
  for (std::string bad : {"", "ssh", "70000", "-1", "22x"}) EXPECT_EQ(devices::ssh_config_port(bad), 22) << bad;
  // As in OpenSSH's own files, port 22 leaves the name bare and another port puts it in brackets;
  // an alias replaces the host name but keeps the port.
  EXPECT_EQ(devices::known_hosts_name("studio.lan", "", 22), "studio.lan");
  EXPECT_EQ(devices::known_hosts_name("studio.lan", "", 2222), "[studio.lan]:2222");
  EXPECT_EQ(devices::known_hosts_name("studio.lan", "alias", 2222), "[alias]:2222");
}

TEST(FleetText, KnownHostFilter) {
  // Two of the six lines survive: the comment, both marker lines and the line with too few fields
  // are dropped, and the trailing comment of the last key is cut off.
  std::string out =
      "# Host studio found: line 3\n"
      "studio ssh-rsa AAAArsa\n"
      "@cert-authority studio ssh-ed25519 AAAAca\n"
      "@revoked studio ssh-ed25519 AAAArev\n"
      "studio ssh-ed25519 AAAAed comment\n"
      "short line\n";
  EXPECT_EQ(devices::known_host(out), (std::vector<std::string>{"ssh-rsa AAAArsa", "ssh-ed25519 AAAAed"}));
}

TEST(FleetText, PinOfKey) {
  // The pin is the same text ssh-keygen prints for the key.
  World world;
  std::string pub = make_key(world.root() / "k");
  EXPECT_EQ(machine::pin_of_key(pub), fingerprint(pub));
  EXPECT_EQ(machine::pin_of_key("ssh-ed25519"), std::nullopt);
  EXPECT_EQ(machine::pin_of_key("ssh-ed25519 AAAA===="), std::nullopt);
  // Three Base64 characters carry 18 bits for 16 bits of data; B ends in binary 01, so the two
  // spare bits are not zero.
  EXPECT_EQ(machine::pin_of_key("ssh-ed25519 AAB="), std::nullopt);  // stray bits
  EXPECT_EQ(machine::pin_of_key("ssh-ed25519 AAA"), std::nullopt);   // padding missing
}

class Fleet : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below use its folder, and the variables they set
  // are restored before the folder goes away.
  World world;
  std::string rsa = key_only(make_key(world.root() / "keys/rsa_stand_in"));  // any key text
  ScopedEnv config{"FAKE_SSH_CONFIG", (world.root() / "ssh-G.txt").string()};
  ScopedEnv etc{"FAKE_SSH_ETC", (world.root() / "remote-etc").string()};
  std::string remote_key;

  Fleet() {
    world.use_fake("ssh");
    // The fake ssh serves this folder as the remote machine's own host keys, so this is the key a
    // lookup on the machine itself returns.
    remote_key = key_only(make_key(world.root() / "remote-etc/ssh_host_ed25519_key", "root@studio"));
  }
  void ssh_config(const std::string& text) { testing_support::write_file(world.root() / "ssh-G.txt", text); }
  void known_hosts(const std::string& name, const std::string& text) {
    testing_support::write_file(world.home() / ".ssh" / name, text);
  }
  // Text for the fake's answer to -G. The host name differs from the target "studio", so a
  // known-hosts match proves that the resolved name was looked up.
  std::string g(const std::string& files, const std::string& port = "22") {
    return "host studio\nhostname studio.lan\nuser me\nport " + port + "\nuserknownhostsfile " + files + "\n";
  }
};

TEST_F(Fleet, KnownHostsChooseEd25519WhateverTheOrder) {
  ssh_config(g("~/.ssh/known_hosts"));
  known_hosts("known_hosts", "studio.lan ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKnown\nstudio.lan ecdsa-sha2-nistp256 AAAAE\n");
  auto e = devices::entry(STUDIO);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, (devices::FleetEntry{"Studio", "studio.lan", "me", 22, "work",
                                     "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKnown", {}}));
  // The same key types in reverse order, with a different blob so that the first result cannot
  // pass for the second.
  known_hosts("known_hosts", "studio.lan ecdsa-sha2-nistp256 AAAAE\nstudio.lan ssh-ed25519 AAAAC3Nz\n");
  EXPECT_EQ(devices::entry(STUDIO)->hostkey, "ssh-ed25519 AAAAC3Nz");
  // The -G call passes the target unchanged after "--".
  EXPECT_EQ(world.ssh_calls().front(), "ssh\t-G\t--\tstudio");
}

TEST_F(Fleet, OtherKeyTypesFallBackToTheMachinesOwnKey) {
  // The first file is never created, so the lookup has to go on to the second; port 2222 calls for
  // the bracketed name there.
  ssh_config(g("~/.ssh/first ~/.ssh/second", "2222"));
  known_hosts("second", "[studio.lan]:2222 ssh-rsa AAAArsa\n");
  auto e = devices::entry(STUDIO);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 2222);
  EXPECT_EQ(e->hostkey, remote_key);
  // With the machine down its own key cannot be fetched, so the RSA line is used after all; once
  // that is gone too, the entry has no key but is still no error.
  ScopedEnv down("FAKE_SSH_DOWN", "studio");
  EXPECT_EQ(devices::entry(STUDIO)->hostkey, "ssh-rsa AAAArsa");
  known_hosts("second", "");
  EXPECT_EQ(devices::entry(STUDIO)->hostkey, std::nullopt);
}

TEST_F(Fleet, EntryFailures) {
  Machine bad = STUDIO;
  // ssh would take a target with a leading dash as an option, so it has to be refused as a target.
  bad.target = "-oProxyCommand=x";
  EXPECT_EQ(devices::entry(bad).error().message(), "invalid ssh target \"-oProxyCommand=x\"");
  ScopedEnv status("FAKE_SSH_G_STATUS", "255");
  EXPECT_EQ(devices::entry(STUDIO).error().message(), "ssh -G studio");
  auto none = devices::fleet({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Both machines would fail; the error is that of the first in the list.
  EXPECT_EQ(devices::fleet({STUDIO, bad}).error().message(), "ssh -G studio");
}

TEST_F(Fleet, NoHomeMeansNoTildeFiles) {
  ssh_config(g("~/.ssh/known_hosts"));
  known_hosts("known_hosts", "studio.lan ssh-ed25519 AAAAC3Nz\n");
  // The file does hold a matching key, but "~" cannot be resolved without a home. The machine is
  // down as well, so its own key cannot hide the miss.
  ScopedEnv no_home("HOME", "");
  ScopedEnv down("FAKE_SSH_DOWN", "studio");
  EXPECT_EQ(devices::entry(STUDIO)->hostkey, std::nullopt);
}

TEST_F(Fleet, LocalEntryReadsThisMacsHostKey) {
  Machine here{"local", "Mini", "", "quillmore", true, false};
  std::vector<machine::routes::Route> routes{{"tailscale", "100.64.0.1", "100.64.0.1", std::nullopt, std::nullopt, ""}};
  auto e = devices::local_entry(here, "100.64.0.1", "me", 22, routes);
  EXPECT_EQ(e.hostkey, key_only(world.host_pub()));
  EXPECT_EQ(e.routes, routes);
  EXPECT_EQ(e.session, "quillmore");
  // An empty key file gives an empty key and a missing one gives none; the two results stay
  // distinct.
  testing_support::write_file(world.host_keys() / "ssh_host_ed25519_key.pub", "");
  EXPECT_EQ(devices::local_entry(here, "", "me", 22, {}).hostkey, "");
  fs::remove(world.host_keys() / "ssh_host_ed25519_key.pub");
  EXPECT_EQ(devices::local_entry(here, "", "me", 22, {}).hostkey, std::nullopt);
}

TEST_F(Fleet, HostPinsAreKeptPerMachineAndTarget) {
  ssh_config(g("~/.ssh/known_hosts"));
  known_hosts("known_hosts", "studio.lan ssh-rsa AAAArsa\n");
  auto pin = machine::host_pin(STUDIO);
  EXPECT_EQ(pin, fingerprint(remote_key));
  // The second call must answer from the kept pin, so the number of ssh calls may not grow.
  auto calls = world.ssh_calls().size();
  EXPECT_EQ(machine::host_pin(STUDIO), pin);
  EXPECT_EQ(world.ssh_calls().size(), calls);
  Machine same_id_other_target = STUDIO;
  // The same id with a new target must ask ssh again, even though the fake gives the same key and
  // so the same pin.
  same_id_other_target.target = "studio2";
  EXPECT_EQ(machine::host_pin(same_id_other_target), pin);
  EXPECT_GT(world.ssh_calls().size(), calls);
  Machine local{"local", "Mini", "", "quillmore", true, false};
  EXPECT_EQ(machine::host_pin(local), machine::id());
  EXPECT_EQ(machine::id(), fingerprint(world.host_pub()));
}

}  // namespace
