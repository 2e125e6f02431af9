// Status, diff, stage, commit and discard on real repositories.
#include "tests/core/git/fixture.h"
#include "core/git/changes.h"
#include "core/git/parse.h"
#include "core/git/runner.h"
#include "core/text.h"

#include <map>

namespace git_test {
namespace {

using machine::Transport;
// Handed to the git calls that run on this machine; the paired-machine test builds an SSH
// transport in its place.
const Transport here = Transport::local();

// Drops trailing newlines and spaces only, so a command's output can be compared with a bare value
// such as a short hash; leading blanks and tabs stay.
std::string text_trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Returns a pointer into c.files, or null when no entry has exactly this path. The pointer is good
// only while the Changes object lives and its list is not altered, so callers keep the status
// result in a local and assert on the pointer before using it.
const git::parse::FileChange* find(const git::parse::Changes& c, const std::string& path) {
  for (const auto& f : c.files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST_F(Repo, StatusReportsLettersCountsRenamesAndBinaries) {
  put("mod.txt", "a\nb\nc\n");
  put("old name.txt", "rename me\nplease\n");
  // The length is given because the content starts with a NUL, which would otherwise end the
  // literal at once. That NUL is also what makes git treat the file as binary.
  put("img.bin", std::string("\0\1\2", 3));
  commit_all();
  put("mod.txt", "a\nB\nc\nd\n");
  in("git add mod.txt");
  // The file now differs in three places: HEAD has a b c, the index a B c d, the working tree a B
  // c d e. That gives the path both a staged and an unstaged letter.
  put("mod.txt", "a\nB\nc\nd\ne\n");
  in("git mv 'old name.txt' 'new name.txt'");
  put("img.bin", std::string("\0\3\4", 3));
  put("fresh/inner.txt", "x\n");

  auto st = git::status_on(here, repo.string());
  ASSERT_TRUE(st) << st.error().message();
  // The result has two layers: the outer one holds an error if the status failed, the inner one is
  // empty when the folder lies in no repository. Both must be checked before the double
  // dereference below.
  ASSERT_TRUE(*st);
  const auto& c = **st;
  // The reported root has its symbolic links resolved, so the expected path is made canonical too;
  // a temporary folder is itself often reached through a link.
  EXPECT_EQ(c.root, fs::canonical(repo).string());
  EXPECT_EQ(c.branch, "main");
  EXPECT_FALSE(c.upstream);
  EXPECT_EQ(c.ahead, 0u);
  EXPECT_FALSE(c.truncated);

  auto* mod = find(c, "mod.txt");
  ASSERT_TRUE(mod);
  EXPECT_EQ(mod->staged, "M");
  EXPECT_EQ(mod->unstaged, "M");
  EXPECT_EQ(mod->added, 3u);  // 2 staged + 1 unstaged
  // Only the staged step removes a line, b replaced by B; appending e removes nothing, so the sum
  // is 1 + 0.
  EXPECT_EQ(mod->removed, 1u);

  auto* ren = find(c, "new name.txt");
  ASSERT_TRUE(ren);
  EXPECT_EQ(ren->orig_path, "old name.txt");
  EXPECT_EQ(ren->staged, "R");
  // A missing letter means that side is unchanged: git mv stages the whole rename, and the working
  // tree then equals the index.
  EXPECT_FALSE(ren->unstaged);

  auto* bin = find(c, "img.bin");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  // Git gives no line counts for a binary file, so the counts stay at zero and the binary flag is
  // what tells this from an unchanged file.
  EXPECT_EQ(bin->added, 0u);

  // An untracked folder is one entry whose path ends in a slash; the file inside it is not listed
  // by itself.
  auto* fresh = find(c, "fresh/");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->unstaged, "?");
  EXPECT_FALSE(fresh->staged);

  auto json = git::parse::to_json(c);
  EXPECT_TRUE(json.starts_with("{\"root\":")) << json;
  // Absent values are written as null, not as empty strings or left out, and the order of the keys
  // is fixed by this comparison.
  EXPECT_NE(json.find("{\"path\":\"fresh/\",\"orig_path\":null,\"staged\":null,\"unstaged\":\"?\",\"added\":0,"
                      "\"removed\":0,\"binary\":false}"),
            std::string::npos)
      << json;
}

TEST_F(Repo, StatusOfDetachedHeadUnmergedPathsAndAheadBehind) {
  put("f.txt", "base\n");
  commit_all();
  // The clone is made before the next commit, so its origin/main starts at the base commit and the
  // two sides can part from there.
  in("git clone -q . ../clone");
  // One new commit on each side of the clone's upstream.
  in("echo r > g.txt && git add g.txt && git commit -qm r");
  // The fetch comes last so that origin/main moves to commit r without being merged. The clone
  // then has one commit its upstream lacks and lacks one itself, hence ahead 1 and behind 1.
  sh("cd " + q((tmp.path() / "clone").string()) + " && echo mine >> f.txt && git commit -qam mine && git fetch -q");
  auto ab = git::status_on(here, (tmp.path() / "clone").string());
  ASSERT_TRUE(ab && *ab) << (ab ? "none" : ab.error().message());
  EXPECT_EQ((*ab)->branch, "main");
  EXPECT_EQ((*ab)->upstream, "origin/main");
  EXPECT_EQ((*ab)->ahead, 1u);
  EXPECT_EQ((*ab)->behind, 1u);

  in("git checkout -q main && git checkout -q --detach");
  auto det = git::status_on(here, repo.string());
  ASSERT_TRUE(det && *det);
  // A detached HEAD is reported as no branch at all, not as a branch with a special name.
  EXPECT_FALSE((*det)->branch);

  // Both branches change the only line of f.txt, so the merge must conflict. Git exits with a
  // failure on a conflict, which the closing "|| true" absorbs because the conflict is the state
  // wanted here.
  in("git checkout -q -b a && echo A > f.txt && git commit -qam a && git checkout -q main && "
     "echo M > f.txt && git commit -qam m && (git merge -q a >/dev/null 2>&1 || true)");
  auto um = git::status_on(here, repo.string());
  ASSERT_TRUE(um && *um);
  auto* f = find(**um, "f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->staged, "U");
  EXPECT_EQ(f->unstaged, "U");

  // This folder is a sibling of the repository. Being outside one is an answer, not a failure: the
  // outer result succeeds and the inner one is empty. The diff call treats the same case as an
  // error.
  fs::create_directories(tmp.path() / "outside");
  auto none = git::status_on(here, (tmp.path() / "outside").string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Feeds the parser hand-written records in git's NUL-separated porcelain format, so odd input can
// be tried without a repository.
TEST(Porcelain, HeadersEntriesAndTheFiveHundredLimit) {
  using namespace std::string_literals;
  git::parse::Changes c;
  // The s suffix keeps the embedded NULs. The literal is also split wherever a digit follows one,
  // since "\0" and a "1" in the same piece would be read as a single octal escape.
  git::parse::porcelain("# branch.oid abc\0# branch.head (detached)\0# branch.ab +3 -1\0# lone\0"
                        "1 .M N... 100644 100644 100644 a b with  two  blanks\0"
                        "2 R. N... 100644 100644 100644 a b R100 new\0old\0"
                        "! ignored\0? tail"s,
                        c);
  EXPECT_FALSE(c.branch);
  EXPECT_EQ(c.ahead, 3u);
  EXPECT_EQ(c.behind, 1u);
  // Three entries come out of the four records that are not headers: the ignored one is dropped,
  // the rename takes the following record as its old path, and the last one counts even without a
  // closing NUL.
  ASSERT_EQ(c.files.size(), 3u);
  // The path is the whole rest of the record after the fixed fields, so runs of blanks inside it
  // must survive.
  EXPECT_EQ(c.files[0].path, "with  two  blanks");
  // A dot in the two-letter state means unchanged and becomes an absent value, so ".M" gives
  // nothing staged and M unstaged.
  EXPECT_FALSE(c.files[0].staged);
  EXPECT_EQ(c.files[0].unstaged, "M");
  EXPECT_EQ(c.files[1].orig_path, "old");
  EXPECT_EQ(c.files[2].path, "tail");

  std::string many;
  // 501 records are one more than the list holds: 500 are kept and the flag is raised.
  for (int i = 0; i < 501; ++i) many += "? f" + std::to_string(i) + '\0';
  git::parse::Changes m;
  git::parse::porcelain(many, m);
  EXPECT_EQ(m.files.size(), 500u);
  EXPECT_TRUE(m.truncated);
}

// A list cut at 500 paths still carries the counts of every listed path: the counts asked for
// the listed paths only must match literally (a name that reads as a pattern) and still pair a
// staged rename.
TEST_F(Repo, CutListKeepsTheCountsOfItsPaths) {
  put("[ab].txt", "one\n");
  put("zz old.txt", "a\nb\nc\n");
  // Numbering from 1000 gives each name four digits, so path order is number order. With the two
  // files above, 522 paths change; "[" and "a" sort before "f", so both special files fall within
  // the first 500.
  for (int i = 0; i < 520; ++i) put("f" + std::to_string(1000 + i), "x\n");
  commit_all();
  for (int i = 0; i < 520; ++i) put("f" + std::to_string(1000 + i), "x\ny\n");
  put("[ab].txt", "one\ntwo\nthree\n");
  in("git mv 'zz old.txt' 'a new.txt'");
  // One line is added after the rename. Paired with its old name the file counts 1 added; counted
  // alone it would show all four lines as new. The old name, zz old.txt, is not a listed path, so
  // the pairing needs more than the list's own paths.
  put("a new.txt", "a\nb\nc\nd\n");
  in("git add 'a new.txt'");

  auto st = git::status_on(here, repo.string());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(*st);
  const auto& c = **st;
  EXPECT_TRUE(c.truncated);
  ASSERT_EQ(c.files.size(), 500u);
  auto* pattern = find(c, "[ab].txt");
  ASSERT_TRUE(pattern);
  // Read as a pattern, [ab].txt would stand for a.txt or b.txt, neither of which exists here. The
  // count of 2 is that of the file with this literal name.
  EXPECT_EQ(pattern->added, 2u);
  auto* ren = find(c, "a new.txt");
  ASSERT_TRUE(ren);
  EXPECT_EQ(ren->orig_path, "zz old.txt");
  EXPECT_EQ(ren->added, 1u);  // paired with its old name, not a new file of four lines
  EXPECT_EQ(ren->removed, 0u);
  for (const auto& f : c.files)
    if (f.path.starts_with("f")) {
      EXPECT_EQ(f.added, 1u) << f.path;
    }
}

// The listed paths are counted whatever the folders around the cut: whole folders before it,
// the folder the list is cut in (listed and unlisted paths side by side, nested folders, a
// folder whose name is a prefix of another's), a rename from a folder past the cut; and a list
// cut among the untracked files, which holds every tracked change.
TEST_F(Repo, CutListIsCountedInEveryFolderAroundTheCut) {
  // In path order the first case lists 101 paths in src/m0, one in src/m1 and 100 each in src/m10,
  // src/m2 and src/m3. That makes 402, so the cut falls in src/m4 after 98 of its 100. The second
  // case has 302 tracked changes, leaving room for 198 of the 300 untracked files.
  struct Case {
    std::string name;
    int tracked;    // edited files, in folders of 100
    int untracked;  // new files after them
  };
  int round = 0;
  for (const Case& c : std::vector<Case>{{"cut among the edits", 560, 0}, {"cut among the untracked", 300, 300}}) {
    SCOPED_TRACE(c.name);
    // Each round gets a folder of its own and a new run of SetUp, so nothing from the first case
    // can be counted in the second.
    repo = tmp.path() / ("repo" + std::to_string(++round));
    SetUp();
    // Spreads the numbers over folders of 100, odd ones in a nested folder: path(100) is
    // src/m10/f1100 and path(203) is src/m2/in/f1203. Folder 1 is renamed to 10 so that src/m1 can
    // hold just the one file put there below.
    auto path = [](int i) {
      const int folder = i / 100;
      // src/m1 and src/m10 side by side, and a folder inside each folder.
      return "src/m" + std::to_string(folder == 1 ? 10 : folder) + (i % 2 ? "/in/" : "/") + "f" +
             std::to_string(1000 + i);
    };
    for (int i = 0; i < c.tracked; ++i) put(path(i), "x\n");
    put("src/m1/f", "old\nname\n");
    // The zz folder sorts after everything under src, so the rename's old side lies beyond the cut
    // while its new side, in src/m0, is listed.
    put("zz/far/old.txt", "a\nb\nc\n");
    commit_all();
    for (int i = 0; i < c.tracked; ++i) put(path(i), "x\ny\n");
    in("git mv zz/far/old.txt src/m0/renamed.txt");
    put("src/m0/renamed.txt", "a\nb\nc\nd\n");
    in("git add src/m0/renamed.txt");
    // Two lines are added here against one in the numbered files, so a count taken from src/m10 by
    // mistake would show.
    put("src/m1/f", "old\nname\nthree\nfour\n");
    for (int i = 0; i < c.untracked; ++i)
      put("n" + std::to_string(1000 + i), "n\n");  // top level: a new folder is one entry

    auto st = git::status_on(here, repo.string());
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(*st);
    const auto& changes = **st;
    EXPECT_TRUE(changes.truncated);
    ASSERT_EQ(changes.files.size(), 500u);
    auto* ren = find(changes, "src/m0/renamed.txt");
    ASSERT_TRUE(ren);
    EXPECT_EQ(ren->orig_path, "zz/far/old.txt");
    EXPECT_EQ(ren->added, 1u);
    auto* prefix = find(changes, "src/m1/f");
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->added, 2u);
    for (const auto& f : changes.files) {
      // The renamed file and src/m1/f are checked above, and the untracked files at the top level
      // are skipped because their names do not start with src/m.
      if (f.path.starts_with("src/m") && f.path != "src/m0/renamed.txt" && f.path != "src/m1/f") {
        EXPECT_EQ(f.added, 1u) << f.path;
      }
    }
  }
}

// On a paired machine the remote command is one argument of the SSH client, bounded by the
// system: a cut list of long paths is still counted, its paths never put on that line.
TEST_F(Repo, CutListOfLongPathsIsCountedOnAPairedMachine) {
  // Puts a script in the place of the ssh command. It passes its arguments on unchanged to the
  // suite's own fake, so no connection to a host is made.
  fake("ssh", "exec " + q((testing_support::tests_dir() / "fakes/ssh").string()) + " \"$@\"");
  // 500 listed paths of 261 bytes: 131,000 bytes with their separators, within 128 KiB, and
  // beyond it once quoted.
  const std::string folder = std::string(80, 'd') + "/" + std::string(80, 'e') + "/" + std::string(60, 'f') + "/";
  auto name = [&](int i) { return folder + std::string(34, 'g') + std::to_string(1000 + i); };
  // The folders take 81 + 81 + 61 bytes and the file name 34 + 4, which makes 261. With one
  // separator each, 500 paths come to 131,000 bytes, just below 131,072; two quotes per path would
  // add 1,000 and pass it. Changing any length here can make the test miss that limit.
  ASSERT_EQ(name(0).size(), 261u);
  for (int i = 0; i < 520; ++i) put(name(i), "x\n");
  commit_all();
  for (int i = 0; i < 520; ++i) put(name(i), "x\ny\nz\n");
  auto st = git::status_on(Transport::ssh("host.example"), repo.string());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(*st);
  EXPECT_TRUE((*st)->truncated);
  ASSERT_EQ((*st)->files.size(), 500u);
  for (const auto& f : (*st)->files) EXPECT_EQ(f.added, 2u) << f.path;
}

TEST(Numstat, RenamesBinariesAndBadNumbers) {
  using namespace std::string_literals;
  // A normal record is added, removed and path between tabs. A rename leaves the path empty and
  // puts the old and new names in the next two records. The literal is split before the 3 because
  // "\03" would be read as one character.
  auto t = git::parse::numstat("1\t2\ta b\0-\t-\tbin\0" "3\t0\t\0old\0new\0x\ty\tz\0short\0"s);
  EXPECT_EQ(t.at("a b").added, 1u);
  EXPECT_EQ(t.at("a b").removed, 2u);
  EXPECT_TRUE(t.at("bin").binary);
  EXPECT_EQ(t.at("new").added, 3u);
  // A rename is filed under its new name only, the one by which status entries are looked up.
  EXPECT_FALSE(t.contains("old"));
  // Counts that are not numbers become zero and the entry is kept. The last record, with no tabs
  // at all, must not upset the parse.
  EXPECT_EQ(t.at("z").added, 0u);
}

TEST(CheckPath, RefusesEscapesAndOptions) {
  // Refused are an empty path, a ".." component anywhere, an absolute path, a leading dash that
  // git could read as an option, a leading colon that starts git's pathspec magic, and a NUL not
  // followed by two hex digits.
  for (std::string bad : std::vector<std::string>{"", "..", "a/../b", "/etc/passwd", "-rf", ":(glob)*", std::string("a\0b", 3), "a/.."})
    EXPECT_EQ(failure(git::parse::check_path(bad)), "Invalid path: " + bad) << bad;
  // Two dots are refused only as a whole component, so "a..b" passes. Forms such as "./a" pass
  // this check too, yet discard refuses them, because it asks for the exact path of a change.
  for (std::string ok : {"a", "a/b", "./a", "a//b", "dir/", "a..b", "with space"})
    EXPECT_TRUE(git::parse::check_path(ok)) << ok;
}

TEST_F(Repo, DiffOfTrackedStagedUntrackedBinaryAndFolder) {
  put("t.txt", "one\n");
  put("b.bin", std::string("\0x", 2));
  commit_all();
  put("t.txt", "one\ntwo\n");
  put("b.bin", std::string("\0y", 2));
  put("new.txt", "n1\nn2\n");
  in("git add t.txt");

  // The last argument picks the comparison: true sets the index against HEAD, false the working
  // tree against the index. Once t.txt is staged, its second diff is therefore empty, which is a
  // success and not an error.
  auto staged = git::diff_on(here, repo.string(), "t.txt", true);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_NE(staged->text.find("+two"), std::string::npos);
  auto unstaged = git::diff_on(here, repo.string(), "t.txt", false);
  ASSERT_TRUE(unstaged);
  EXPECT_EQ(unstaged->text, "");
  auto fresh = git::diff_on(here, repo.string(), "new.txt", false);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // An untracked file has no old side for git to compare with; it is shown with all its lines as
  // additions.
  EXPECT_NE(fresh->text.find("+n1\n+n2"), std::string::npos);
  auto bin = git::diff_on(here, repo.string(), "b.bin", false);
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->binary);
  // A path ending in a slash stands for a folder and yields an empty diff without an error, even
  // though no such folder exists here.
  auto folder = git::diff_on(here, repo.string(), "dir/", false);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->text, "");
  auto bad = git::diff_on(here, repo.string(), "../x", false);
  EXPECT_EQ(failure(bad), "Invalid path: ../x");
  fs::create_directories(tmp.path() / "outside");
  EXPECT_EQ(failure(git::diff_on(here, (tmp.path() / "outside").string(), "x", false)),
            "Not inside a git repository");
}

TEST_F(Repo, PathsThroughSymbolicLinksAreRefused) {
  // This tracked file keeps real/ from being wholly untracked; otherwise the status check below
  // would show "real/" and not real/new.txt.
  put("real/kept.txt", "k\n");
  in("ln -s / rootl");
  commit_all();
  fs::create_directories(tmp.path() / "outside");
  write_file(tmp.path() / "outside/secret.txt", "secret\n");
  in("ln -s ../outside outl");
  put("real/new.txt", "n1\n");
  struct Case {
    std::string op, path, link;
  };
  // One link is committed and points at the root folder, the other is untracked and points beside
  // the repository. The expected error names the full path first, then the component that is the
  // link.
  const Case cases[] = {
      {"diff", "rootl/etc/passwd", "rootl"},  {"staged diff", "rootl/etc/passwd", "rootl"},
      {"diff", "outl/secret.txt", "outl"},    {"stage", "outl/secret.txt", "outl"},
      {"unstage", "outl/secret.txt", "outl"}, {"stage", "rootl/etc/", "rootl"},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.op == "diff" || c.op == "staged diff")
      error = failure(git::diff_on(here, repo.string(), c.path, c.op == "staged diff"));
    else
      error = failure(git::stage_on(here, repo.string(), {"real/new.txt", c.path}, c.op == "stage"));
    EXPECT_EQ(error, "Invalid path: " + c.path + " (" + c.link + " is a symbolic link)") << c.op << " " << c.path;
  }
  // Each stage and unstage call also named the valid real/new.txt ahead of the refused path. That
  // it is still untracked shows the whole call is refused before anything reaches the index.
  EXPECT_EQ(in("git status --porcelain"), "?? outl\n?? real/new.txt\n");

  // Paths below real folders are read as before.
  auto fresh = git::diff_on(here, repo.string(), "real/new.txt", false);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->text.find("+n1"), std::string::npos);
  EXPECT_TRUE(git::stage_on(here, repo.string(), {"real/new.txt"}, true));
}

TEST_F(Repo, ABigDiffIsCutOnACharacterBoundary) {
  // Committed empty, so that the diff later consists of additions and grows past the cap with the
  // body. The body is full of two-byte characters, which gives the cut a chance to fall inside
  // one.
  put("big.txt", "");
  commit_all();
  std::string body;
  while (body.size() < 700000) body += "\xC3\xA9\xC3\xA9\xC3\xA9 line\n";
  put("big.txt", body);
  auto d = git::diff_on(here, repo.string(), "big.txt", false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->truncated);
  EXPECT_LE(d->text.size(), git::DIFF_CAP);
  // A UTF-8 character has at most four bytes, so an incomplete one at the cut costs at most three.
  // The text may be shorter than the cap by that much and no more.
  EXPECT_GT(d->text.size(), git::DIFF_CAP - 4);
  EXPECT_TRUE(text::valid_utf8(d->text));
}

TEST_F(Repo, StageUnstageAndCommitByteForByte) {
  put("a.txt", "a\n");
  commit_all();
  put("a.txt", "b\n");
  ASSERT_TRUE(git::stage_on(here, repo.string(), {"a.txt"}, true));
  EXPECT_EQ(in("git diff --cached --name-only"), "a.txt\n");
  ASSERT_TRUE(git::stage_on(here, repo.string(), {"a.txt"}, false));
  EXPECT_EQ(in("git diff --cached --name-only"), "");
  EXPECT_EQ(failure(git::stage_on(here, repo.string(), {}, true)), "Expected 1 to 500 paths");
  EXPECT_EQ(failure(git::stage_on(here, repo.string(), std::vector<std::string>(501, "a.txt"), true)),
            "Expected 1 to 500 paths");
  // The limit counts the entries given, not distinct paths: 500 repeats of one file are accepted,
  // 501 are refused.
  EXPECT_TRUE(git::stage_on(here, repo.string(), std::vector<std::string>(500, "a.txt"), true));

  const std::string message = "  Subject ü\n\nbody line\n\n";
  // Git's default cleanup would strip the blank lines at the end of the message. With verbatim
  // set, a difference in the comparison below comes from the way the message was handed over.
  in("git config commit.cleanup verbatim");
  auto hash = git::commit_on(here, repo.string(), message);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_EQ(*hash, text_trim(in("git rev-parse --short HEAD")));
  // The sed command deletes the commit's headers up to the first empty line, leaving the stored
  // message with its leading blanks and closing newlines.
  EXPECT_EQ(in("git cat-file commit HEAD | sed '1,/^$/d'"), message);

  // The only change was committed just above, so nothing is staged and git itself refuses; its own
  // words must reach the caller.
  auto nothing = git::commit_on(here, repo.string(), "again");
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message().find("nothing"), std::string::npos) << nothing.error().message();

