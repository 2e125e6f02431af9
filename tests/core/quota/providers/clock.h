// The provider tests' fixed clock: every reading is taken at NOW.
#pragma once
#include <cstdint>

namespace quota_providers_test {

inline constexpr std::int64_t NOW = 1'900'000'000;

}  // namespace quota_providers_test
