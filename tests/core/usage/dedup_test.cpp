#include "core/usage/dedup.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace usage::dedup {
namespace {

using entry::Entry;

struct Maker {
  std::deque<Entry> store;  // stable addresses
  entry::Origin origin{std::make_shared<const std::string>("path-session"), nullptr};
  const Entry& add(std::string_view msg, std::string_view req, std::int64_t ts, std::uint64_t tokens,
                   bool side = false, std::optional<entry::Speed> speed = std::nullopt,
                   std::string_view session_id = "") {
    Entry e;
    e.message_id = msg;
    e.request_id = req;
    e.session_id = session_id;
    e.timestamp_ms = ts;
    e.usage.input_tokens = tokens;
    e.usage.speed = speed;
    e.is_sidechain = side;
    e.origin = &origin;
    return store.emplace_back(std::move(e));
  }
};

std::vector<const Entry*> run(std::initializer_list<const Entry*> entries) {
  Dedup d;
  for (const Entry* e : entries) d.push(*e);
  return std::move(d).into_entries();
}

TEST(Dedup, SameRequestKeepsOneAtTheFirstPosition) {
  Maker m;
  auto& a = m.add("m1", "r1", 1, 10);
  auto& other = m.add("m2", "r2", 2, 5);
  auto& b = m.add("m1", "r1", 1, 20);
  EXPECT_EQ(run({&a, &other, &b}), (std::vector<const Entry*>{&b, &other}));
  auto& c = m.add("m1", "r1", 1, 10);
  EXPECT_EQ(run({&a, &c}), (std::vector<const Entry*>{&a}));  // tie: the first stays
  auto& fast = m.add("m1", "r1", 1, 10, false, entry::Speed::Standard);
  EXPECT_EQ(run({&a, &fast}), (std::vector<const Entry*>{&fast}));  // tie: a known speed wins
  EXPECT_EQ(run({&fast, &a}), (std::vector<const Entry*>{&fast}));
}

// Counts at the top of the range: the copy with more tokens still wins, its total not wrapped
// around to a small number.
TEST(Dedup, MoreTokensWinsAtTheTopOfTheRange) {
  Maker m;
  auto& small = m.add("m1", "r1", 1, 10);
  Entry huge_copy = m.add("m1", "r1", 1, UINT64_MAX);
  huge_copy.usage.output_tokens = 5;
  auto& huge = m.store.emplace_back(std::move(huge_copy));
  EXPECT_EQ(huge.usage.total_tokens(), UINT64_MAX);
  EXPECT_EQ(run({&small, &huge}), (std::vector<const Entry*>{&huge}));
  EXPECT_EQ(run({&huge, &small}), (std::vector<const Entry*>{&huge}));
}

TEST(Dedup, MainChainBeatsSideChain) {
  Maker m;
  auto& side = m.add("m1", "r1", 1, 100, true);
  auto& main = m.add("m1", "r1", 1, 1, false);
  EXPECT_EQ(run({&side, &main}), (std::vector<const Entry*>{&main}));
  EXPECT_EQ(run({&main, &side}), (std::vector<const Entry*>{&main}));

  // Through the loose key: a side-chain entry without request id, then the main-chain entry.
  auto& side_loose = m.add("m2", "", 5, 10, true);
  auto& main_same = m.add("m2", "r9", 5, 10, false);
  auto& main_later = m.add("m2", "r9", 6, 10, false);
  EXPECT_EQ(run({&side_loose, &main_same}), (std::vector<const Entry*>{&main_same}));
  EXPECT_EQ(run({&side_loose, &main_later}).size(), 2u);
  auto& side_new = m.add("m2", "", 5, 50, true);
  EXPECT_EQ(run({&main_same, &side_new}), (std::vector<const Entry*>{&main_same}));
  auto& side_a = m.add("m3", "", 1, 10, true);
  auto& side_b = m.add("m3", "", 2, 30, true);
  EXPECT_EQ(run({&side_a, &side_b}), (std::vector<const Entry*>{&side_b}));
}

TEST(Dedup, KeysWithoutRequestIdsOrMessageIds) {
  Maker m;
  auto& x = m.add("", "", 1, 1);
  auto& y = m.add("", "", 1, 1);
  EXPECT_EQ(run({&x, &y}).size(), 2u);
  auto& a = m.add("m1", "", 1, 1);
  auto& c = m.add("m1", "", 1, 5);
  EXPECT_EQ(run({&a, &c}), (std::vector<const Entry*>{&c}));
  auto& s1 = m.add("m1", "r1", 1, 1, false, std::nullopt, "one");
  auto& s2 = m.add("m1", "r2", 1, 1, false, std::nullopt, "two");
  EXPECT_EQ(run({&s1, &s2}).size(), 2u);
}

TEST(Dedup, LinesWithoutRequestIdsAreOneUsagePerMessageInASession) {
  // Through Bedrock every content block of a response has a line of its own: the same message
  // id, no request id, a time of its own and the whole usage again.
  Maker m;
  auto& block1 = m.add("msg_bdrk_1", "", 1000, 10, false, std::nullopt, "s1");
  auto& block2 = m.add("msg_bdrk_1", "", 1400, 10, false, std::nullopt, "s1");
  auto& block3 = m.add("msg_bdrk_1", "", 2100, 10, false, std::nullopt, "s1");
  auto& bigger = m.add("msg_bdrk_1", "", 2500, 12, false, std::nullopt, "s1");
  auto& fast = m.add("msg_bdrk_1", "", 2600, 10, false, entry::Speed::Fast, "s1");
  auto& side = m.add("msg_bdrk_1", "", 900, 50, true, std::nullopt, "s1");
  auto& elsewhere = m.add("msg_bdrk_1", "", 1000, 10, false, std::nullopt, "s2");
  auto& next = m.add("msg_bdrk_2", "", 3000, 7, false, std::nullopt, "s1");
  // A request id that reads like the other line's session id is still a request id.
  auto& named_like = m.add("msg_bdrk_1", "s2", 1000, 10, false, std::nullopt, "s1");
  struct Case {
    std::vector<const Entry*> pushed, kept;
    const char* why;
  } cases[] = {
      {{&block1, &block2, &block3}, {&block1}, "equal totals: the first stays"},
      {{&block1, &next, &bigger, &block3}, {&bigger, &next}, "more tokens win, in the first one's slot"},
      {{&block1, &fast}, {&fast}, "a known speed wins a tie"},
      {{&side, &block2, &block3}, {&block2}, "the main chain wins"},
      {{&block1, &elsewhere}, {&block1, &elsewhere}, "another session is another usage"},
      {{&elsewhere, &named_like}, {&elsewhere, &named_like}, "a request id is no session id"},
  };
  for (const Case& c : cases) {
    Dedup d;
    for (const Entry* e : c.pushed) d.push(*e);
    EXPECT_EQ(std::move(d).into_entries(), c.kept) << c.why;
  }
}

}  // namespace
}  // namespace usage::dedup

