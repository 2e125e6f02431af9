/*
 * Checks how the `paths` functions turn environment variables, the password database and the
 * program's own location into paths and names. Most tests put a variable in place with ScopedEnv
 * and then call the function, which reads the environment at the time of the call. The program
 * also has a second mode, chosen by an environment variable before main begins, in which it prints
 * lookups and exits. The last test uses that mode: it copies this very program into a temporary
 * folder, starts the copy through a link and compares what it prints.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>
#include <sstream>

#include "core/process/run.h"
#include "tests/support/tempdir.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Started with QUILLMORE_BUNDLED_PROBE set to blank-separated names, this test program prints
// what `paths::bundled_binary` finds for each (a path or "none") and exits before any test runs.
const bool kBundledProbe = [] {
  const char* names = std::getenv("QUILLMORE_BUNDLED_PROBE");
  // Unset means a normal test run. A variable that is set but empty still selects the probe, which
  // then prints nothing and exits.
  if (names == nullptr) return false;
  std::istringstream in(names);
  for (std::string name; in >> name;) {
    auto found = paths::bundled_binary(name);
    std::printf("%s=%s\n", name.c_str(), found ? found->c_str() : "none");
  }
  // std::_Exit does not flush stdio, and output to a pipe is buffered, so without this the parent
  // could read nothing.
  std::fflush(stdout);
  // Ends the process during static initialisation with status 0, which the parent checks. No test
  // runs, and no destructors or exit handlers do either.
  std::_Exit(0);
}();

// std::nullopt leaves the variable unset, which is a different case from an empty string.
struct EnvCase {
  std::optional<std::string> vossaline_home;
  std::optional<std::string> home;
  std::string want;
};

}  // namespace

// An override is used as it stands, blanks and tilde included, but an empty one counts as unset. A
// slash at the end of HOME is not doubled, and with HOME empty or unset the result is a relative
// path.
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
  // Changes the variable behind ScopedEnv's back to show that no earlier value is kept; `h` still
  // restores the original at the end of the scope.
  setenv("HOME", "/Users/b", 1);
  EXPECT_EQ(paths::home(), "/Users/b");
}

TEST(Paths, LoginNameFromUserOrThePasswordDatabase) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // Copied at once, because getpwuid returns static storage that a later lookup may overwrite. The
  // last case below is not valid UTF-8 and falls back to this name, as an unset or empty USER
  // does.
  const std::string system_name = entry->pw_name;
  const struct {
    std::optional<std::string> user;
    std::string want;
  } cases[] = {
      {"alice", "alice"},
      {std::nullopt, system_name},
      {"", system_name},
      {"\xff\xfe", system_name},
  };
  for (const auto& c : cases) {
    ScopedEnv user("USER", c.user);
    EXPECT_EQ(paths::login_name(), c.want) << c.user.value_or("(unset)");
  }
}

// Just a leading "~" that stands alone or before a slash is expanded; "~alice/x" and "a/~/x" stay
// as they are. For "~//x" the part after "~/" is "/x", an absolute path, and joining it to the
// home folder replaces that folder, so "/x" remains.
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

TEST(Paths, CommaListAndAbsoluteExpansion) {
  ScopedEnv h("HOME", "/Users/a");
  using V = std::vector<std::filesystem::path>;
  EXPECT_EQ(paths::comma_list(""), V{});
  EXPECT_EQ(paths::comma_list(" , ,"), V{});
  // Blanks around an item are cut, empty items are dropped and "~/" is expanded. A relative item
  // such as "three" is kept here, whereas expand_absolute below refuses it.
  EXPECT_EQ(paths::comma_list("~/one, /two ,,three"), (V{"/Users/a/one", "/two", "three"}));
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt},
           {"rel/x", std::nullopt},
           {"~alice/x", std::nullopt},
           {"/abs", "/abs"},
           {"~/x", "/Users/a/x"},
       }) {
    auto got = paths::expand_absolute(c.text);
    EXPECT_EQ(got ? std::optional(got->native()) : std::nullopt, c.want) << c.text;
  }
}

TEST(Paths, BundledBinaryLooksBesideTheRunningProgram) {
  // Resolved through every link, since the lookup is expected to answer with the program's real
  // path.
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(paths::bundled_binary(self.filename().native()), self);
  EXPECT_EQ(paths::bundled_binary("no-such-companion"), std::nullopt);
  // The build folder that holds the test program also holds CMake's folder: not a file.
  ASSERT_TRUE(std::filesystem::is_directory(self.parent_path() / "CMakeFiles"));
  EXPECT_EQ(paths::bundled_binary("CMakeFiles"), std::nullopt);
}

TEST(Paths, BundledBinaryFollowsTheProgramToItsRealFile) {
  // A copy of this test program in app/, started through a link in bin/.
  TempDir dir;
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::copy_file("/proc/self/exe", dir / "app" / "prog");
  // The copy must be executable, or the probe could not start.
  std::filesystem::permissions(dir / "app" / "prog", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(dir / "app" / "prog", dir / "bin" / "prog");
  testing_support::write_file(dir / "app" / "helper", "");
  std::filesystem::create_directory(dir / "app" / "folder");
  // A link to a regular file is found and reported under its own name, not its target's. The link
  // to a folder made next is refused, as the folder itself is.
  std::filesystem::create_symlink(dir / "app" / "helper", dir / "app" / "linked");
  std::filesystem::create_symlink(dir / "app" / "folder", dir / "app" / "linked-folder");
  // Lies next to the link the program is started through, not next to the real file, so it must
  // not be found.
  testing_support::write_file(dir / "bin" / "beside-link", "");

  process::Command probe((dir / "bin" / "prog").string());
  probe.set_env("QUILLMORE_BUNDLED_PROBE", "helper folder linked linked-folder beside-link missing");
  auto result = process::run(probe, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(result->status.success()) << result->status.to_string() << result->err;
  auto app = (dir / "app").string();
  // One line for each name in the order given, so the comparison also covers the sequence.
  EXPECT_EQ(result->out, "helper=" + app + "/helper\n"
                         "folder=none\n"
                         "linked=" + app + "/linked\n"
                         "linked-folder=none\n"
                         "beside-link=none\n"
                         "missing=none\n");
}
