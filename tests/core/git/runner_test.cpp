// The git runner: real git for the top folder, fake gits for hangs, silent failures, signals
// and floods, and the remote script run by a local shell.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "tests/core/git/fixture.h"
#include "core/git/changes.h"
#include "core/git/runner.h"
#include "core/process/run.h"

namespace git_test {
namespace {

using machine::Transport;

// The result has two layers: the outer one fails when the folder is refused or git goes wrong, the
// inner one is empty when no repository holds the folder. Both are checked before the path is
// read.
TEST_F(Repo, RootFindsTheTopFolderFromBelowAndNoneOutside) {
  fs::create_directories(repo / "a/b");
  auto top = git::root(Transport::local(), (repo / "a/b").string());
  ASSERT_TRUE(top) << top.error().message();
  ASSERT_TRUE(*top);
  // The expected path is made canonical because git prints the top folder with symlinks resolved,
  // and the temporary folder may itself be reached through one.
  EXPECT_EQ(**top, fs::canonical(repo).string());

  fs::create_directories(tmp.path() / "plain");
  auto none = git::root(Transport::local(), (tmp.path() / "plain").string());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // "~" is the home folder, which is outside any repository here.
  auto home = git::root(Transport::local(), "~");
  // The fixture sets HOME to the temporary folder, which is the parent of `repo`. The search goes
  // upwards, so the repository below it is not found.
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_FALSE(*home);
}

TEST_F(Repo, RootRefusesFoldersThatAreNotAbsoluteDirectories) {
  // An existing path that is not a directory must be refused just like a missing one.
  put("file", "x");
  // A NUL byte ends the name the system sees: the folder would stand for the one before it.
  for (std::string folder : {(repo / "file").string(), (repo / "missing").string(), std::string("repo"),
                             std::string(""), std::string("~alice"), repo.string() + std::string("\0/other", 7)}) {
    auto r = git::root(Transport::local(), folder);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().message(), "cwd must be an absolute folder") << folder;
  }
}

TEST_F(Repo, TailMessagesComeFromGitsOwnOutput) {
  struct Case {
    std::string body, message;
  };
  // The message prefers stderr, falls back to stdout when stderr is blank, and to the exit status
  // when both are empty. A process ended by a signal has no exit code, hence None. In the fourth
  // case seven lines alternate with blank ones: the blanks are dropped and the last five kept, e3
  // to e7. The last case shows that carriage returns are removed.
  const Case cases[] = {
      {"exit 1\n", "git exited with Some(1)"},
      {"kill -9 $$\n", "git exited with None"},
      {"printf 'out1\\nout2\\n'; printf ' \\n\\t\\n' >&2; exit 3\n", "out1\nout2"},
      {"for i in 1 2 3 4 5 6 7; do echo \"e$i\" >&2; echo >&2; done; exit 1\n", "e3\ne4\ne5\ne6\ne7"},
      {"printf 'a\\r\\nb\\r\\n' >&2; exit 1\n", "a\nb"},
  };
  for (const auto& c : cases) {
    // Each round rewrites the same script. PATH is changed in the first round alone, because
    // `fake` leaves it as it is once `path_env` is set.
    fake("git", c.body);
    auto cmd = git::git_cmd(Transport::local(), repo.string(), {"status"});
    ASSERT_TRUE(cmd);
    auto out = git::checked(git::run(std::move(*cmd), std::nullopt, 10, git::SMALL_CAP));
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error().message(), c.message) << c.body;
  }
}

TEST_F(Repo, OutputBeyondTheCapIsDrainedAndCut) {
  // 3 MiB on each stream; git must still finish and keep cap + 1 bytes.
  fake("git", "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2; echo done > \"$HOME/finished\"\n");
  // The cap of 1000 passed to `run` bounds stdout, while stderr is bounded by ERR_CAP. The one
  // byte kept beyond a cap lets a cut stream be told from one that fills it exactly.
  auto cmd = git::git_cmd(Transport::local(), repo.string(), {});
  auto out = git::run(std::move(*cmd), std::nullopt, 10, 1000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_bytes.size(), 1001u);
  EXPECT_EQ(out->stderr_bytes.size(), git::ERR_CAP + 1);
  // The marker is written after both `head` commands are through. A reader that stopped at its cap
  // but held the pipe open would leave `head` blocked on a full pipe, and the run would hit its
  // deadline instead.
  EXPECT_EQ(read_file(tmp.path() / "finished"), "done\n");
}