namespace usage::dedup {
namespace {

TEST(DedupAll, MatchesOneDeduplicatorOverAllLists) {
  // Few lists (one share) and many (several shares, de-duplicated on several workers), with the
  // key hashes made by the reader for every other list and by the de-duplicator for the rest.
  for (std::size_t lists_count : {12u, 80u}) {
    std::mt19937 rng(5);
    std::deque<std::string> texts;  // stable storage for the ids the entries view
    auto text = [&](std::string s) -> std::string_view { return texts.emplace_back(std::move(s)); };
    entry::Origin origin{std::make_shared<const std::string>("s"), nullptr};
    std::vector<entry::Entries> lists;
    std::deque<std::vector<entry::KeyHashes>> hashes;
    const std::size_t ids = lists_count * 4;
    for (std::size_t k = 0; k < lists_count; ++k) {
      std::vector<Entry> list;
      std::size_t n = rng() % (lists_count > 12 ? 400 : 60);
      for (std::size_t i = 0; i < n; ++i) {
        Entry e;
        if (rng() % 10 != 0) e.message_id = text("m" + std::to_string(rng() % ids));
        if (rng() % 3 != 0) e.request_id = text("r" + std::to_string(rng() % (ids + 10)));
        e.timestamp_ms = static_cast<std::int64_t>(rng() % 5);
        e.usage.input_tokens = rng() % 4;
        e.is_sidechain = rng() % 4 == 0;
        if (rng() % 5 == 0) e.usage.speed = entry::Speed::Fast;
        e.origin = &origin;
        list.push_back(std::move(e));
      }
      lists.push_back(entry::Entries::of(std::move(list)));
      if (k % 2 == 1) {
        auto& made = hashes.emplace_back();
        for (const auto& e : lists.back().entries) made.push_back(Dedup::hashes_of(e));
        lists.back().hashes = made;
      }
    }
    std::vector<const entry::Entries*> parts;
    Dedup one;
    for (const auto& list : lists) {
      parts.push_back(&list);
      for (const auto& e : list.entries) one.push(e);
    }
    EXPECT_EQ(dedup_all(parts), std::move(one).into_entries()) << lists_count << " lists";
  }
}

}  // namespace
}  // namespace usage::dedup
