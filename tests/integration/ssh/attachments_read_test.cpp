// Reading the start of a file on a paired machine: a real sshd on 127.0.0.1 whose logins have
// their own HOME, reached through the system's SSH command with the fixed reading script.
#include <gtest/gtest.h>

#include "tests/integration/ssh/loopback.h"
#include "core/machine/attachments.h"
#include "core/machine/ssh.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;
using namespace machine::attachments;

class RemoteRead : public ::testing::Test, protected Client {
 protected:
  machine::Transport loop = machine::Transport::ssh("loop");

  std::string log() { return fs::exists(dir / "ssh.log") ? read_file(dir / "ssh.log") : ""; }
};

TEST_F(RemoteRead, FilesAreReadThereWithTheFixedScript) {
  write_file(sshd.home() / "notes it's.txt", "one\ntwo\n");
  write_file(sshd.home() / "dot.gif", "GIF89a-rest");
  write_file(sshd.home() / "bin.dat", std::string("\0x", 2));
  fs::create_directories(sshd.home() / "folder");

  auto text = read_text(loop, "~/notes it's.txt");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "one\ntwo\n");
  // The remote command line carries the script verbatim and every word quoted.
  EXPECT_NE(log().find("/bin/sh -c " + std::string(machine::ssh::quote(READ_SCRIPT)) +
                       " sh '~/notes it'\\''s.txt' '524288'"),
            std::string::npos)
      << log();

  auto head = read_head(loop, (sshd.home() / "notes it's.txt").string(), 5);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, "one\nt");
  auto gif = read_image(loop, "~/dot.gif");
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->mime, "image/gif");
  EXPECT_EQ(gif->bytes, "GIF89a-rest");

  struct Case {
    std::string path, error;
    fault::Kind kind;
  };
  const Case cases[] = {
      {"~/folder", "Not a readable file", fault::Kind::tool_failed},
      {"~/bin.dat", "Binary file", fault::Kind::invalid_input},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(loop, c.path).error(), fault::Error(c.error, c.kind)) << c.path;
}

// A file that is not there is not_found there as here: a name missing at any depth, a path that
// goes on below a file, a link to nothing. The same paths read on this computer, with the same
// home, fail with the same kind.
TEST_F(RemoteRead, MissingFilesAreNotFoundAsHere) {
  write_file(sshd.home() / "notes.txt", "one\n");
  fs::create_symlink(sshd.home() / "nowhere", sshd.home() / "dangling");
  const std::vector<std::string> paths = {"~/missing",  "~/gone/deeper/still.txt", "~/notes.txt/below", "~/notes.txt/",
                                          "~/dangling", "/no-such-folder-here/x"};
  for (const auto& path : paths) {
    auto remote = read_text(loop, path);
    ASSERT_FALSE(remote) << path;
    EXPECT_EQ(remote.error(), fault::Error("No such file or directory", fault::Kind::not_found)) << path;
  }
  ScopedEnv home("HOME", sshd.home().string());
  for (const auto& path : paths) {
    auto local = read_text(machine::Transport::local(), path);
    ASSERT_FALSE(local) << path;
    EXPECT_EQ(local.error().kind(), fault::Kind::not_found) << path << ": " << local.error();
  }
}

TEST_F(RemoteRead, PathsThatAreNotAbsoluteNeverReachSsh) {
  for (std::string bad : {"rel/x", "", "~", "~other/x", "/a\tb", "/a\x7f"})
    EXPECT_EQ(read_text(loop, bad).error(), fault::Error("Path must be absolute", fault::Kind::invalid_input)) << bad;
  EXPECT_EQ(read_image(machine::Transport::ssh("-oProxyCommand=x"), "/x").error(),
            fault::Error("invalid ssh target \"-oProxyCommand=x\"", fault::Kind::invalid_input));
  EXPECT_EQ(log(), "");
}

}  // namespace
