/*
 * Checks how a configured status line command gets wrapped in a call to the program's
 * `statusline-tap`, with the old command handed on through `sh -c`. The text-only test covers
 * reading the current command and building the new one. DefaultSettings then runs the install on
 * `.claude/settings.json` under a temporary home, where the edit may touch the command string and
 * no other byte. ProfileSettings installs into a `settings.json` directly in its folder, which is
 * created when missing and otherwise written back sorted and indented. The file tests share one
 * pattern: write a file, install, then compare its text and often its mode.
 */
#include "core/accounts/statusline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The expectations depend on the text of this path alone: it turns up in single quotes ahead of
// `statusline-tap`.
const std::filesystem::path EXE = "/opt/q/quillmore";

using testing_support::mode_of;

// Follows links, as stat does. A failed stat marks the test as failed but still returns 0, because
// the struct starts zeroed.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// GoogleTest builds a new fixture for each test, so no settings file carries over from one test to
// the next.
class DefaultSettings : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return dir_.path() / ".claude/settings.json"; }
  // The mode is set by a separate chmod because the umask doesn't affect chmod; the tests that
  // compare modes need exactly the bits given here.
  void write(const std::string& text, mode_t mode = 0600) {
    write_file(settings(), text);
    ::chmod(settings().c_str(), mode);
  }
  // The home is passed as an argument, so these tests don't depend on the HOME of the process.
  std::expected<void, fault::Error> install() { return accounts::statusline::install(dir_.path(), EXE); }
  TempDir dir_;
};

TEST(StatusLine, CurrentAndProposed) {
  EXPECT_EQ(accounts::statusline::current(R"( {"statusLine":{"command":"bash x"}} )").value(), std::optional<std::string>("bash x"));
  // Valid JSON of the wrong shape means "no command" and isn't an error: a number as command, a
  // string as statusLine, an array at the top. Text that doesn't parse does give an error, and
  // that includes a complete object followed by more text.
  EXPECT_EQ(accounts::statusline::current(R"({"statusLine":{"command":1}})").value(), std::nullopt);
  EXPECT_EQ(accounts::statusline::current(R"({"statusLine":"bash x"})").value(), std::nullopt);
  EXPECT_EQ(accounts::statusline::current(R"([])").value(), std::nullopt);
  EXPECT_EQ(accounts::statusline::current("{} x").error(), "~/.claude/settings.json isn't valid JSON");
  EXPECT_EQ(accounts::statusline::proposed(EXE, std::nullopt), "'/opt/q/quillmore' statusline-tap");
  EXPECT_EQ(accounts::statusline::proposed(EXE, "bash ~/line.sh"), "'/opt/q/quillmore' statusline-tap -- sh -c 'bash ~/line.sh'");
  // A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: `/o'q` becomes `'/o'\''q'`.
  EXPECT_EQ(accounts::statusline::proposed("/o'q/quillmore", std::nullopt), "'/o'\\''q/quillmore' statusline-tap");
}

TEST_F(DefaultSettings, WrapsTheCommandAndKeepsEveryOtherByte) {
  // Mixes CRLF, a tab, odd spacing and unsorted keys on purpose. Parsing the file and printing it
  // again would lose them, so this passes only if the command is replaced in place.
  const std::string before =
      "{\r\n  \"model\":\"opus\" ,\n\t\"statusLine\" : { \"type\": \"command\",\"command\": \"bash ~/line.sh\",\n"
      "  \"padding\": 0 },\n  \"z\": [1,2]\n}\n";
  write(before, 0644);
  ASSERT_TRUE(install());
  const std::string after =
      "{\r\n  \"model\":\"opus\" ,\n\t\"statusLine\" : { \"type\": \"command\",\"command\": "
      "\"'/opt/q/quillmore' statusline-tap -- sh -c 'bash ~/line.sh'\",\n  \"padding\": 0 },\n  \"z\": [1,2]\n}\n";
  EXPECT_EQ(read_file(settings()), after);
  EXPECT_EQ(mode_of(settings()), 0644);
}

TEST_F(DefaultSettings, QuotesAndEscapesSurviveTheWrap) {
  // Two layers of escaping meet here. The shell layer turns each quote of `echo 'hi'` into `'\''`,
  // then the JSON layer doubles the backslash, so the file holds `'\\''`. Reading the command back
  // with current() removes the JSON layer only.
  write(R"({"statusLine":{"command":"echo 'hi'"}})");
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()),
            R"({"statusLine":{"command":"'/opt/q/quillmore' statusline-tap -- sh -c 'echo '\\''hi'\\'''"}})");
  EXPECT_EQ(*accounts::statusline::current(read_file(settings())).value(),
            "'/opt/q/quillmore' statusline-tap -- sh -c 'echo '\\''hi'\\'''");

  // The command decodes to `printf "%s\n" x`, but in the file its quotes and backslash are
  // escaped. The install has to find that escaped form in the raw text and write the wrapped
  // command with the same JSON escapes.
  write(R"({"statusLine":{"command":"printf \"%s\\n\" x"}})");
  ASSERT_TRUE(install());
  EXPECT_EQ(*accounts::statusline::current(read_file(settings())).value(),
            "'/opt/q/quillmore' statusline-tap -- sh -c 'printf \"%s\\n\" x'");
}