  // A message counts as empty when it holds nothing but white space, including Unicode blanks such
  // as the no-break and ideographic spaces, which a check for ASCII blanks would let through.
  for (std::string blank : {" \n\t\n", "\u00A0", "\u3000\n", " \u2003\u00A0\t\u205F"})
    EXPECT_EQ(failure(git::commit_on(here, repo.string(), blank)), "Commit message is empty") << blank;
  EXPECT_EQ(failure(git::commit_on(here, repo.string(), std::string(10241, 'x'))), "Commit message is over 10 KB");

  put("a.txt", "c\n");
  in("git add a.txt");
  write_file(repo / ".git/hooks/commit-msg", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  // Git runs a hook only if it is executable.
  fs::permissions(repo / ".git/hooks/commit-msg", fs::perms::owner_all);
  // 10,240 bytes is the largest size allowed. The error coming from the hook proves that the
  // message passed the length check, and what the hook wrote is the whole error, without its
  // newline.
  EXPECT_EQ(failure(git::commit_on(here, repo.string(), std::string(10240, 'x'))), "hook says no");
}

// Every file's content, for checking that a discard touched nothing else.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A default-constructed iterator is the end. The walk does not descend into linked folders, but
  // a link to a regular file is recorded with its target's content. Empty folders leave no trace,
  // so tests that care about them check for them separately.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Matches the repository's folder and also the .git file of a submodule. Recursion has to be
    // switched off before moving on, or the walk would enter the folder at the next step.
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return out;
}

