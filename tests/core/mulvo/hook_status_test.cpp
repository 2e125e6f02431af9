// The agents' integrations: report lines read into entries, and the list and install runs of the
// multiplexer's command line (scripted faults through a small script, the real stand-in for the
// rest).
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include "core/mulvo/hook_status.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// Each case pairs one report line with the entry that parse() makes of it, the home directory
// being passed in instead of read from HOME. The id is the first word before the colon, so "claude
// Code" gives claude and "  spaced  id " gives spaced. The state "stale hook" reads as outdated.
TEST(HookStatusParse, LinesOfTheReport) {
  testing_support::TempDir home;
  // These two directories are the only ones made. For a hook that is not installed, on_mac is true
  // in the cases whose file would lie in one of them. A path under /etc, one directly in the home
  // directory, or one that merely begins with the same characters, as h + "x/.codex" does, gives
  // false.
  fs::create_directories(home.path() / ".codex");
  fs::create_directories(home.path() / ".config/cursor");
  const std::string h = home.path().string();
  struct Case {
    std::string line;
    // Empty when the line is no entry: no colon, a blank id, no closed bracket, or text after the
    // last bracket.
    std::optional<mulvo::hook_status::Integration> agent;
  };
  // The path starts after the last opening bracket and ends before the bracket that closes the
  // line: "(a (b) c)" leaves "b) c", and "()" an empty path. In the case with three groups before
  // the path, v7 is the version, while v1.2 and v3x are passed over.
  std::vector<Case> cases = {
      {"claude Code: current (v12) (" + h + "/.claude/settings.json)",
       mulvo::hook_status::Integration{"claude", true, "current", "v12", h + "/.claude/settings.json"}},
      {"codex: not installed (" + h + "/.codex/hooks.json)",
       mulvo::hook_status::Integration{"codex", true, "missing", std::nullopt, h + "/.codex/hooks.json"}},
      {"claude: not installed (" + h + "/.claude/settings.json)",
       mulvo::hook_status::Integration{"claude", false, "missing", std::nullopt, h + "/.claude/settings.json"}},
      {"cursor: not installed (" + h + "/.config/cursor/hooks.json)",
       mulvo::hook_status::Integration{"cursor", true, "missing", std::nullopt, h + "/.config/cursor/hooks.json"}},
      {"cursor: not installed (" + h + "/.config/other/hooks.json)",
       mulvo::hook_status::Integration{"cursor", false, "missing", std::nullopt, h + "/.config/other/hooks.json"}},
      {"cursor: not installed (" + h + "/.config)", mulvo::hook_status::Integration{"cursor", false, "missing", std::nullopt, h + "/.config"}},
      {"codex: not installed (/etc/codex/hooks.json)",
       mulvo::hook_status::Integration{"codex", false, "missing", std::nullopt, "/etc/codex/hooks.json"}},
      {"codex: not installed (" + h + "x/.codex/hooks.json)",
       mulvo::hook_status::Integration{"codex", false, "missing", std::nullopt, h + "x/.codex/hooks.json"}},
      {"agy: outdated (v1.2) (v3x) (v7) (/p)", mulvo::hook_status::Integration{"agy", true, "outdated", "v7", "/p"}},
      {"agy: stale hook (/p)", mulvo::hook_status::Integration{"agy", true, "outdated", std::nullopt, "/p"}},
      {"agy: current ()", mulvo::hook_status::Integration{"agy", true, "current", std::nullopt, ""}},
      {"  spaced  id : current (a (b) c)", mulvo::hook_status::Integration{"spaced", true, "current", std::nullopt, "b) c"}},
      {"no colon here (x)", std::nullopt},
      {"claude: current (unclosed", std::nullopt},
      {"claude: current", std::nullopt},
      {"claude: current (x) trailing", std::nullopt},
      {" : current (/p)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mulvo::hook_status::parse(c.line, home.path()), c.agent) << c.line;
}

// A scripted multiplexer: `integration status` prints $STATUS_TEXT and exits $STATUS_CODE;
// `integration install` prints $INSTALL_ERR on standard error and exits $INSTALL_CODE.
class ScriptedHookStatus : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so dir_ already exists. An unset or
  // empty code variable means exit 0. The install branch logs before it exits, so failed runs are
  // logged as well.
  ScriptedHookStatus() {
    testing_support::write_file(dir_.path() / "mulvo", R"(#!/bin/sh
[ "$1" = integration ] || exit 9
case "$2" in
  status) printf '%s' "$STATUS_TEXT"; exit "${STATUS_CODE:-0}" ;;
  install) printf '%s' "$INSTALL_ERR" >&2; echo "install $3" >> "$LOG"; exit "${INSTALL_CODE:-0}" ;;
esac
exit 9
)");
    ::chmod((dir_.path() / "mulvo").c_str(), 0755);
  }
  // Must stay the first member: the ones below build their paths from it, and members are
  // initialised in declaration order.
  testing_support::TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv mulvo_{"TAMBERLY_MULVO", (dir_.path() / "mulvo").string()};
  ScopedEnv log_{"LOG", (dir_.path() / "log").string()};
  // The first line ends in a carriage return and line feed, the second has no colon, and the third
  // names a path outside the home directory; two entries are expected.
  ScopedEnv text_{"STATUS_TEXT", "claude: current (v2) (/c)\r\nbroken line\ncodex: not installed (/x)\n"};
};

