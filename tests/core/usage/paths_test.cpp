#include "core/usage/paths.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "tests/support/tempdir.h"

namespace usage::paths {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(ClaudeDirs, ConfigVariableDecidesAlone) {
  TempDir home;
  fs::create_directories(home / "a/projects");
  fs::create_directories(home / "b/projects");
  fs::create_directories(home / "noprojects");
  fs::create_directories(home / ".claude/projects");
  ScopedEnv h("HOME", home.path().string());

  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", " , ~/a , ,");
    EXPECT_EQ(*claude_dirs(), std::vector<fs::path>{home / "a"});
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", (home / "b/projects").string());
    EXPECT_EQ(*claude_dirs(), std::vector<fs::path>{home / "b"});
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", (home / "a").string() + "," + (home / "a/").string());
    EXPECT_EQ(claude_dirs()->size(), 1u);
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", "");
    auto got = claude_dirs();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "no Claude data dir with projects/ found in CLAUDE_CONFIG_DIR=\"\"");
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", (home / "noprojects").string());
    EXPECT_FALSE(claude_dirs().has_value());
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv x("XDG_CONFIG_HOME", (home / "xdg").string());
    fs::create_directories(home / "xdg/claude/projects");
    EXPECT_EQ(*claude_dirs(), (std::vector<fs::path>{home / "xdg/claude", home / ".claude"}));
  }
}

// Without CLAUDE_CONFIG_DIR, the folders of native Claude profiles follow the two default
// folders; a profile folder without "projects" is not offered, and with the variable set none is.
TEST(ClaudeDirs, NativeProfileFoldersFollowTheDefaults) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv data("VOSSALINE_HOME", (home / "data").string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  fs::create_directories(home / ".claude/projects");
  const char* used = "0123456789abcdef0123456789abcdef";
  const char* empty = "fedcba9876543210fedcba9876543210";
  fs::path profiles = home / "data/claude-profiles";
  fs::create_directories(profiles / "work" / used / "projects");
  fs::create_directories(profiles / "work" / empty);
  fs::path canonical = fs::canonical(profiles / "work" / used);
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(*claude_dirs(), (std::vector<fs::path>{home / ".claude", canonical}));
  }
  {
    ScopedEnv c("CLAUDE_CONFIG_DIR", (home / ".claude").string());
    EXPECT_EQ(*claude_dirs(), std::vector<fs::path>{home / ".claude"});
  }
}

TEST(Transcripts, CollectionRulesAndSessionParts) {
  TempDir d;
  fs::path projects = d / "projects";
  for (const char* f : {"p/s.jsonl", "p/s/subagents/a.jsonl", "x.jsonl", "a/b/c/d.jsonl",
                        "p/subagents/a.jsonl", ".hidden/h.jsonl", "p/.jsonl", "p/upper.JSONL", "p/n.txt"})
    write_file(projects / f, "");
  fs::create_symlink(projects / "p/s.jsonl", projects / "p/link.jsonl");
  auto got = transcripts({d.path()});
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& t : got)
    seen.emplace_back(t.path.lexically_relative(projects).string(), t.session, t.project);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {".hidden/h.jsonl", "h", ".hidden"},
      {"a/b/c/d.jsonl", "c", "a/b"},
      {"p/s.jsonl", "s", "p"},
      {"p/s/subagents/a.jsonl", "s", "p"},
      {"p/subagents/a.jsonl", "subagents", "p"},
      {"x.jsonl", "x.jsonl", "Unknown Project"},
  };
  EXPECT_EQ(seen, want);
}

