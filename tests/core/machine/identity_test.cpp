#include <gtest/gtest.h>

#include "fixture.h"
#include "machine/identity.h"
#include "machine/utf8.h"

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
  sh("ssh-keygen -q -t ed25519 -N '' -f " + quote((dir / "ssh_host_ed25519_key").string()));
  std::string ed = testing_support::read_file(dir / "ssh_host_ed25519_key.pub");
  EXPECT_EQ(machine::read_id(dir), fingerprint(ed));
  EXPECT_TRUE(machine::read_id(dir)->starts_with("SHA256:"));
}

TEST(Identity, AnMd5AnswerIsNoFingerprint) {
  World world;
  world.script("ssh-keygen", "echo '256 MD5:12:34 root@x (ED25519)'");
  EXPECT_EQ(machine::read_id(world.host_keys()), std::nullopt);
}

TEST(Identity, IdFollowsTheKeyFolderOnEveryCall) {
  World world;
  EXPECT_EQ(machine::id(), fingerprint(world.host_pub()));
  fs::path empty = world.root() / "empty";
  fs::create_directories(empty);
  ScopedEnv other("VOSSALINE_SSH_DIR", empty.string());
  EXPECT_EQ(machine::id(), std::nullopt);
  EXPECT_EQ(machine::host_key_dir(), empty);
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
  EXPECT_EQ(machine::utf8::capitalize_first("dev box"), "Dev box");
  EXPECT_EQ(machine::utf8::capitalize_first("\xc3\x9f" "box"), "SSbox");
  EXPECT_EQ(machine::utf8::capitalize_first("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(machine::utf8::capitalize_first(""), "");
  EXPECT_EQ(machine::utf8::trim("  \t Mini \n"), "Mini");
}

}  // namespace
