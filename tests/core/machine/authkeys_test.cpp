/*
 * Checks how authorized_keys lines are built, how public keys and device names are validated, and
 * how the file is changed by shell scripts. The first tests compare plain strings; the
 * AuthKeysFiles tests run the scripts against the home folder of a World. A first argument of
 * std::nullopt means the local machine, and a string is an ssh target. Several tests replace grep,
 * cat, ssh or ssh-keygen with a small script to force a failure or to observe a moment inside a
 * run.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/fsutil/lock.h"
#include "core/machine/authkeys.h"

namespace {

using namespace machine_test;
namespace ak = machine::authkeys;

// The length matters: the parsing test shortens or extends this text by one character to get
// bodies that must be refused.
const std::string BODY = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";  // 68 bytes
const std::string KEY = "ssh-ed25519 " + BODY;
const std::string FP = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

TEST(AuthKeys, LinesCarryTheFromListKeyTagAndName) {
  EXPECT_EQ(ak::from(std::nullopt), "100.64.0.0/10");
  EXPECT_EQ(ak::from("192.168.1.0/24"), "100.64.0.0/10,192.168.1.0/24");
  std::string line = ak::device_line(KEY, FP, "Work phone", "192.168.1.0/24");
  EXPECT_EQ(line, "restrict,from=\"100.64.0.0/10,192.168.1.0/24\" " + KEY + " vossaline:" + FP + " Work phone");
  // The blanks on both sides belong to the tag, so a longer fingerprint that merely starts the
  // same does not match when strip looks for it.
  std::string tag = " vossaline:" + FP + " ";
  // Equal first and last positions mean one occurrence. Both would also be npos if the tag were
  // absent, but the exact comparison above rules that out.
  EXPECT_EQ(line.find(tag), line.rfind(tag));
}

TEST(AuthKeys, OneTimeLineQuotesPathsAndRefusesUnsafeOnes) {
  auto line = ak::onetime_line("/opt/q/quillmore", "/Users/o'neil/data", "20261214213000Z", KEY, std::nullopt);
  ASSERT_TRUE(line) << line.error().message();
  // Inside single quotes a ' has to become '\'' (close, escaped quote, reopen), so o'neil stays
  // one shell word.
  EXPECT_EQ(*line,
            "restrict,command=\"VOSSALINE_HOME='/Users/o'\\''neil/data' '/opt/q/quillmore' pair accept\","
            "expiry-time=\"20261214213000Z\",from=\"100.64.0.0/10\" " + KEY + " vossaline-pair");
  // A double quote would end the command="..." option early and a newline would start a second
  // entry in the file.
  for (std::string bad : {"/a\"b", "/a\\b", "/a\nb", "/a\xff"}) {
    auto refused = ak::onetime_line(bad, "/data", "20261214213000Z", KEY, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "quillmore path can't go in authorized_keys");
    // The data path goes into the same quoted option, so it has to pass the same check as the
    // program path.
    EXPECT_FALSE(ak::onetime_line("/ok", bad, "20261214213000Z", KEY, std::nullopt));
  }
}

TEST(AuthKeys, ExpiryIsUtcInOpenSshForm) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 14} + hours{21} + minutes{30};
  EXPECT_EQ(ak::expiry(t), "20261214213000Z");
  // The extra 999 ms are cut off, not rounded up to 21:30:01.
  EXPECT_EQ(ak::expiry(t + milliseconds(999)), "20261214213000Z");
}

TEST(AuthKeys, ParsePubkeyAcceptsOnlyEd25519Bodies) {
  auto ok = ak::parse_pubkey("  " + KEY + "  comment words\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, KEY);
  // The bodies here are 67 and 69 characters long, then 60 + 8 = 68: the right length, but with -
  // and _, which standard base64 does not contain.
  for (std::string bad : std::vector<std::string>{"ssh-rsa " + BODY, "ecdsa-sha2-nistp256 " + BODY, "ssh-ed25519 " + BODY.substr(1),
                          "ssh-ed25519 " + BODY + "A", "ssh-ed25519 " + BODY.substr(0, 60) + "-_aaaaaa", "ssh-ed25519", ""}) {
    auto refused = ak::parse_pubkey(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "expected an ssh-ed25519 public key");
  }
}

TEST(AuthKeys, DeviceNameRules) {
  std::string two_byte_64;
  // 64 characters but 128 bytes: the name is accepted, so the limit counts characters. Adding "e"
  // below makes 65 and is refused.
  for (int i = 0; i < 64; ++i) two_byte_64 += "\xc3\xa9";
  for (std::string good : {std::string("Work phone"), two_byte_64, std::string(" iPad "), std::string("Vossaline's")})
    EXPECT_TRUE(ak::validate_name(good)) << good;
  // The literal is split after \x85 because b is a hex digit and would be read as part of the
  // escape. The bytes c2 85 are the control character U+0085.
  for (std::string bad : {std::string(""), std::string("   "), two_byte_64 + "e", std::string("a\tb"),
                          std::string("a\xc2\x85" "b"), std::string("my vossaline box"), std::string("bad\xff")}) {
    auto refused = ak::validate_name(bad);
    ASSERT_FALSE(refused) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(refused.error().message().rfind("invalid device name \"", 0), 0u);
  }
  // The tab comes back as a backslash and a t, which keeps the message on one printable line.
  EXPECT_EQ(ak::validate_name("a\tb").error().message(), "invalid device name \"a\\tb\"");
}

class AuthKeysFiles : public ::testing::Test {
 protected:
  World world;
  std::string read() { return testing_support::read_file(world.authorized_keys()); }
};

TEST_F(AuthKeysFiles, InstallCreatesPrivateFilesOnceAndKeepsOtherLines) {
  ASSERT_TRUE(ak::install(std::nullopt, "line one"));
  struct stat st {};
  ASSERT_EQ(stat(world.authorized_keys().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((world.home() / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ak::install(std::nullopt, "line one"));
  EXPECT_EQ(read(), "line one\n");
  // No newline at the end on purpose: install has to finish this line first, or the two would join
  // into one broken entry.
  testing_support::write_file(world.authorized_keys(), "existing");
  ASSERT_TRUE(ak::install(std::nullopt, "line two"));
  EXPECT_EQ(read(), "existing\nline two\n");
}

TEST_F(AuthKeysFiles, StripRemovesMatchingLinesInPlace) {
  std::string tag = " vossaline:" + FP + " ";
  testing_support::write_file(world.authorized_keys(), "keep a\nrestrict x" + tag + "phone\nkeep b\n");
  ::chmod(world.authorized_keys().c_str(), 0640);
  struct stat before {};
  stat(world.authorized_keys().c_str(), &before);
  ASSERT_TRUE(ak::strip(std::nullopt, tag));
  EXPECT_EQ(read(), "keep a\nkeep b\n");
  struct stat after {};
  stat(world.authorized_keys().c_str(), &after);
  // The same inode shows that the file was rewritten, not replaced by a rename; this is also how
  // the 0640 mode survives.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  // Nothing to strip, and no file at all, both succeed untouched.
  ASSERT_TRUE(ak::strip(std::nullopt, tag));
  EXPECT_EQ(read(), "keep a\nkeep b\n");
  std::filesystem::remove(world.authorized_keys());
  EXPECT_TRUE(ak::strip(std::nullopt, tag));
  EXPECT_FALSE(std::filesystem::exists(world.authorized_keys()));
  // Every line matching leaves an empty file in place.
  testing_support::write_file(world.authorized_keys(), "x" + tag + "\n");
  ASSERT_TRUE(ak::strip(std::nullopt, tag));
  EXPECT_TRUE(std::filesystem::exists(world.authorized_keys()));
  EXPECT_EQ(read(), "");
}

TEST_F(AuthKeysFiles, StripRefusesShortPatternsBeforeRunningAnything) {
  // The file holds the first pattern as a whole line, so a strip that ran in spite of the refusal
  // would empty it.
  testing_support::write_file(world.authorized_keys(), "0123456789abcde\n");
  // 15 characters, then 14 between two blanks.
  for (std::string p : {std::string("0123456789abcde"), std::string(" 0123456789abcd ")}) {
    auto refused = ak::strip(std::nullopt, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "refusing a short strip pattern");
  }
  EXPECT_EQ(read(), "0123456789abcde\n");
}

TEST_F(AuthKeysFiles, StripNeverEmptiesTheFileWhenGrepFails) {
  std::string tag = " vossaline:" + FP + " ";
  std::string content = "keep a\nx" + tag + "phone\n";
  testing_support::write_file(world.authorized_keys(), content);
  // A grep that finds the line but then cannot filter the file.
  world.script("grep", "case \"$1\" in -qaF) exit 0;; esac; echo 'grep: read error' >&2; exit 2");
  // grep exits with 1 when it selects no lines, which is normal if every line is stripped, and
  // with 2 on an error. Taking 2 for 1 would copy an empty result over the file.
  auto failed = ak::strip(std::nullopt, tag);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "this Mac: cannot filter " + world.authorized_keys().string());
  EXPECT_EQ(read(), content);
  // A grep that cannot even read it.
  world.script("grep", "echo 'grep: read error' >&2; exit 2");
  failed = ak::strip(std::nullopt, tag);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(), content);
}

TEST_F(AuthKeysFiles, ScriptsHoldTheSshFolderWhileTheyChangeTheFile) {
  // The strip copies the remaining lines back over the file: a line appended by another writer
  // between its filter and that copy would be lost. A fake grep and cat note whether another
  // process could take ~/.ssh at those moments.
  std::string tag = " vossaline:" + FP + " ";
  testing_support::write_file(world.authorized_keys(), "keep\nx" + tag + "phone\n");
  const std::string log = (world.root() / "lock.log").string();
  // The real tool is started by its absolute path; by name the script would find itself again.
  for (std::string tool : {"grep", "cat"})
    world.script(tool, "if flock -n \"$HOME/.ssh\" true; then echo free; else echo held; fi >> " + quote(log) +
                           "; exec /usr/bin/" + tool + " \"$@\"");
  ASSERT_TRUE(ak::install(std::nullopt, "line two"));
  ASSERT_TRUE(ak::strip(std::nullopt, tag));
  EXPECT_EQ(read(), "keep\nline two\n");
  // One install and one strip make four grep and cat calls together; a single "free" would mean a
  // step ran outside the lock.
  EXPECT_EQ(testing_support::read_file(log), "held\nheld\nheld\nheld\n");

  // Another holder that keeps the folder makes a change fail instead of racing it.
  auto holder = fsutil::FileLock::lock(fsutil::Fd(::open((world.home() / ".ssh").c_str(), O_RDONLY | O_DIRECTORY)));
  // The lock sits on the folder itself, as in the fake tools above, and lasts until the test ends.
  ASSERT_TRUE(holder);
  auto busy = ak::install(std::nullopt, "line three");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "this Mac: authorized_keys is being changed by another process");
  EXPECT_EQ(read(), "keep\nline two\n");
}

TEST_F(AuthKeysFiles, ScriptFailuresNameTheMachine) {
  auto local = ak::sh(std::nullopt, "exit 1", std::nullopt, "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "this Mac: failed");
  world.use_fake("ssh");
  auto remote = ak::sh(std::string("mini"), "echo first >&2; echo '  last words  ' >&2; echo >&2; exit 3", std::nullopt, "");
  ASSERT_FALSE(remote);
  // The message is the last stderr line that is not blank, trimmed, after the target's name. With
  // no stderr, as above, it is "failed".
  EXPECT_EQ(remote.error().message(), "mini: last words");
  // ssh would read a target that starts with a dash as an option, so it is refused by name.
  auto refused = ak::sh(std::string("-oProxyCommand=x"), "true", std::nullopt, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid ssh target \"-oProxyCommand=x\"");
}

TEST_F(AuthKeysFiles, NothingTouchesARelativeSshFolderWithoutHome) {
  ScopedEnv no_home("HOME", "");
  auto refused = ak::install(std::nullopt, "line");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "this Mac: HOME is not set");
  EXPECT_FALSE(ak::strip(std::nullopt, " vossaline:SHA256:abcdefghijkl "));
}

TEST_F(AuthKeysFiles, FingerprintsAreCachedPerKeyText) {
  std::string pub = make_key(world.root() / "k1");
  auto fp = ak::fingerprint(pub);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, fingerprint(pub));
  // A hit never runs ssh-keygen again.
  world.script("ssh-keygen", "exit 1");
  auto again = ak::fingerprint(pub);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *fp);
  // The same key with other text after it misses the cache and so reaches the failing ssh-keygen.
  auto fails = ak::fingerprint(pub + " other");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "failed");
  // Exits with 0 but prints no SHA256 fingerprint, so success of the command alone is not enough.
  world.script("ssh-keygen", "echo '256 MD5:aa:bb x (ED25519)'");
  fails = ak::fingerprint(pub + " third");
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().message(), "ssh-keygen gave no fingerprint");
}

}  // namespace
