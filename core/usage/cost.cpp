/*
 * Prices a usage record in dollars and adds costs up in fixed point. `price` and `price_found`
 * choose between the logged and the computed cost and differ only in who looks up the table entry;
 * both end in `priced_by`, which scales the result of `with_pricing`. `Sum` does not depend on
 * pricing: `add` turns a double into a 256-bit integer, `value` turns the total back into a
 * double, and infinities and NaN are held as flags beside the limbs.
 */
#include "core/usage/cost.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/saturating.h"
#include "core/usage/entry.h"
#include "core/usage/pricing.h"

namespace usage::cost {
double with_pricing(const entry::Usage& usage, const pricing::Pricing& p) {
  std::uint64_t writes_5m = usage.cache_creation_input_tokens;
  std::uint64_t writes_1h = 0;
  // The breakdown replaces the flat count when present; without it all cache writes are priced at
  // the cache_write rate.
  if (usage.cache_creation) {
    writes_5m = usage.cache_creation->ephemeral_5m_input_tokens;
    writes_1h = usage.cache_creation->ephemeral_1h_input_tokens;
  }
  std::uint64_t context = saturating::sum({usage.input_tokens, usage.cache_read_input_tokens, writes_5m, writes_1h});
  // Output tokens do not count towards the context, and a context of exactly tier_size stays at
  // base prices. Past it, the whole record moves to the tier's prices, not just the excess; a
  // price the tier lacks falls back to the base one.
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

// `model` must hold a value, since it is dereferenced unchecked; both callers return earlier when
// it is empty. Without a table entry, a record with no tokens costs 0 and does not report its
// model as unpriced.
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
  // The logged cost wins before the model is looked at, so in Auto mode a record with an unknown
  // or absent model still counts its logged cost.
  if (mode == Mode::Auto && logged_cost) return *logged_cost;
  if (!model || *model == "<synthetic>") return 0.0;
  return priced_by(model, usage, prices.find(*model));
}

std::variant<double, Unpriced> price_found(const std::optional<std::string_view>& model,
                                           const entry::Usage& usage,
                                           std::optional<double> logged_cost, Mode mode,
                                           const std::optional<pricing::Pricing>& found) {
  // These checks mirror those in `price` and must stay in step, or the two would price the same
  // record differently.
  if (mode == Mode::Display) return logged_cost.value_or(0.0);
  if (mode == Mode::Auto && logged_cost) return *logged_cost;
  if (!model || *model == "<synthetic>") return 0.0;
  return priced_by(model, usage, found);
}

}  // namespace usage::cost

namespace usage::cost {
namespace {

constexpr int FRACTION_BITS = 128;  // the unit is 2^-128
constexpr int LIMB_BITS = 64;
using Limbs = std::array<std::uint64_t, 4>;

// Adds modulo 2^256. The carry out of the top limb is dropped, which is what lets two's complement
// negatives add like positives.
void add_limbs(Limbs& a, const Limbs& b) {
  unsigned __int128 carry = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    carry += static_cast<unsigned __int128>(a[i]) + b[i];
    a[i] = static_cast<std::uint64_t>(carry);
    carry >>= LIMB_BITS;
  }
}

Limbs negated(Limbs a) {
  for (auto& l : a) l = ~l;
  add_limbs(a, Limbs{1, 0, 0, 0});
  return a;
}

bool bit_at(const Limbs& a, int i) { return (a[static_cast<std::size_t>(i / LIMB_BITS)] >> (i % LIMB_BITS)) & 1; }

// True when any bit below position `i` is set.
bool any_below(const Limbs& a, int i) {
  for (int l = 0; l < i / LIMB_BITS; ++l)
    if (a[static_cast<std::size_t>(l)] != 0) return true;
  int rest = i % LIMB_BITS;
  return rest != 0 && (a[static_cast<std::size_t>(i / LIMB_BITS)] & ((std::uint64_t{1} << rest) - 1)) != 0;
}

// The 53 bits of `a` whose top is position `top` (bits below 0 read as zero).
std::uint64_t window(const Limbs& a, int top) {
  std::uint64_t out = 0;
  // Positions go negative when `top` is below 52; the zeros shifted in keep the top bit at bit 52
  // of the result.
  for (int i = top; i > top - 53; --i) out = (out << 1) | (i >= 0 && bit_at(a, i) ? 1 : 0);
  return out;
}

}  // namespace

