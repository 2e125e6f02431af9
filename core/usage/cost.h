// The cost of one usage record: prices applied to token counts, and the report's cost mode,
// which decides between the cost the agent logged and the computed one.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace usage::entry {
struct Usage;
}
namespace usage::pricing {
struct Pricing;
class PricingMap;
}  // namespace usage::pricing

namespace usage::cost {

// Which cost counts for a record.
enum class Mode {
  Auto = 0,       // the logged cost when there is one, else the computed cost
  Calculate = 1,  // always the computed cost
  Display = 2,    // the logged cost, else 0
};

// A model the table cannot resolve, for a record that has tokens.
struct Unpriced {
  std::string model;
  bool operator==(const Unpriced&) const = default;
};

// The cost in US dollars of the token counts at one entry's prices, with the context tier and
// 1-hour cache writes at twice the input price.
double with_pricing(const entry::Usage& usage, const pricing::Pricing& pricing);

// The cost of a record by the mode: the logged cost, or the computed cost of its model (times
// the fast multiplier for fast records whose model name does not already end in "-fast").
std::variant<double, Unpriced> price(const std::optional<std::string_view>& model,
                                     const entry::Usage& usage,
                                     std::optional<double> logged_cost, Mode mode,
                                     const pricing::PricingMap& prices);

// As `price`, with the model's table entry already looked up: `found` is what
// `prices.find(*model)` gives, so that a reader looks each model up once, not once per record.
std::variant<double, Unpriced> price_found(const std::optional<std::string_view>& model,
                                           const entry::Usage& usage,
                                           std::optional<double> logged_cost, Mode mode,
                                           const std::optional<pricing::Pricing>& found);

// An exact sum of costs: every added double is kept to the last bit in a 256-bit fixed-point
// integer (units of 2^-128 dollars, up to 2^127), so the sum is the same whatever the order of the
// additions or the grouping of partial sums, and `value` is the double nearest the exact sum
// (ties to even). Costs smaller than 2^-75 dollars, far below any price, are rounded to the
// unit. An infinite or NaN cost makes the value infinite or NaN, as a plain sum would.
class Sum {
 public:
  Sum() = default;
  explicit Sum(double cost) { add(cost); }
  void add(double cost);
  Sum& operator+=(const Sum& other);
  double value() const;
  bool operator==(const Sum&) const = default;

  // The exact state, for a cache that stores partial sums: the four limbs (least significant
  // first) and the flags of infinite and NaN additions. `of` rebuilds the same sum.
  const std::array<std::uint64_t, 4>& limbs() const { return limbs_; }
  std::uint8_t special() const { return special_; }
  static Sum of(const std::array<std::uint64_t, 4>& limbs, std::uint8_t special) {
    Sum s;
    s.limbs_ = limbs;
    s.special_ = special & 7;
    return s;
  }

 private:
  std::array<std::uint64_t, 4> limbs_{};  // two's complement, least significant first
  std::uint8_t special_ = 0;              // bits: 1 +infinity, 2 -infinity, 4 NaN
};

}  // namespace usage::cost
