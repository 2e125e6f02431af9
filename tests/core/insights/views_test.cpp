// The usage fold and its merge, 5-hour blocks, activity series and work patterns.
#include <map>

#include <gtest/gtest.h>

#include "core/insights/activity.h"
#include "core/insights/blocks.h"
#include "core/insights/fold.h"
#include "core/insights/patterns.h"

namespace {

using namespace insights;
using usage::report::Item;

// Builds the smallest item the tests need. All tokens are input tokens, so input and total must
// come out equal in any sum. Session and project are allocated even when empty, which lets the
// callbacks below dereference them without a null check. The day stays unset: a test that calls
// fold::fold has to fill it in afterwards, while the block tests work from the timestamp alone.
Item item(std::string_view provider, std::string session, std::int64_t ts, std::uint64_t total, double cost,
          std::optional<std::string_view> model = std::nullopt, std::string project = "") {
  Item i;
  i.provider = provider;
  i.session = std::make_shared<const std::string>(std::move(session));
  i.project = std::make_shared<const std::string>(std::move(project));
  i.timestamp_ms = ts;
  i.input = total;
  i.total = total;
  i.cost = cost;
  i.model = model;
  return i;
}

constexpr std::int64_t MAR2_0905 = 1709370300000;  // 2024-03-02T09:05:00Z, a Saturday

// The blocks of items, one part each.
std::pair<std::vector<blocks::Block>, std::optional<blocks::Burn>> blocks_of(const std::string& provider,
                                                                             const std::vector<const Item*>& items,
                                                                             std::int64_t now) {
  // Two passes are needed: a push_back may reallocate parts, so addresses are taken only once the
  // vector has reached its final size. The vector also has to stay alive through the blocks call,
  // because the call gets nothing but pointers into it.
  std::vector<fold::Part> parts;
  for (const Item* i : items) parts.push_back(fold::Part::of(*i));
  std::vector<const fold::Part*> pointers;
  for (const fold::Part& p : parts) pointers.push_back(&p);
  return blocks::blocks(provider, pointers, now);
}

// Four items cover the grouping rules together: two of one session under different projects, a
// Cursor item without a session id, and one of another session a day later. The second half merges
// the view with a distorted copy of itself, so each expected figure can be worked out from the
// first half.
TEST(Fold, BucketsSessionsAndTitles) {
  std::vector<Item> items = {item("claude", "s1", MAR2_0905, 10, 1.0, "m1", "/src/app/"),
                             item("claude", "s1", MAR2_0905 + 60000, 5, 0.5, std::nullopt, "/other"),
                             item("cursor", "", MAR2_0905, 7, 2.0, "c"),
                             item("claude", "s2", MAR2_0905 + 86400000, 1, 0.0, "m1", "")};
  // The day is set by hand and has to agree with the UTC zone given to the fold: only the item
  // exactly 86400000 ms later falls on March 3.
  for (auto& i : items) i.day = i.timestamp_ms >= MAR2_0905 + 86400000 ? "2024-03-03" : "2024-03-02";
  // The first callback names the project of a part. The second returns nothing, and the titles
  // checked below are then made of the project's last path component and the start time.
  auto view = fold::fold(items, usage::Zone::utc(), [](const fold::Part& p) { return *p.project; },
                         [](const fold::Part&) { return std::nullopt; });
  EXPECT_EQ(view.totals.requests, 4u);
  // Four requests but two sessions: the Cursor item's empty session id makes no session of its
  // own.
  EXPECT_EQ(view.totals.sessions, 2u);
  ASSERT_EQ(view.sessions.size(), 2u);
  // Sessions come newest first. With an empty project, the title of s2 is the bare date and time.
  EXPECT_EQ(view.sessions[0].id, "s2");
  EXPECT_EQ(view.sessions[0].title, "2024-03-03 09:05");
  // The trailing slash of "/src/app/" does not leave the name empty. The session keeps the project
  // of its first item, although its second one says "/other", and an item without a model adds
  // nothing to the model list.
  EXPECT_EQ(view.sessions[1].title, "app \u00b7 2024-03-02 09:05");
  EXPECT_EQ(view.sessions[1].models, std::vector<std::string>{"m1"});
  EXPECT_EQ(view.sessions[1].project, "/src/app/");
  ASSERT_EQ(view.weekly.size(), 1u);
  // Weeks are keyed by their Monday. March 2 and 3, 2024 are a Saturday and a Sunday, so both
  // belong to the week of February 26.
  EXPECT_EQ(view.weekly[0].key, "2024-02-26");
  EXPECT_EQ(view.monthly[0].key, "2024-03");
  EXPECT_EQ(view.by_model[0].key, "c");  // highest cost first
  // Rows start at Monday, so Saturday is 5, and the column is the hour, 9 for 09:05. The two
  // requests are those of s1; s2 is on Sunday.
  EXPECT_EQ(view.heatmap[5][9].requests, 2u);  // the Cursor item counts nowhere in the heatmap
  EXPECT_EQ(view.by_project.size(), 2u);
  // A key that is no date stays as it is for the week but becomes empty for the month.
  EXPECT_EQ(fold::week_key("n/a"), "n/a");
  EXPECT_EQ(fold::month_key("n/a"), "");

  // Merge: buckets summed, the same session kept once, an ill-shaped heatmap cut to 7 x 24.
  fold::UsageView other = view;
  // One row and one column too many, with every cell holding 1, so the merge has to drop the
  // excess and still add the cells that fit: [5][9] becomes 2 + 1 = 3.
  other.heatmap.assign(8, std::vector<fold::Cell>(25, fold::Cell{1, 1}));
  other.totals.unpriced_models = {"b"};
  view.totals.unpriced_models = {"a", "c"};
  fold::merge(view, other);
  EXPECT_EQ(view.totals.requests, 8u);
  EXPECT_EQ(view.totals.sessions, 2u);
  // March 2 has three requests, two of s1 and the Cursor one, and the merge with the copy doubles
  // them. The session count stays at 2 because both sides hold the same ids.
  EXPECT_EQ(view.daily[0].requests, 6u);
  EXPECT_EQ(view.heatmap.size(), 7u);
  EXPECT_EQ(view.heatmap[0].size(), 24u);
  EXPECT_EQ(view.heatmap[5][9].requests, 3u);
  // The names are a sorted union, not the other side's list appended, which would give a, c, b.
  EXPECT_EQ(view.totals.unpriced_models, (std::vector<std::string>{"a", "b", "c"}));
}

// A session's title shows the time of its own first item, not that of an earlier item of another
// session in the same quarter hour.
TEST(Fold, ATitleShowsItsSessionsFirstMinute) {
  // All three items lie between 09:00 and 09:15. Item a at 09:07 comes first in the list but after
  // b's 09:05 in time, so a title taken from the shared quarter hour would show 09:05 for both
  // sessions.
  std::vector<Item> items = {item("claude", "a", MAR2_0905 + 2 * 60000, 1, 0.1, "m1", "/src/a"),
                             item("claude", "b", MAR2_0905, 1, 0.1, "m1", "/src/b"),
                             item("claude", "b", MAR2_0905 + 9 * 60000, 1, 0.1, "m1", "/src/b")};
  for (auto& i : items) i.day = "2024-03-02";
  auto view = fold::fold(items, usage::Zone::utc(), [](const fold::Part& p) { return *p.project; },
                         [](const fold::Part&) { return std::nullopt; });
  std::map<std::string, std::string> titles;
  for (const auto& s : view.sessions) titles[s.id] = s.title;
  EXPECT_EQ(titles["a"], "a \u00b7 2024-03-02 09:07");
  EXPECT_EQ(titles["b"], "b \u00b7 2024-03-02 09:05");
}

// Every cost figure of the fold and of a block is the exact sum of its items' costs, nearest
// double: ten items of 0.1 give 1.0 (a running sum gives 0.9999999999999999), and 1e16, 1 and
// -1e16 give 1 whatever their order (a running sum gives 0 or 2).
TEST(Fold, CostsAreExactSumsWhateverTheItemOrder) {
  struct Case {
    const char* name;
    std::vector<double> costs;
    double expected;
  } cases[] = {
      {"ten tenths", std::vector<double>(10, 0.1), 1.0},
      {"cancelling", {1e16, 1.0, -1e16}, 1.0},
      {"cancelling, reordered", {1e16, -1e16, 1.0}, 1.0},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    for (std::size_t k = 0; k < c.costs.size(); ++k) {
      // Items are one minute apart. Even ten of them run only from 09:05 to 09:14, so they share
      // one day, hour and block, and each bucket list below must hold a single entry.
      items.push_back(item("claude", "s1", MAR2_0905 + static_cast<std::int64_t>(k) * 60000, 1, c.costs[k], "m1", "/p"));
      items.back().day = "2024-03-02";
    }
    auto view = fold::fold(items, usage::Zone::utc(), [](const fold::Part& p) { return *p.project; },
                           [](const fold::Part&) { return std::nullopt; });
    // The comparison is exact on purpose: EXPECT_DOUBLE_EQ tolerates 4 units in the last place and
    // would accept the 0.9999999999999999 of a running sum.
    EXPECT_EQ(view.totals.cost, c.expected) << c.name;
    ASSERT_EQ(view.sessions.size(), 1u);
    EXPECT_EQ(view.sessions[0].cost, c.expected) << c.name;
    for (const auto* buckets : {&view.daily, &view.weekly, &view.monthly, &view.by_model, &view.by_project,
                                &view.by_provider}) {
      ASSERT_EQ(buckets->size(), 1u) << c.name;
      EXPECT_EQ(buckets->front().cost, c.expected) << c.name;
    }
    std::vector<const Item*> pointers;
    for (const Item& i : items) pointers.push_back(&i);
    auto [bl, burn] = blocks_of("claude", pointers, 0);
    ASSERT_EQ(bl.size(), 1u) << c.name;
    EXPECT_EQ(bl[0].cost, c.expected) << c.name;
  }
}

// Token sums stop at the largest count, as the usage report's do: two records whose counts add
// past it never come out as a small figure in a bucket, a session, the heatmap, a block or a
// merge of two machines' views.
TEST(Fold, TokenSumsStopAtTheLargestCount) {
  constexpr std::uint64_t MAX = UINT64_MAX;
  // MAX - 1 plus 5 would wrap around to 3 in 64 bits, which is the small figure these checks would
  // catch.
  std::vector<Item> items = {item("claude", "s1", MAR2_0905, MAX - 1, 0.0, "m1", "/p"),
                             item("claude", "s1", MAR2_0905 + 60000, 5, 0.0, "m1", "/p")};
  for (auto& i : items) i.day = "2024-03-02";
  auto view = fold::fold(
      items, usage::Zone::utc(), [](const fold::Part& p) { return *p.project; },
      [](const fold::Part&) { return std::nullopt; });
  fold::UsageView merged = view;
  // Merging the view with itself adds MAX to MAX, which would wrap to MAX - 1. The test for
  // equality with MAX notices even that difference of one.
  fold::merge(merged, view);
  std::vector<const Item*> pointers;
  for (const Item& i : items) pointers.push_back(&i);
  auto [bl, burn] = blocks_of("claude", pointers, 0);
  ASSERT_EQ(bl.size(), 1u);
  ASSERT_EQ(view.sessions.size(), 1u);
  struct Case {
    const char* what;
    std::uint64_t input, total;
  } cases[] = {
      {"totals", view.totals.tokens.input, view.totals.tokens.total},
      {"session", view.sessions[0].tokens.input, view.sessions[0].tokens.total},
      {"block", bl[0].tokens.input, bl[0].tokens.total},
      {"merged totals", merged.totals.tokens.input, merged.totals.tokens.total},
      {"heatmap", view.heatmap[5][9].tokens, merged.heatmap[5][9].tokens},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.input, MAX) << c.what;
    EXPECT_EQ(c.total, MAX) << c.what;
  }
  for (const auto* buckets : {&view.daily, &view.weekly, &view.monthly, &view.by_model, &view.by_project,
                              &view.by_provider, &merged.daily, &merged.by_model}) {
    ASSERT_EQ(buckets->size(), 1u);
    EXPECT_EQ(buckets->front().tokens.total, MAX);
    // The per-provider token counts inside a bucket are separate sums and need the same limit.
    EXPECT_EQ(buckets->front().providers.at("claude"), MAX);
  }
}

