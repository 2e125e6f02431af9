// What the multiplexer client tests share: a checked JSON parse and the recorded snapshot.
#pragma once
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace mulvo_test {

// `text` parsed; text that is not JSON fails the test and gives null.
inline jsonio::Json parse(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : jsonio::Json();
}

// The recorded snapshot of a session (fixtures/snapshot.json), as text.
inline std::string snapshot_fixture() {
  return testing_support::read_file(testing_support::tests_dir() / "core/mulvo/fixtures/snapshot.json");
}

}  // namespace mulvo_test
