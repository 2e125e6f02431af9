#include "core/usage/same_text.h"

#include <gtest/gtest.h>

#include <string>

namespace usage {
namespace {

// Every length up to past the two-word compare, with one byte changed at each place: a compare
// that skips a byte (the middle of a 9- to 15-byte text, the tail of a short one) misses it.
TEST(SameText, EveryLengthAndEveryPlace) {
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string a(n, 'x');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string b = a;  // equal text at another address
    EXPECT_TRUE(same_text(a, b)) << n;
    EXPECT_TRUE(same_text(a, a)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string c = a;
      c[i] = '#';
      EXPECT_FALSE(same_text(a, c)) << n << " at " << i;
      EXPECT_FALSE(same_text(c, a)) << n << " at " << i;
    }
    EXPECT_FALSE(same_text(a, a + "y")) << n;
  }
  // A prefix at the same address is not the same text.
  const std::string day = "2025-05-03";
  EXPECT_FALSE(same_text(std::string_view(day).substr(0, 7), day));
}

}  // namespace
}  // namespace usage
