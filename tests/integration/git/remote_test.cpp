// The git engine on a paired machine: a real sshd on 127.0.0.1 whose logins have their own HOME,
// reached through the system's SSH command with the remote script.
#include <gtest/gtest.h>

#include "core/git/changes.h"
#include "core/git/runner.h"
#include "tests/integration/ssh/loopback.h"
#include "tests/support/tempdir.h"

namespace {

using namespace loopback;

// Calls the git engine through an SSH transport and then checks the outcome directly on disk,
// which works because the remote home is a folder of this same machine. The helper prepares
// repositories with local shell commands, without SSH, and returns their output; a failing command
// is recorded as a test failure. The fixture commits a small base state, and the tests change
// files on top of it before they call the engine with the remote folder name.
std::string sh(const std::string& line) {
  auto r = process::run(process::Command("/bin/sh", {"-c", line}), {});
  EXPECT_TRUE(r && r->status.success()) << line << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// Base classes are constructed before members, so what `Client` sets up is ready when `repo` asks
// for the server's home.
class RemoteGit : public ::testing::Test, protected Client {
 protected:
  machine::Transport loop = machine::Transport::ssh("loop");
  fs::path repo = sshd.home() / "r";

  RemoteGit() {
    fs::create_directories(repo);
    // The name, address and branch are set here so that commits and the expected branch `main`
    // don't depend on the user's own git configuration.
    sh("cd '" + repo.string() + "' && git init -q -b main . && git config user.name R && git config user.email r@x.test"
       " && printf 'a\\n' > a.txt && printf 'k\\n' > keep.txt && git add -A && git commit -qm base");
  }
};

TEST_F(RemoteGit, StatusStageDiffDiscardAndCommitOverSsh) {
  write_file(repo / "a.txt", "b\n");
  write_file(repo / "keep.txt", "changed\n");
  // The quote and the space in this name would break a remote command line whose words were not
  // quoted properly.
  write_file(repo / "it's new.txt", "n\n");

  auto st = git::status_on(loop, "~/r");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(*st);
  EXPECT_EQ((*st)->root, fs::canonical(repo).string());
  EXPECT_EQ((*st)->branch, "main");
  ASSERT_EQ((*st)->files.size(), 3u);

  // The remote command line carries the script verbatim and every word quoted.
  auto log = read_file(dir / "ssh.log");
  EXPECT_NE(log.find("/bin/sh -c '" + std::string(git::REMOTE_SCRIPT).substr(0, 20)), std::string::npos) << log;
  // The quotes keep a shell from expanding the tilde, so the script receives `~/r` literally and
  // has to resolve it itself.
  EXPECT_NE(log.find(" sh '~/r' 'rev-parse' '--show-toplevel'"), std::string::npos) << log;

  ASSERT_TRUE(git::stage_on(loop, "~/r", {"it's new.txt"}, true));
  auto d = git::diff_on(loop, "~/r", "it's new.txt", true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NE(d->text.find("+n"), std::string::npos);
  ASSERT_TRUE(git::discard_on(loop, "~/r", {"a.txt"}));
  EXPECT_EQ(read_file(repo / "a.txt"), "a\n");
  // This file was changed too but not named in the discard, so its edit must survive.
  EXPECT_EQ(read_file(repo / "keep.txt"), "changed\n");
  auto hash = git::commit_on(loop, "~/r", "remote commit\n");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash + "\n", sh("git -C '" + repo.string() + "' rev-parse --short HEAD"));
}

TEST_F(RemoteGit, LinksAndWhatARestoreWouldDeleteAreRefusedOverSsh) {
  sh("cd '" + repo.string() + "' && mkdir d && echo a > d/a.txt && ln -s / rootl && git add -A && git commit -qm more"
     " && rm -r d && echo f > d");
  // `rootl` points to `/`, so following it would lead the diff out of the repository.
  EXPECT_EQ(git::diff_on(loop, "~/r", "rootl/etc/passwd", false).error().message(),
            "Invalid path: rootl/etc/passwd (rootl is a symbolic link)");
  // `d` was a folder in the commit and is a file now. Restoring `d/a.txt` would have to delete
  // that file, which is allowed further down once `d` is named as well.
  EXPECT_EQ(git::discard_on(loop, "~/r", {"d/a.txt"}).error().message(),
            "Cannot discard d/a.txt: restoring it would delete d");
  EXPECT_EQ(read_file(repo / "d"), "f\n");
  ASSERT_TRUE(git::discard_on(loop, "~/r", {"d/a.txt", "d"}));
  EXPECT_EQ(read_file(repo / "d/a.txt"), "a\n");
}

// On a paired machine too, a restore git cannot finish leaves the files as they were, and none
// of the copies kept meanwhile stays behind.
TEST_F(RemoteGit, AFailedRestoreIsPutBackOverSsh) {
  // The filter is configured after the commit, so the commit works. From then on `false` fails on
  // checkout, and `required` makes git treat that as an error.
  sh("cd '" + repo.string() + "' && echo '*.bin filter=x' > .gitattributes && echo first > a.bin && git add -A"
     " && git commit -qm bin && git config filter.x.clean cat && git config filter.x.smudge false"
     " && git config filter.x.required true && echo edited > a.bin && echo b > a.txt");
  auto r = git::discard_on(loop, "~/r", {"a.txt", "a.bin"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("smudge filter x failed"), std::string::npos) << r.error().message();
  // `a.txt` has no filter and could be restored alone, but both files must keep their edits: a
  // discard takes effect as a whole or not at all.
  EXPECT_EQ(read_file(repo / "a.bin"), "edited\n");
  EXPECT_EQ(read_file(repo / "a.txt"), "b\n");
  // `grep` exits with 1 when it finds nothing, which is the wanted result here, so `|| true` keeps
  // the helper from recording a failure.
  EXPECT_EQ(sh("ls '" + repo.string() + "/.git' | grep discard || true"), "");
}

TEST_F(RemoteGit, RemoteFoldersOutsideARepositoryAndMissingOnes) {
  fs::create_directories(sshd.home() / "plain");
  auto none = git::root(loop, "~/plain");
  ASSERT_TRUE(none) << none.error().message();
  // A folder outside a repository is a successful answer without a value, whereas a missing
  // folder, below, is an error.
  EXPECT_FALSE(*none);
  auto missing = git::root(loop, "~/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cwd must be an absolute folder");
}

}  // namespace