TEST_F(Repo, AHangingGitIsKilledAndReapedAtTheDeadline) {
  // `exec` turns the shell into `sleep` under the same process id, so the id written to the file
  // is that of the very child `run` started.
  fake("git", "echo $$ > \"$HOME/pid\"; exec sleep 60\n");
  auto cmd = git::git_cmd(Transport::local(), repo.string(), {});
  auto out = git::run(std::move(*cmd), std::nullopt, 1, git::SMALL_CAP);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "git timed out after 1 s");
  pid_t pid = std::stoi(read_file(tmp.path() / "pid"));
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that nobody
  // has waited for would still be found, so ESRCH proves that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether a process has ended (gone, or a zombie that nobody has reaped yet).
bool ended(pid_t pid) {
  // Failing with anything but ESRCH, such as EPERM, means that the process still exists.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads like `12 (sleep) Z 1`. The name in parentheses may itself hold a `)`, so
  // the last one is sought, and the state letter stands two characters after it. Text without a
  // `)` counts as ended.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST_F(Repo, AHookThatHangsEndsWithGitAtTheDeadline) {
  put("a.txt", "a\n");
  in("git add a.txt");
  write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\necho $$ > \"$HOME/hook.pid\"\nexec sleep 600\n");
  // Git skips a hook that is not executable, and the commit would then succeed instead of hanging.
  fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
  // The deadline only counts once the hook is known to have started: a run whose deadline came
  // before git reached the hook is tried again with a longer one.
  for (unsigned timeout = 1; timeout <= 16; timeout *= 2) {
    // `--file=-` makes git read the commit message from its input, which `run` supplies below, so
    // no editor is opened.
    auto cmd = git::git_cmd(Transport::local(), repo.string(), {"commit", "--file=-"});
    ASSERT_TRUE(cmd) << cmd.error().message();
    auto out = git::run(std::move(*cmd), std::string("m\n"), timeout, git::SMALL_CAP);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "git timed out after " + std::to_string(timeout) + " s");
    if (!fs::exists(tmp.path() / "hook.pid")) continue;
    pid_t hook = std::stoi(read_file(tmp.path() / "hook.pid"));
    // SIGKILL has been sent to the hook's group; wait for it to take effect.
    for (int i = 0; i < 2000 && !ended(hook); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended(hook)) << "the hook " << hook << " outlived git";
    return;
  }
  // Reached after the deadlines of 1, 2, 4, 8 and 16 seconds have all passed without the hook
  // writing its process id.
  FAIL() << "the hook never started";
}

TEST_F(Repo, KindsTellLinksFoldersFilesAndNothing) {
  fs::create_directories(repo / "dir");
  put("file", "f");
  put("dir/in side", "x");
  // One link leads to a directory and the other to nothing, yet both must come back as `l`: the
  // link itself is judged, not its target.
  fs::create_directory_symlink("/", repo / "to root");
  fs::create_symlink("missing", repo / "dangling");
  struct Case {
    std::string path;
    char kind;
  };
  // The answer is one letter per path in the order asked, here `ddffll----`. A path below a plain
  // file counts as nothing, and the last two names would be misread as an option or as an open
  // quote if handed to a shell carelessly.
  const Case cases[] = {{"dir", 'd'},        {"dir/", 'd'},        {"file", 'f'},     {"dir/in side", 'f'},
                        {"to root", 'l'},    {"dangling", 'l'},    {"nothing", '-'},  {"file/below", '-'},
                        {"-n", '-'},         {"it's", '-'}};
  std::vector<std::string> paths;
  std::string expected;
  for (const auto& c : cases) {
    paths.push_back(c.path);
    expected += c.kind;
  }
  auto kinds = git::kinds(Transport::local(), repo.string(), paths);
  ASSERT_TRUE(kinds) << kinds.error().message();
  EXPECT_EQ(*kinds, expected);
}