// The whole is in the order of the paths' texts, files right in "projects" among the folders and
// folder names that begin with another's among them (each folder's files are sorted on its
// worker, then the folders put in order), with invalid UTF-8 sorted as U+FFFD.
TEST(Transcripts, SortedByPathText) {
  for (bool invalid : {false, true}) {
    SCOPED_TRACE(invalid ? "with a name that is not UTF-8" : "UTF-8 names");
    TempDir d;
    fs::path projects = d / "projects";
    std::vector<std::string> names = {"b.jsonl", "p/z.jsonl", "p-x/a.jsonl", "p.jsonl", "p/a/b.jsonl", "a/c.jsonl",
                                      "p/a.jsonl", "q.jsonl", "p-x/s/subagents/x.jsonl", "\xc3\xa9/e.jsonl"};
    if (invalid) names.push_back("p/\xff.jsonl");
    for (const auto& f : names) write_file(projects / f, "");
    std::vector<std::string> want;
    for (const auto& f : names) {
      std::string text = (projects / f).string();
      if (invalid && f == "p/\xff.jsonl") text.replace(text.size() - 7, 1, "\xEF\xBF\xBD");
      want.push_back(text);
    }
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    for (const auto& t : transcripts({d.path()})) {
      std::string text = t.path.string();
      if (invalid && text.ends_with("/\xff.jsonl")) text.replace(text.size() - 7, 1, "\xEF\xBF\xBD");
      got.push_back(text);
    }
    EXPECT_EQ(got, want);
  }
}

// The folders below the given one are walked on several workers, yet the files come in the
// order of one depth-first walk of the listing, after what the list already held.
TEST(Transcripts, CollectedInDepthFirstListingOrder) {
  TempDir d;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    write_file(d / ("top" + n + ".jsonl"), "");
    write_file(d / ("f" + n) / "a.jsonl", "");
    write_file(d / ("f" + n) / "sub" / ("s" + n) / "b.jsonl", "");
    write_file(d / ("f" + n) / "c.jsonl", "");
  }
  std::vector<fs::path> want = {"before"};
  auto walk = [&](auto& self, const fs::path& dir) -> void {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_directory())
        self(self, e.path());
      else
        want.push_back(e.path());
    }
  };
  walk(walk, d.path());
  std::vector<fs::path> got = {"before"};
  collect_jsonl(d.path(), got);
  EXPECT_EQ(got, want);
}

void set_mtime(const fs::path& p, std::int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(PruneBefore, KeepsChainsWithAFreshFile) {
  TempDir d;
  const std::int64_t day = 86'400'000, since = 1'750'000'000'000, now = since + 10 * day;
  auto make = [&](const char* name, std::int64_t mtime, std::string first_line) {
    fs::path p = d / name;
    write_file(p, first_line + "\n");
    set_mtime(p, mtime);
    return Transcript{p, fs::path(name).stem().string(), "p"};
  };
  std::vector<Transcript> files = {
      make("old-linked.jsonl", since - 2 * day, R"({"sessionId":"fresh"})"),
      make("fresh.jsonl", since + day, R"({"type":"summary"})"),
      make("old-alone.jsonl", since - 2 * day, R"({"sessionId":"nobody"})"),
      make("edge.jsonl", since - day, R"({})"),
  };
  auto kept = prune_before(files, since, now);
  std::vector<std::string> names;
  for (const auto& t : kept) names.push_back(t.session);
  EXPECT_EQ(names, (std::vector<std::string>{"old-linked", "fresh", "edge"}));
  // A since day after now prunes nothing.
  EXPECT_EQ(prune_before(files, now + day, now).size(), 4u);

  // A caller's probe decides instead of the file: here every file but "edge" is known to hold
  // nothing since long before, and "old-alone" now names the chain of "edge".
  auto probe = [&](const Transcript& t) {
    if (t.session == "edge") return Probe{since - day, std::nullopt, std::nullopt};
    return Probe{since - 30 * day, t.session == "old-alone" ? std::optional<std::string>("edge") : std::nullopt,
                 std::nullopt};
  };
  names.clear();
  for (const auto& t : prune_before(files, since, now, probe)) names.push_back(t.session);
  EXPECT_EQ(names, (std::vector<std::string>{"old-alone", "edge"}));

  // With an end, a file known to begin more than a day after it is left out too, unless its
  // chain holds a file of the range; a file whose beginning is unknown stays.
  const std::int64_t end = since + 5 * day;
  auto dated = [&](const Transcript& t) {
    if (t.session == "fresh") return Probe{end + 3 * day, std::nullopt, end + day};
    if (t.session == "edge") return Probe{since + day, std::nullopt, end + day - 1};
    if (t.session == "old-linked") return Probe{end + 3 * day, std::optional<std::string>("edge"), end + 2 * day};
    return Probe{end + 3 * day, std::nullopt, std::nullopt};
  };
  names.clear();
  for (const auto& t : prune_outside(files, since, end, now, dated)) names.push_back(t.session);
  EXPECT_EQ(names, (std::vector<std::string>{"old-linked", "old-alone", "edge"}));
}

// Probing on the walk's workers gives the transcripts of the plain walk (in its order once sorted),
// each probed once, with its own probe beside it; a since day that does not read as a day is an
// error before anything is probed.
TEST(ProbedTranscripts, EveryTranscriptOnceBesideItsOwnProbe) {
  TempDir d;
  for (const char* name : {"a/projects/top.jsonl", "a/projects/p1/s1.jsonl", "a/projects/p1/s1/subagents/x.jsonl",
                           "a/projects/p2/deep/er/s2.jsonl", "a/projects/p3/s3.jsonl", "a/projects/p3/notes.txt",
                           "b/projects/p1/s4.jsonl", "b/projects/q/s5.jsonl"})
    write_file(d / name, "{}\n");
  const std::vector<fs::path> dirs = {d / "a", d / "b"};
  std::mutex lock;
  std::map<std::string, int> calls;
  auto probe = [&](const Transcript& t) {
    std::lock_guard guard(lock);
    ++calls[t.path.string()];
    return Probe{std::nullopt, t.path.string(), std::nullopt};
  };
  std::vector<Transcript> files;
  for (Probed& part : probed_transcripts(dirs, probe)) {
    ASSERT_EQ(part.probes.size(), part.files.size());
    for (std::size_t i = 0; i < part.files.size(); ++i) {
      EXPECT_EQ(part.probes[i].recorded, part.files[i].path.string());
      EXPECT_EQ(calls[part.files[i].path.string()], 1);
      files.push_back(part.files[i]);
    }
  }
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(calls.size(), files.size());
  sort_transcripts(files);
  EXPECT_EQ(files, transcripts(dirs));

  calls.clear();
  Options bad;
  bad.since = "2025-02-30";
  auto refused = claude_files(dirs, bad, probe);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::InvalidDate);
  EXPECT_TRUE(calls.empty());
}

