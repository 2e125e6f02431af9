// The agents' hooks in their configuration files, on a home folder of the test's own: install and
// uninstall keep the user's entries, refuse a file they cannot read as its format, and the status
// line reads back what install wrote; the events' states that the hook reports.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/fsutil/atomic.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "mulvo/integrations.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace integrations = mulvo::program::integrations;
using jsonio::Json;
using testing_support::read_file;
using testing_support::write_file;

const fs::path EXE = "/opt/quillmore/bin/mulvo";

std::string status(std::string_view agent, const fs::path& home, const fs::path& exe = EXE) {
  return integrations::status_line(agent, home, exe);
}

// The file's text as JSON (codex's as it is), to compare content whatever the layout.
Json content(const fs::path& file) {
  auto parsed = jsonio::parse(read_file(file));
  return parsed ? *parsed : Json(read_file(file));
}

struct Agent {
  std::string id, file, users;     // the agent, its file below home, a file of the user's own
  std::vector<std::string> hooks;  // what install puts in the file
  std::vector<std::string> kept;   // what of the user's file stays beside them
};

const std::vector<Agent> AGENTS = {
    {"claude", ".claude/settings.json",
     R"({"model": "opus", "hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "say done"}]}]}})",
     {R"("command": "'/opt/quillmore/bin/mulvo' hook claude Stop")", R"("UserPromptSubmit")", R"("Notification")",
      R"("PostToolUse")"},
     {R"("command": "say done")", R"("model": "opus")"}},
    {"codex", ".codex/config.toml", "model = \"o4\"\n\n[profiles.fast]\nnotify = [\"say\"]\n",
     {"notify = [\"/opt/quillmore/bin/mulvo\", \"hook\", \"codex\", \"notify\"]\n"},
     {"model = \"o4\"\n\n[profiles.fast]\nnotify = [\"say\"]\n"}},
    {"cursor", ".cursor/hooks.json", R"({"version": 1, "hooks": {"stop": [{"command": "./audit.sh"}]}})",
     {R"("command": "'/opt/quillmore/bin/mulvo' hook cursor stop")", R"("beforeSubmitPrompt")",
      R"("afterFileEdit")", R"("version": 1)"},
     {R"("command": "./audit.sh")"}},
};

TEST(Integrations, InstallIsReadBackKeepsTheUsersEntriesAndUninstallGivesThemBack) {
  for (const auto& a : AGENTS) {
    for (bool users : {false, true}) {
      SCOPED_TRACE(a.id + (users ? " with the user's file" : " in a fresh home"));
      testing_support::TempDir home;
      const fs::path file = home.path() / a.file;
      if (users) write_file(file, a.users);
      EXPECT_EQ(status(a.id, home.path()), a.id + ": not installed (" + file.string() + ")");
      ASSERT_TRUE(integrations::install(a.id, home.path(), EXE));
      EXPECT_EQ(status(a.id, home.path()), a.id + ": current (v1) (" + file.string() + ")");
      const std::string installed = read_file(file);
      for (const auto& hook : a.hooks) EXPECT_NE(installed.find(hook), std::string::npos) << hook << " in\n" << installed;
      if (users) {
        for (const auto& kept : a.kept) EXPECT_NE(installed.find(kept), std::string::npos) << kept << " in\n" << installed;
      }
      // Again: nothing to do, the file stays byte for byte.
      ASSERT_TRUE(integrations::install(a.id, home.path(), EXE));
      EXPECT_EQ(read_file(file), installed);

      ASSERT_TRUE(integrations::uninstall(a.id, home.path()));
      EXPECT_EQ(status(a.id, home.path()), a.id + ": not installed (" + file.string() + ")");
      if (users) {
        EXPECT_EQ(content(file), jsonio::parse(a.users).value_or(Json(a.users)));
      }
      ASSERT_TRUE(integrations::uninstall(a.id, home.path()));
    }
  }
}

