// The command line of the built `quillmore` as a user meets it: help pages in every form, usage
// lines, the errors of the command line, flags that take no value, the session resolved before
// the commands that may use one, and the range options of `insights`.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/process/child.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using testing_support::Ran;

class Grammar : public testing::Test {
 protected:
  Grammar() { fs::create_directories(home / "claude/projects"); }

  // The built program on the scratch home, its logs and its time zone.
  process::Command command(std::vector<std::string> args) {
    process::Command cmd(testing_support::quillmore_binary().string(), std::move(args));
    cmd.set_env("HOME", home.path().string());
    cmd.set_env("VOSSALINE_HOME", (home / "data").string());
    cmd.set_env("CLAUDE_CONFIG_DIR", (home / "claude").string());
    cmd.set_env("CODEX_HOME", (home / "codex").string());
    cmd.set_env("TZ", "UTC");
    cmd.remove_env("TAMBERLY_SESSION");
    cmd.remove_env("DISPLAY");
    return cmd;
  }

  Ran quillmore(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    process::Command cmd = command(std::move(args));
    for (auto& [name, value] : env) cmd.set_env(name, value);
    auto ran = process::run(std::move(cmd), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran) return {};
    return {ran->status.code(), ran->out, ran->err};
  }

  static std::string shown(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + " ";
    return out;
  }

  TempDir home;
};

