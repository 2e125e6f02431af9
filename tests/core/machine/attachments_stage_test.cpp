// Staging dropped paths and saving pasted images. The paired machine here is the fake ssh, which
// runs the remote script locally under a home folder of its own; the loopback sshd test of the
// desktop terminal suite stages through a real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/core/machine/fixture.h"
#include "core/machine/attachments.h"
#include "tests/support/tempdir.h"

namespace {

using namespace machine_test;
namespace attachments = machine::attachments;
using testing_support::read_file;
using testing_support::write_file;

const std::string BAD = "Attachment paths must be absolute and contain no control characters";
const std::string SELECT = "Select 1\u201316 files or folders";

// Keeps the permission bits with setuid, setgid and sticky. A path that cannot be examined gives
// -1, which equals no mode, so the comparison fails.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class Staging : public ::testing::Test {
 protected:
  World world;
  ScopedEnv homes{"FAKE_SSH_HOMES", (world.root() / "remote").string()};
  // The archive is made here; with a folder of its own, a test can tell that it was deleted by
  // finding the folder empty.
  ScopedEnv tmp{"TMPDIR", (world.root() / "tmp").string()};
  machine::Transport paired = machine::Transport::ssh("mini");
  fs::path drop = world.root() / "drop";

  Staging() {
    world.use_fake("ssh");
    fs::create_directories(world.root() / "tmp");
    fs::create_directories(drop);
  }
  // The fake ssh gives the host mini the home folder remote/mini, and the remote script builds its
  // base below that home.
  fs::path remote_base() { return world.root() / "remote/mini/.local/share/quillmore/attachments"; }
  std::string p(const std::string& rel) { return (drop / rel).string(); }
};

TEST_F(Staging, ThisMachineOnlyChecksThePathText) {
  // Nothing is looked up on disk, so a missing file passes and the list comes back unchanged. One
  // bad path refuses the whole list. An empty list gets the path message here, but the message
  // about selecting files on a paired machine.
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> error;
  } cases[] = {
      {{}, BAD},
      {{"/does/not/exist", "/", "/tmp"}, std::nullopt},
      {{"/ok", "relative"}, BAD},
      {{"/a\nb"}, BAD},
  };
  for (const auto& c : cases) {
    auto r = attachments::stage_paths(machine::Transport::local(), c.paths);
    if (c.error) {
      EXPECT_EQ(r.error().message(), *c.error);
      EXPECT_EQ(r.error().kind(), fault::Kind::invalid_input);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.paths);
    }
  }
}

TEST_F(Staging, TheWalkRefusesBeforeAnythingIsCopied) {
  write_file(drop / "a.txt", "a");
  fs::create_directories(drop / "empty");
  write_file(drop / "tree/x/y.txt", "y");
  // Two levels below the chosen folder, to show that the walk goes all the way down and names the
  // entry it stopped at.
  fs::create_symlink(drop / "a.txt", drop / "tree/x/link");
  ::mkfifo((drop / "fifo").c_str(), 0600);
  write_file(drop / "lf/ok", "");
  write_file(drop / "lf/bad\nname", "");
  // The same path sixteen times: repeats are counted, not merged, and sixteen is still allowed.
  std::vector<std::string> sixteen(16, p("a.txt"));
  std::vector<std::string> seventeen(17, p("a.txt"));
  struct Case {
    std::vector<std::string> paths;
    std::string error;
    fault::Kind kind = fault::Kind::invalid_input;
  } cases[] = {
      {{}, SELECT},
      {seventeen, SELECT},
      {{"relative"}, BAD},
      {{p("missing")}, "Read " + p("missing") + ": No such file or directory (os error 2)", fault::Kind::not_found},
      {{p("tree")}, "Symlinks and special files cannot be attached: " + p("tree/x/link")},
      {{p("fifo")}, "Symlinks and special files cannot be attached: " + p("fifo")},
      {{p("lf")}, BAD},
  };
  for (const auto& c : cases) {
    auto r = attachments::stage_paths(paired, c.paths);
    EXPECT_EQ(r.error(), fault::Error(c.error, c.kind)) << c.error;
  }
  // The base folder was not even created, so no refusal came as late as the remote script.
  EXPECT_FALSE(fs::exists(remote_base()));
  EXPECT_TRUE(attachments::validate(sixteen));
  EXPECT_TRUE(attachments::validate({p("a.txt"), p("empty")}));
}