TEST(Integrations, AHookOfAnotherBuildIsOutdatedAndInstallReplacesIt) {
  for (const auto& a : AGENTS) {
    SCOPED_TRACE(a.id);
    testing_support::TempDir home;
    const fs::path file = home.path() / a.file;
    ASSERT_TRUE(integrations::install(a.id, home.path(), "/old/place/mulvo"));
    EXPECT_EQ(status(a.id, home.path()), a.id + ": outdated (" + file.string() + ")");
    ASSERT_TRUE(integrations::install(a.id, home.path(), EXE));
    EXPECT_EQ(status(a.id, home.path()), a.id + ": current (v1) (" + file.string() + ")");
    EXPECT_EQ(read_file(file).find("/old/place"), std::string::npos) << read_file(file);
  }
}

TEST(Integrations, AFileThatCannotBeReadIsRefusedAndLeftAsItWas) {
  struct Case {
    std::string agent, file, text, error;
  };
  const std::vector<Case> cases = {
      {"claude", ".claude/settings.json", "{\"hooks\": {", "~/.claude/settings.json is not valid JSON"},
      {"claude", ".claude/settings.json", "[]", "~/.claude/settings.json is not a JSON object"},
      {"claude", ".claude/settings.json", R"({"hooks": {"Stop": {}}})",
       "~/.claude/settings.json: \"hooks\".Stop is not a list"},
      {"cursor", ".cursor/hooks.json", R"({"hooks": []})", "~/.cursor/hooks.json: \"hooks\" is not an object"},
      {"codex", ".codex/config.toml", "model = \"\xff\"\n", "~/.codex/config.toml is not a text file"},
      {"codex", ".codex/config.toml", "notify = [\"notify-send\", \"codex\"]\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
      // The user's notify after an array that spans lines, whose rows start like table headers.
      {"codex", ".codex/config.toml", "rows = [\n  [\"a\", \"b\"],\n]\nnotify = [\"say\"]\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
      {"codex", ".codex/config.toml",
       "rows = [\n  \"]\", # a ] of a comment\n  { x = [1] },\n  '[',\n]\nnotify = [\"say\"]\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
      // The user's notify under a quoted key, or a key under it, which a second notify would clash with.
      {"codex", ".codex/config.toml", "\"notify\" = [\"say\"]\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
      {"codex", ".codex/config.toml", "model = \"o3\"\n'notify' = ['say']\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
      {"codex", ".codex/config.toml", "notify . program = \"say\"\n",
       "~/.codex/config.toml already runs a notify program of its own; remove that line to install the hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + ": " + c.text);
    testing_support::TempDir home;
    const fs::path file = home.path() / c.file;
    write_file(file, c.text);
    auto done = integrations::install(c.agent, home.path(), EXE);
    EXPECT_EQ(done ? "" : done.error(), c.error);
    EXPECT_EQ(read_file(file), c.text);
    EXPECT_TRUE(status(c.agent, home.path()).starts_with(c.agent + ": not installed")) << status(c.agent, home.path());
    (void)integrations::uninstall(c.agent, home.path());
    EXPECT_EQ(read_file(file), c.text);
  }
}

// A table after an array that spans lines still ends the top-level keys: its own notify is no
// top-level one, and the hook goes in beside it.
TEST(Integrations, ATableAfterAnArrayOfManyLinesKeepsItsOwnNotify) {
  testing_support::TempDir home;
  const fs::path file = home.path() / ".codex/config.toml";
  const std::string users = "rows = [\n  [1, 2],\n]\n\n[profiles.fast]\nnotify = [\"say\"]\n";
  write_file(file, users);
  ASSERT_TRUE(integrations::install("codex", home.path(), EXE));
  EXPECT_EQ(read_file(file), "notify = [\"/opt/quillmore/bin/mulvo\", \"hook\", \"codex\", \"notify\"]\n" + users);
  ASSERT_TRUE(integrations::uninstall("codex", home.path()));
  EXPECT_EQ(read_file(file), users);
}

TEST(Integrations, ALinkedFileIsWrittenThroughItsLinkWithItsMode) {
  testing_support::TempDir home;
  const fs::path real = home.path() / "dotfiles/claude.json";
  write_file(real, "{\"theme\": \"dark\"}\n");
  fs::permissions(real, fs::perms(0640));
  fs::create_directories(home.path() / ".claude");
  fs::create_symlink(real, home.path() / ".claude/settings.json");
  ASSERT_TRUE(integrations::install("claude", home.path(), EXE));
  EXPECT_TRUE(fs::is_symlink(home.path() / ".claude/settings.json"));
  EXPECT_EQ(content(real).value("theme", ""), "dark");
  EXPECT_NE(read_file(real).find("hook claude Stop"), std::string::npos);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));
}

// A dotfiles folder that links the agent's file before it holds one: the file is made where the
// link points, and the link stays a link through install and uninstall.
TEST(Integrations, ALinkToAFileNotThereYetGetsItsFileMadeWhereItPoints) {
  for (const auto& a : AGENTS) {
    SCOPED_TRACE(a.id);
    testing_support::TempDir home;
    const fs::path link = home.path() / a.file, real = home.path() / "dotfiles" / a.id / "hooks";
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::relative(real, link.parent_path()), link);
    ASSERT_TRUE(integrations::install(a.id, home.path(), EXE));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(status(a.id, home.path()), a.id + ": current (v1) (" + link.string() + ")");
    EXPECT_NE(read_file(real).find(EXE.string()), std::string::npos);
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0600));
    ASSERT_TRUE(integrations::uninstall(a.id, home.path()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real).find(EXE.string()), std::string::npos) << read_file(real);
  }
}

// The agent rewrites its own file after install or uninstall read it, just before the
// replacement: its change stays, and the edit is made on its version. One that keeps rewriting
// it gets its last version back and the call fails.
TEST(Integrations, AnAgentRewritingItsFileMeanwhileKeepsItsChange) {
  for (const auto& a : AGENTS) {
    for (int times : {1, 99}) {
      SCOPED_TRACE(a.id + " rewritten up to " + std::to_string(times) + " times a call");
      testing_support::TempDir home;
      const fs::path file = home.path() / a.file;
      write_file(file, a.users);
      int rewrites = 0, left = 0;
      std::string last;  // the agent's last version
      // Each rewrite adds a setting of its own, in the file's own form.
      integrations::before_replace = [&](const fs::path& path) {
        if (left == 0) return;
        --left;
        std::string mark = "agent" + std::to_string(++rewrites), text = read_file(path);
        if (a.id == "codex") {
          text = mark + " = true\n" + text;
        } else {
          Json doc = *jsonio::parse(text);
          doc[mark] = true;
          text = jsonio::pretty(doc);
        }
        ASSERT_TRUE(fsutil::atomic_write(path, text, 0600));
        last = text;
      };
      for (bool install : {true, false}) {
        SCOPED_TRACE(install ? "install" : "uninstall");
        left = times;
        auto done =
            install ? integrations::install(a.id, home.path(), EXE) : integrations::uninstall(a.id, home.path());
        const std::string now = read_file(file);
        if (times > 1) {
          EXPECT_EQ(done ? "" : done.error(), "~/" + a.file + " kept changing while the hook was written; try again");
          EXPECT_EQ(now, last) << "the agent's last version is in place";
          break;
        }
        ASSERT_TRUE(done) << done.error();
        for (int i = 1; i <= rewrites; ++i)
          EXPECT_NE(now.find("agent" + std::to_string(i)), std::string::npos) << i << " in\n" << now;
        for (const auto& kept : a.kept) EXPECT_NE(now.find(kept), std::string::npos) << kept << " in\n" << now;
        EXPECT_EQ(status(a.id, home.path()),
                  a.id + (install ? ": current (v1) (" : ": not installed (") + file.string() + ")");
      }
    }
  }
  integrations::before_replace = nullptr;
}

// The agent caught halfway through writing its file in place (truncated, the rest still to come
// through its descriptor): its file goes back for it to finish and the call fails. Files that are
// whole as they were read (one empty, one without a final line end) are no such thing.
TEST(Integrations, AnAgentWritingItsFileInPlaceMeanwhileFinishesIt) {
  for (const auto& a : AGENTS) {
    SCOPED_TRACE(a.id);
    testing_support::TempDir home;
    const fs::path file = home.path() / a.file;
    write_file(file, a.users);
    const std::string next = a.id == "codex" ? "model = \"o5\"\n" + a.users : R"({"model": "o5", "theme": "dark"})";
    fsutil::Fd writer;
    integrations::before_replace = [&](const fs::path& path) {
      writer = fsutil::Fd(::open(path.c_str(), O_WRONLY | O_TRUNC));
      ASSERT_TRUE(writer);
      ASSERT_TRUE(fsutil::write_all(writer.get(), std::string_view(next).substr(0, 9)));
    };
    auto done = integrations::install(a.id, home.path(), EXE);
    EXPECT_EQ(done ? "" : done.error(), "~/" + a.file + " is being written by another program; try again");
    ASSERT_TRUE(fsutil::write_all(writer.get(), std::string_view(next).substr(9)));
    writer.reset();
    EXPECT_EQ(read_file(file), next);
    integrations::before_replace = nullptr;

    write_file(file, a.id == "codex" ? "model = \"o5\"" : "");
    ASSERT_TRUE(integrations::install(a.id, home.path(), EXE));
    EXPECT_EQ(status(a.id, home.path()), a.id + ": current (v1) (" + file.string() + ")");
  }
}

// Without an absolute home (HOME unset, empty or relative) the files would be those of the
// current folder, such as a project's own .claude/settings.json: they are refused.
TEST(Integrations, AHomeThatIsNotAbsoluteIsRefused) {
  testing_support::TempDir project;
  const fs::path cwd = fs::current_path();
  fs::current_path(project.path());
  for (const fs::path& home : {fs::path(), fs::path("."), fs::path("me")}) {
    for (const auto& a : AGENTS) {
      SCOPED_TRACE(a.id + " in \"" + home.string() + "\"");
      const fs::path file = project.path() / home / a.file;
      write_file(file, a.users);
      const std::string error = "HOME is not set to an absolute folder";
      auto done = integrations::install(a.id, home, EXE);
      EXPECT_EQ(done ? "" : done.error(), error);
      done = integrations::uninstall(a.id, home);
      EXPECT_EQ(done ? "" : done.error(), error);
      EXPECT_EQ(read_file(file), a.users);
      EXPECT_EQ(status(a.id, home), a.id + ": not installed (" + error + ") (" + (home / a.file).string() + ")");
    }
  }
  fs::current_path(cwd);
}

TEST(Integrations, AnAgentWithoutAHookIsRefused) {
  testing_support::TempDir home;
  auto done = integrations::install("agy", home.path(), EXE);
  EXPECT_EQ(done ? "" : done.error(), "no hook for an agent called \"agy\"");
  EXPECT_EQ(integrations::agents(), (std::vector<std::string_view>{"claude", "codex", "cursor"}));
}

TEST(Integrations, EachEventReportsItsState) {
  struct Case {
    std::string agent, event, payload;
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {"claude", "UserPromptSubmit", "", "working"},
      {"claude", "PostToolUse", "", "working"},
      {"claude", "Notification", "", "blocked"},
      {"claude", "Stop", "", "done"},
      {"claude", "SessionStart", "", std::nullopt},
      {"codex", "notify", R"({"type":"agent-turn-complete","turn-id":"1"})", "done"},
      {"codex", "notify", R"({"type":"something-else"})", std::nullopt},
      {"codex", "notify", "not json", std::nullopt},
      {"cursor", "beforeSubmitPrompt", "", "working"},
      {"cursor", "stop", "", "done"},
      {"gemini", "Stop", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integrations::event_state(c.agent, c.event, c.payload), c.state) << c.agent << " " << c.event;
  // Only the event an agent holds a prompt at gets a verdict.
  const std::pair<const char*, const char*> silent[] = {
      {"claude", "Stop"}, {"claude", ""}, {"cursor", "stop"}, {"cursor", ""}, {"antigravity", ""}, {"gemini", ""}};
  EXPECT_EQ(integrations::event_reply("cursor", "beforeSubmitPrompt"), "{\"continue\":true}\n");
  for (const auto& [agent, event] : silent)
    EXPECT_EQ(integrations::event_reply(agent, event), "") << agent << " " << event;
}

}  // namespace
