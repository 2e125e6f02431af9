/*
 * Checks where window positions are stored, that saving and loading keeps the main window's entry
 * alone, and that bad input loads as an empty set instead of failing.
 */
#include "desktop/shell/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/tempdir.h"

namespace {

TEST(WindowState, FileFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because the pointer from `getenv` may become invalid once `setenv` changes the
  // variable.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(window_state::file(), "/x/config/dev.oru.tamberly/.window-state.json");
  // An unset variable is removed again, not set to empty, so later tests in this process see the
  // same environment.
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

TEST(WindowState, RoundTripKeepsOnlyMainWindows) {
  testing_support::TempDir dir;
  // Neither parent folder exists yet, so `save` has to create them.
  const auto file = dir.path() / "cfg" / "dev.oru.tamberly" / ".window-state.json";
  window_state::States states{{"main", {10, 20, 1280, 800, true}}, {"tray", {1, 1, 320, 380, false}},
                              {"island", {1, 1, 160, 160, false}}};
  ASSERT_FALSE(window_state::save(file, states));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto back = window_state::load(file);
  // Stops the test here if the count is wrong, since `at` below would throw without the entry.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at("main").x, 10);
  EXPECT_EQ(back.at("main").width, 1280);
  EXPECT_TRUE(back.at("main").maximized);
}

TEST(WindowState, UnreadableEntriesAreSkipped) {
  testing_support::TempDir dir;
  const auto file = dir.path() / "state.json";
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // One bad field drops the entry: a width of 0, a missing `maximized`, or a number given as text.
  for (const auto& c : std::vector<Case>{
           {"", 0},
           {"not json", 0},
           {"[]", 0},
           {R"({"main":{"x":1,"y":2,"width":3,"height":4,"maximized":false}})", 1},
           {R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false}})", 0},
           {R"({"main":{"x":1,"y":2,"width":3,"height":4}})", 0},
           {R"({"main":{"x":"1","y":2,"width":3,"height":4,"maximized":false}})", 0},
           {R"({"tray":{"x":1,"y":2,"width":3,"height":4,"maximized":false}})", 0},
       }) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(window_state::load(file).size(), c.entries) << c.text;
  }
  EXPECT_TRUE(window_state::load(dir.path() / "missing.json").empty());
}

}  // namespace