TEST_F(Repo, InputReachesGitAndTheEnvironmentIsAdded) {
  // The fake prints the three variables without gaps, so `001` means that optional locks and
  // terminal prompts are off and literal pathspecs are on.
  fake("git", "cat > \"$HOME/in\"; echo \"$GIT_OPTIONAL_LOCKS$GIT_TERMINAL_PROMPT$GIT_LITERAL_PATHSPECS\" \"$@\"\n");
  auto cmd = git::git_cmd(Transport::local(), "/some where", {"x", "-- y"});
  // The input is larger than a Linux pipe holds by default (64 KiB), so it cannot be written in
  // one go before the child starts reading.
  std::string input(300000, 'i');
  auto out = git::run(std::move(*cmd), input, 10, git::SMALL_CAP);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_bytes, "001 -C /some where x -- y\n");
  EXPECT_EQ(read_file(tmp.path() / "in"), input);
}

TEST_F(Repo, AGitThatCannotStartIsReported) {
  ScopedEnv path("PATH", (tmp.path() / "nothing").string());
  auto cmd = git::git_cmd(Transport::local(), repo.string(), {});
  // Building the command does not look for the program, so the missing git shows up here, when it
  // is started.
  auto out = git::run(std::move(*cmd), std::nullopt, 10, git::SMALL_CAP);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "git: No such file or directory");
}

