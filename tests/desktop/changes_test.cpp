// The changes commands, `git_commit` and `path_kinds` through the dispatcher's decoding, on real
// repositories.
#include <gtest/gtest.h>

#include "tests/core/git/fixture.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"

namespace {

using harness::App;
using git_test::Repo;
namespace fs = std::filesystem;

using harness::err;
using harness::ok;
using harness::js;

using DesktopChanges = Repo;

// Leaving `machine` out, sending null, an empty string or "local" must all give the same reply,
// compared byte for byte, so key order and the explicit nulls are part of the contract.
TEST_F(DesktopChanges, LocalMachineWordsRunGitHere) {
  App app;
  put("a.txt", "a\n");
  commit_all();
  // With a detached HEAD there is no branch name and no upstream, which is why the reply holds
  // nulls and zero counts there.
  in("git checkout -q --detach");
  // One line replaced by another counts as one added and one removed, and as nothing was staged
  // the "M" sits under `unstaged`.
  put("a.txt", "b\n");
  const std::string cwd = js(repo.string());
  for (std::string machine : {"", R"("machine":null,)", R"("machine":"",)", R"("machine":"local",)"}) {
    auto r = ok(app.call("changes_status", "{" + machine + R"("cwd":)" + cwd + "}"));
    // git reports the root with links resolved, so the expected path is made canonical; otherwise
    // a temp folder reached through a link would fail the comparison.
    EXPECT_EQ(r, "{\"root\":" + js(fs::canonical(repo).string()) +
                     ",\"branch\":null,\"upstream\":null,\"ahead\":0,\"behind\":0,\"files\":[{\"path\":\"a.txt\","
                     "\"orig_path\":null,\"staged\":null,\"unstaged\":\"M\",\"added\":1,\"removed\":1,\"binary\":false}],"
                     "\"truncated\":false}")
        << machine;
  }
  // A malformed id is an error and does not fall back to this computer. The message quotes it as
  // JSON, which keeps the leading space visible.
  for (std::string bad : {" x", "-x"}) {
    EXPECT_EQ(err(app.call("changes_status", R"({"machine":)" + js(bad) + R"(,"cwd":)" + cwd + "}")),
              "invalid machine id " + js(bad));
  }
  // A folder that exists but lies in no repository is a successful null, unlike a missing folder,
  // which is an error.
  fs::create_directories(tmp.path() / "out");
  EXPECT_EQ(ok(app.call("changes_status", R"({"cwd":)" + js((tmp.path() / "out").string()) + "}")), "null");
}

// One edit is carried through diff, stage, commit and discard, so the steps depend on each other:
// the commit needs the staging before it, and the discard needs the commit to fall back to.
TEST_F(DesktopChanges, DiffStageCommitAndDiscardReplies) {
  App app;
  put("a.txt", "a\n");
  commit_all();
  put("a.txt", "b\n");
  const std::string cwd = js(repo.string());
  auto d = ok(app.call("changes_diff", R"({"cwd":)" + cwd + R"(,"path":"a.txt","staged":false})"));
  // The patch text in the middle is git's own, so just the two ends are pinned; they also fix the
  // order text, truncated, binary.
  EXPECT_TRUE(d.starts_with("{\"text\":\"diff --git")) << d;
  EXPECT_TRUE(d.ends_with(",\"truncated\":false,\"binary\":false}")) << d;
  EXPECT_EQ(ok(app.call("changes_stage", R"({"cwd":)" + cwd + R"(,"paths":["a.txt"],"stage":true})")), "null");
  // An empty list is refused rather than read as "everything". Had it unstaged a.txt, the commit
  // below would have nothing to record.
  EXPECT_EQ(err(app.call("changes_stage", R"({"cwd":)" + cwd + R"(,"paths":[],"stage":false})")),
            "Expected 1 to 500 paths");
  auto hash = ok(app.call("changes_commit", R"({"cwd":)" + cwd + R"(,"message":"m"})"));
  // The cut to seven characters drops the newline that rev-parse prints; `js` adds the quotes of a
  // JSON string.
  EXPECT_EQ(hash, js(git_test::sh("cd " + git_test::q(repo.string()) + " && git rev-parse --short HEAD").substr(0, 7)));
  // Discard must bring back the committed "b", not the "a" of the first commit.
  put("a.txt", "c\n");
  EXPECT_EQ(ok(app.call("changes_discard", R"({"cwd":)" + cwd + R"(,"paths":["a.txt"]})")), "null");
  EXPECT_EQ(get("a.txt"), "b\n");
  // "." would name the whole folder, so it is refused as a path even though it exists.
  EXPECT_EQ(err(app.call("changes_discard", R"({"cwd":)" + cwd + R"(,"paths":["."]})")), "Invalid path: .");
  EXPECT_EQ(err(app.call("changes_commit", R"({"cwd":"relative","message":"m"})")), "cwd must be an absolute folder");
}

// A project folder on this computer that is not there is told apart by its code from git's own
// failures, under the same sentence.
TEST_F(DesktopChanges, MissingFolderHasItsOwnCode) {
  App app;
  put("a.txt", "a\n");
  commit_all();
  const std::string cwd = js(repo.string());
  // The last three rows separate other causes: a bad path in a folder that exists, a commit with
  // nothing staged, which git itself refuses, and an unknown machine, which is reported ahead of
  // the missing folder.
  struct Case {
    std::string name, args, code;
  } cases[] = {
      {"changes_status", R"({"cwd":"~/missing"})", "folder_missing"},
      {"changes_status", R"({"cwd":"relative"})", "folder_missing"},
      {"changes_diff", R"({"cwd":"/no/such/folder","path":"a.txt","staged":false})", "folder_missing"},
      {"changes_stage", R"({"cwd":"~/missing","paths":["a.txt"],"stage":true})", "folder_missing"},
      {"changes_discard", R"({"cwd":"~/missing","paths":["a.txt"]})", "folder_missing"},
      {"changes_commit", R"({"cwd":"~/missing","message":"m"})", "folder_missing"},
      {"git_commit", R"({"cwd":"~/missing","hash":"abcdef0"})", "folder_missing"},
      {"changes_discard", R"({"cwd":)" + cwd + R"(,"paths":["."]})", "invalid_input"},
      {"changes_commit", R"({"cwd":)" + cwd + R"(,"message":"m"})", "tool_failed"},
      {"changes_status", R"({"machine":"m-nope","cwd":"~/missing"})", "not_installed"},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.name, c.args);
    EXPECT_EQ(harness::code(reply), c.code) << c.name << " " << c.args;
    if (c.code == "folder_missing") {
      EXPECT_EQ(err(reply), "cwd must be an absolute folder") << c.name << " " << c.args;
    }
  }
}