void Sum::add(double cost) {
  if (std::isnan(cost)) {
    special_ |= 4;
    return;
  }
  if (std::isinf(cost)) {
    special_ |= cost > 0 ? 1 : 2;
    return;
  }
  if (cost == 0) return;
  int exp = 0;
  double m = std::frexp(std::fabs(cost), &exp);  // |cost| = m * 2^exp, 0.5 <= m < 1
  // A double has at most 53 significant bits, so this is an exact integer. For 1.0, m is 0.5 and
  // exp 1, giving mant 2^52 and shift 76: the set bit lands at 52 + 76 = 128, which is one dollar.
  auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
  int shift = exp - 53 + FRACTION_BITS;  // the position of the mantissa's lowest bit
  // Bit 255 is the sign, so the mantissa's top bit may reach 254 at most. Larger finite costs are
  // recorded as infinite.
  if (shift + 53 > 4 * LIMB_BITS - 1) {  // beyond 2^127 dollars: no cost comes near
    special_ |= cost > 0 ? 1 : 2;
    return;
  }
  if (shift < 0) {
    // Below the unit: rounded to the nearest unit (half up), a loss of at most 2^-129 dollars.
    mant = shift <= -64 ? 0 : (mant + (std::uint64_t{1} << (-shift - 1))) >> -shift;
    shift = 0;
  }
  Limbs part{};
  auto at = static_cast<std::size_t>(shift / LIMB_BITS);
  int offset = shift % LIMB_BITS;
  part[at] = mant << offset;
  // The mantissa can straddle two limbs. The offset test also avoids a shift by 64, which is
  // undefined.
  if (offset != 0 && at + 1 < part.size()) part[at + 1] = mant >> (LIMB_BITS - offset);
  // Negation comes after rounding the magnitude, so adding x and then -x cancels exactly.
  add_limbs(limbs_, cost < 0 ? negated(part) : part);
}

Sum& Sum::operator+=(const Sum& other) {
  add_limbs(limbs_, other.limbs_);
  special_ |= other.special_;
  return *this;
}

double Sum::value() const {
  // Infinities of both signs make 3, which is NaN just as inf - inf is.
  if ((special_ & 4) != 0 || special_ == 3) return std::numeric_limits<double>::quiet_NaN();
  if (special_ == 1) return std::numeric_limits<double>::infinity();
  if (special_ == 2) return -std::numeric_limits<double>::infinity();
  bool negative = (limbs_.back() >> (LIMB_BITS - 1)) != 0;
  // Rounding works on the magnitude, so a sum and its negative give results that differ only in
  // sign.
  Limbs a = negative ? negated(limbs_) : limbs_;
  int top = -1;
  for (int l = static_cast<int>(a.size()) - 1; l >= 0 && top < 0; --l)
    if (a[static_cast<std::size_t>(l)] != 0)
      top = l * LIMB_BITS + (LIMB_BITS - 1 - std::countl_zero(a[static_cast<std::size_t>(l)]));
  if (top < 0) return 0.0;
  std::uint64_t mant = window(a, top);
  int low = top - 52;  // the position of the mantissa's lowest bit
  // With `low` at 0 or less every bit fits and nothing is rounded. Otherwise exactly half rounds
  // up only an odd mantissa: 5 and a half becomes 6, 4 and a half stays 4. A carry to 2^53 needs
  // no renormalising, as a double holds it exactly.
  if (low > 0 && bit_at(a, low - 1) && (any_below(a, low - 1) || (mant & 1) != 0)) ++mant;  // ties to even
  double v = std::ldexp(static_cast<double>(mant), low - FRACTION_BITS);
  return negative ? -v : v;
}

}  // namespace usage::cost
