// The prompt rules and the small text helpers of the insights area.
#include <gtest/gtest.h>

#include "core/insights/common.h"
#include "core/insights/prompt.h"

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

// The rule as stated: every occurrence of a needle on the first line after the prefix, with the
// characters before it counted from the line's start.
bool within_as_stated(std::string_view t, std::string_view prefix, std::size_t max_chars,
                      const std::vector<std::string_view>& needles, std::size_t count) {
  if (!t.starts_with(prefix)) return false;
  std::string_view line = t.substr(prefix.size());
  line = line.substr(0, line.find('\n'));
  for (std::size_t k = 0; k < count && k < needles.size(); ++k)
    for (std::size_t at = line.find(needles[k]); at != std::string_view::npos; at = line.find(needles[k], at + 1))
      if (unicode::chars(line.substr(0, at)) <= max_chars) return true;
  return false;
}

TEST(Prompt, WithinAgreesWithTheRuleAsStated) {
  // Pieces that stress the character count: two- and three-byte characters, a cut-off sequence,
  // a stray continuation byte, line feeds and pieces of the needles.
  const std::vector<std::string> pieces = {"a", "b", "\u00e9", "\u20ac", "\xe2\x82", "\x80", "\n", "ab", "\u00e9!", "!"};
  const std::vector<std::string_view> needles = {"ab", "\u00e9!", "\x82" "a"};
  std::uint32_t seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 4000; ++i) {
    std::string t = next() % 8 == 0 ? "q" : "p";
    for (unsigned n = next() % 7; n > 0; --n) t += pieces[next() % pieces.size()];
    for (std::size_t max = 0; max <= 6; ++max)
      for (std::size_t count = 1; count <= 3; ++count)
        ASSERT_EQ(prompt::within(t, "p", max, {needles[0], needles[1], needles[2]}, count),
                  within_as_stated(t, "p", max, needles, count))
            << testing::PrintToString(t) << " max " << max << " count " << count;
  }
}

// A first prompt of half a megabyte, as pasted logs make them: the answer depends only on the
// head of its first line.
TEST(Prompt, LongPromptsAreJudgedByTheirHead) {
  const std::string tail(480 * 1024 / 8, ' ');
  std::string many_late;  // every needle far beyond the limit
  for (int i = 0; i < 60000; ++i) many_late += " inspect";
  struct Case {
    std::string text;
    bool spawned;
  };
  for (const Case& c : std::vector<Case>{
           {"in /volumes/" + std::string(200, 'x') + many_late, false},
           // 120 characters before the needle, most of them two bytes long.
           {"in /volumes/" + [] {
              std::string s;
              for (int i = 0; i < 119; ++i) s += "\u00e9";
              return s;
            }() + " audit" + many_late, true},
           {"in /volumes/" + std::string(121, 'x') + "audit" + many_late, false},
           {"in /volumes/" + std::string(120, 'x') + "investigate" + tail + many_late, true},
           {"repo: x" + tail + "\nyou are worker" + many_late, false},
       })
    EXPECT_EQ(prompt::agent_spawned(c.text), c.spawned) << c.text.substr(0, 160);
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

// A clock that keeps the span of the offset it looked up last tells every instant's local time as
// `local` does: walking through a zone's changes of offset forwards, backwards and jumping
// across years, and at the ends of the representable span.
TEST(Text, ALocalClockTellsWhatLocalTells) {
  constexpr std::int64_t HOUR = 3600000, DAY = 24 * HOUR;
  const std::int64_t spring = 1711846800000;  // 2024-03-31T01:00Z, when Paris moves to summer time
  std::vector<std::int64_t> instants;
  for (std::int64_t t = spring - 3 * HOUR; t <= spring + 3 * HOUR; t += 15 * 60000) instants.push_back(t);
  for (std::int64_t t = spring + 3 * HOUR; t >= spring - 3 * HOUR; t -= 7 * 60000 + 1) instants.push_back(t);
  for (std::int64_t t : {spring - 400 * DAY, spring + 210 * DAY, std::int64_t{-1}, std::int64_t{0}, MIN_MS, MAX_MS,
                         MIN_MS - 1, MAX_MS + 1, spring - 1, spring, spring - 1000, spring + 999})
    instants.push_back(t);
  for (const char* name : {"Europe/Paris", "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe", "UTC"}) {
    SCOPED_TRACE(name);
    auto zone = usage::timezone(std::string(name));
    ASSERT_TRUE(zone);
    LocalClock clock(*zone);
    for (std::int64_t t : instants) {
      const std::optional<Local> want = local(*zone, t), got = clock(t);
      ASSERT_EQ(got.has_value(), want.has_value()) << t;
      if (!want) continue;
      EXPECT_EQ(got->day, want->day) << t;
      EXPECT_EQ(got->days, want->days) << t;
      EXPECT_EQ(got->hour, want->hour) << t;
      EXPECT_EQ(got->minute, want->minute) << t;
      EXPECT_EQ(got->weekday, want->weekday) << t;
    }
  }
}

}  // namespace
