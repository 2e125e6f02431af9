// Equality of the short texts a report compares once per record (day keys, model names,
// provider names), without a library call for each: most are under 16 bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

namespace usage {

inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data() || n == 0) return true;
  if (n >= 8 && n <= 16) {
    // Two eight-byte words that cover the text: its first eight bytes and its last eight.
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace usage