// Request counts of a merge stop at the largest count too: a machine whose view claims that many
// requests, merged with any other, never comes out as a small count.
TEST(Fold, MergedRequestCountsStopAtTheLargestCount) {
  constexpr std::uint64_t MAX = UINT64_MAX;
  fold::UsageView claimed;
  claimed.totals.requests = MAX;
  fold::Bucket bucket;
  bucket.key = "2024-03-02";
  bucket.requests = MAX;
  claimed.daily = claimed.by_model = {bucket};
  claimed.heatmap[5][9].requests = MAX;
  // Starting from a copy gives both views the same bucket key, so the merge adds to the existing
  // bucket instead of appending a second one.
  fold::UsageView mine = claimed;
  for (std::uint64_t n : {std::uint64_t{1}, MAX}) {
    // The counts are set again in each round because the previous merge left them at MAX. Wrapping
    // would give 0 for n = 1 and MAX - 1 for n = MAX, so the two rounds catch different results.
    for (auto* r :
         {&mine.totals.requests, &mine.daily[0].requests, &mine.by_model[0].requests, &mine.heatmap[5][9].requests})
      *r = n;
    fold::merge(mine, claimed);
    EXPECT_EQ(mine.totals.requests, MAX) << n;
    EXPECT_EQ(mine.daily.at(0).requests, MAX) << n;
    EXPECT_EQ(mine.by_model.at(0).requests, MAX) << n;
    EXPECT_EQ(mine.heatmap[5][9].requests, MAX) << n;
  }
}