TEST_F(DefaultSettings, AlreadyTappedIsRewrittenUnchanged) {
  // The tap is recognised even though the program path differs from EXE and has no quotes, so a
  // second wrap isn't put around it.
  const std::string text = R"({"statusLine":{"command":"/x/quillmore statusline-tap -- sh -c 'a'"}})";
  write(text, 0640);
  auto inode = inode_of(settings());
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()), text);
  EXPECT_EQ(mode_of(settings()), 0640);
  // A new inode number shows that the file was replaced by another one, even though the bytes are
  // equal. The mode checked above therefore had to be carried over to the new file.
  EXPECT_NE(inode_of(settings()), inode);
}

TEST_F(DefaultSettings, RefusalsLeaveTheFileAlone) {
  using fault::Kind;
  struct Case {
    std::string text;
    std::string error;
    Kind kind = Kind::refused;
    bool shown = true;  // the status reads it (a file that is not JSON fails both ways)
  };
  for (const auto& c : std::vector<Case>{
           {"{", "~/.claude/settings.json isn't valid JSON", Kind::refused, false},
           {R"({"statusLine":{"command":"bash x"}} x)", "~/.claude/settings.json isn't valid JSON", Kind::refused,
            false},
           {R"({"statusLine":{"command":7}})", "no status line configured to wrap"},
           {R"({"statusLine":"bash x"})", "no status line configured to wrap"},
           {R"({"other":1})", "no status line configured to wrap"},
           {R"({"status\u004cine":{"command":"bash x"}})", "statusLine key not found"},
           {R"({"statusLine":{"command":"a\/b"}})", "statusLine command not found verbatim"},
           {R"({"statusLine":{"command":"\u0061"}})", "statusLine command not found verbatim"},
           {"{\"statusLine\":{\"command\":\"x\"}}\xff", "no ~/.claude/settings.json", Kind::not_found},
           // The first verbatim match after the key lies in another member: editing it would
           // change the wrong value.
           {R"({"statusLine":{"label":"bash x","command":"bash x"}})",
            "statusLine command is ambiguous in ~/.claude/settings.json"},
           {R"({"a":{"statusLine":{"command":"bash x"}},"statusLine":{"command":"bash x"}})",
            "statusLine command is ambiguous in ~/.claude/settings.json"},
       }) {
    write(c.text);
    auto result = install();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), fault::Error(c.error, c.kind)) << c.text;
    EXPECT_EQ(read_file(settings()), c.text);
    // What the status makes of the same file: no other kind for the same cause.
    auto shown = accounts::statusline::status(dir_.path(), EXE);
    // Reading is more lenient than installing: a command that can't be wrapped can still be shown.
    // When both fail, they must fail with the same error.
    EXPECT_EQ(shown.has_value(), c.shown) << c.text;
    if (!shown) {
      EXPECT_EQ(shown.error(), result.error()) << c.text;
    }
  }
}

// The word statusLine first appears here as the value of `note`. The first `bash x` after it is
// still the real command, so this isn't ambiguous, unlike the `label` case in the refusals.
TEST_F(DefaultSettings, AnEarlierKeyTextStillFindsTheRealCommand) {
  write(R"({"note":"statusLine","statusLine":{"command":"bash x"}})");
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()),
            R"({"note":"statusLine","statusLine":{"command":"'/opt/q/quillmore' statusline-tap -- sh -c 'bash x'"}})");
}

TEST_F(DefaultSettings, MissingFileOrBrokenLink) {
  const fault::Error missing("no ~/.claude/settings.json", fault::Kind::not_found);
  EXPECT_EQ(install().error(), missing);
  // The first install ran without even a `.claude` folder. Now the folder exists but holds a link
  // to nowhere, which has to count as the same missing file.
  std::filesystem::create_directories(settings().parent_path());
  std::filesystem::create_symlink(dir_.path() / "nowhere.json", settings());
  EXPECT_EQ(install().error(), missing);
}

TEST_F(DefaultSettings, AHomeThatIsNotAbsoluteIsNoHome) {
  // HOME unset or relative: the current folder's .claude/settings.json (a project's own) is not
  // the user's and stays as it is.
  const std::string before = R"({"statusLine": {"type": "command", "command": "echo project"}})";
  write(before);
  const auto cwd = std::filesystem::current_path();
  // From here a home of `.` would lead straight to the settings file written above, so an install
  // that accepted relative homes would change it.
  std::filesystem::current_path(dir_.path());
  for (const char* home : {"", "."}) {
    auto done = accounts::statusline::install(home, EXE);
    EXPECT_EQ(done ? "" : done.error().message(), "no ~/.claude/settings.json") << home;
    auto status = accounts::statusline::status(home, EXE);
    ASSERT_TRUE(status) << home;
    EXPECT_EQ(status->current, std::nullopt) << home;
  }
  // The current folder belongs to the whole process, so it has to be restored before the temporary
  // folder goes away and other tests run.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(read_file(settings()), before);
}

