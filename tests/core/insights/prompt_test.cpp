// The prompt rules and the small text helpers of the insights area.
#include <gtest/gtest.h>

#include "insights/common.h"
#include "insights/prompt.h"

namespace {

using namespace insights;

TEST(Prompt, CleanRemovesInjectedBlocks) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"fix <system-reminder>be brief</system-reminder> the bug", "fix  the bug"},
           {"look <ide_context path=x>stuff and the rest", "look"},
           {"keep <ide_contexts> this", "keep <ide_contexts> this"},
           {"drop <IDE_CONTEXT a=1>x</ide_context>now", "drop now"},
           {"## My request for Codex:\nadd tests", "add tests"},
           {"# Heading stays  ", "# Heading stays"},
           {"  \u00a0plain  ", "plain"},
           // Several blocks, a mixed-case closing tag, stray '<' and tags cut off at the end.
           {"a < b <user_instructions>x</USER_Instructions> c <system-reminder>y</system-reminder>", "a < b  c"},
           {"ends with <", "ends with <"},
           {"ends with <system-remind", "ends with <system-remind"},
           {"ends <ide_opened_file>", "ends"},
           {"<local-command-caveat>z</local-command-caveat>", ""},
       })
    EXPECT_EQ(prompt::clean(c.in), c.out) << c.in;
}

TEST(Prompt, RealPrompts) {
  struct Case {
    std::string text;
    bool real;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"   ", false},
                                         {"<command-name>/x</command-name>", false},
                                         {"[Request interrupted by user]", false},
                                         {"Mind the CAVEAT here", false},
                                         {"please add tests for the parser", true},
                                         {"see tool_result above", false}})
    EXPECT_EQ(prompt::is_real(c.text), c.real) << c.text;
}

TEST(Prompt, AgentSpawned) {
  struct Case {
    std::string text;
    bool spawned;
  };
  for (const Case& c : std::vector<Case>{
           {"  You Are A reviewer of code", true},
           {"Research Task: find the bug", true},
           {"research tasks everywhere", false},
           {"research task", true},
           {"you are someone", false},
           {"repo: x \u2014 you are worker 3", true},
           {"repo: x\nyou are worker 3", false},
           {"use the fast approach. now", true},
           {"use the " + std::string(40, 'x') + " approach.", false},
           {"in /Volumes/data please audit this", true},
       })
    EXPECT_EQ(prompt::agent_spawned(c.text), c.spawned) << c.text;
}

TEST(Text, DaysBetweenAndStem) {
  EXPECT_EQ(days_between("2026-01-31", "2026-03-01"), 30);
  EXPECT_EQ(days_between("2026-03-01", "2026-01-31"), 1);
  EXPECT_EQ(days_between("2026-03-01", "soon"), 1);
  EXPECT_EQ(days_between("2024-02-28", "2024-03-01"), 3);
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b/rollout-1.jsonl", "rollout-1"},
           {"/a/b/", "b"},
           {"/a/b/.", "b"},
           {"/a/b/./", "b"},
           {"./a.jsonl", "a"},
           {"/", ""},
           {"/.", ""},
           {".", ""},
           {"./.", ""},
           {"", ""},
           {"a/..", ""},
           {"a.tar.gz", "a.tar"},
           {".bashrc", ".bashrc"},
           {"a.", "a"},
       })
    EXPECT_EQ(stem(path), want) << path;
  EXPECT_EQ(hash(""), 14695981039346656037ull);
  EXPECT_EQ(hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(title_line("first\r\nsecond"), "first");
  EXPECT_EQ(title_line(std::string(200, 'x')).size(), 120u);
}

}  // namespace