TEST_F(Repo, DiscardThrowsAwayOnlyTheNamedPaths) {
  put("keep.txt", "keep\n");
  put("src/a.txt", "a\n");
  put("src/b.txt", "b\n");
  put("mod.txt", "m\n");
  put("old.txt", "old\n");
  commit_all();
  put("keep.txt", "keep changed\n");
  put("src/a.txt", "a changed\n");
  put("src/b.txt", "b changed\n");
  put("mod.txt", "m changed\n");
  in("git add mod.txt");
  put("added.txt", "added\n");
  in("git add added.txt");
  put("untracked.txt", "u\n");
  put("newdir/x.txt", "x\n");
  in("git mv old.txt renamed.txt");

  auto before = snapshot(repo);
  // Paths that would reach further than themselves are refused and change nothing.
  for (std::string bad : {".", "src/", "src/./a.txt", "./keep.txt", "nothing.txt", "newdir"}) {
    auto r = git::discard_on(here, repo.string(), {"mod.txt", bad});
    EXPECT_EQ(failure(r), "Invalid path: " + bad) << bad;
    EXPECT_EQ(snapshot(repo), before) << bad;
  }

  auto r = git::discard_on(here, repo.string(),
                           {"mod.txt", "src/a.txt", "added.txt", "untracked.txt", "newdir/", "renamed.txt"});
  ASSERT_TRUE(r) << r.error().message();
  auto after = snapshot(repo);
  // Tracked files return to HEAD's content even if the change was staged, new ones are deleted,
  // and the rename is undone by bringing old.txt back. The edits to keep.txt and src/b.txt, not
  // named in the call, stay.
  std::map<std::string, std::string> expected = {{"keep.txt", "keep changed\n"}, {"src/a.txt", "a\n"},
                                                 {"src/b.txt", "b changed\n"},  {"mod.txt", "m\n"},
                                                 {"old.txt", "old\n"}};
  EXPECT_EQ(after, expected);
  EXPECT_EQ(in("git status --porcelain"), " M keep.txt\n M src/b.txt\n");
}

