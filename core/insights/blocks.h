// Five-hour usage blocks of one provider, opening at the whole UTC hour of a block's first item,
// and the burn rate of a block that is still running.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/insights/fold.h"

namespace insights::blocks {

inline constexpr std::int64_t HOUR_MS = 3600000;
inline constexpr std::int64_t BLOCK_MS = 18000000;

struct Block {
  std::string provider;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int64_t last_ms = 0;
  usage::report::Tokens tokens;
  double cost = 0;
  std::uint64_t requests = 0;
  std::vector<std::string> models;
  bool active = false;
  bool operator==(const Block&) const = default;
};

struct Burn {
  std::string provider;
  double tokens_per_minute = 0;
  double cost_per_hour = 0;
  double remaining_minutes = 0;
  double projected_tokens = 0;
  double projected_cost = 0;
  bool operator==(const Burn&) const = default;
};

// The blocks of one provider's parts (fold.h), whatever their order.
std::pair<std::vector<Block>, std::optional<Burn>> blocks(const std::string& provider,
                                                          const std::vector<const fold::Part*>& parts,
                                                          std::int64_t now_ms);

}  // namespace insights::blocks
