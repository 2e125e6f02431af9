/*
 * Checks how the data folder, the home folder, a leading tilde and a companion program's path are
 * worked out from the environment and the running program's location. The table-driven tests set
 * the variables for each row before calling the function, so no row depends on the machine's own
 * HOME.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

struct EnvCase {
  // nullopt means the variable is unset, which is a separate case from set but empty.
  std::optional<std::string> vossaline_home;
  std::optional<std::string> home;
  std::string want;
};

}  // namespace

TEST(Paths, DataDirPrefersOverrideThenHome) {
  for (const auto& c : std::vector<EnvCase>{
           {"/tmp/x", "/Users/a", "/tmp/x"},
           {"~/x", "/Users/a", "~/x"},  // taken literally, no expansion
           {" /spaced ", "/Users/a", " /spaced "},
           {"", "/Users/a", "/Users/a/Library/Application Support/Vossaline"},
           {std::nullopt, "/Users/a", "/Users/a/Library/Application Support/Vossaline"},
           {std::nullopt, "/Users/a/", "/Users/a/Library/Application Support/Vossaline"},
           {std::nullopt, "", "Library/Application Support/Vossaline"},
           {std::nullopt, std::nullopt, "Library/Application Support/Vossaline"},
       }) {
    ScopedEnv v("VOSSALINE_HOME", c.vossaline_home);
    ScopedEnv h("HOME", c.home);
    // Comparing native() checks the exact spelling; path equality goes by components and would let
    // a doubled slash pass.
    EXPECT_EQ(paths::data_dir().native(), c.want)
        << c.vossaline_home.value_or("<unset>") << " / " << c.home.value_or("<unset>");
  }
}

TEST(Paths, HomeIsReadAfreshOnEveryCall) {
  {
    ScopedEnv h("HOME", std::nullopt);
    EXPECT_EQ(paths::home(), "");
  }
  ScopedEnv h("HOME", "/Users/a");
  EXPECT_EQ(paths::home(), "/Users/a");
  // A home remembered from the call above would still give /Users/a here.
  setenv("HOME", "/Users/b", 1);
  EXPECT_EQ(paths::home(), "/Users/b");
}

// Only a lone "~" or a leading "~/" is replaced. For "~//x" the rest is "/x", and joining an
// absolute path drops the home before it.
TEST(Paths, ExpandHome) {
  struct Case {
    std::optional<std::string> home;
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/Users/a", "~", "/Users/a"},
           {std::nullopt, "~", ""},
           {"/Users/a", "~/.claude", "/Users/a/.claude"},
           {"/Users/a/", "~/.claude", "/Users/a/.claude"},
           {"/Users/a", "~/", "/Users/a/"},
           {"/Users/a", "~//x", "/x"},
           {std::nullopt, "~/x", "x"},
           {"/Users/a", "~alice/x", "~alice/x"},
           {"/Users/a", "a/~/x", "a/~/x"},
           {"/Users/a", "", ""},
           {"/Users/a", "/abs", "/abs"},
       }) {
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(paths::expand_home(c.text).native(), c.want) << c.text;
  }
}

TEST(Paths, BundledBinaryLooksBesideTheRunningProgram) {
  // The link is resolved first, so the expected value is the program's real absolute path.
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(paths::bundled_binary(self.filename().native()), self);
  EXPECT_EQ(paths::bundled_binary("no-such-companion"), std::nullopt);
  // The build folder that holds the test program also holds CMake's folder: not a file.
  ASSERT_TRUE(std::filesystem::is_directory(self.parent_path() / "CMakeFiles"));
  EXPECT_EQ(paths::bundled_binary("CMakeFiles"), std::nullopt);
}
