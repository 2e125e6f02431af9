/*
 * Pins down what a usage record costs and how costs are added up. The pricing tests build token
 * counts, take rates from the embedded table and check the bare arithmetic for one price row, then
 * the choice between a logged cost, a computed one and an Unpriced result, and last the factor for
 * fast speed. The summing tests compare finite totals with exact equality: a total must come out
 * as the same double whatever the order of the costs or their split over partial sums.
 */
#include "core/usage/cost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/usage/entry.h"
#include "core/usage/pricing.h"

namespace usage::cost {
namespace {

using entry::CacheCreation;
using entry::Speed;
using entry::Usage;

// The cache_creation split and the speed keep their defaults, so writes passed here are not
// divided into 5-minute and 1-hour ones.
Usage tokens(std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write) {
  Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_read_input_tokens = read;
  u.cache_creation_input_tokens = write;
  return u;
}

TEST(CostWithPricing, TierAndOneHourWrites) {
  auto sonnet = *pricing::embedded().find("claude-sonnet-4");
  // At 3, 15, 0.3 and 3.75 per million tokens this is 0.003 + 0.0075 + 0.003 + 0.0075 = 0.021.
  EXPECT_NEAR(with_pricing(tokens(1000, 500, 10000, 2000), sonnet), 0.021, 1e-12);
  // A context exactly at the tier size stays at base prices; one token more switches.
  EXPECT_NEAR(with_pricing(tokens(150000, 1000, 50000, 0), sonnet), 0.48, 1e-12);
  // The context here is 150000 + 50001 tokens; the 1000 output tokens are not part of it. Past the
  // limit the higher rates apply to all tokens, not just to the excess: 150000 * 6e-6 + 1000 *
  // 22.5e-6 + 50001 * 0.6e-6 = 0.9525006.
  EXPECT_NEAR(with_pricing(tokens(150000, 1000, 50001, 0), sonnet), 0.9525006, 1e-12);

  Usage split = tokens(1000, 0, 0, 3000);
  split.cache_creation = CacheCreation{1000, 2000};
  // Input 0.003, 1000 five-minute writes at 3.75e-6 and 2000 one-hour writes at 6e-6 make 0.01875.
  // Without a split, all 3000 writes are charged at the five-minute rate: 0.003 + 0.01125 =
  // 0.01425.
  EXPECT_NEAR(with_pricing(split, sonnet), 0.01875, 1e-12);
  EXPECT_NEAR(with_pricing(tokens(1000, 0, 0, 3000), sonnet), 0.01425, 1e-12);

  // 1-hour writes count toward the context and cost twice the tier's input price.
  Usage hour = tokens(1000, 0, 0, 0);
  // The flat write count stays 0, so the 200000 must be taken from the split. With the input that
  // makes a context of 201000, over the tier.
  hour.cache_creation = CacheCreation{0, 200000};
  EXPECT_NEAR(with_pricing(hour, sonnet), 1000 * 6e-6 + 200000 * 12e-6, 1e-12);
}

TEST(CostPrice, ModesAndModels) {
  const auto& table = pricing::embedded();
  Usage u = tokens(1000, 500, 10000, 2000);
  auto cost = [&](std::optional<std::string_view> model, const Usage& usage,
                  std::optional<double> logged, Mode mode) { return price(model, usage, logged, mode, table); };
  const double computed = 0.021;

  // std::get throws if price returned Unpriced, so these checks also show that a cost was found.
  // In Auto a logged cost is taken as it is, even 0.0 and even for a model the table lacks.
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.5, Mode::Auto)), 0.5);
  EXPECT_EQ(std::get<double>(cost("unknown-model", u, 0.5, Mode::Auto)), 0.5);
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.0, Mode::Auto)), 0.0);
  EXPECT_NEAR(std::get<double>(cost("claude-sonnet-4", u, 0.5, Mode::Calculate)), computed, 1e-12);
  EXPECT_NEAR(std::get<double>(cost("claude-sonnet-4", u, std::nullopt, Mode::Auto)), computed, 1e-12);
  // Display does not fall back to the table: with nothing logged the cost is 0.0.
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, std::nullopt, Mode::Display)), 0.0);
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.25, Mode::Display)), 0.25);

  // A missing model and the synthetic one cost nothing and are not reported as Unpriced.
  for (Mode mode : {Mode::Auto, Mode::Calculate}) {
    EXPECT_EQ(std::get<double>(cost("<synthetic>", u, std::nullopt, mode)), 0.0);
    EXPECT_EQ(std::get<double>(cost(std::nullopt, u, std::nullopt, mode)), 0.0);
  }
  EXPECT_EQ(std::get<Unpriced>(cost("mystery-9", u, std::nullopt, Mode::Calculate)).model, "mystery-9");
  // With no tokens there is nothing to price, so even an unknown model gives 0.0. Tokens found
  // only in the split do count, which is why the next case is Unpriced again.
  EXPECT_EQ(std::get<double>(cost("mystery-9", Usage{}, std::nullopt, Mode::Calculate)), 0.0);
  Usage only_split;
  only_split.cache_creation = CacheCreation{0, 5};
  EXPECT_TRUE(std::holds_alternative<Unpriced>(cost("mystery-9", only_split, std::nullopt, Mode::Calculate)));
}

