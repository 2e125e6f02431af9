// Per-file counts: the parts of a transcript's counts, or of a group's, give the usage view and
// the 5-hour blocks that its de-duplicated items give, in every zone and range.
#include <gtest/gtest.h>

#include "core/insights/blocks.h"
#include "core/insights/counts.h"
#include "core/insights/fold.h"
#include "core/usage/dedup.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace {

using namespace insights;

constexpr std::int64_t T = 1709370000000;  // 2024-03-02T09:00:00Z, on a whole hour
constexpr std::int64_t MIN = 60000, HOUR = 3600000;

scan::Rec rec(std::int64_t ts, std::optional<std::uint32_t> model, std::optional<std::uint64_t> message,
              std::uint64_t input, std::uint8_t flags = 0, std::optional<double> cost = std::nullopt) {
  scan::Rec r;
  r.ts = ts;
  r.model = model;
  r.tokens = {input, 10, 3, 20, 0, 0};
  r.flags = flags;
  r.cost = cost;
  r.message_hash = message;
  if (message) r.request_hash = *message + 1000;
  r.session_hash = 7;
  return r;
}

// A transcript's records: items on a whole hour and a quarter hour and just after, a message
// recorded twice (the second with more tokens, so it replaces the first), records on and just
// after a 5-hour block's end, one on the next UTC day, one without a model or message id, a fast
// one, an unpriced model and a logged cost.
scan::ClaudeFold first_file() {
  scan::ClaudeFold f;
  f.models = {"claude-sonnet-4-5", "claude-opus-4-1", "mystery-model"};
  f.usage = {rec(T, 0, 1, 100),
             rec(T + 1000, 0, 2, 50),
             rec(T + 2000, 0, 2, 70),
             rec(T + 3000, 0, 10, 20),
             rec(T + 15 * MIN, 1, 3, 30),
             rec(T + 15 * MIN + 1, 1, 4, 31, scan::FAST),
             rec(T + 5 * HOUR, 0, 5, 40, 0, 0.25),
             rec(T + 5 * HOUR + 1, 0, 6, 41),
             rec(T + 5 * HOUR + 2, 0, 11, 42),
             rec(T + 5 * HOUR + 10 * MIN, std::nullopt, std::nullopt, 5),
             rec(T + 15 * HOUR + 59 * MIN, 2, 7, 9),
             rec(T + 20 * HOUR, 0, 8, 60)};
  return f;
}

// A second transcript that records one of the first file's messages again (on a side chain, so
// the first record stays) and one of its own.
scan::ClaudeFold second_file() {
  scan::ClaudeFold f;
  f.models = {"claude-sonnet-4-5"};
  f.usage = {rec(T + 1000, 0, 2, 70, scan::SIDECHAIN), rec(T + 6 * HOUR, 0, 9, 12)};
  return f;
}

struct Views {
  fold::UsageView view;
  std::vector<blocks::Block> blocks;
  std::optional<blocks::Burn> burn;
  bool operator==(const Views&) const = default;
};

Views views(const std::vector<fold::Part>& parts, const usage::Zone& zone) {
  Views v;
  v.view = fold::fold(parts, zone, [](const fold::Part& p) { return *p.project; },
                      [](const fold::Part&) { return std::nullopt; });
  std::vector<const fold::Part*> pointers;
  for (const fold::Part& p : parts) pointers.push_back(&p);
  std::tie(v.blocks, v.burn) = blocks::blocks("claude", pointers, T + 5 * HOUR + 30 * MIN);
  return v;
}

TEST(Counts, PartsGiveWhatTheDeduplicatedItemsGiveInEveryZoneAndRange) {
  const usage::paths::Transcript one{"/p/-src-a/one.jsonl", "one", "-src-a"};
  const usage::paths::Transcript two{"/p/-src-a/two.jsonl", "two", "-src-a"};
  const scan::ClaudeFold a = first_file(), b = second_file();
  for (const char* zone_name : {"UTC", "Asia/Kolkata", "Asia/Kathmandu", "America/St_Johns"}) {
    auto zone = usage::timezone(std::string(zone_name));
    ASSERT_TRUE(zone) << zone_name;
    const scan::Pricing pricing{*zone, &usage::pricing::embedded(), usage::cost::Mode::Auto};
    const usage::entry::Entries ea = a.entries(one, pricing), eb = b.entries(two, pricing);
    const counts::Counts alone = counts::of(a, ea);
    const counts::Counts both = counts::group({&ea, &eb});
    struct Range {
      const char* name;
      std::optional<usage::Day> since, until;
    } ranges[] = {{"all", std::nullopt, std::nullopt},
                  {"first day", std::nullopt, usage::Day{2024, 3, 2}},
                  {"second day", usage::Day{2024, 3, 3}, std::nullopt}};
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::string(zone_name) + ", " + r.name);
      const usage::Bounds bounds{*zone, r.since, r.until};
      auto items_of = [&](const std::vector<const usage::entry::Entries*>& lists) {
        std::vector<usage::report::Item> items;
        for (const usage::entry::Entry* e : usage::dedup::dedup_all(lists))
          if (bounds.contains(e->day)) items.push_back(usage::report::Item::from(*e));
        return items;
      };
      auto parts_of = [](const std::vector<usage::report::Item>& items) {
        std::vector<fold::Part> parts;
        for (const auto& i : items) parts.push_back(fold::Part::of(i));
        return parts;
      };
      const auto single_items = items_of({&ea});
      ASSERT_FALSE(single_items.empty());
      std::vector<fold::Part> single;
      counts::parts(alone, {&one}, *zone, bounds, single);
      if (!r.since && !r.until) {
        EXPECT_LT(single.size(), single_items.size());  // merged, not one per item
      }
      EXPECT_EQ(views(single, *zone), views(parts_of(single_items), *zone));

      const auto group_items = items_of({&ea, &eb});
      std::vector<fold::Part> grouped;
      counts::parts(both, {&one, &two}, *zone, bounds, grouped);
      EXPECT_EQ(views(grouped, *zone), views(parts_of(group_items), *zone));
    }
  }
}

}  // namespace