// A name that is not UTF-8 comes in the status as escaped text; that text, handed back as it
// came, diffs, stages and discards the file.
TEST_F(DesktopChanges, ANameThatIsNotUtf8IsHandedBackAsListed) {
  App app;
  put("keep.txt", "k\n");
  commit_all();
  // The byte E9 followed by a dot is not valid UTF-8, so the name cannot go into JSON as it is.
  put("caf\xE9.txt", "new\n");
  const std::string cwd = js(repo.string());
  auto status = jsonio::parse(ok(app.call("changes_status", R"({"cwd":)" + cwd + "}")));
  ASSERT_TRUE(status);
  const std::string path = (*status)["files"][0]["path"].get<std::string>();
  // The escape is a NUL followed by two hex digits. The length 10 has to be given, because a
  // string built from the bare literal would end at the NUL after "caf".
  EXPECT_EQ(path, std::string("caf\0E9.txt", 10));
  auto d = ok(app.call("changes_diff", R"({"cwd":)" + cwd + R"(,"path":)" + js(path) + R"(,"staged":false})"));
  // The file is untracked at this point, yet its content still shows as added lines.
  EXPECT_NE(d.find("+new"), std::string::npos) << d;
  EXPECT_EQ(ok(app.call("changes_stage", R"({"cwd":)" + cwd + R"(,"paths":[)" + js(path) + R"(],"stage":true})")),
            "null");
  // With -z git prints the raw name; without it the byte would come out quoted and escaped. `tr`
  // then turns the closing NUL into a newline.
  EXPECT_EQ(in("git diff --cached --name-only -z | tr '\\0' '\\n'"), "caf\xE9.txt\n");
  // The file is staged but in no commit, so discarding it means deleting it.
  EXPECT_EQ(ok(app.call("changes_discard", R"({"cwd":)" + cwd + R"(,"paths":[)" + js(path) + "]}")), "null");
  EXPECT_FALSE(fs::exists(repo / "caf\xE9.txt"));
  // After this NUL come "zz", which are not hex digits, so the text is no escape and is refused.
  // The message shows the NUL as U+FFFD.
  EXPECT_EQ(err(app.call("changes_discard", R"({"cwd":)" + cwd + R"(,"paths":["a\u0000zz"]})")),
            "Invalid path: a\uFFFDzz");
}

