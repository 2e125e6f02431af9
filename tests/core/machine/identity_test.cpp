/*
 * Checks how a machine's id is derived from its SSH host keys, and how its label is formed. The id
 * is the fingerprint of the first usable public key, tried in the order ed25519, ecdsa, rsa, in a
 * folder that is looked up anew on each call. Expected values come from the real ssh-keygen, run
 * on keys made in a temporary world.
 */
#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/identity.h"
#include "core/machine/utf8.h"
#include "core/text.h"

namespace {

using namespace machine_test;

TEST(Identity, FirstReadableHostKeyInTypeOrder) {
  World world;
  fs::path dir = world.root() / "keys";
  fs::create_directories(dir);
  EXPECT_EQ(machine::read_id(dir), std::nullopt);
  sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + quote((dir / "ssh_host_rsa_key").string()));
  std::string rsa = testing_support::read_file(dir / "ssh_host_rsa_key.pub");
  EXPECT_EQ(machine::read_id(dir), fingerprint(rsa));
  // The RSA key stays in place, so the changed id shows that ed25519 is preferred and not merely
  // found.
  sh("ssh-keygen -q -t ed25519 -N '' -f " + quote((dir / "ssh_host_ed25519_key").string()));
  std::string ed = testing_support::read_file(dir / "ssh_host_ed25519_key.pub");
  EXPECT_EQ(machine::read_id(dir), fingerprint(ed));
  EXPECT_TRUE(machine::read_id(dir)->starts_with("SHA256:"));
}

TEST(Identity, AKeyFileThatHoldsNoKeyOfItsTypeIsSkipped) {
  World world;
  fs::path dir = world.root() / "keys";
  fs::create_directories(dir);
  sh("ssh-keygen -q -t rsa -b 2048 -N '' -f " + quote((dir / "ssh_host_rsa_key").string()));
  std::string rsa = testing_support::read_file(dir / "ssh_host_rsa_key.pub");
  sh("ssh-keygen -q -t ecdsa -N '' -f " + quote((dir / "ssh_host_ecdsa_key").string()));
  std::string ecdsa = testing_support::read_file(dir / "ssh_host_ecdsa_key.pub");
  // Made outside the key folder, so that its blob can be written into the folder's file in chosen
  // shapes.
  sh("ssh-keygen -q -t ed25519 -N '' -f " + quote((world.root() / "spare").string()));
  const std::string ed = testing_support::read_file(world.root() / "spare.pub");
  // The second field of the line: from after the first space up to the next one.
  const std::string ed_blob = ed.substr(ed.find(' ') + 1, ed.find(' ', ed.find(' ') + 1) - ed.find(' ') - 1);
  struct Case {
    std::string ed25519;  // contents of ssh_host_ed25519_key.pub
    std::string want;     // the key whose fingerprint is the id
  } cases[] = {
      {"", ecdsa},                                   // empty file
      {"not a key\n", ecdsa},                        // no Base64 blob
      {"ssh-ed25519 AAAA!!!!\n", ecdsa},             // blob is not Base64
      {"ssh-rsa " + ed_blob + " x\n", ecdsa},        // type of another kind of key
      {"ssh-ed25519 " + ed_blob + " x\nignored\n", "ssh-ed25519 " + ed_blob},
  };
  // The RSA key is present throughout, so falling back to ecdsa also shows the order of the types.
  // The last case is valid: its comment and second line do not count.
  for (const auto& c : cases) {
    testing_support::write_file(dir / "ssh_host_ed25519_key.pub", c.ed25519);
    EXPECT_EQ(machine::read_id(dir), fingerprint(c.want)) << c.ed25519;
  }
  fs::remove(dir / "ssh_host_ed25519_key.pub");
  fs::remove(dir / "ssh_host_ecdsa_key.pub");
  EXPECT_EQ(machine::read_id(dir), fingerprint(rsa));
}

TEST(Identity, IdFollowsTheKeyFolderOnEveryCall) {
  World world;
  EXPECT_EQ(machine::id(), fingerprint(world.host_pub()));
  fs::path empty = world.root() / "empty";
  fs::create_directories(empty);
  ScopedEnv other("VOSSALINE_SSH_DIR", empty.string());
  EXPECT_EQ(machine::id(), std::nullopt);
  EXPECT_EQ(machine::host_key_dir(), empty);
  // An empty variable counts as unset and gives the system folder.
  ScopedEnv unset("VOSSALINE_SSH_DIR", "");
  EXPECT_EQ(machine::host_key_dir(), fs::path("/etc/ssh"));
}

TEST(Identity, InfoAndLabel) {
  auto info = machine::info();
  EXPECT_EQ(info.version, "0.0.1");
  EXPECT_FALSE(info.label.empty());
  EXPECT_EQ(info.label, machine::local_label());
}

TEST(Identity, LabelCapitalisation) {
  EXPECT_EQ(text::upper_first("dev box"), "Dev box");
  // The sharp s has a two-letter capital. The literal is split because "\x9f" followed directly by
  // "b" would be read as one longer hex escape.
  EXPECT_EQ(text::upper_first("\xc3\x9f" "box"), "SSbox");
  // Just the first character changes; the accented letter at the end stays small.
  EXPECT_EQ(text::upper_first("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(text::upper_first(""), "");
  EXPECT_EQ(machine::utf8::trim("  \t Mini \n"), "Mini");
}

}  // namespace
