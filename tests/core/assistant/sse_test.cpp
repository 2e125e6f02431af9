// The server-sent-events line splitter, fed whole and in random chunks.
#include <gtest/gtest.h>

#include <random>

#include "core/assistant/sse.h"

namespace {

using namespace assistant::sse;

struct Run {
  std::vector<std::string> data;
  int lines = 0;
  End end = End::more;
};

// Feeds `body` in chunks of the given sizes (the rest in one piece), then finishes.
Run feed(const std::string& body, const std::vector<std::size_t>& sizes, int stop_after = -1) {
  Run run;
  Splitter s;
  OnLine on = [&](std::optional<std::string_view> payload) {
    ++run.lines;
    if (payload) run.data.emplace_back(*payload);
    return run.lines != stop_after;
  };
  std::string_view rest = body;
  for (auto n : sizes) {
    if (rest.empty()) break;
    n = std::min(n, rest.size());
    run.end = s.feed(rest.substr(0, n), on);
    rest.remove_prefix(n);
    if (run.end != End::more) return run;
  }
  if (!rest.empty()) run.end = s.feed(rest, on);
  if (run.end == End::more) run.end = s.finish(on);
  return run;
}

TEST(Sse, DataLinesKeepAllButOneBlank) {
  const std::string body =
      "event: x\r\ndata:word\r\ndata:  two\n: comment\n\ndata:\nid: 3\ndata: {\"a\":1}\r\ndata: last";
  const std::vector<std::string> expected = {"word", " two", "", "{\"a\":1}", "last"};
  EXPECT_EQ(feed(body, {}).data, expected);
  // CR and LF split across chunks of every size give the same lines.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 40; ++i) sizes.push_back(1 + rng() % 6);
    auto run = feed(body, sizes);
    EXPECT_EQ(run.data, expected);
    EXPECT_EQ(run.end, End::more);
  }
  EXPECT_TRUE(feed("event: only\n\n", {}).data.empty());
}

TEST(Sse, ALineOfFourMebibytesPassesAndOneByteMoreDoesNot) {
  std::string fits = "data:" + std::string(MAX_LINE - 6, 'x') + "\n";
  ASSERT_EQ(fits.size(), MAX_LINE);
  auto ok = feed(fits + "data:next\n", {8192, 8192, 1 << 20});
  EXPECT_EQ(ok.end, End::more);
  ASSERT_EQ(ok.data.size(), 2u);
  EXPECT_EQ(ok.data[0].size(), MAX_LINE - 6);
  auto over = feed("data:" + std::string(MAX_LINE - 5, 'x') + "\n", {8192});
  EXPECT_EQ(over.end, End::too_large);
  EXPECT_TRUE(over.data.empty());
  EXPECT_EQ(feed("data:" + std::string(MAX_LINE, 'x'), {}).end, End::too_large);
  EXPECT_EQ(message(End::too_large), "Assistant reply too large");
}

TEST(Sse, BadTextAndStopsEndTheReading) {
  auto bad = feed("data: ok\ndata: \xff\ndata: never\n", {});
  EXPECT_EQ(bad.end, End::unreadable);
  EXPECT_EQ(bad.data, std::vector<std::string>{"ok"});
  EXPECT_EQ(message(End::unreadable), "Assistant reply is unreadable");
  auto stopped = feed("data: 1\ndata: 2\ndata: 3\n", {3, 3, 3}, 2);
  EXPECT_EQ(stopped.end, End::stopped);
  EXPECT_EQ(stopped.data, (std::vector<std::string>{"1", "2"}));
}

}  // namespace