TEST(CostPrice, FastSpeed) {
  const auto& table = pricing::embedded();
  Usage u = tokens(1000, 1000, 0, 0);
  Usage fast = u;
  fast.speed = Speed::Fast;
  auto base = [&](const char* model) { return std::get<double>(price(model, u, std::nullopt, Mode::Calculate, table)); };
  auto quick = [&](const char* model) { return std::get<double>(price(model, fast, std::nullopt, Mode::Calculate, table)); };
  EXPECT_NEAR(quick("gpt-5.5"), 2.5 * base("gpt-5.5"), 1e-12);
  // A model that already has -fast in its name gets no factor on top, so both speeds cost the
  // same.
  EXPECT_NEAR(quick("claude-opus-4-8-fast"), base("claude-opus-4-8-fast"), 1e-12);
  EXPECT_NEAR(quick("claude-opus-4-6"), 6 * base("claude-opus-4-6"), 1e-12);
  // A logged cost is never multiplied.
  EXPECT_EQ(std::get<double>(price("gpt-5.5", fast, 1.0, Mode::Auto, table)), 1.0);
}

}  // namespace
}  // namespace usage::cost

namespace usage::cost {
namespace {

double exact_sum(const std::vector<double>& costs) {
  Sum s;
  for (double c : costs) s.add(c);
  return s.value();
}

// Expected values are the correctly rounded sums of the doubles as given.
TEST(CostSum, IsTheNearestDoubleOfTheExactSum) {
  // In "cancelling", 1e16 + 1.0 rounds back to 1e16, so a plain sum would end at 0. From 2^53 on
  // doubles are 2 apart: adding 1 lands midway and goes to the even neighbour, until a further
  // 1e-9 decides it upwards.
  struct Case {
    const char* name;
    std::vector<double> costs;
    double expected;
  } cases[] = {
      {"empty", {}, 0.0},
      {"ten tenths", std::vector<double>(10, 0.1), 1.0},
      {"two tenths", {0.1, 0.2}, 0.30000000000000004},
      {"cancelling", {1e16, 1.0, -1e16}, 1.0},
      {"signed prices", {3e-6, -1e-6, -2e-6}, 2.117582368135751e-22},
      {"many small", std::vector<double>(1000, 1e-9), 1.0000000000000002e-06},
      {"tie to even, down", {9007199254740992.0, 1.0}, 9007199254740992.0},
      {"tie to even, up", {9007199254740994.0, 1.0}, 9007199254740996.0},
      {"past a tie", {9007199254740992.0, 1.0, 1e-9}, 9007199254740994.0},
      {"negative total", {-0.5, -0.25, 0.125}, -0.625},
  };
  for (const Case& c : cases) EXPECT_EQ(exact_sum(c.costs), c.expected) << c.name;
}

TEST(CostSum, OrderAndGroupingDoNotChangeTheValue) {
  std::vector<double> costs;
  for (int i = 1; i <= 2000; ++i)
    costs.push_back((i % 7) * 3e-6 * 1000 + (i % 11) * 15e-6 * 357 + (i % 5) * 0.3e-6 * 12345);
  // A plain running sum gives 86.36400000000005 forwards and 86.36400000000008 backwards.
  EXPECT_EQ(exact_sum(costs), 86.364);
  std::vector<double> backwards(costs.rbegin(), costs.rend());
  EXPECT_EQ(exact_sum(backwards), 86.364);
  Sum parts[3];
  // Deals the costs out in turn and merges the parts in another order, so += has to carry over
  // what each part knows beyond its rounded value.
  for (std::size_t i = 0; i < costs.size(); ++i) parts[i % 3].add(costs[i]);
  Sum merged = parts[2];
  merged += parts[0];
  merged += parts[1];
  EXPECT_EQ(merged.value(), 86.364);
}

TEST(CostSum, NonFiniteCostsBehaveAsInAPlainSum) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(exact_sum({1.0, inf}), inf);
  EXPECT_EQ(exact_sum({-inf, 2.0}), -inf);
  EXPECT_TRUE(std::isnan(exact_sum({inf, -inf})));
  EXPECT_TRUE(std::isnan(exact_sum({1.0, std::numeric_limits<double>::quiet_NaN()})));
  // The two infinities meet only in the merge, which must give NaN just as adding them to one Sum
  // does. NaN is unequal to itself, hence isnan instead of EXPECT_EQ.
  Sum a(inf), b(-inf);
  a += b;
  EXPECT_TRUE(std::isnan(a.value()));
}

}  // namespace
}  // namespace usage::cost
