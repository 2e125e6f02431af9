/*
 * Checks how ssh command lines are built: which targets are accepted, how words are quoted for the
 * remote shell, when a connection is shared, and which script each kind of command carries. Most
 * tests compare the finished argument list and start nothing; the last one runs a command through
 * a fake ssh. The control folder is created while a command is built, so the sharing tests prepare
 * or inspect that folder around the call.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/ssh.h"
#include "core/process/run.h"

namespace {

using namespace machine_test;
namespace ssh = machine::ssh;

std::vector<std::string> argv_of(const process::Command& c) {
  std::vector<std::string> out{c.program};
  out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

// The arguments expected when no connection is shared. Sharing appends its own options after
// these, so a result equal to BASE proves that sharing was left out.
const std::vector<std::string> BASE = {"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                       "ServerAliveInterval=5", "-o", "ServerAliveCountMax=2"};

TEST(SshTarget, Rule) {
  for (std::string ok : {std::string("mini"), std::string("ssh://mini"), std::string("me@host.lan:2222"),
                         std::string("user@fe80::1%en0"), std::string(255, 'a'), "ssh://" + std::string(249, 'a')})
    EXPECT_TRUE(ssh::check_target(ok)) << ok;
  // A target beginning with a dash would be read by ssh as an option, and spaces, semicolons or
  // line feeds would change the command. An address in brackets is refused as well, although the
  // bare form above passes.
  for (std::string bad : {std::string(""), std::string("ssh://"), std::string("ssh:/mini"), std::string(256, 'a'),
                          "ssh://" + std::string(250, 'a'), std::string("-oProxyCommand=x"), std::string("a b"),
                          std::string("a;b"), std::string("a\nb"), std::string("user@[::1]")}) {
    auto refused = ssh::check_target(bad);
    ASSERT_FALSE(refused) << bad;
    // Searching backwards from position 0 can match just at the start, so this is a prefix check.
    EXPECT_EQ(refused.error().message().rfind("invalid ssh target \"", 0), 0u);
  }
  EXPECT_EQ(ssh::check_target("").error().message(), "invalid ssh target \"\"");
}

TEST(SshQuote, SingleQuotes) {
  EXPECT_EQ(ssh::quote(""), "''");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote is written and the quoting is opened again. The three characters a'b become eight.
  EXPECT_EQ(ssh::quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(ssh::quote("a'b").size(), 8u);
  EXPECT_EQ(ssh::quote(std::vector<std::string>{"it's", "x y"}), "'it'\\''s' 'x y'");
}

TEST(SshProbes, FixedTexts) {
  // The lengths pin the scripts byte for byte in size, so an edit to either probe needs its number
  // changed here too.
  EXPECT_EQ(ssh::MULVO_PROBE.size(), 64u);
  EXPECT_EQ(ssh::VOSSALINE_PROBE.size(), 389u);
}

class SshCommands : public ::testing::Test {
 protected:
  World world;
  // The effective user id is part of the folder name, which keeps the folders of different users
  // apart.
  fs::path control = world.root() / ("qm-ssh-" + std::to_string(geteuid()));
};

TEST_F(SshCommands, BaseInvocationSharesConnectionsThroughAPrivateFolder) {
  auto c = ssh::ssh("mini");
  auto args = argv_of(c);
  std::vector<std::string> expected = BASE;
  // The last "-o" belongs to the ControlPath value, which is computed and therefore pushed
  // separately.
  for (auto s : {"-o", "ControlMaster=auto", "-o", "ControlPersist=60", "-o"}) expected.push_back(s);
  expected.push_back("ControlPath=" + ssh::control_path(control, "mini").string());
  EXPECT_EQ(args, expected);
  struct stat st {};
  // Building the command has already created the folder. lstat looks at the entry itself, so a
  // link could not pass for it.
  ASSERT_EQ(lstat(control.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The socket name is the first 8 bytes of SHA-256("mini") in hex.
  EXPECT_EQ(ssh::control_path("/tmp/qm-ssh-501", "mini").filename().string().size(), 16u);
  EXPECT_EQ(ssh::control_path("/tmp/qm-ssh-501", "mini").parent_path(), "/tmp/qm-ssh-501");
}

TEST_F(SshCommands, UnsafeRuntimeFolderFallsBackToTmp) {
  std::string euid = std::to_string(geteuid());
  // A relative path, an empty one, one of 41 characters and one holding a percent sign, which ssh
  // expands in ControlPath, all lead to /tmp. The 40 characters further down are still accepted.
  for (std::string value : {std::string("relative/dir"), std::string(""), "/" + std::string(40, 'x'), std::string("/a%b")}) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(ssh::control_dir(), fs::path("/tmp/qm-ssh-" + euid)) << value;
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/" + std::string(39, 'x'));
  EXPECT_EQ(ssh::control_dir(), fs::path("/" + std::string(39, 'x')) / ("qm-ssh-" + euid));
}

TEST_F(SshCommands, NoSharingThroughALinkOrAForeignFolder) {
  fs::create_directories(world.root() / "elsewhere");
  // The link leads to a folder that this user owns, yet sharing is still left out: being a link is
  // reason enough.
  fs::create_directory_symlink(world.root() / "elsewhere", control);
  EXPECT_EQ(argv_of(ssh::ssh("mini")), BASE);
  fs::remove(control);
  fs::create_directories(control);
  // Giving the folder to another user needs the privilege to change owners, so the test stops here
  // when run without it.
  ASSERT_EQ(chown(control.c_str(), 12345, 12345), 0);
  EXPECT_EQ(argv_of(ssh::ssh("mini")), BASE);
}

TEST_F(SshCommands, MultiplexerCommandQuotesTwice) {
  auto c = ssh::command("ssh://mini", "work", {"pane.list", "it's"});
  ASSERT_TRUE(c);
  auto args = argv_of(*c);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[args.size() - 3], "--");
  EXPECT_EQ(args[args.size() - 2], "ssh://mini");
  // The inner quoting is for the script that /bin/sh runs, and the whole script is quoted once
  // more for the login shell that ssh hands the command to. "$h" stays in double quotes so that
  // the inner shell expands it.
  std::string script = std::string(ssh::MULVO_PROBE) + " exec \"$h\" '--session' 'work' 'pane.list' 'it'\\''s'";
  EXPECT_EQ(args.back(), "/bin/sh -c " + ssh::quote(script));
  EXPECT_EQ(c->in.kind, process::Stdio::Kind::null);
  // The application's own session runs the command-line program's transport instead.
  auto app = ssh::command("mini", "quillmore", {"remote-api-bridge"});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->args.back(), "/bin/sh -c " + ssh::quote(std::string(ssh::VOSSALINE_PROBE) +
                                                         " exec \"$h\" '--session' 'quillmore' 'transport' 'remote-api-bridge'"));
  // Just the exact name quillmore picks the other transport; a name that merely begins with it
  // gets the ordinary probe.
  auto other = ssh::command("mini", "quillmore2", {});
  ASSERT_TRUE(other);
  EXPECT_NE(other->args.back().find("command -v mulvo"), std::string::npos);
  auto bad = ssh::command("mini", "bad name", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid session name \"bad name\": use ASCII letters, numbers, '.', '_' or '-' (max 64)");
}

TEST_F(SshCommands, ScriptAndProgramCommands) {
  auto sh = ssh::sh("mini", "echo hi", {});
  ASSERT_TRUE(sh);
  // The word after the script becomes $0, so the caller's arguments start at $1. With no arguments
  // the separating space remains at the end.
  EXPECT_EQ(sh->args.back(), "/bin/sh -c 'echo hi' sh ");
  // Standard input is inherited here, unlike the multiplexer command, which gets none.
  EXPECT_EQ(sh->in.kind, process::Stdio::Kind::inherit);
  auto with = ssh::sh("mini", "echo \"$1\"", {"a b"});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->args.back(), "/bin/sh -c 'echo \"$1\"' sh 'a b'");
  auto q = ssh::vossaline("mini", {"quota", "--json"});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->args.back(), "/bin/sh -c " + ssh::quote(std::string(ssh::VOSSALINE_PROBE) + " exec \"$h\" 'quota' '--json'"));
  EXPECT_FALSE(ssh::vossaline("a b", {}));
}

TEST_F(SshCommands, ProbeReportsAMissingProgram) {
  world.use_fake("ssh");
  ScopedEnv homes("FAKE_SSH_HOMES", (world.root() / "remote").string());
  auto c = ssh::vossaline("mini", {"quota"});
  ASSERT_TRUE(c);
  // The run itself succeeds because the fake ssh did start. The missing remote program shows only
  // in exit status 127, the shell's code for a command that was not found, and in the error text.
  auto ran = process::run(*c, {});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code(), 127);
  EXPECT_NE(ran->err.find(": not found"), std::string::npos);
}

}  // namespace