// Checks the limits of a 5-hour block to the millisecond, then the burn rate of an active one. The
// items a, b and c are placed at 10:59:59.999, 15:00:00.000 and 15:00:00.001.
TEST(Blocks, CutsAndBurns) {
  const std::int64_t ten = 1709373600000;  // 10:00
  auto a = item("claude", "s", ten + 3599999, 10, 1.0, "m");
  auto b = item("claude", "s", ten + 5 * 3600000, 20, 2.0, "m");
  auto c = item("claude", "s", ten + 5 * 3600000 + 1, 1, 0.0);
  // The items are passed newest first, yet the block starts at 10:00, the full hour of the earlier
  // one. Item b lies exactly five hours after that start and still belongs to the block.
  auto [one, burn1] = blocks_of("claude", {&b, &a}, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start_ms, ten);
  EXPECT_EQ(one[0].requests, 2u);
  EXPECT_EQ(one[0].models, std::vector<std::string>{"m"});
  // One millisecond later is too late for the first block: c opens a second one, whose start is
  // again rounded down to the hour, 15:00.
  auto [two, burn2] = blocks_of("claude", {&a, &c}, c.timestamp_ms + 60000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].start_ms, ten + 5 * 3600000);
  EXPECT_TRUE(two[1].active);
  EXPECT_FALSE(burn2);  // one item: no span to measure
  auto early = item("claude", "s", -1, 1, 0);
  // Rounding goes down, not toward zero: -1 ms belongs to the hour that starts at -3600000, where
  // plain integer division would give 0.
  EXPECT_EQ(blocks_of("claude", {&early}, 0).first[0].start_ms, -3600000);
  auto d = item("claude", "s", ten + 60000, 30, 3.0);
  auto e = item("claude", "s", ten + 120000, 30, 3.0);
  auto [bl, burn] = blocks_of("codex", {&d, &e}, ten + 180000);
  ASSERT_TRUE(burn);
  // The rate is measured between the first and the last item, not up to now: 60 tokens over the
  // one minute from 10:01 to 10:02. The block ends at 15:00 and now is 10:03, which leaves 297
  // minutes.
  EXPECT_DOUBLE_EQ(burn->tokens_per_minute, 60.0);
  EXPECT_DOUBLE_EQ(burn->remaining_minutes, 297.0);
}