TEST_F(ScriptedHookStatus, ListKeepsTheReportsOrderAndSkipsOtherLines) {
  auto listed = mulvo::hook_status::list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (mulvo::hook_status::Integration{"claude", true, "current", "v2", "/c"}));
  EXPECT_EQ(mulvo::hook_status::to_json(listed).dump(),
            R"([{"id":"claude","on_mac":true,"hook":"current","version":"v2","path":"/c"},)"
            R"({"id":"codex","on_mac":false,"hook":"missing","version":null,"path":"/x"}])");
  // The script still prints the same report; the non-zero exit alone empties the list.
  ScopedEnv failing{"STATUS_CODE", "3"};
  EXPECT_TRUE(mulvo::hook_status::list().empty());
  // Nothing can be started at this path, which also gives an empty list instead of an error.
  ScopedEnv missing{"TAMBERLY_MULVO", (dir_.path() / "none").string()};
  EXPECT_TRUE(mulvo::hook_status::list().empty());
}

TEST_F(ScriptedHookStatus, InstallReportsTheLastErrorLine) {
  struct Case {
    // result and kind are the error's message and code, both empty when the install succeeds.
    std::string id, err, code, result, kind;
  };
  // Ids are matched with case, so "Claude" is unknown. The last line of error output that is not
  // blank becomes the message, trimmed; output of blanks alone gives "install failed".
  std::vector<Case> cases = {
      {"claude", "", "0", "", ""},
      {"Claude", "", "0", "unknown agent", "not_found"},
      {"codex", "first problem\n  last problem  \n\n", "1", "last problem", "tool_failed"},
      {"codex", " \n", "2", "install failed", "tool_failed"},
  };
  for (const auto& c : cases) {
    ScopedEnv err{"INSTALL_ERR", c.err}, code{"INSTALL_CODE", c.code};
    auto done = mulvo::hook_status::install(c.id);
    EXPECT_EQ(done ? "" : done.error().message(), c.result) << c.id;
    EXPECT_EQ(done ? "" : std::string(done.error().code()), c.kind) << c.id;
  }
  // The unknown id never reached the multiplexer.
  EXPECT_EQ(testing_support::read_file(dir_.path() / "log"), "install claude\ninstall codex\ninstall codex\n");
}

TEST(HookStatusStandin, EveryAgentIsReportedMissingAndAnInstallIsReadBack) {
  testing_support::TempDir home;
  fs::create_directories(home.path() / ".codex");
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", testing_support::mulvo_binary().string()};
  ScopedEnv config{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  const std::map<std::string, std::string> files = {
      {"claude", ".claude/settings.json"}, {"codex", ".codex/config.toml"}, {"cursor", ".cursor/hooks.json"}};
  auto listed = mulvo::hook_status::list();
  std::vector<std::string> ids;
  for (const auto& a : listed) {
    ids.push_back(a.id);
    EXPECT_EQ(a.hook, "missing");
    EXPECT_EQ(a.path, (home.path() / files.at(a.id)).string());
    // Only .codex was made above, so codex alone counts as present before any install.
    EXPECT_EQ(a.on_mac, a.id == "codex") << a.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor"}));
  ASSERT_TRUE(mulvo::hook_status::install("claude"));
  auto after = mulvo::hook_status::list();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], (mulvo::hook_status::Integration{"claude", true, "current", "v1", (home.path() / files.at("claude")).string()}));
  EXPECT_EQ(after[1].hook, "missing");
}

}  // namespace