TEST_F(Staging, TheWalkLimits) {
  // 1000 entries in all: the folder and 999 files in it; one more is too many.
  for (int i = 0; i < 999; ++i) write_file(drop / "many" / std::to_string(i), "");
  EXPECT_TRUE(attachments::validate({p("many")}));
  write_file(drop / "one", "");
  // The count runs across all the given paths: 1000 entries and one more file. The next check
  // reaches 1001 inside a single folder.
  EXPECT_EQ(attachments::validate({p("many"), p("one")}).error().message(), "Attachment has too many files");
  write_file(drop / "many/999", "");
  EXPECT_EQ(attachments::validate({p("many")}).error().message(), "Attachment has too many files");

  // Sizes add up to the limit exactly (sparse files take no room), then one byte over.
  write_file(drop / "big/a", "");
  write_file(drop / "big/b", "");
  fs::resize_file(drop / "big/a", 100 * 1024 * 1024 - 1);
  fs::resize_file(drop / "big/b", 1);
  // 104857599 + 1 = 104857600 bytes, which is exactly 100 * 1024 * 1024. The extra byte below lies
  // in another path, so the total also runs across paths.
  EXPECT_TRUE(attachments::validate({p("big")}));
  write_file(drop / "byte", "x");
  EXPECT_EQ(attachments::validate({p("big"), p("byte")}).error().message(), "Attachment exceeds 100 MB");
}

TEST_F(Staging, CopiesIntoOneNewPrivateFolderPerPathAndDeletesTheArchive) {
  write_file(drop / "it's $(x).txt", "one");
  write_file(drop / "dir/sub/f", "two");
  write_file(drop / "other/it's $(x).txt", "three");
  // The quote and $(x) would break or run in a shell if the name were not quoted. Two paths share
  // one file name, and dir/ ends in a slash, which leaves an empty last part unless it is dropped
  // first.
  auto staged = attachments::stage_paths(paired, {p("it's $(x).txt"), p("dir/"), p("other/it's $(x).txt")});
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_EQ(staged->size(), 3u);
  // The script reports its folder with pwd -P, links resolved, so the expected base has to be
  // resolved too before the two are compared.
  fs::path base = fs::canonical(remote_base());
  EXPECT_EQ(mode_of(base), 0700);
  for (const auto& s : *staged) {
    // Each result has the form base/new folder/name, so two steps up lead to the base.
    EXPECT_EQ(fs::path(s).parent_path().parent_path(), base) << s;
    EXPECT_EQ(mode_of(fs::path(s).parent_path()), 0700);
  }
  EXPECT_EQ(fs::path((*staged)[1]).filename(), "dir");
  EXPECT_NE(fs::path((*staged)[0]).parent_path(), fs::path((*staged)[2]).parent_path());
  EXPECT_EQ(read_file((*staged)[0]), "one");
  EXPECT_EQ(read_file(fs::path((*staged)[1]) / "sub/f"), "two");
  EXPECT_EQ(read_file((*staged)[2]), "three");
  EXPECT_TRUE(fs::is_empty(world.root() / "tmp"));
  // The script travels unchanged, its one argument quoted.
  auto calls = world.ssh_calls();
  ASSERT_FALSE(calls.empty());
  // The single quotes keep the login shell from expanding $HOME, which leaves that to the inner
  // sh. umask 077 is what makes the new folders 0700.
  EXPECT_NE(calls.back().find("/bin/sh -c 'umask 077; base=\"$HOME/.local/share/quillmore/attachments\";"),
            std::string::npos)
      << calls.back();
  EXPECT_NE(calls.back().find("pwd -P)' sh '"), std::string::npos) << calls.back();
}