TEST_F(Repo, DiscardRefusesToDeleteWhatWasNotChosen) {
  put("x", "x\n");
  put("d/a.txt", "a\n");
  put("keep.txt", "k\n");
  in("ln -s keep.txt lnk");
  commit_all();
  fs::create_directories(tmp.path() / "outside");
  write_file(tmp.path() / "outside/victim", "v\n");
  struct Case {
    std::string name, setup;
    std::vector<std::string> paths;
    std::string error;
  };
  // In each case restoring the chosen path would destroy or overwrite something the caller did not
  // name, or would reach through a symbolic link. The error has to say what stands in the way.
  const Case cases[] = {
      {"a file that became a folder",
       "rm x && mkdir x && echo n > x/notes.txt",
       {"x"},
       "Cannot discard x: restoring it would delete the folder x and what it holds"},
      {"a link that became a folder",
       "rm lnk && mkdir lnk && echo w > lnk/work.txt",
       {"lnk"},
       "Cannot discard lnk: restoring it would delete the folder lnk and what it holds"},
      {"a file where a folder was",
       "rm -r d && echo f > d",
       {"d/a.txt"},
       "Cannot discard d/a.txt: restoring it would delete d"},
      {"a staged file where a folder was",
       "git rm -q -r d && echo f > d && git add d && rm d",
       {"d/a.txt"},
       "Cannot discard d/a.txt: restoring it would delete d"},
      {"a staged path inside a file's place",
       "git rm -q x && mkdir x && echo n > x/notes.txt && git add x && rm -r x",
       {"x"},
       "Cannot discard x: restoring it would delete the staged x/notes.txt"},
      {"a new path behind a link",
       "mkdir n && echo n > n/victim && git add n && rm -r n && ln -s ../outside n",
       {"n/victim"},
       "Invalid path: n/victim (n is a symbolic link)"},
      {"a deleted path behind a link",
       "rm -r d && ln -s ../outside d",
       {"d/a.txt"},
       "Invalid path: d/a.txt (d is a symbolic link)"},
      {"a staged deletion whose kept file is ignored",
       "git rm -q --cached keep.txt && echo keep.txt > .git/info/exclude && echo mine > keep.txt",
       {"keep.txt"},
       "Cannot discard keep.txt: restoring it would overwrite the ignored file keep.txt"},
      {"a renamed file's old name made again",
       "git mv x y && echo mine > x",
       {"y"},
       "Cannot discard y: restoring x, its name before the rename, would overwrite x"},
      {"a renamed file's old name made again as a link",
       "git mv x y && ln -s ../outside/victim x",
       {"y"},
       "Cannot discard y: restoring x, its name before the rename, would overwrite x"},
  };
  for (const auto& c : cases) {
    // Brings back the committed tree before each setup. The exclude file is emptied as well, since
    // one case makes keep.txt ignored and that would carry over into the next ones.
    in("git reset -q --hard && git clean -q -f -d && : > .git/info/exclude");
    in(c.setup);
    // The snapshot covers the whole temporary folder, so a write through a link to outside/victim
    // would be seen. The index is compared separately because snapshots skip .git; ls-files -s
    // lists modes and content hashes, not just names.
    auto disk = snapshot(tmp.path());
    auto index = in("git ls-files -s");
    EXPECT_EQ(failure(git::discard_on(here, repo.string(), c.paths)), c.error) << c.name;
    EXPECT_EQ(snapshot(tmp.path()), disk) << c.name;
    EXPECT_EQ(in("git ls-files -s"), index) << c.name;
  }
}