// `help X`, `X help` and `X --help` print the same page of X on standard output; a command that
// needs a subcommand and was given none prints that page on standard error with status 2.
TEST_F(Grammar, EveryFormOfHelpShowsTheSamePage) {
  struct Case {
    std::vector<std::vector<std::string>> forms;  // the first one is `--help`
  } cases[] = {
      {{{"notify", "--help"}, {"help", "notify"}, {"notify", "help"}}},
      {{{"notify", "register", "--help"}, {"help", "notify", "register"}, {"notify", "help", "register"}}},
      {{{"usage", "--help"}, {"help", "usage"}}},
      {{{"account", "claude-profile", "--help"}, {"account", "help", "claude-profile"},
        {"account", "claude-profile", "help"}}},
      {{{"resumable", "--help"}, {"help", "resumable"}, {"resumable", "help"}}},
      {{{"--help"}, {"help"}}},
  };
  for (const auto& c : cases) {
    Ran first = quillmore(c.forms[0]);
    EXPECT_EQ(first.status, 0) << shown(c.forms[0]) << first.err;
    EXPECT_NE(first.out.find("Usage: quillmore"), std::string::npos) << first.out;
    for (const auto& form : c.forms) {
      Ran r = quillmore(form);
      EXPECT_EQ(r.status, 0) << shown(form) << r.err;
      EXPECT_EQ(r.out, first.out) << shown(form);
      EXPECT_EQ(r.err, "") << shown(form);
    }
  }
  for (std::vector<std::string> bare : {std::vector<std::string>{"notify"}, {"machine"}, {"device"}, {"account"},
                                        {"account", "claude-profile"}, {"resumable"}, {}}) {
    Ran r = quillmore(bare);
    EXPECT_EQ(r.status, 2) << shown(bare);
    EXPECT_EQ(r.out, "") << shown(bare);
    bare.push_back("--help");
    EXPECT_EQ(r.err, quillmore(bare).out) << shown(bare);
  }
  Ran unknown = quillmore({"help", "notify", "regster"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "error: unrecognized subcommand 'regster'\n  tip: a similar subcommand exists: 'register'\n\n"
            "Usage: quillmore notify [OPTIONS] <COMMAND>\n\nFor more information, try 'quillmore notify --help'.\n");
}

TEST_F(Grammar, PagesListWhatTheCommandsTake) {
  auto page = [&](std::vector<std::string> args) {
    args.push_back("--help");
    Ran r = quillmore(args);
    EXPECT_EQ(r.status, 0) << shown(args) << r.err;
    return r.out;
  };
  // The root: usage with <COMMAND>, the session's true default, the subcommands in their order
  // and none of the hidden ones.
  std::string root = page({});
  EXPECT_NE(root.find("Usage: quillmore [OPTIONS] <COMMAND>\n"), std::string::npos) << root;
  EXPECT_NE(root.find("Mulvo session (default: the app's session, $TAMBERLY_SESSION or \"quillmore\")"),
            std::string::npos)
      << root;
  std::vector<std::string> order = {"secret", "notify", "open", "focus", "status", "snapshot", "machine", "account",
                                    "usage", "insights", "quota", "pair", "device", "fleet", "statusline-tap",
                                    "statusline-install", "help"};
  std::size_t at = 0;
  for (const auto& name : order) {
    std::size_t found = root.find("\n  " + name + " ", at);
    EXPECT_NE(found, std::string::npos) << name;
    if (found != std::string::npos) at = found;
  }
  for (const char* hidden : {"resumable", "transport", "agy-titles"})
    EXPECT_EQ(root.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
  EXPECT_NE(root.find("Show the Quillmore window (launches the app if it isn't running)"), std::string::npos);
  EXPECT_NE(root.find("Focus the running Quillmore window"), std::string::npos);
  EXPECT_EQ(root.find("Inherited options"), std::string::npos);

  // A subcommand's page lists the global options it accepts too.
  for (std::vector<std::string> command : {std::vector<std::string>{"quota"}, {"notify", "idle"}, {"secret", "list"}}) {
    std::string text = page(command);
    auto inherited = text.find("Inherited options:\n");
    ASSERT_NE(inherited, std::string::npos) << text;
    EXPECT_NE(text.find("--session <SESSION>", inherited), std::string::npos) << text;
    EXPECT_NE(text.find("--json", inherited), std::string::npos) << text;
  }

  // The hidden `resumable` lists its shown subcommands; `bootstrap` hides --bind.
  std::string resumable = page({"resumable"});
  EXPECT_NE(resumable.find("\n  challenge "), std::string::npos) << resumable;
  EXPECT_NE(resumable.find("\n  bootstrap "), std::string::npos) << resumable;
  EXPECT_EQ(resumable.find("serve"), std::string::npos) << resumable;
  std::string bootstrap = page({"resumable", "bootstrap"});
  EXPECT_NE(bootstrap.find("--device"), std::string::npos) << bootstrap;
  EXPECT_EQ(bootstrap.find("--bind"), std::string::npos) << bootstrap;
  EXPECT_NE(page({"transport"}).find("Paired phone transport into the bundled, private local Mulvo session"),
            std::string::npos);

  // Every `notify` subcommand says what it does, and those that read JSON say what it holds.
  std::string notify = page({"notify"});
  for (const char* sub : {"configure", "register", "presence", "unregister", "watch", "idle", "watch-fleet"}) {
    auto line = notify.find(std::string("\n  ") + sub + " ");
    ASSERT_NE(line, std::string::npos) << sub;
    std::string text = notify.substr(line + 3, notify.find('\n', line + 1) - line - 3);
    EXPECT_GT(text.find_first_not_of(' ', std::string(sub).size()), std::string(sub).size()) << text;
  }
  struct Input {
    const char* sub;
    std::vector<const char*> members;
  } inputs[] = {
      {"configure", {"relayURL", "adminToken"}},
      {"register", {"id", "deviceFp", "keyId", "key", "alertToken", "revokeHash", "activeUntil", "quietStartMinute"}},
      {"presence", {"id", "deviceFp", "alerts", "activeOnly", "activeUntil", "timeZone"}},
      {"unregister", {"id", "deviceFp"}},
      {"watch-fleet", {"deviceFp", "machines", "hostkey"}},
  };
  for (const auto& input : inputs) {
    std::string text = page({"notify", input.sub});
    EXPECT_NE(text.find("(reads JSON from stdin)"), std::string::npos) << text;
    auto footer = text.find("Standard input: ");
    ASSERT_NE(footer, std::string::npos) << text;
    for (const char* member : input.members) EXPECT_NE(text.find(member, footer), std::string::npos) << member;
  }
}

// Errors of the command line name what is wrong, in the order given, under the usage line of the
// command they are about; a flag takes no value.
TEST_F(Grammar, ErrorsNameWhatIsWrong) {
  auto error = [](const std::string& message, const std::string& usage, const std::string& command) {
    return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '" + command + " --help'.\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"},
       error("The following argument was not expected: --bogus", "quillmore [OPTIONS] <COMMAND>", "quillmore")},
      {{"statusline-tap", "sh", "-c", "x"},
       error("The following arguments were not expected: sh -c x", "quillmore statusline-tap [OPTIONS] [CHAIN...]",
             "quillmore statusline-tap")},
      {{"resumable", "bootstrap", "--device", "d", "--bind", "nope"},
       error("--bind: 'nope' is not an IP address", "quillmore resumable bootstrap [OPTIONS]",
             "quillmore resumable bootstrap")},
      {{"resumable", "bootstrap", "--device", "d", "--bind"},
       error("--bind: 1 required <BIND> missing", "quillmore resumable bootstrap [OPTIONS]",
             "quillmore resumable bootstrap")},
      {{"quota", "--sessions=false"},
       error("unexpected value for '--sessions': the flag takes none", "quillmore quota [OPTIONS]", "quillmore quota")},
      {{"insights", "--raw=0"},
       error("unexpected value for '--raw': the flag takes none", "quillmore insights [OPTIONS]",
             "quillmore insights")},
      {{"--json=true", "usage"},
       error("unexpected value for '--json': the flag takes none", "quillmore [OPTIONS] <COMMAND>", "quillmore")},
      {{"usage", "--json=1"},
       error("unexpected value for '--json': the flag takes none", "quillmore usage [OPTIONS]", "quillmore usage")},
      {{"account", "rm", "codex", "work", "--force=yes"},
       error("unexpected value for '--force': the flag takes none", "quillmore account rm [OPTIONS] PROVIDER ALIAS",
             "quillmore account rm")},
      {{"usage", "--version"},
       error("unexpected argument '--version' found", "quillmore usage [OPTIONS]", "quillmore usage")},
      // After `--` the words are values of positionals, never options, the global ones included.
      {{"usage", "--", "--json"},
       error("The following argument was not expected: --json", "quillmore usage [OPTIONS]", "quillmore usage")},
      {{"quota", "--", "--session", "x"},
       error("The following arguments were not expected: --session x", "quillmore quota [OPTIONS]", "quillmore quota")},
      // The chained command after `--` is the tap's positional: an error of the tap's own options
      // is named as it is, never as the `--` that was expected there.
      {{"statusline-tap", "--profile", "a", "--", "true"},
       error("--profile requires --generation", "quillmore statusline-tap [OPTIONS] [CHAIN...]",
             "quillmore statusline-tap")},
      {{"statusline-tap", "--profile", "a", "--profile", "b", "--generation", "g", "--", "true"},
       error("--profile: At Most 1 required but received 2", "quillmore statusline-tap [OPTIONS] [CHAIN...]",
             "quillmore statusline-tap")},
      {{"statusline-tap", "--bogus", "--", "true"},
       error("The following argument was not expected: --bogus", "quillmore statusline-tap [OPTIONS] [CHAIN...]",
             "quillmore statusline-tap")},
      // A missing value is named, wherever the option stands.
      {{"--session"}, error("--session: 1 required <SESSION> missing", "quillmore [OPTIONS] <COMMAND>", "quillmore")},
      {{"usage", "--session"},
       error("--session: 1 required <SESSION> missing", "quillmore usage [OPTIONS]", "quillmore usage")},
      {{"resumable", "serve", "--dir", ""},
       error("--dir: the path is empty", "quillmore resumable serve [OPTIONS]", "quillmore resumable serve")},
      // Every word but a path is text: bytes that are not UTF-8 never reach a command.
      {{"device", "rm", "\xff"},
       error("argument \"\\x{ff}\" is not valid UTF-8", "quillmore device rm [OPTIONS] FP", "quillmore device rm")},
      {{"--session", "a\xff", "usage"},
       error("argument \"a\\x{ff}\" is not valid UTF-8", "quillmore [OPTIONS] <COMMAND>", "quillmore")},
      {{"usage", "--since=\xfe"},
       error("argument \"--since=\\x{fe}\" is not valid UTF-8", "quillmore usage [OPTIONS]", "quillmore usage")},
      {{"transport", "mulvo", "\xfe"},
       error("argument \"\\x{fe}\" is not valid UTF-8", "quillmore transport [OPTIONS] [ARGS...]",
             "quillmore transport")},
      {{"statusline-tap", "--", "sh", "\xc3"},
       error("argument \"\\x{c3}\" is not valid UTF-8", "quillmore statusline-tap [OPTIONS] [CHAIN...]",
             "quillmore statusline-tap")},
  };
  for (const auto& c : cases) {
    Ran r = quillmore(c.args);
    EXPECT_EQ(r.status, 2) << shown(c.args);
    EXPECT_EQ(r.out, "") << shown(c.args);
    EXPECT_EQ(r.err, c.err) << shown(c.args);
  }
  // What reaches a command: a path that is not UTF-8 (the folder is missing), a transport
  // without words (refused by its own check), the page of `help` itself.
  struct Reached {
    std::vector<std::string> args;
    int status;
    std::string err;
  } reached[] = {
      {{"resumable", "serve", "--dir", (home / "gone\xff").string()}, 1, "quillmore: No such file or directory\n"},
      {{"transport"}, 1, "quillmore: transport accepts only remote-api-bridge or bounded terminal control/observe\n"},
      {{"help", "help"}, 0, ""},
      {{"device", "rm", "--", "--json"}, 1, "quillmore: no device --json\n"},
  };
  for (const auto& c : reached) {
    Ran r = quillmore(c.args);
    EXPECT_EQ(r.status, c.status) << shown(c.args);
    EXPECT_EQ(r.err, c.err) << shown(c.args);
  }
  EXPECT_NE(quillmore({"help", "help"}).out.find("Usage: quillmore help [OPTIONS] [COMMAND...]\n"), std::string::npos);
  EXPECT_NE(quillmore({"transport", "--help"}).out.find("Usage: quillmore transport [OPTIONS] [ARGS...]\n"),
            std::string::npos);
  // Words after the chained command's `--`, or a transport's, are not flags of this program.
  EXPECT_EQ(quillmore({"statusline-tap", "--", "sh", "-c", "exit 0", "--json=1"}).status, 0);
  // In a secret command line every refusal is the agents' one word.
  Ran secret = quillmore({"secret", "list", "--json=1"});
  EXPECT_EQ(secret.status, 1);
  EXPECT_EQ(secret.err, "quillmore: invalid_input\n");
}

// Only `secret`, `statusline-tap` and `statusline-install` run whatever the session settings;
// every other command, those that start or hand over to the application included, needs a
// session that may be used.
TEST_F(Grammar, TheSessionIsResolvedBeforeTheCommandsThatMayUseIt) {
  const std::vector<std::pair<std::string, std::string>> refused = {{"TAMBERLY_SESSION", "default"}};
  for (std::vector<std::string> args : {std::vector<std::string>{"open"}, {"focus"}, {"transport", "mulvo", "--version"},
                                        {"resumable", "challenge", "--device", "d"}, {"usage"}}) {
    Ran r = quillmore(args, refused);
    EXPECT_EQ(r.status, 1) << shown(args);
    EXPECT_EQ(r.out, "") << shown(args);
    EXPECT_EQ(r.err, "quillmore: refusing to use the default Mulvo session\n") << shown(args);
  }
  Ran capabilities = quillmore({"secret", "capabilities"}, refused);
  EXPECT_EQ(capabilities.status, 0);
  EXPECT_EQ(capabilities.out, "github_user\tstripe_balance\n");
  EXPECT_EQ(quillmore({"statusline-tap"}, refused).status, 0);
}

// One range per command line: the last days, all history or a pair of days. Mixed or lone range
// options are errors of the command line; each accepted form reports its own range.
TEST_F(Grammar, InsightsTakesOneRange) {
  struct Refused {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--days", "7", "--all"}, "--days excludes --all"},
      {{"--all", "--days", "7"}, "--days excludes --all"},
      {{"--days", "7", "--since", "2026-01-01", "--until", "2026-01-31"}, "--days excludes --since"},
      {{"--all", "--since", "2026-01-01", "--until", "2026-01-31"}, "--all excludes --since"},
      {{"--since", "2026-01-01"}, "--since requires --until"},
      {{"--until", "2026-01-31"}, "--until requires --since"},
      {{"--until", "2026-01-31", "--days", "7"}, "--until requires --since"},
      {{"--days", "0x10"}, "--days: the value \"0x10\" is not a decimal number from 0 to 4294967295"},
      {{"--days", ""}, "--days: the value \"\" is not a decimal number from 0 to 4294967295"},
      {{"--days=+5"}, "--days: the value \"+5\" is not a decimal number from 0 to 4294967295"},
      {{"--days", " 5"}, "--days: the value \" 5\" is not a decimal number from 0 to 4294967295"},
      {{"--days", "4294967296"}, "--days: the value \"4294967296\" is not a decimal number from 0 to 4294967295"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"insights", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = quillmore(args);
    EXPECT_EQ(r.status, 2) << shown(args);
    EXPECT_EQ(r.out, "") << shown(args);
    EXPECT_EQ(r.err, "error: " + c.message +
                         "\n\nUsage: quillmore insights [OPTIONS]\n\nFor more information, try 'quillmore insights --help'.\n")
        << shown(args);
  }
  struct Accepted {
    std::vector<std::string> args;
    std::string kind;
  } accepted[] = {
      {{}, "days"},
      {{"--days", "7"}, "days"},
      {{"--all"}, "all"},
      {{"--since", "2026-01-01", "--until", "2026-01-31"}, "custom"},
  };
  for (const auto& c : accepted) {
    std::vector<std::string> args = {"insights", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = quillmore(args);
    ASSERT_EQ(r.status, 0) << shown(args) << r.err;
    auto doc = jsonio::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ((*doc)["range"]["kind"], c.kind) << shown(args);
  }
  // A leading zero is no octal number: ten days are ten.
  Ran padded = quillmore({"insights", "--json", "--days", "010"});
  ASSERT_EQ(padded.status, 0) << padded.err;
  auto doc = jsonio::parse(padded.out);
  ASSERT_TRUE(doc) << padded.out;
  EXPECT_EQ((*doc)["range"]["days"], 10);
  // A pair of days the wrong way round is the report's own error, which says so.
  Ran reversed = quillmore({"insights", "--since", "2026-02-01", "--until", "2026-01-01"});
  EXPECT_EQ(reversed.status, 1);
  EXPECT_EQ(reversed.err, "quillmore: invalid date range: 2026-02-01 is after 2026-01-01\n");
}

// A reader of the output that has gone ends every command quietly with status 0, whatever the
// form of the output.
TEST_F(Grammar, AClosedOutputEndsEveryCommandQuietly) {
  for (std::vector<std::string> args : {std::vector<std::string>{"usage"}, {"usage", "--json"}, {"insights"},
                                        {"insights", "--json"}, {"quota"}, {"quota", "--json"}, {"--help"}}) {
    auto pipe = fsutil::make_pipe();
    ASSERT_TRUE(pipe);
    pipe->first.reset();  // nobody reads
    fsutil::Fd err(::open((home / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(err);
    process::Command cmd = command(args);
    cmd.out = process::Stdio::from_fd(pipe->second.get());
    cmd.err = process::Stdio::from_fd(err.get());
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit status: 0") << shown(args);
    EXPECT_EQ(testing_support::read_file(home / "err"), "") << shown(args);
  }
}

// Output that could not be written (a full disk) fails a command that would have succeeded, with
// one error line, whether the output fits the buffer flushed at the end or is written on the
// way; a command that failed anyway keeps its own single error line.
TEST_F(Grammar, OutputThatCannotBeWrittenIsAFailure) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"usage"}, "quillmore: cannot write the output: No space left on device\n"},
      {{"insights", "--json"}, "quillmore: cannot write the output: No space left on device\n"},
      {{"agy-titles", "x"}, "quillmore: cannot write the output: No space left on device\n"},
      {{"--help"}, "quillmore: cannot write the output: No space left on device\n"},
      {{"--version"}, "quillmore: cannot write the output: No space left on device\n"},
      {{"device", "rm", "abc"}, "quillmore: no device abc\n"},
  };
  for (const auto& c : cases) {
    fsutil::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    fsutil::Fd err(::open((home / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(err);
    process::Command cmd = command(c.args);
    cmd.out = process::Stdio::from_fd(full.get());
    cmd.err = process::Stdio::from_fd(err.get());
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "exit status: 1") << shown(c.args);
    EXPECT_EQ(testing_support::read_file(home / "err"), c.err) << shown(c.args);
  }
}

}  // namespace