TEST(RecordedSessionId, FirstStringWithinSixteenLines) {
  TempDir d;
  write_file(d / "a.jsonl", "{\"sessionId\":null}\n{\"sessionId\":\"x\",\"sessionId\":\"y\"}\n{\"sessionId\":\"z\"}\n");
  EXPECT_EQ(recorded_session_id(d / "a.jsonl"), "z");
  std::string late;
  for (int i = 0; i < 16; ++i) late += "{}\n";
  write_file(d / "b.jsonl", late + "{\"sessionId\":\"z\"}\n");
  EXPECT_EQ(recorded_session_id(d / "b.jsonl"), std::nullopt);
}

// A line past the bound is read past, not held, and still counts as one of the sixteen.
TEST(RecordedSessionId, LinesPastTheBoundAreReadPast) {
  TempDir d;
  const std::string nuls(100000, '\0'), id = "{\"sessionId\":\"z\"}\n";
  const std::string padded = "{\"sessionId\":\"long\",\"x\":\"" + std::string(100, 'x') + "\"}\n";
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "{}\n";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {nuls + "\n" + id, "z"},
      {padded + id, "z"},
      {nuls + id, std::nullopt},  // the NUL bytes and the id are one line
      {nuls + "\n" + fifteen + id, std::nullopt},
      {nuls, std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(d / "a.jsonl", c.text);
    EXPECT_EQ(recorded_session_id(d / "a.jsonl", 64), c.want) << c.text.substr(c.text.size() - 20);
  }
  // Within the default bound the padded line is read.
  write_file(d / "a.jsonl", padded + id);
  EXPECT_EQ(recorded_session_id(d / "a.jsonl"), "long");
}

}  // namespace
}  // namespace usage::paths

namespace usage::paths {
namespace {

TEST(ComponentKey, SpellingsOfOnePath) {
  EXPECT_EQ(component_key("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(component_key("a/b"), component_key("a/b/"));
  EXPECT_EQ(component_key("./a/."), "./a");
  EXPECT_EQ(component_key("/./a"), "/a");
  EXPECT_EQ(component_key("//"), "/");
  EXPECT_NE(component_key("a/../b"), component_key("b"));
  EXPECT_TRUE(same_path("x/y", "x//y/"));
}

}  // namespace
}  // namespace usage::paths
