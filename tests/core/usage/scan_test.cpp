#include "core/usage/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "tests/support/tempdir.h"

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
  const std::string_view needles[] = {"token_count", "turn_context", "thread_settings_applied"};
  AnyFinder finder({needles[0], needles[1], needles[2]});
  std::mt19937 rng(11);
  // Short texts and texts long enough for the 32-byte steps, with needles near both ends, cut
  // off at the end, overlapping, and searched from every few positions.
  for (int round = 0; round < 1500; ++round) {
    std::string hay = random_text(rng, rng() % (round % 2 ? 120 : 400), "tokn_cuxrh");
    for (int k = 0; k < round % 4; ++k) {
      std::string_view n = needles[rng() % 3];
      hay.insert(rng() % (hay.size() + 1), n.substr(0, rng() % 3 == 0 ? rng() % n.size() : n.size()));
    }
    for (std::size_t from = 0; from <= hay.size(); from += 1 + rng() % 29) {
      std::size_t want = std::string_view::npos;
      for (std::string_view n : needles) want = std::min(want, std::string_view(hay).find(n, from));
      ASSERT_EQ(finder.find(hay, from), want) << hay << " from " << from;
    }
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

// Ranges that tile a file hand out each of its lines once, whole, to the range where the line
// begins: every cut (inside a line, on a line feed, inside a line longer than a chunk), and the
// tilings `ranges` makes.
TEST(ReadRange, TilingRangesHandOutEveryLineOnce) {
  testing_support::TempDir dir;
  std::string text = "a\n\n" + std::string(300, 'b') + "\nccc\n" + std::string(70, 'd') + "\nend";
  testing_support::write_file(dir / "f", text);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t size = text.size();
  auto read = [&](std::uint64_t begin, std::uint64_t end, std::size_t chunk) {
    std::string seen;
    read_range(fd, begin, end, chunk, [&](std::string_view block) {
      EXPECT_TRUE(block.ends_with('\n') || block.ends_with("end")) << block;
      seen += block;
    });
    return seen;
  };
  for (std::size_t chunk : {1u, 5u, 64u, 4096u})
    for (std::uint64_t cut = 0; cut <= size; ++cut) {
      std::string first = read(0, cut, chunk), second = read(cut, UINT64_MAX, chunk);
      ASSERT_EQ(first + second, text) << "chunk " << chunk << ", cut at " << cut;
      // The first range ends with the line that holds the byte before the cut.
      if (cut > 0) {
        EXPECT_GE(first.size(), cut) << cut;
      }
    }
  for (std::uint64_t piece : {1u, 2u, 9u, 100u, 1000u}) {
    auto tiles = ranges(size, piece);
    ASSERT_EQ(tiles.front().first, 0u);
    ASSERT_EQ(tiles.back().second, size);
    std::string seen;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      if (k > 0) {
        ASSERT_EQ(tiles[k].first, tiles[k - 1].second);
      }
      EXPECT_LE(tiles[k].second - tiles[k].first, piece);
      seen += read(tiles[k].first, tiles[k].second, 16);
    }
    EXPECT_EQ(seen, text) << piece;
  }
  EXPECT_TRUE(ranges(0, 10).empty());
  ::close(fd);
}

// A line longer than the bound is dropped while it is read, wherever it stands and however it is
// cut into reads and ranges; the lines around it are handed out as they are.
TEST(ReadRange, DropsLinesLongerThanTheBound) {
  constexpr std::size_t bound = 16;
  const std::string nuls(1000, '\0'), long_text(bound + 1, 'x'), fits(bound, 'y');
  struct Case {
    const char* name;
    std::string text, kept;
  };
  const std::vector<Case> cases = {
      {"first", nuls + "\na\nb\n", "a\nb\n"},
      {"between", "a\n" + nuls + "\nb\n", "a\nb\n"},
      {"just over the bound", "a\n" + long_text + "\n" + fits + "\nb", "a\n" + fits + "\nb"},
      {"last, with no line feed", "a\nb\n" + nuls, "a\nb\n"},
      {"two in a row", "a\n" + nuls + "\n" + nuls + "\nb\n", "a\nb\n"},
      {"all of the file", nuls, ""},
  };
  testing_support::TempDir dir;
  for (const Case& c : cases) {
    testing_support::write_file(dir / "f", c.text);
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto read = [&](std::uint64_t begin, std::uint64_t end, std::size_t chunk) {
      std::string seen;
      read_range(fd, begin, end, chunk, [&](std::string_view block) { seen += block; }, bound);
      return seen;
    };
    for (std::size_t chunk : {1u, 7u, 64u, 4096u}) {
      std::string whole;
      read_blocks(fd, chunk, [&](std::string_view block) { whole += block; }, bound);
      EXPECT_EQ(whole, c.kept) << c.name << ", chunk " << chunk;
      for (std::uint64_t cut = 0; cut <= c.text.size(); cut += 1 + cut % 5)
        ASSERT_EQ(read(0, cut, chunk) + read(cut, UINT64_MAX, chunk), c.kept)
            << c.name << ", chunk " << chunk << ", cut at " << cut;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace usage::scan