TEST_F(DefaultSettings, ALinkedFileStaysALink) {
  auto target = dir_.path() / "dotfiles/settings.json";
  write_file(target, R"({"statusLine":{"command":"bash x"}})");
  ::chmod(target.c_str(), 0644);
  std::filesystem::create_directories(settings().parent_path());
  // A relative link target is resolved from the folder that holds the link, here `.claude`, so
  // `../dotfiles` lies directly under the home.
  std::filesystem::create_symlink("../dotfiles/settings.json", settings());
  ASSERT_TRUE(install());
  // Replacing the path itself would turn the link into a plain file and leave the linked one with
  // the old command. The new text must therefore land in the target.
  EXPECT_TRUE(std::filesystem::is_symlink(settings()));
  EXPECT_EQ(read_file(target), R"({"statusLine":{"command":"'/opt/q/quillmore' statusline-tap -- sh -c 'bash x'"}})");
  EXPECT_EQ(mode_of(target), 0644);
}

class ProfileSettings : public ::testing::Test {
 protected:
  std::filesystem::path settings() const { return dir_.path() / "settings.json"; }
  // The name and generation given here must match those in PROFILE_TAP. Errors are plain strings
  // on this path, without a kind.
  std::expected<void, std::string> install() {
    return accounts::statusline::install_profile(dir_.path(), EXE, "work", "0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d");
  }
  TempDir dir_;
};

constexpr const char* PROFILE_TAP =
    "'/opt/q/quillmore' statusline-tap --profile 'work' --generation '0b5c1f3e-2f4a-4a8e-9d63-3f0e1c2b4a5d'";

TEST_F(ProfileSettings, NewFileHoldsOnlyTheTap) {
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()), std::string("{\n  \"statusLine\": {\n    \"command\": \"") + PROFILE_TAP +
                                       "\",\n    \"type\": \"command\"\n  }\n}\n");
  EXPECT_EQ(mode_of(settings()), 0600);
}

TEST_F(ProfileSettings, WrapsSortsAndKeepsMode) {
  // Every effect shows in one file: keys are sorted at each level (`b` before `y`), `padding`
  // survives, `bash x` is wrapped, and the type `other` is forced to `command`.
  write_file(settings(), R"({"z":1,"statusLine":{"padding":2,"command":"bash x","type":"other"},"a":{"y":1,"b":2}})");
  ::chmod(settings().c_str(), 0644);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()), std::string("{\n  \"a\": {\n    \"b\": 2,\n    \"y\": 1\n  },\n"
                                               "  \"statusLine\": {\n    \"command\": \"") +
                                       PROFILE_TAP +
                                       " -- sh -c 'bash x'\",\n    \"padding\": 2,\n    \"type\": \"command\"\n  },\n"
                                       "  \"z\": 1\n}\n");
  EXPECT_EQ(mode_of(settings()), 0644);

  // A second install finds the tap and leaves the command as it is.
  auto once = read_file(settings());
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(settings()), once);
}

TEST_F(ProfileSettings, ANonStringCommandIsReplaced) {
  write_file(settings(), R"({"statusLine":{"command":7}})");
  ASSERT_TRUE(install());
  // The closing quote directly after the tap proves that nothing was wrapped: the 7 is dropped,
  // where the default settings would refuse it.
  EXPECT_NE(read_file(settings()).find(std::string("\"command\": \"") + PROFILE_TAP + "\""), std::string::npos);
}

TEST_F(ProfileSettings, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Presence alone is enough for some overrides: apiKeyHelper is refused even as null, and the
  // Foundry switch even as "0".
  for (const auto& c : std::vector<Case>{
           {"{", "Claude profile settings are invalid JSON"},
           {R"({"apiKeyHelper":null})", "Claude profile settings override subscription authentication"},
           {R"({"env":{"CLAUDE_CODE_USE_FOUNDRY":"0"}})", "Claude profile settings override subscription authentication"},
           {R"([1])", "Claude profile settings must be an object"},
           {R"({"statusLine":"x"})", "Claude profile statusLine must be an object"},
       }) {
    write_file(settings(), c.text);
    auto result = install();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
    EXPECT_EQ(read_file(settings()), c.text);
  }
  // Having these two names under `env` isn't by itself a reason to refuse; the key here is a
  // number, not a string.
  write_file(settings(), R"({"env":{"ANTHROPIC_BASE_URL":"","ANTHROPIC_API_KEY":5}})");
  EXPECT_TRUE(install());

  std::filesystem::remove(settings());
  // A folder at this path exists but can't be read as a file, so it must not be taken for a
  // missing file, which would be created anew.
  std::filesystem::create_directory(settings());
  EXPECT_EQ(install().error(), "Claude profile settings are unreadable");
}

}  // namespace
