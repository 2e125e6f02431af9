#include "usage/cost.h"

#include <gtest/gtest.h>

#include "usage/entry.h"
#include "usage/pricing.h"

namespace usage::cost {
namespace {

using entry::CacheCreation;
using entry::Speed;
using entry::Usage;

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
  EXPECT_NEAR(with_pricing(tokens(1000, 500, 10000, 2000), sonnet), 0.021, 1e-12);
  // A context exactly at the tier size stays at base prices; one token more switches.
  EXPECT_NEAR(with_pricing(tokens(150000, 1000, 50000, 0), sonnet), 0.48, 1e-12);
  EXPECT_NEAR(with_pricing(tokens(150000, 1000, 50001, 0), sonnet), 0.9525006, 1e-12);

  Usage split = tokens(1000, 0, 0, 3000);
  split.cache_creation = CacheCreation{1000, 2000};
  EXPECT_NEAR(with_pricing(split, sonnet), 0.01875, 1e-12);
  EXPECT_NEAR(with_pricing(tokens(1000, 0, 0, 3000), sonnet), 0.01425, 1e-12);

  // 1-hour writes count toward the context and cost twice the tier's input price.
  Usage hour = tokens(1000, 0, 0, 0);
  hour.cache_creation = CacheCreation{0, 200000};
  EXPECT_NEAR(with_pricing(hour, sonnet), 1000 * 6e-6 + 200000 * 12e-6, 1e-12);
}

TEST(CostPrice, ModesAndModels) {
  const auto& table = pricing::embedded();
  Usage u = tokens(1000, 500, 10000, 2000);
  auto cost = [&](std::optional<std::string_view> model, const Usage& usage,
                  std::optional<double> logged, Mode mode) { return price(model, usage, logged, mode, table); };
  const double computed = 0.021;

  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.5, Mode::Auto)), 0.5);
  EXPECT_EQ(std::get<double>(cost("unknown-model", u, 0.5, Mode::Auto)), 0.5);
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.0, Mode::Auto)), 0.0);
  EXPECT_NEAR(std::get<double>(cost("claude-sonnet-4", u, 0.5, Mode::Calculate)), computed, 1e-12);
  EXPECT_NEAR(std::get<double>(cost("claude-sonnet-4", u, std::nullopt, Mode::Auto)), computed, 1e-12);
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, std::nullopt, Mode::Display)), 0.0);
  EXPECT_EQ(std::get<double>(cost("claude-sonnet-4", u, 0.25, Mode::Display)), 0.25);

  for (Mode mode : {Mode::Auto, Mode::Calculate}) {
    EXPECT_EQ(std::get<double>(cost("<synthetic>", u, std::nullopt, mode)), 0.0);
    EXPECT_EQ(std::get<double>(cost(std::nullopt, u, std::nullopt, mode)), 0.0);
  }
  EXPECT_EQ(std::get<Unpriced>(cost("mystery-9", u, std::nullopt, Mode::Calculate)).model, "mystery-9");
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
  EXPECT_NEAR(quick("claude-opus-4-8-fast"), base("claude-opus-4-8-fast"), 1e-12);
  EXPECT_NEAR(quick("claude-opus-4-6"), 6 * base("claude-opus-4-6"), 1e-12);
  // A logged cost is never multiplied.
  EXPECT_EQ(std::get<double>(price("gpt-5.5", fast, 1.0, Mode::Auto, table)), 1.0);
}

}  // namespace
}  // namespace usage::cost