TEST_F(Repo, DiscardBringsBackHeadsFormOfWhatWasChosen) {
  put("t.txt", "t\n");
  put("d/a.txt", "a\n");
  commit_all();
  struct Case {
    std::string name, setup;
    std::vector<std::string> paths;
  };
  // The last two cases match setups refused in the test above, except that the file d in the way
  // is now chosen too, which permits its removal. The two lists name the paths in opposite order,
  // so the order must not matter.
  const Case cases[] = {
      // Both a staged deletion and an untracked file at one path: HEAD's form, not a deletion.
      {"a staged deletion with the file kept", "git rm -q --cached t.txt && echo edit >> t.txt", {"t.txt"}},
      {"a file in a folder's place, both chosen", "rm -r d && echo f > d", {"d/a.txt", "d"}},
      {"a staged file in a folder's place, both chosen", "git rm -q -r d && echo f > d && git add d",
       {"d", "d/a.txt"}},
  };
  for (const auto& c : cases) {
    in("git reset -q --hard && git clean -q -f -d");
    in(c.setup);
    auto r = git::discard_on(here, repo.string(), c.paths);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // An empty status means index and working tree both match HEAD; the snapshot then confirms the
    // content itself.
    EXPECT_EQ(in("git status --porcelain"), "") << c.name;
    EXPECT_EQ(snapshot(repo), (std::map<std::string, std::string>{{"t.txt", "t\n"}, {"d/a.txt", "a\n"}})) << c.name;
  }
}

