/*
 * Checks the price table in two ways: against the embedded catalogue, whose row counts and chosen
 * prices are pinned, and against small JSON documents written in the tests to reach single parsing
 * rules. A document goes through PricingMap::from_json, which gives either a table or an error,
 * and find then turns a model name into an optional price entry. The embedded table is reached
 * through embedded() and is only read here, so the tests need no order among themselves. A change
 * to the catalogue data has to be matched by the pinned numbers.
 */
#include "core/usage/pricing.h"

#include <gtest/gtest.h>

#include "core/jsonio.h"

namespace usage::pricing {
namespace {

TEST(PriceDocument, HasTheCatalogueShape) {
  auto doc = jsonio::parse(embedded_document());
  ASSERT_TRUE(doc.has_value());
  const auto& models = (*doc)["models"];
  std::size_t exact_only = 0, tiers = 0, tier_200k = 0, tier_272k = 0, no_write = 0, no_read = 0;
  for (const auto& [name, record] : models.items()) {
    // A row without the field counts as not exact-only.
    if (record.value("exactOnly", false)) ++exact_only;
    const auto& cost = record["cost"];
    if (cost.contains("tiers") && !cost["tiers"].empty()) {
      ++tiers;
      // With one tier at most in a row, looking at index 0 below covers the whole list.
      ASSERT_EQ(cost["tiers"].size(), 1u) << name;
      const auto& bound = cost["tiers"][0]["tier"];
      EXPECT_EQ(bound["type"], "context") << name;
      if (bound["size"] == 200000) ++tier_200k;
      if (bound["size"] == 272000) ++tier_272k;
    }
    if (!cost.contains("cache_write")) ++no_write;
    if (!cost.contains("cache_read")) ++no_read;
  }
  EXPECT_EQ(models.size(), 178u);
  EXPECT_EQ(exact_only, 119u);
  EXPECT_EQ(tiers, 34u);
  // The two sizes add up to the tier count, 10 + 24 = 34, so no row has a tier of another size.
  EXPECT_EQ(tier_200k, 10u);
  EXPECT_EQ(tier_272k, 24u);
  EXPECT_EQ(no_write, 82u);
  EXPECT_EQ(no_read, 27u);
  // Equal to the raw row count, so no catalogue row was dropped while the table was built, as a
  // row priced at zero would be.
  EXPECT_EQ(embedded().size(), 178u);
  // The table is built without the check for repeated fields: the document passes it.
  auto checked = PricingMap::from_json(embedded_document());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->size(), embedded().size());
  EXPECT_EQ((*doc)["fastMultipliers"]["exact"].size(), 14u);
  EXPECT_EQ((*doc)["fastMultipliers"]["normalized_prefix"].size(), 3u);
}

// The document gives prices per million tokens while an entry holds them per single token, so a
// listed 3 is stored as 0.000003 and multiplied back here for comparison.
constexpr double M = 1'000'000.0;

TEST(PriceDocument, TellingRows) {
  const auto& t = embedded();
  auto sonnet = t.find("claude-sonnet-4");
  ASSERT_TRUE(sonnet);
  EXPECT_DOUBLE_EQ(sonnet->input * M, 3);
  EXPECT_DOUBLE_EQ(sonnet->output * M, 15);
  EXPECT_DOUBLE_EQ(sonnet->cache_write * M, 3.75);
  EXPECT_DOUBLE_EQ(sonnet->cache_read * M, 0.3);
  EXPECT_EQ(sonnet->tier_size, 200000u);
  EXPECT_DOUBLE_EQ(*sonnet->tier_input * M, 6);
  EXPECT_DOUBLE_EQ(*sonnet->tier_output * M, 22.5);
  EXPECT_DOUBLE_EQ(*sonnet->tier_cache_write * M, 7.5);
  EXPECT_DOUBLE_EQ(*sonnet->tier_cache_read * M, 0.6);

  auto opus = t.find("claude-opus-4-6@default");
  ASSERT_TRUE(opus);
  EXPECT_DOUBLE_EQ(opus->input * M, 5);
  EXPECT_DOUBLE_EQ(*opus->tier_output * M, 37.5);
  EXPECT_DOUBLE_EQ(opus->fast, 6.0);

  // The "-fast" name has a price of its own and a multiplier of 1, while the plain name carries
  // the multiplier 2. This is not so for every "-fast" name: claude-opus-4-8-fast, looked up
  // further down, gives 2.
  auto fable = t.find("claude-fable-5-2");
  auto fable_fast = t.find("claude-fable-5-2-fast");
  ASSERT_TRUE(fable && fable_fast);
  EXPECT_DOUBLE_EQ(fable->cache_read * M, 0.2);
  EXPECT_FALSE(fable->tier_size);
  EXPECT_DOUBLE_EQ(fable_fast->input * M, 16);
  EXPECT_DOUBLE_EQ(fable->fast, 2.0);
  EXPECT_DOUBLE_EQ(fable_fast->fast, 1.0);

  auto gpt5 = t.find("gpt-5");
  ASSERT_TRUE(gpt5);
  EXPECT_DOUBLE_EQ(gpt5->cache_write * M, 1.25 * 1.25);  // derived: 1.25 x input
  EXPECT_TRUE(gpt5->cache_read_listed);

  auto gpt4 = t.find("gpt-4");
  ASSERT_TRUE(gpt4);
  // Both cache prices fit an input price of 30: 1.25 x 30 = 37.5 for writes and 0.1 x 30 = 3 for
  // reads. The flag below is false because the read price does not come from the document.
  EXPECT_DOUBLE_EQ(gpt4->cache_write * M, 37.5);
  EXPECT_DOUBLE_EQ(gpt4->cache_read * M, 3);
  EXPECT_FALSE(gpt4->cache_read_listed);

  auto turbo = t.find("gpt-3.5-turbo");
  ASSERT_TRUE(turbo);
  // A listed price of zero stays zero and is not replaced by a derived one; the flag is what tells
  // it from a missing price.
  EXPECT_EQ(turbo->cache_read, 0.0);
  EXPECT_TRUE(turbo->cache_read_listed);

  auto sol = t.find("gpt-5.6-sol");
  ASSERT_TRUE(sol);
  EXPECT_DOUBLE_EQ(sol->input * M, 4);
  EXPECT_EQ(sol->tier_size, 272000u);
  EXPECT_DOUBLE_EQ(*sol->tier_output * M, 30);
  auto sol62 = t.find("gpt-6.2-sol");
  ASSERT_TRUE(sol62);
  EXPECT_DOUBLE_EQ(*sol62->tier_cache_read * M, 0.2);
  auto realtime = t.find("gpt-realtime-2.1");
  ASSERT_TRUE(realtime);
  EXPECT_DOUBLE_EQ(realtime->output * M, 24);
  EXPECT_FALSE(realtime->tier_size);
}

// The names cover a date written with "-" where the row has "@", a date to be dropped, dots for
// hyphens, provider and region prefixes, a bracketed suffix and short aliases. "openai/gpt-5.1"
// must find nothing rather than fall back to the row of gpt-5, whose price would be wrong for it.
TEST(PriceLookup, ResolvesNamesAsAgentsWriteThem) {
  const auto& t = embedded();
  struct Case {
    const char* model;
    const char* row;  // the catalogue row whose entry is expected; null: none
  } cases[] = {
      {"claude-opus-4-6", "claude-opus-4-6"},
      {"gpt-5.3-spark", "gpt-5.3-codex-spark"},
      {"gpt-reserve", "gpt-5.6-luna"},
      {"claude-opus-4-1-20250805", "claude-opus-4-1@20250805"},
      {"claude-opus-4-6-20251101", "claude-opus-4-6"},
      {"gpt-5-2025-08-07", "gpt-5"},
      {"gpt-5.6-sol-2026-03-05", "gpt-5.6-sol"},
      {"anthropic/claude-opus-4.6", "claude-opus-4-6"},
      {"claude-opus-4.6", "claude-opus-4-6"},
      {"claude-opus-4-6[1m]", "claude-opus-4-6"},
      {"us.anthropic.claude-opus-4-6-v1:0", "claude-opus-4-6"},
      {"opus", "claude-opus-4@20250514"},
      {"sol", "gpt-6.1-sol"},
      {"20b", "gpt-oss-20b"},
      {"openai/gpt-5.1", nullptr},
      {"no-such-model", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = t.find(c.model);
    if (c.row == nullptr) {
      EXPECT_FALSE(got) << c.model;
      continue;
    }
    auto want = t.find(c.row);
    // Checked before the result itself, so that a row name gone from the catalogue is reported as
    // such and not as a failed lookup.
    ASSERT_TRUE(want) << c.row;
    ASSERT_TRUE(got) << c.model;
    EXPECT_EQ(got->input, want->input) << c.model;
    EXPECT_EQ(got->output, want->output) << c.model;
    EXPECT_EQ(got->fast, want->fast) << c.model;
  }
  // The alias's row and its fast multiplier.
  EXPECT_DOUBLE_EQ(t.find("gpt-reserve")->fast, 2.0);
  EXPECT_DOUBLE_EQ(t.find("claude-opus-4-8-fast")->fast, 2.0);
  EXPECT_DOUBLE_EQ(t.find("gpt-5.5")->fast, 2.5);
}

TEST(PriceLookup, ContainsKeyAndDateSuffix) {
  // What follows the key decides: "-5" or ".1" makes another version and is refused, while an
  // eight-digit date, ".x" or a lone "-" is accepted. Before the key a "/" is a boundary but a
  // letter is not.
  EXPECT_FALSE(contains_key("claude-opus-4-5", "claude-opus-4"));
  EXPECT_TRUE(contains_key("claude-opus-4-20250514", "claude-opus-4"));
  EXPECT_TRUE(contains_key("anthropic/claude-opus-4", "claude-opus-4"));
  EXPECT_FALSE(contains_key("xclaude-opus-4", "claude-opus-4"));
  EXPECT_FALSE(contains_key("openai/gpt-5.1", "gpt-5"));
  EXPECT_TRUE(contains_key("gpt-5.x", "gpt-5"));
  EXPECT_TRUE(contains_key("gpt-5-", "gpt-5"));
  EXPECT_EQ(without_date_suffix("gpt-5-2025-08-07"), "gpt-5");
  EXPECT_EQ(without_date_suffix("claude-opus-4-20250514"), "claude-opus-4");
  EXPECT_EQ(without_date_suffix("x-20250514"), "x");
  // Removing the date would leave an empty name, so the text is kept whole.
  EXPECT_EQ(without_date_suffix("-20250514"), "-20250514");
  // The month has one digit, so this is not taken for a date.
  EXPECT_EQ(without_date_suffix("model-2025-8-07"), "model-2025-8-07");
}

TEST(PriceDocument, TierChoiceAndSkippedRows) {
  // The first four tiers of "a" are passed over: size 0, no type, a type other than "context", and
  // a null tier. Of sizes 500, 300 and 300 the smallest wins although it is listed later, and of
  // the two equal ones the first, hence input 4 and not 3.
  auto table = PricingMap::from_json(R"({
    "fastMultipliers": {"exact": {}, "normalized_prefix": {}},
    "models": {
      "a": {"cost": {"input": 1, "output": 2, "tiers": [
        {"input": 9, "tier": {"type": "context", "size": 0}},
        {"input": 8, "tier": {"size": 100}},
        {"input": 7, "tier": {"type": "tokens", "size": 100}},
        {"input": 6, "tier": null},
        {"input": 5, "tier": {"type": "context", "size": 500}},
        {"input": 4, "output": null, "tier": {"type": "context", "size": 300}},
        {"input": 3, "tier": {"type": "context", "size": 300}}]}},
      "free": {"cost": {"input": 0, "output": 0}},
      "x.1@eu": {"cost": {"input": 1, "output": 1}, "exactOnly": true},
      "x-1-eu": {"cost": {"input": 2, "output": 2}},
      "y.1": {"cost": {"input": 1, "output": 1}, "exactOnly": true},
      "y@1": {"cost": {"input": 2, "output": 2}, "exactOnly": true}
    }})");
  ASSERT_TRUE(table.has_value()) << table.error();
  auto a = table->find("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tier_size, 300u);
  EXPECT_DOUBLE_EQ(*a->tier_input * M, 4);
  // A null price in the chosen tier counts as absent; it is not filled from the later tier of the
  // same size.
  EXPECT_FALSE(a->tier_output);
  EXPECT_FALSE(table->find("free"));
  // Six rows are listed and "free", with input and output both 0, is left out.
  EXPECT_EQ(table->size(), 5u);
  // Two exact-only names with one normalized form are ambiguous: neither is found that way.
  EXPECT_FALSE(table->find("y-1"));
  EXPECT_TRUE(table->find("y.1"));
}

TEST(PriceDocument, RejectsMalformedDocuments) {
  // In order: no fastMultipliers, no output price, a price given as a string, a field repeated
  // within one cost, an exactOnly that is not a boolean, and text that is not JSON.
  const char* bad[] = {
      R"({"models": {}})",
      R"({"fastMultipliers": {"exact": {}, "normalized_prefix": {}}, "models": {"a": {"cost": {"input": 1}}}})",
      R"({"fastMultipliers": {"exact": {}, "normalized_prefix": {}}, "models": {"a": {"cost": {"input": "1", "output": 1}}}})",
      R"({"fastMultipliers": {"exact": {}, "normalized_prefix": {}}, "models": {"a": {"cost": {"input": 1, "output": 1, "input": 2}}}})",
      R"({"fastMultipliers": {"exact": {}, "normalized_prefix": {}}, "models": {"a": {"cost": {"input": 1, "output": 1}, "exactOnly": 1}}})",
      "not json",
  };
  for (const char* doc : bad) EXPECT_FALSE(PricingMap::from_json(doc).has_value()) << doc;
  // A repeated model name is not an error: the later row wins.
  auto twice = PricingMap::from_json(
      R"({"fastMultipliers": {"exact": {}, "normalized_prefix": {}}, "models": {"a": {"cost": {"input": 1, "output": 1}}, "a": {"cost": {"input": 3, "output": 1}}}})");
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_DOUBLE_EQ(twice->find("a")->input * M, 3);
}

}  // namespace
}  // namespace usage::pricing
