// Random bytes through the readers of git's output and the path check: every input gets an
// answer, and the answers keep their promises.
#include <gtest/gtest.h>

#include <random>

#include "core/git/parse.h"

namespace {

std::string random_bytes(std::mt19937& rng, std::size_t max) {
  // Mostly the bytes these formats are made of, so records and fields really form.
  static const std::string alphabet = std::string("12u?#!. \t\0/-:abMRDU+", 21);
  std::string s(rng() % max, '\0');
  for (auto& c : s) c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
  return s;
}

TEST(GitFuzz, ReadersAndPathCheckAnswerEveryInput) {
  std::mt19937 rng(19);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = random_bytes(rng, 400);
    git::parse::Changes c;
    git::parse::porcelain(bytes, c);
    EXPECT_LE(c.files.size(), git::parse::MAX_FILES);
    for (const auto& f : c.files) {
      if (f.staged) { EXPECT_EQ(f.staged->size(), 1u); }
      if (f.unstaged) { EXPECT_EQ(f.unstaged->size(), 1u); }
    }
    (void)git::parse::numstat(bytes);
    auto checked = git::parse::check_path(bytes);
    if (checked) {
      EXPECT_FALSE(bytes.empty());
      EXPECT_EQ(bytes.find('\0'), std::string::npos);
      EXPECT_TRUE(bytes.front() != '/' && bytes.front() != '-' && bytes.front() != ':');
      EXPECT_EQ(("/" + bytes + "/").find("/../"), std::string::npos);
    }
    (void)git::parse::binary_diff(bytes);
  }
}

}  // namespace