TEST(RemoteFolder, TheRuleAcceptsAbsoluteAndHomeFoldersOnly) {
  struct Case {
    std::string folder;
    bool ok;
  };
  // The home folder is accepted as `~` or `~/...`, but not another user's, as in `~bob/r`. Control
  // characters, here a tab and DEL, are refused even in an absolute path.
  const Case cases[] = {{"/srv/x", true}, {"~", true},      {"~/r", true},     {"", false},
                        {"r", false},     {"~bob/r", false}, {"/a\tb", false}, {std::string("/a\x7f"), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(git::remote_folder_ok(c.folder), c.ok) << c.folder;
    auto cmd = git::git_cmd(Transport::ssh("host.example"), c.folder, {"status"});
    EXPECT_EQ(cmd.has_value(), c.ok) << c.folder;
    if (!c.ok) {
      EXPECT_EQ(cmd.error().message(), "cwd must be an absolute folder");
    }
    // Refused folders never reach the SSH client (accepted ones would, so they are not run).
    if (!c.ok) {
      EXPECT_EQ(git::root(Transport::ssh("host.example"), c.folder).error().message(),
                "cwd must be an absolute folder");
    }
  }
  // The folder is a good one, so the refusal can come from the target alone: ssh would take a
  // leading dash as the start of an option.
  auto bad = git::git_cmd(Transport::ssh("-oProxyCommand=x"), "/r", {"status"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid ssh target \"-oProxyCommand=x\"");
}

TEST(RemoteFolder, TheScriptIsSentVerbatimWithQuotedWords) {
  // An edit that changes the script's length must change this number too.
  EXPECT_EQ(git::REMOTE_SCRIPT.size(), 589u);
  auto cmd = git::git_cmd(Transport::ssh("host.example"), "~/r", {"add", "--", "it's here"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  // ssh hands the command to the remote login shell as one string, so the script and every word
  // are quoted. The word `sh` fills `$0`, which makes the folder `$1`. The quoted `~/r` is left
  // alone by the login shell and reaches the script unexpanded.
  EXPECT_EQ(cmd->args.back(),
            "/bin/sh -c " + q(std::string(git::REMOTE_SCRIPT)) + " sh '~/r' 'add' '--' 'it'\\''s here'");
}

TEST_F(Repo, TheRemoteScriptExpandsHomeAndRefusesMissingFolders) {
  fs::create_directories(tmp.path() / "r");
  in("git init -q ../r");
  // The arguments are laid out as in the ssh command, and HOME is the temporary folder, so `~/r`
  // must lead to the repository just made there.
  auto run_script = [&](const std::string& folder) {
    process::Command c("/bin/sh",
                       {"-c", std::string(git::REMOTE_SCRIPT), "sh", folder, "rev-parse", "--show-toplevel"});
    return git::run(std::move(c), std::nullopt, 10, git::SMALL_CAP);
  };
  auto ok = run_script("~/r");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stdout_bytes, fs::canonical(tmp.path() / "r").string() + "\n");
  auto missing = run_script("~/nope");
  // The run counts as a success because the shell started and ended. The refusal is in its exit
  // code and its output.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 2);
  EXPECT_EQ(git::tail(*missing), "cwd must be an absolute folder");
}

// Started from a hook of another repository, the process inherits git's variables for that
// repository; git run here and by the remote script still answers for the folder asked about.
TEST_F(Repo, AnotherRepositorysVariablesNeverReachGit) {
  fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  sh("cd " + q(other.string()) + " && git init -q . && git commit -q --allow-empty -m o");
  const std::string listed = sh("git rev-parse --local-env-vars");
  std::vector<std::string> names;
  for (std::size_t at = 0; at < listed.size();) {
    // Without a final line break `nl` is npos: `substr` then takes the rest, and `at` moves to the
    // end to stop the loop.
    auto nl = listed.find('\n', at);
    names.push_back(listed.substr(at, nl - at));
    at = nl == std::string::npos ? listed.size() : nl + 1;
  }
  // The check goes one way: each variable the installed git lists must be in LOCAL_ENV_VARS, which
  // may hold more.
  for (const auto& name : names)
    EXPECT_NE(std::find(std::begin(git::LOCAL_ENV_VARS), std::end(git::LOCAL_ENV_VARS), name),
              std::end(git::LOCAL_ENV_VARS))
        << name;

  const std::string top = fs::canonical(repo).string();
  // Set after the setup, whose own git calls would otherwise heed them. Left in place, these
  // variables would make git answer for `other`, whatever folder it is started in.
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  auto found = git::root(Transport::local(), repo.string());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, top);
  process::Command remote("/bin/sh", {"-c", std::string(git::REMOTE_SCRIPT), "sh", repo.string(), "rev-parse",
                                      "--show-toplevel"});
  auto out = git::run(std::move(remote), std::nullopt, 10, git::SMALL_CAP);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout_bytes, top + "\n");
}

// A discard asked for in one repository never reaches into the one the variables name.
TEST_F(Repo, ADiscardStaysInTheFolderAskedAbout) {
  fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  sh("cd " + q(other.string()) + " && git init -q . && echo mine > loose.txt");
  // Both repositories hold an untracked file of the same name, so a discard in the wrong one would
  // delete the other file.
  put("loose.txt", "here\n");
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work("GIT_WORK_TREE", other.string());
  auto r = git::discard_on(Transport::local(), repo.string(), {"loose.txt"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(repo / "loose.txt"));
  EXPECT_EQ(read_file(other / "loose.txt"), "mine\n");
}

// A repository whose folder name ends in a line break or a carriage return is found as itself,
// never as the repository beside it whose name lacks that ending.
TEST_F(Repo, RootKeepsTheLineBreaksThatEndTheFoldersName) {
  put("loose.txt", "beside\n");
  for (std::string ending : {"\n", "\r", "\n\n", "\r\n"}) {
    // The ending is added to the string, not joined as a path part, so the new folder is a sibling
    // of `repo`.
    fs::path odd = repo.string() + ending;
    fs::create_directories(odd / "below");
    sh("cd " + q(odd.string()) + " && git init -q . && echo mine > loose.txt");
    auto top = git::root(Transport::local(), (odd / "below").string());
    ASSERT_TRUE(top) << top.error().message();
    ASSERT_TRUE(*top);
    // Git ends the path it prints with one line break of its own. For the ending `\n\n` the output
    // closes with three, and just the last may be removed: trimming them all would name `repo`.
    EXPECT_EQ(**top, fs::canonical(odd).string());
    auto r = git::discard_on(Transport::local(), odd.string(), {"loose.txt"});
    EXPECT_TRUE(r) << failure(r);
    EXPECT_FALSE(fs::exists(odd / "loose.txt"));
    EXPECT_EQ(read_file(repo / "loose.txt"), "beside\n");
  }
}

}  // namespace
}  // namespace git_test
