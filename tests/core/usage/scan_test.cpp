#include "usage/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "support/tempdir.h"

namespace usage::scan {
namespace {

// Texts made of few letters so that partial matches are everywhere.
std::string random_text(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
  std::string s(n, ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

TEST(Finder, AgreesWithPlainSearch) {
  std::mt19937 rng(7);
  for (std::string_view needle : {std::string_view("\"usage\":{"), std::string_view("ab"),
                                  std::string_view("token_count"), std::string_view("a_b_a")}) {
    Finder finder(needle);
    std::string alphabet = std::string(needle) + "x";
    for (int round = 0; round < 300; ++round) {
      std::string hay = random_text(rng, rng() % 200, alphabet);
      for (std::size_t from = 0; from <= hay.size(); from += 7)
        ASSERT_EQ(finder.find(hay, from), std::string_view(hay).find(needle, from))
            << needle << " in " << hay << " from " << from;
    }
  }
}

TEST(AnyFinder, FindsTheEarliestOfSeveralNeedles) {
  AnyFinder finder({"token_count", "turn_context", "thread_settings_applied"}, '_');
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    std::string hay = random_text(rng, rng() % 120, "tokn_cuxr");
    if (round % 3 == 0) hay.insert(rng() % (hay.size() + 1), round % 2 ? "turn_context" : "token_count");
    std::size_t want = std::string_view::npos;
    for (std::string_view n : {"token_count", "turn_context", "thread_settings_applied"})
      want = std::min(want, std::string_view(hay).find(n));
    ASSERT_EQ(finder.find(hay), want) << hay;
  }
}

TEST(ReadBlocks, HandsOutCompleteLinesWhateverTheChunkSize) {
  testing_support::TempDir dir;
  std::string text;
  for (int i = 0; i < 50; ++i) text += std::string(static_cast<std::size_t>(i * 37 % 200), 'a' + i % 26) + "\n";
  text += "last line without a line feed";
  testing_support::write_file(dir / "f", text);
  for (std::size_t chunk : {1u, 3u, 64u, 4096u}) {
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string seen;
    read_blocks(fd, chunk, [&](std::string_view block) {
      EXPECT_TRUE(block.ends_with('\n') || block.ends_with("feed"));
      seen += block;
    });
    ::close(fd);
    EXPECT_EQ(seen, text) << chunk;
  }
  std::vector<std::string> lines;
  lines_with(std::string_view("x\nab needle\n\nneedle needle\nz"), Finder("needle"),
             [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"ab needle", "needle needle"}));
}

}  // namespace
}  // namespace usage::scan
