// Title shortening through a scripted `mulvo-title`: where it is looked for, what it is sent, and
// which answers count.
#include <gtest/gtest.h>

#include "core/jsonio.h"
#include "tests/support/tempdir.h"
#include "core/titles.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

// A helper that keeps its request in $REQUEST_FILE, prints $ANSWER and exits with $CODE.
const char* HELPER =
    "#!/bin/sh\ncat > \"$REQUEST_FILE\"\nprintf '%s' \"$ANSWER\"\n[ -n \"$LINGER\" ] && exec sleep 30\nexit "
    "\"${CODE:-0}\"\n";

// Declaration order matters here: the folder is built first because the variables below take their
// paths from it. No helper exists until a test calls install, so each test chooses where one can
// be found.
class Titles : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv request{"REQUEST_FILE", (dir / "request.json").string()};
  ScopedEnv code{"CODE", std::nullopt};
  ScopedEnv linger{"LINGER", std::nullopt};

  void install(const fs::path& folder) {
    write_file(folder / "mulvo-title", HELPER);
    fs::permissions(folder / "mulvo-title", fs::perms::owner_all);
  }
};

TEST_F(Titles, TheHelperIsOnlyLookedForInAbsoluteFolders) {
  EXPECT_FALSE(titles::helper());
  // With no helper to run, the result is an empty map rather than an error.
  EXPECT_TRUE(titles::shorten({"a"}).empty());
  // The current folder, reached through a relative PATH entry or a relative HOME, never counts.
  install(dir / "rel/bin");
  // These two copies are bait: PATH entry "bin" would reach the first from inside rel, and HOME
  // "." the second.
  install(dir / "rel/.local/bin");
  fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is saved above and put back before the
  // absolute lookups.
  fs::current_path(dir / "rel");
  {
    ScopedEnv relative_path("PATH", "bin::/usr/bin");
    ScopedEnv relative_home("HOME", ".");
    EXPECT_FALSE(titles::helper());
  }
  fs::current_path(cwd);
  // This folder is not on PATH, so the helper is found through HOME alone. Once a copy is also in
  // bin, the PATH one wins.
  install(dir / "home/.local/bin");
  EXPECT_EQ(titles::helper(), dir / "home/.local/bin/mulvo-title");
  install(dir / "bin");
  EXPECT_EQ(titles::helper(), dir / "bin/mulvo-title");
}

TEST_F(Titles, RequestAndAnswer) {
  install(dir / "bin");
  std::vector<std::string> many;
  // 100 characters go in, and the request keeps the first 80: the 20 x and 60 of the y.
  many.push_back(std::string(20, 'x') + std::string(80, 'y'));
  many.push_back(std::string(79, 'a') + "\xc3\xa9\xc3\xa9");  // 81 characters in 83 bytes
  // The list reaches 600 titles, but the request stops at 512, so the last one sent is t511.
  for (int i = 2; i < 600; ++i) many.push_back("t" + std::to_string(i));
  ScopedEnv answer("ANSWER", jsonio::compact(jsonio::Json{
                                 {"titles",
                                  {{"exact", std::string(48, 's')},
                                   {"over", std::string(49, 's')},
                                   {"accented", std::string(46, 's') + "\xc3\xa9\xc3\xa9"},
                                   {"empty", ""},
                                   {"number", 5},
                                   {"not asked", "kept"}}},
                                 {"other", true}}));
  auto got = titles::shorten(many);
  // The limit of 48 counts characters, not bytes: 46 letters and two accented ones take 50 bytes
  // and still pass. Answers that are too long, empty or not text are dropped one by one, and keys
  // are not checked against the request.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"exact", std::string(48, 's')},
                                                     {"accented", std::string(46, 's') + "\xc3\xa9\xc3\xa9"},
                                                     {"not asked", "kept"}}));
  std::string sent = read_file(dir / "request.json");
  EXPECT_NE(sent.back(), '\n');
  auto doc = jsonio::Json::parse(sent);
  ASSERT_EQ(doc["titles"].size(), 512u);
  EXPECT_EQ(doc["titles"][0], std::string(20, 'x') + std::string(60, 'y'));
  EXPECT_EQ(doc["titles"][1], std::string(79, 'a') + "\xc3\xa9");
  EXPECT_EQ(doc["titles"][511], "t511");
  EXPECT_EQ(sent, titles::request(many));
}

// A failed exit, text after the object or a byte that is not UTF-8 voids the whole answer, while
// surrounding white space is accepted.
TEST_F(Titles, BadRunsAndAnswersGiveNothing) {
  install(dir / "bin");
  const std::string good = R"({"titles":{"a":"b"}})";
  struct Case {
    std::string answer;
    std::optional<std::string> code;
    bool empty;
  } cases[] = {
      {good, std::nullopt, false},
      {"  " + good + "\n", std::nullopt, false},
      {good, "1", true},
      {good + " tail", std::nullopt, true},
      {R"({"titles":["a","b"]})", std::nullopt, true},
      {R"({"other":{}})", std::nullopt, true},
      {"{\"titles\":{\"a\":\"\xff\"}}", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    ScopedEnv answer("ANSWER", c.answer);
    ScopedEnv code_env("CODE", c.code);
    EXPECT_EQ(titles::shorten({"a"}).empty(), c.empty) << c.answer;
  }
  // A helper that answers and then keeps running is killed at the limit; nothing counts.
  ScopedEnv answer("ANSWER", good);
  // The script prints its answer and then becomes a 30 second sleep through exec, far beyond the
  // 300 ms limit.
  ScopedEnv linger_env("LINGER", "1");
  EXPECT_TRUE(titles::shorten({"a"}, std::chrono::milliseconds(300)).empty());
}

}  // namespace