// Takes activity maps through parsing, cutting to a time range and merging. Keys are integers kept
// as text, and one bad entry fails the whole parse.
TEST(Activity, ParseWithinMerge) {
  // One byte more than 4 MiB. The text is only spaces, so the error shows that the length is
  // judged before the content.
  EXPECT_EQ(activity::parse(std::string(4194305, ' ')).error(), "activity too large");
  for (const char* bad : {"[]", R"({"1":2})", R"({"1":["x"]})", "{} x"})
    EXPECT_EQ(activity::parse(bad).error(), "activity must be an object of number arrays") << bad;
  // Refused keys are a decimal, a lone sign, an empty text and a number beyond 64 bits; refused
  // values are a list that is too long and a negative number. The message goes on to quote the
  // entry, hence the check of its start only.
  for (const char* bad : {R"({"5.0":[1]})", R"({"+":[1]})", R"({"":[1]})", R"({"99999999999999999999":[1]})",
                          R"({"1":[1,1,1,1,1,1,1,1,1,1,1]})", R"({"1":[-1]})"})
    EXPECT_TRUE(activity::parse(bad).error().starts_with("bad activity entry \"")) << bad;
  // Signed keys are valid, and -0 does not count as negative. The map is ordered by text, not by
  // number, so "+5" comes first because '+' sorts before '-' and the digits.
  auto ok = activity::parse(R"({"+5":[1],"-5":[-0],"10":[1],"9":[2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->begin()->first, "+5");
  auto m = activity::parse(R"({"0":[1],"1":[1],"2":[1],"-1":[1],"x1":[1]})");
  ASSERT_FALSE(m);
  activity::Map map = {{"0", {1}}, {"1", {1}}, {"2", {1}}, {"-1", {1}}, {"x", {1}}};
  // Keys count hours and the end is excluded: 0 and 1 start before 7200000 ms, 2 starts exactly
  // there. "-1" lies before the range, and "x", which parse would refuse, is dropped without an
  // error.
  auto cut = activity::within(map, 0, 7200000);
  EXPECT_EQ(cut.size(), 2u);
  activity::Map a = {{"1", {10}}, {"2", {10, 20}}, {"3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};
  // Lists of unequal length are added place by place, and the longer tail is kept on either side.
  // The value at index 9 is the exception: the larger one wins, so 5 and 3 give 5, not 8.
  activity::merge(a, {{"1", {1, 2}}, {"2", {1}}, {"3", {1, 1, 1, 1, 1, 1, 1, 1, 1, 3}}});
  EXPECT_EQ(a["1"], (std::vector<double>{11, 2}));
  EXPECT_EQ(a["2"], (std::vector<double>{11, 20}));
  EXPECT_EQ(a["3"][9], 5);
  EXPECT_EQ(a["3"][0], 1);
}

// The work patterns' counts stop at the largest count, as the usage view's do: rows from other
// machines that claim that many prompts, tool calls, errors, edits or interrupts, merged and
// summed, never come out as a small figure, and neither do a merge's excluded sessions and files.
TEST(Patterns, SumsStopAtTheLargestCount) {
  constexpr std::uint32_t MAX32 = UINT32_MAX;
  constexpr std::uint64_t MAX64 = UINT64_MAX;
  const std::int64_t base = 1709251200000;  // 2024-03-01T00:00Z
  patterns::RawSession row;
  row.row.provider = "claude";
  row.row.project = "/p";
  row.row.start_ms = row.row.end_ms = base;
  // The prompt count is 64 bits wide and the other counts 32, so each has to stop at the limit of
  // its own type.
  row.row.prompts = MAX64;
  row.row.interrupts = row.row.tool_calls = row.row.tool_errors = row.row.edits = MAX32;
  row.prompt_ms = {base};
  patterns::PatternsRaw theirs;
  theirs.excluded_sessions = theirs.files_touched = MAX64;
  for (const char* id : {"a", "b"}) {
    theirs.sessions.push_back(row);
    // The ids must differ, since a merge keeps a session with the same identity once and there
    // would be nothing left to sum.
    theirs.sessions.back().row.id = id;
  }
  patterns::PatternsRaw mine;
  mine.excluded_sessions = mine.files_touched = 1;
  // Here 1 + MAX64 would wrap to 0. The session rows themselves are summed later, in finalize.
  mine.merge(theirs);
  EXPECT_EQ(mine.excluded_sessions, MAX64);
  EXPECT_EQ(mine.files_touched, MAX64);
  auto p = patterns::finalize(mine, usage::Zone::utc(), usage::Day{2024, 3, 20});
  EXPECT_EQ(p.sessions, 2u);
  EXPECT_EQ(p.prompts, MAX64);
  EXPECT_EQ(p.interrupts, MAX32);
  EXPECT_EQ(p.tool_calls, MAX32);
  EXPECT_EQ(p.tool_errors, MAX32);
  EXPECT_EQ(p.edits, MAX32);

  // One session's own activity entries add up the same way.
  scan::Behaviour busy;
  // The prompt lies inside the range given to collect; a session whose prompts all fall outside it
  // is left out, as the next test shows.
  busy.prompts = {base};
  const scan::Activity heavy{
      .ts = base, .interrupts = MAX32, .tool_calls = MAX32, .tool_errors = MAX32, .edits = MAX32, .files = {}};
  busy.activity = {heavy, heavy};
  auto raw = patterns::collect({{"claude", "busy", &busy}}, base, base + 86400000);
  ASSERT_EQ(raw.sessions.size(), 1u);
  const auto& r = raw.sessions[0].row;
  EXPECT_EQ(r.interrupts, MAX32);
  EXPECT_EQ(r.tool_calls, MAX32);
  EXPECT_EQ(r.tool_errors, MAX32);
  EXPECT_EQ(r.edits, MAX32);
}

// Follows four sessions through collect, merge and finalize: a normal one, a child, one outside
// the range and one without a working directory.
TEST(Patterns, CollectMergeFinalize) {
  const std::int64_t day = 86400000, min = 60000;
  const std::int64_t base = 1709251200000;  // 2024-03-01T00:00Z
  scan::Behaviour a;
  a.cwd = "/p";
  // Prompts at 10:00, 10:45 and 11:35, with the last sign of life at 11:45. The gaps of 45, 50 and
  // 10 minutes lie around the 45-minute limit that the checks below depend on.
  a.prompts = {base + 10 * 60 * min, base + 10 * 60 * min + 45 * min, base + 10 * 60 * min + 95 * min};
  a.last_ms = base + 10 * 60 * min + 105 * min;
  a.activity = {scan::Activity{.ts = base + 10 * 60 * min, .interrupts = 1, .tool_calls = 2, .tool_errors = 0, .edits = 1, .files = {1, 1}},
                scan::Activity{.ts = base - 1, .interrupts = 5, .tool_calls = 0, .tool_errors = 0, .edits = 0, .files = {}}};
  scan::Behaviour child;
  child.child = true;
  child.last_ms = base + 1;
  scan::Behaviour outside;
  outside.prompts = {base - 1};
  scan::Behaviour b;  // no cwd
  // 01:00 on March 2 and 00:00 on March 3, so one session makes two days active.
  b.prompts = {base + day + 60 * min, base + day + day};
  auto raw = patterns::collect({{"claude", "a", &a}, {"codex", "c", &child}, {"codex", "o", &outside}, {"claude", "b", &b}},
                               base, base + 3 * day);
  ASSERT_EQ(raw.sessions.size(), 2u);
  EXPECT_EQ(raw.excluded_sessions, 1u);
  const auto& r = raw.sessions[0].row;
  EXPECT_EQ(r.end_ms, *a.last_ms);
  // Each gap counts for at most 45 minutes, so the 50 becomes 45 and the sum is 100 minutes.
  EXPECT_DOUBLE_EQ(r.active_hours, (45.0 + 45.0 + 10.0) / 60.0);
  // The entry with 5 interrupts lies one millisecond before the range and is not added. File 1 is
  // listed twice in the other entry but counts once.
  EXPECT_EQ(r.interrupts, 1u);
  EXPECT_EQ(r.files_touched, 1u);
  EXPECT_EQ(raw.sessions[1].row.project, "?");

  patterns::PatternsRaw copy = raw;
  // The sessions are recognised as the same and kept once, whereas the excluded count is a plain
  // number and is added, 1 + 1.
  raw.merge(copy);
  EXPECT_EQ(raw.sessions.size(), 2u);
  EXPECT_EQ(raw.excluded_sessions, 2u);

  auto p = patterns::finalize(copy, usage::Zone::utc(), usage::Day{2024, 3, 20});
  EXPECT_EQ(p.sessions, 2u);
  EXPECT_EQ(p.active_days, 3u);  // Mar 1, Mar 2, Mar 3
  EXPECT_EQ(p.longest_streak, 3u);
  ASSERT_EQ(p.waves.size(), 1u);
  EXPECT_EQ(p.waves[0].days, 3u);
  // Day one: prompts 45 min apart form one stretch; 50 min later a new one.
  EXPECT_EQ(p.days[0].stretches, 2u);
  // A stretch runs from its first prompt to its last: 10:00 to 10:45 gives 0.75 hours, and the
  // lone prompt at 11:35 adds nothing. The session's own active hours are measured differently and
  // come out larger.
  EXPECT_DOUBLE_EQ(p.days[0].active_hours, 0.75);
  EXPECT_EQ(p.hours[10], 2u);
  EXPECT_EQ(p.weekdays[4], 3u);  // Friday
  ASSERT_EQ(p.projects.size(), 2u);
  EXPECT_EQ(p.projects[0].project, "/p");
  // Counted from the project's last day, March 1, to the day passed to finalize, March 20.
  EXPECT_EQ(p.projects[0].days_since_last, 19);
  EXPECT_TRUE(p.projects[0].dormant);
  EXPECT_EQ(p.session_rows[0].id, "b");  // newest start first
  // Without any session the hours still have their 24 entries, so a reader can index them without
  // checking for empty input.
  auto empty = patterns::finalize({}, usage::Zone::utc(), usage::Day{2024, 1, 1});
  EXPECT_EQ(empty.hours.size(), 24u);
  EXPECT_EQ(empty.longest_streak, 0u);
}

}  // namespace