TEST_F(Repo, DiscardNeverForcesAwayASubmodulesOwnWork) {
  sh("git init -q -b main " + q((tmp.path() / "src").string()) + " && cd " + q((tmp.path() / "src").string()) +
     " && echo s > s.txt && git add s.txt && git commit -q -m s");
  put("keep.txt", "k\n");
  commit_all();
  // Recent git refuses to clone a submodule over the local file transport unless it is allowed;
  // the setting holds for this command only. The submodule is staged but not committed, so
  // discarding it means deleting it.
  in("git -c protocol.file.allow=always submodule add -q ../src sub2");
  put("sub2/s.txt", "edited\n");
  put("sub2/new.txt", "mine\n");
  auto disk = snapshot(repo);
  EXPECT_EQ(failure(git::discard_on(here, repo.string(), {"sub2"})),
            "Cannot discard sub2: the submodule has local modifications");
  EXPECT_EQ(snapshot(repo), disk);

  // Files its own git ignores are its work too, though status does not count them.
  sh("cd " + q((repo / "sub2").string()) +
     " && git checkout -q -- . && git clean -q -f && echo .env >> \"$(git rev-parse --git-path info/exclude)\"");
  // The exclude file's place was asked of git because a submodule's own git folder lies inside the
  // outer repository's, not in sub2/.git.
  put("sub2/.env", "TOKEN=mine\n");
  disk = snapshot(repo);
  EXPECT_EQ(failure(git::discard_on(here, repo.string(), {"sub2"})),
            "Cannot discard sub2: the submodule holds ignored files, such as .env");
  EXPECT_EQ(snapshot(repo), disk);

  // With its work gone, the new submodule itself is discarded.
  fs::remove(repo / "sub2/.env");
  auto r = git::discard_on(here, repo.string(), {"sub2"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(repo / "sub2"));
  // Both halves must go, the folder on disk and the entry in the index.
  EXPECT_EQ(in("git ls-files sub2"), "");
}

// Without a commit there is no HEAD to restore from, so a staged file must leave both index and
// disk, and an untracked one is deleted.
TEST_F(Repo, DiscardWithoutAnyCommitRemovesAndCleans) {
  put("staged.txt", "s\n");
  in("git add staged.txt");
  put("loose.txt", "l\n");
  put("other.txt", "o\n");
  auto r = git::discard_on(here, repo.string(), {"staged.txt", "loose.txt"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(snapshot(repo), (std::map<std::string, std::string>{{"other.txt", "o\n"}}));
}

// A file added with intent to add was never committed: its discard deletes it, as the screen
// warns. A rename made in the working tree (the old file gone, the new one added with intent to
// add) comes undone whole, whether or not the old path is named too.
TEST_F(Repo, DiscardOfIntentToAddFilesAndWorkingTreeRenames) {
  put("a.txt", "a\n");
  put("keep.txt", "k\n");
  commit_all();
  // Intent to add records only the name, so b.txt has no staged content and the rename shows on
  // the unstaged side.
  in("mv a.txt b.txt && git add -N b.txt && echo n > new.txt && git add -N new.txt");
  auto st = git::status_on(here, repo.string());
  ASSERT_TRUE(st && *st);
  auto* renamed = find(**st, "b.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->orig_path, "a.txt");
  EXPECT_EQ(renamed->unstaged, "R");
  EXPECT_FALSE(renamed->staged);
  auto* fresh = find(**st, "new.txt");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->unstaged, "A");

  // The first list leaves out the rename's old path and the second names it; both must end in the
  // same tree. The lists differ in length, so the size serves as the label in a failure.
  const std::vector<std::string> choices[] = {{"b.txt", "new.txt"}, {"b.txt", "a.txt", "new.txt"}};
  for (const auto& paths : choices) {
    in("git reset -q --hard && git clean -q -f -d");
    in("mv a.txt b.txt && git add -N b.txt && echo n > new.txt && git add -N new.txt");
    auto r = git::discard_on(here, repo.string(), paths);
    ASSERT_TRUE(r) << paths.size() << ": " << r.error().message();
    EXPECT_EQ(snapshot(repo), (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"keep.txt", "k\n"}}))
        << paths.size();
    EXPECT_EQ(in("git status --porcelain"), "") << paths.size();
  }
}

// A restore whose content git cannot produce (a required filter that fails, as a large-file
// store out of reach does) leaves every path as it was, edits and index both.
TEST_F(Repo, AFailedRestoreLeavesEveryPathAsItWas) {
  put(".gitattributes", "*.bin filter=x\n");
  put("a.bin", "first\n");
  put("sub/b.bin", "second\n");
  put("t.txt", "t\n");
  put("d/inner.txt", "i\n");
  commit_all();
  // Set after the commit, so the files were stored without the filter running. The smudge command
  // "false" fails whenever git writes out a .bin file, and "required" turns that into an error
  // where git would otherwise use the unfiltered content.
  in("git config filter.x.clean cat && git config filter.x.smudge false && git config filter.x.required true");
  put("a.bin", "staged\n");
  in("git add a.bin");
  // HEAD, index and disk now hold three different contents for a.bin, so putting back only one of
  // the two changed states would show.
  put("a.bin", "staged and more\n");
  put("sub/b.bin", "edited\n");
  put("t.txt", "t edited\n");
  in("git rm -q --cached d/inner.txt");
  put("d/inner.txt", "i edited\n");
  put("d/loose.txt", "mine\n");
  put("gone.txt", "g\n");
  in("git add gone.txt");
  auto disk = snapshot(repo);
  auto index = in("git ls-files -s");
  // t.txt and d/inner.txt have no filter and could be restored by themselves; they must still come
  // out unchanged because the call fails as a whole.
  auto r = git::discard_on(here, repo.string(), {"t.txt", "a.bin", "sub/b.bin", "d/inner.txt"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("smudge filter x failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(snapshot(repo), disk);
  EXPECT_EQ(in("git ls-files -s"), index);
  // Nothing with "discard" in its name may be left in .git. Grep fails when it finds no match,
  // hence the "|| true".
  EXPECT_EQ(in("ls .git | grep discard || true"), "");
}

// Folders whose names end in line breaks get their files back there, and nothing is made beside
// them under the name without the ending (here a file stands at that name, and one does not).
TEST_F(Repo, AFailedRestoreOfFilesInFoldersEndingInLineBreaksPutsThemBack) {
  put(".gitattributes", "*.bin filter=x\n");
  put("d\n/a.bin", "first\n");
  put("e\n\n/b.bin", "second\n");
  // This file stands at the first folder's name without its line break; nothing stands at e, the
  // second folder's name without its two.
  put("d", "a file named without the line break\n");
  commit_all();
  in("git config filter.x.clean cat && git config filter.x.smudge false && git config filter.x.required true");
  put("d\n/a.bin", "edited\n");
  put("e\n\n/b.bin", "edited too\n");
  auto disk = snapshot(repo);
  auto r = git::discard_on(here, repo.string(), {"d\n/a.bin", "e\n\n/b.bin"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("smudge filter x failed"), std::string::npos) << r.error().message();
  // A failure of the putting back itself has a message of its own, which must not appear.
  EXPECT_EQ(r.error().message().find("could not be put back"), std::string::npos) << r.error().message();
  EXPECT_EQ(snapshot(repo), disk);
  // Snapshots record files only, so a stray empty folder would go unseen without these two checks.
  EXPECT_FALSE(fs::exists(repo / "e"));
  EXPECT_FALSE(fs::exists(repo / "e\n"));
  EXPECT_EQ(in("ls .git | grep discard || true"), "");
}

// Git answers success yet leaves some paths as they were: a folder holding a repository of its
// own, a submodule with work or a commit of its own. The call names them; the rest is done.
TEST_F(Repo, ADiscardThatGitLeftUndoneSaysWhatStays) {
  const std::string src = (tmp.path() / "src").string();
  sh("git init -q -b main " + q(src) + " && cd " + q(src) + " && echo s > s.txt && git add s.txt && git commit -q -m s");
  in("git -c protocol.file.allow=always submodule add -q ../src sub");
  put("keep.txt", "k\n");
  commit_all();
  const std::string stays = " (a repository of its own or a submodule's work stays as it is)";
  // The field still is a file that must exist after the call, as proof that the work git declined
  // to remove is there.
  struct Case {
    std::string name, setup;
    std::vector<std::string> paths;
    std::string error, still;
  };
  const Case cases[] = {
      {"a nested repository", "mkdir nested && cd nested && git init -q && echo x > x && git add x", {"nested/", "loose.txt"},
       "Not discarded: nested/" + stays, "nested/x"},
      {"a submodule's own edit", "echo edited > sub/s.txt", {"sub", "keep.txt"}, "Not discarded: sub" + stays, "sub/s.txt"},
      {"a submodule's own commit", "cd sub && echo c > c.txt && git add c.txt && git commit -q -m c",
       {"keep.txt", "sub"}, "Not discarded: sub" + stays, "sub/c.txt"},
  };
  for (const auto& c : cases) {
    in("git reset -q --hard && git clean -q -f -d && git submodule -q update --checkout");
    in(c.setup);
    put("loose.txt", "l\n");
    put("keep.txt", "changed\n");
    EXPECT_EQ(failure(git::discard_on(here, repo.string(), c.paths)), c.error) << c.name;
    EXPECT_TRUE(fs::exists(repo / c.still)) << c.name;
    // The other path chosen with it must be done in spite of the error: loose.txt deleted,
    // keep.txt back to its committed text. Files not in the case's list are not checked.
    for (const auto& p : c.paths) {
      if (p == "loose.txt") {
        EXPECT_FALSE(fs::exists(repo / "loose.txt")) << c.name;
      } else if (p == "keep.txt") {
        EXPECT_EQ(get("keep.txt"), "k\n") << c.name;
      }
    }
    // Git clean with a single -f passes over a folder that holds its own repository, so it is
    // removed by hand before the next case.
    in("rm -rf nested");
  }
}

// Names that are not UTF-8 travel as escaped text and reach git as their own bytes.
TEST(PathText, EscapesExactlyTheBytesThatAreNotUtf8) {
  struct Case {
    std::string bytes, text;
  };
  // Each byte that is not part of valid UTF-8 becomes a NUL and two upper-case hex digits: E9
  // turns into NUL, E, 9. ED A0 80 encodes a surrogate, which UTF-8 forbids, so all three bytes
  // are escaped: 3 x 3 characters plus the x make 10.
  const Case cases[] = {
      {"plain/a.txt", "plain/a.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9.txt", std::string("caf\0E9.txt", 10)},
      {"\xC3", std::string("\0C3", 3)},
      {"\xED\xA0\x80x", std::string("\0ED\0A0\0" "80x", 10)},
      {"\xFF\xFE", std::string("\0FF\0FE", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(git::parse::path_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(git::parse::path_bytes(c.text), c.bytes) << c.bytes;
  }
  struct Bad {
    std::string text, shown;
  };
  // Refused are a NUL with fewer than two digits after it, lower-case or non-hex digits, and the
  // escape of a byte that needs none (41 is the letter A). Each name thus has a single text form.
  // The error shows U+FFFD for the NUL and for a stray byte.
  const Bad bad[] = {{std::string("a\0", 2), "a\uFFFD"},
                     {std::string("a\0E", 3), "a\uFFFDE"},
                     {std::string("a\0" "41", 4), "a\uFFFD" "41"},
                     {std::string("a\0e9", 4), "a\uFFFDe9"},
                     {std::string("a\0G0\xE9", 5), "a\uFFFDG0\uFFFD"}};
  for (const auto& b : bad) EXPECT_EQ(failure(git::parse::path_bytes(b.text)), "Invalid path: " + b.shown) << b.shown;
}

TEST_F(Repo, NamesThatAreNotUtf8AreListedDiffedStagedAndDiscarded) {
  const std::string tracked = "tr\xE9s.txt", loose = "\xFF.txt";
  put(tracked, "a\n");
  commit_all();
  put(tracked, "b\n");
  put(loose, "l\n");
  auto st = git::status_on(here, repo.string());
  ASSERT_TRUE(st && *st);
  // In memory the path holds the raw bytes, so the lookup uses them directly; the escaped form
  // appears in the JSON below.
  auto* t = find(**st, tracked);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->added, 1u);
  ASSERT_TRUE(find(**st, loose));
  auto json = git::parse::to_json(**st);
  EXPECT_NE(json.find(R"("path":"tr\u0000E9s.txt")"), std::string::npos) << json;

  for (bool staged : {false})
    for (const auto& p : {tracked, loose}) {
      auto d = git::diff_on(here, repo.string(), p, staged);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_NE(d->text.find("+"), std::string::npos);
    }
  auto staged = git::stage_on(here, repo.string(), {tracked, loose}, true);
  ASSERT_TRUE(staged) << staged.error().message();
  // With -z git prints names as raw bytes; without it, it would by default quote them with octal
  // escapes and the comparison would fail.
  EXPECT_EQ(in("git diff --cached --name-only -z | tr '\\0' '\\n'"), tracked + "\n" + loose + "\n");
  auto r = git::discard_on(here, repo.string(), {tracked, loose});
  ASSERT_TRUE(r) << r.error().message();
  // Both files were staged just before, so the tracked one returns to HEAD's content and the new
  // one is deleted although it was in the index.
  EXPECT_EQ(snapshot(repo), (std::map<std::string, std::string>{{tracked, "a\n"}}));
}

}  // namespace
}  // namespace git_test