// A hash is accepted with 7 to 40 hex digits in either case. One that is malformed or unknown
// gives null, while a bad folder is still an error.
TEST_F(DesktopChanges, GitCommitSummarisesKnownCommitsOnly) {
  App app;
  put("a.txt", "a\n");
  commit_all("First subject");
  std::string full = in("git rev-parse HEAD").substr(0, 40);
  const std::string cwd = js(repo.string());
  auto call = [&](const std::string& hash) { return app.call("git_commit", R"({"cwd":)" + cwd + R"(,"hash":)" + js(hash) + "}"); };

  auto summary = jsonio::parse(ok(call(full.substr(0, 7))));
  ASSERT_TRUE(summary && summary->is_string());
  auto text = summary->get<std::string>();
  // The summary opens with the short hash and subject, then the author on a second line; the rest
  // of that line is left open.
  EXPECT_TRUE(text.starts_with(full.substr(0, 7) + " First subject\nTess \u00B7 ")) << text;
  EXPECT_NE(text.find("a.txt"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  for (auto ok_hash : {full, [&] { std::string u = full; for (auto& ch : u) ch = std::toupper(ch); return u; }()})
    EXPECT_TRUE(jsonio::parse(ok(call(ok_hash)))->is_string()) << ok_hash;

  // Refused hashes never reach git: a recording git shows it.
  fake("git", "echo ran > \"$HOME/git-ran\"\n");
  // Six digits are one too few, 41 one too many, "g" is not hex, and a revision expression is not
  // a hash.
  for (std::string bad : std::vector<std::string>{full.substr(0, 6), full + "0", "abcdefg", "HEAD~1x"}) EXPECT_EQ(ok(call(bad)), "null") << bad;
  EXPECT_FALSE(fs::exists(tmp.path() / "git-ran"));
  path_env.reset();
  // This hash is well formed, so its null means that no such commit exists, not that its shape was
  // refused.
  EXPECT_EQ(ok(call("0000000")), "null");
  EXPECT_EQ(err(app.call("git_commit", R"({"cwd":"~/missing","hash":"abcdef0"})")), "cwd must be an absolute folder");
}

// The reply is an array in step with the input: every path gets "dir", "file" or null at its own
// position, so one bad path does not spoil the others.
TEST_F(DesktopChanges, PathKindsFollowLinksAndBoundTheList) {
  App app;
  fs::create_directories(tmp.path() / "d");
  put("f", "x");
  fs::create_directory_symlink(tmp.path() / "d", tmp.path() / "dlink");
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  // A link takes the kind of its target, and one without a target gives null, as do relative and
  // empty paths. "~/d" is resolved against the home folder, and /dev/null shows that "file" covers
  // more than regular files.
  auto list = jsonio::Json::array({(tmp.path() / "d").string(), (repo / "f").string(), (tmp.path() / "dlink").string(),
                                   (tmp.path() / "dangling").string(), "relative", "", "~/d", "/dev/null"});
  EXPECT_EQ(ok(app.call("path_kinds", R"({"paths":)" + jsonio::compact(list) + "}")),
            R"(["dir","file","dir",null,null,null,"dir","file"])");
  // The limit is 64 paths. A list of 65 is refused whole, not cut short, and repeated paths each
  // keep their own answer.
  auto many = [](std::size_t n) { return R"({"paths":)" + jsonio::compact(jsonio::Json(std::vector<std::string>(n, "/"))) + "}"; };
  EXPECT_EQ(jsonio::parse(ok(app.call("path_kinds", many(64))))->size(), 64u);
  EXPECT_EQ(err(app.call("path_kinds", many(65))), "Too many paths");
  EXPECT_EQ(ok(app.call("path_kinds", R"({"paths":[]})")), "[]");
}

}  // namespace
