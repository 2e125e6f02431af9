// The codes of the failure kinds: each kind has its own, and reading a code gives its kind back.
#include <gtest/gtest.h>

#include <set>

#include "core/fault.h"

namespace {

TEST(Fault, EveryKindHasItsOwnCodeThatReadsBack) {
  std::set<std::string_view> seen;
  for (int k = 0; k <= static_cast<int>(fault::Kind::upstream_invalid); ++k) {
    const auto kind = static_cast<fault::Kind>(k);
    const std::string_view code = fault::code(kind);
    EXPECT_TRUE(seen.insert(code).second) << code;
    EXPECT_EQ(fault::from_code(code), kind) << code;
  }
  EXPECT_EQ(fault::code(fault::Kind::other), "error");
  for (std::string_view unknown : {"", "unknown", "Not_found", "not_found "})
    EXPECT_EQ(fault::from_code(unknown), fault::Kind::other) << unknown;
  const fault::Error wrapped = fault::Error("no device x", fault::Kind::not_found).wrapped("pairing: ");
  EXPECT_EQ(wrapped.message(), "pairing: no device x");
  EXPECT_EQ(wrapped.code(), "not_found");
}

}  // namespace
