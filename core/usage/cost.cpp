#include "usage/cost.h"

#include <limits>

#include "usage/entry.h"
#include "usage/pricing.h"

namespace usage::cost {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

double with_pricing(const entry::Usage& usage, const pricing::Pricing& p) {
  std::uint64_t writes_5m = usage.cache_creation_input_tokens;
  std::uint64_t writes_1h = 0;
  if (usage.cache_creation) {
    writes_5m = usage.cache_creation->ephemeral_5m_input_tokens;
    writes_1h = usage.cache_creation->ephemeral_1h_input_tokens;
  }
  std::uint64_t context = saturating_add(
      saturating_add(saturating_add(usage.input_tokens, usage.cache_read_input_tokens), writes_5m),
      writes_1h);
  bool tier = p.tier_size && context > *p.tier_size;
  double input = tier && p.tier_input ? *p.tier_input : p.input;
  double output = tier && p.tier_output ? *p.tier_output : p.output;
  double cache_write = tier && p.tier_cache_write ? *p.tier_cache_write : p.cache_write;
  double cache_read = tier && p.tier_cache_read ? *p.tier_cache_read : p.cache_read;
  return input * static_cast<double>(usage.input_tokens) +
         output * static_cast<double>(usage.output_tokens) +
         cache_write * static_cast<double>(writes_5m) +
         2.0 * input * static_cast<double>(writes_1h) +
         cache_read * static_cast<double>(usage.cache_read_input_tokens);
}

namespace {

std::variant<double, Unpriced> priced_by(const std::optional<std::string_view>& model,
                                         const entry::Usage& usage,
                                         const std::optional<pricing::Pricing>& entry) {
  if (!entry) {
    bool writes = usage.cache_creation ? (usage.cache_creation->ephemeral_5m_input_tokens != 0 ||
                                          usage.cache_creation->ephemeral_1h_input_tokens != 0)
                                       : usage.cache_creation_input_tokens != 0;
    if (usage.input_tokens == 0 && usage.output_tokens == 0 &&
        usage.cache_read_input_tokens == 0 && !writes)
      return 0.0;
    return Unpriced{std::string(*model)};
  }
  double multiplier =
      usage.speed == entry::Speed::Fast && !model->ends_with("-fast") ? entry->fast : 1.0;
  return multiplier * with_pricing(usage, *entry);
}

}  // namespace

std::variant<double, Unpriced> price(const std::optional<std::string_view>& model,
                                     const entry::Usage& usage,
                                     std::optional<double> logged_cost, Mode mode,
                                     const pricing::PricingMap& prices) {
  if (mode == Mode::Display) return logged_cost.value_or(0.0);
  if (mode == Mode::Auto && logged_cost) return *logged_cost;
  if (!model || *model == "<synthetic>") return 0.0;
  return priced_by(model, usage, prices.find(*model));
}

std::variant<double, Unpriced> price_found(const std::optional<std::string_view>& model,
                                           const entry::Usage& usage,
                                           std::optional<double> logged_cost, Mode mode,
                                           const std::optional<pricing::Pricing>& found) {
  if (mode == Mode::Display) return logged_cost.value_or(0.0);
  if (mode == Mode::Auto && logged_cost) return *logged_cost;
  if (!model || *model == "<synthetic>") return 0.0;
  return priced_by(model, usage, found);
}

}  // namespace usage::cost