TEST_F(Staging, FailuresNameTheirStepAndStillDeleteTheArchive) {
  write_file(drop / "f", "x");
  // The reply has to be one absolute path in UTF-8. Trailing line feeds are dropped but spaces are
  // kept, and the file name is added on this side: "/srv/in box" and two line feeds give /srv/in
  // box/f. cat takes in the archive so that the sender can finish writing; the first script exits
  // without reading, and its own message is still the one reported.
  struct Case {
    std::string ssh_body;
    std::string error;
    fault::Kind kind = fault::Kind::invalid_reply;
  } cases[] = {
      {"echo 'mkdir: cannot create' >&2; exit 1", "Transfer attachment: mkdir: cannot create",
       fault::Kind::tool_failed},
      {"cat >/dev/null; printf '/tmp/x\\nmore\\n'", "Remote attachment path is invalid"},
      {"cat >/dev/null; printf 'relative\\n'", "Remote attachment path is invalid"},
      {"cat >/dev/null; printf '/tmp/\\377\\n'", "Remote attachment path is not UTF-8"},
      {"cat >/dev/null; printf '/srv/in box\\n\\n'", ""},
  };
  for (const auto& c : cases) {
    world.script("ssh", c.ssh_body);
    auto r = attachments::stage_paths(paired, {p("f")});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, std::vector<std::string>{"/srv/in box/f"});
    } else {
      EXPECT_EQ(r.error(), fault::Error(c.error, c.kind));
    }
    EXPECT_TRUE(fs::is_empty(world.root() / "tmp")) << c.ssh_body;
  }
  // ssh would read a target that begins with a dash as an option, so it is refused before ssh is
  // started.
  EXPECT_EQ(attachments::stage_one("-oProxyCommand=x", p("f")).error(),
            fault::Error("invalid ssh target \"-oProxyCommand=x\"", fault::Kind::invalid_input));
  // Neither / nor /a/.. ends in a usable name for the remote copy, and both get the same message
  // as a name in a wrong encoding.
  EXPECT_EQ(attachments::stage_one("mini", "/").error(),
            fault::Error("Attachment name is not UTF-8", fault::Kind::invalid_input));
  EXPECT_EQ(attachments::stage_one("mini", "/a/..").error(),
            fault::Error("Attachment name is not UTF-8", fault::Kind::invalid_input));
  // Comes last because it replaces tar for the rest of the test. A failed archive step has to
  // clean up as well.
  world.script("tar", "echo 'tar: broken' >&2; exit 2");
  EXPECT_EQ(attachments::stage_one("mini", p("f")).error(),
            fault::Error("Archive attachment: tar: broken", fault::Kind::tool_failed));
  EXPECT_TRUE(fs::is_empty(world.root() / "tmp"));
}

TEST_F(Staging, SavedImages) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  const std::string jpeg = "\xff\xd8\xff";
  // The length is given because the literal contains NULs, which would otherwise end the string
  // after RIFF.
  const std::string webp = std::string("RIFF\0\0\0\0WEBP", 12);
  struct Case {
    // The first bytes have to agree with the stated type, so a PNG stated as JPEG is refused. With
    // its 8-byte header the larger PNG is exactly 10485760 bytes and passes; one byte more does
    // not. The type is compared with its case, so image/PNG is an unsupported type.
    std::string bytes, mime, result;  // result: the file name, or the error
  } cases[] = {
      {png + "data", "image/png", "clipboard.png"},
      {jpeg + "data", "image/jpeg", "clipboard.jpg"},
      {webp, "image/webp", "clipboard.webp"},
      {png + std::string(10 * 1024 * 1024 - 8, 'x'), "image/png", "clipboard.png"},
      {png + std::string(10 * 1024 * 1024 - 7, 'x'), "image/png", "Clipboard image is invalid or exceeds 10 MB"},
      {png, "image/jpeg", "Clipboard image is invalid or exceeds 10 MB"},
      {webp.substr(0, 11), "image/webp", "Clipboard image is invalid or exceeds 10 MB"},
      {"", "image/png", "Clipboard image is invalid or exceeds 10 MB"},
      {"GIF89a", "image/gif", "Paste a PNG, JPEG, or WebP image"},
      {png, "image/PNG", "Paste a PNG, JPEG, or WebP image"},
  };
  ::umask(022);
  // Under umask 022 plain creation would give 0755 folders and 0644 files, so the 0700 and 0600
  // expected below have to be set by save_image itself.
  for (const auto& c : cases) {
    auto r = attachments::save_image(c.bytes, c.mime);
    if (!c.result.starts_with("clipboard.")) {
      EXPECT_EQ(r.error(), fault::Error(c.result, fault::Kind::invalid_input)) << c.mime;
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    fs::path file = *r;
    EXPECT_EQ(file.filename(), c.result);
    // Each image gets a folder of its own, which lets two PNGs both be called clipboard.png
    // without one replacing the other.
    EXPECT_EQ(file.parent_path().parent_path(), world.data() / "attachments");
    EXPECT_EQ(file.parent_path().filename().string().size(), 36u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(read_file(file), c.bytes);
  }
}

}  // namespace
