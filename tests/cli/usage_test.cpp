// End-to-end runs of the built `quillmore` on small fixture folders.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// The status is the exit code, or 128 plus the signal number when a signal ended the program.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a program with exactly the given environment and collects its output.
Outcome run(const fs::path& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
  // Separate pipes keep the two streams apart, because many tests check that one of them is empty
  // while the other holds the text.
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  // Filled completely before envp takes pointers into its strings: a later push_back could move
  // them and leave envp dangling. It also has to stay alive until execve.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The program path is also argv[0], so a run through a symlink shows the program the link's
  // name.
  std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The argument and environment arrays are ready before the fork, which leaves the child nothing
  // but descriptor calls and execve.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, which would otherwise run or print twice; 127 is the shell's status for a
    // command that was not found.
    _exit(127);
  }
  // The parent has to drop its copies of the write ends. While one is open the pipe has no end of
  // file, and the loop below would wait forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome r;
  // Both pipes are watched together. Reading one to its end first could deadlock: the program
  // would block on the other once that pipe filled up, and so would not close the first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll ignores. POLLHUP counts as readable because a closed
      // pipe may report it without POLLIN, and the read that follows then returns 0 and retires
      // the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  // Waited for after both pipes have ended, so the output is complete and the child leaves no
  // zombie behind.
  waitpid(pid, &status, 0);
  // For example, a program that aborts (signal 6 on Linux) gives 134, which differs from the
  // statuses 0, 1 and 2 that the tests expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class UsageCommand : public ::testing::Test {
 protected:
  TempDir dir;
  // The whole environment of the program, since run passes nothing else on: the real home folder
  // and agent logs stay out of the results. TZ fixes the day bounds, so 23:30Z belongs to
  // 2025-06-01 on any machine. In a build with AddressSanitizer, a leak found at exit would make
  // the status non-zero.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir / "home").string()},
            {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
            {"CODEX_HOME", (dir / "codex").string()},
            {"TZ", "UTC"},
            {"ASAN_OPTIONS", "detect_leaks=1"}};
  }
  Outcome quillmore(const std::vector<std::string>& args) const {
    return run(testing_support::quillmore_binary(), args, env());
  }
  void SetUp() override {
    fs::create_directories(dir / "home");
    // Its four counts add up to 1000 + 500 + 2000 + 10000 = 13500 tokens, the figure the tests
    // below look for.
    const std::string claude_line =
        R"({"sessionId":"s1","timestamp":"2025-06-01T23:30:00.000Z","version":"1.0.7","message":{"id":"msg_1","model":"claude-sonnet-4","usage":{"input_tokens":1000,"output_tokens":500,"cache_creation_input_tokens":2000,"cache_read_input_tokens":10000}},"requestId":"req_1"})";
    // The same message twice in one file and once more in a resumed session's copy.
    write_file(dir / "claude/projects/proj/s1.jsonl", claude_line + "\n" + claude_line + "\n");
    // s2 starts with the copied message and adds one of its own. The copy is counted under s1, so
    // s2 ends up with just the 1 + 1 tokens of msg_2.
    write_file(dir / "claude/projects/proj/s2.jsonl",
               claude_line + "\n" +
                   R"({"sessionId":"s2","timestamp":"2025-06-02T10:00:00.000Z","message":{"id":"msg_2","model":"mystery-9","usage":{"input_tokens":1,"output_tokens":1}},"requestId":"req_2"})" +
                   "\n");
    // Both token_count lines carry the same running total, so the second adds nothing and the
    // session stays at 1100. The 400 cached tokens are part of the 1000 input tokens; the report
    // splits them into 600 input and 400 cache read.
    write_file(dir / "codex/sessions/2025/06/02/rollout-c1.jsonl",
               R"({"timestamp":"2025-06-02T09:00:00.000Z","type":"session_meta","payload":{"id":"c1","cwd":"/w/app"}})"
               "\n"
               R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
               "\n"
               R"({"timestamp":"2025-06-02T09:00:01.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"cached_input_tokens":400,"output_tokens":100,"total_tokens":1100}}}})"
               "\n"
               R"({"timestamp":"2025-06-02T09:00:09.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1000,"cached_input_tokens":400,"output_tokens":100,"total_tokens":1100}}}})"
               "\n");
  }
};

TEST_F(UsageCommand, JsonReportOfBothAgents) {
  Outcome r = quillmore({"usage", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto doc = jsonio::parse(r.out);
  ASSERT_TRUE(doc.has_value());
  const auto& totals = (*doc)["totals"];
  // Claude: msg_1 once (13500 tokens) and msg_2 (2); Codex: 1100 once.
  EXPECT_EQ(totals["inputTokens"], 1000 + 1 + 600);
  // 13500 for msg_1, 2 for msg_2 and 1100 for Codex make 14602. Counting each copy of msg_1 would
  // give 27000 more.
  EXPECT_EQ(totals["totalTokens"], 13500 + 2 + 1100);
  EXPECT_EQ(totals["unpricedModels"], jsonio::Json::array({"mystery-9"}));
  // The Codex part is 0.00075 for fresh input, 0.00005 for cached input and 0.001 for output,
  // 0.0018 in all, so the total is 0.0228. mystery-9 has no price and adds nothing. The sum is in
  // floating point, hence the tolerance.
  const double claude_cost = 0.021, codex_cost = 600 * 1.25e-6 + 400 * 0.125e-6 + 100 * 10e-6;
  EXPECT_NEAR(totals["totalCost"].get<double>(), claude_cost + codex_cost, 1e-12);
  // The two Claude sessions and the Codex one. The indexes below rely on their order, which
  // follows their times: s1 at 23:30 on the first day, then Codex at 09:00 on the next.
  ASSERT_EQ((*doc)["sessions"].size(), 3u);
  EXPECT_EQ((*doc)["sessions"][0]["sessionId"], "s1");
  EXPECT_EQ((*doc)["sessions"][0]["projectPath"], "proj");
  EXPECT_EQ((*doc)["sessions"][0]["firstActivity"], "2025-06-01T23:30:00.000Z");
  const auto& codex = (*doc)["sessions"][1];
  EXPECT_EQ(codex["provider"], "codex");
  // This id is the file's path below sessions without its extension, not the c1 in the log. The
  // project path does come from the log, from cwd, whereas a Claude session shows the name of its
  // folder under projects.
  EXPECT_EQ(codex["sessionId"], "2025/06/02/rollout-c1");
  EXPECT_EQ(codex["projectPath"], "/w/app");
  std::vector<std::string> keys;
  for (const auto& [k, v] : codex.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is part of the output format: a new or moved
  // field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "sessionId", "projectPath", "inputTokens",
                                            "outputTokens", "cacheCreationTokens", "cacheReadTokens",
                                            "totalTokens", "totalCost", "firstActivity", "lastActivity",
                                            "modelsUsed", "modelBreakdowns"}));
  // The global flag after the subcommand gives the same output.
  Outcome before = quillmore({"--json", "usage"});
  EXPECT_EQ(before.out, r.out);

  // Day bounds in a zone ahead of UTC move the 23:30 record to the next day.
  Outcome tokyo = quillmore({"usage", "--json", "--provider", "claude", "--timezone", "Asia/Tokyo",
                         "--since", "2025-06-02", "--until", "20250602"});
  ASSERT_EQ(tokyo.status, 0) << tokyo.err;
  auto tdoc = *jsonio::parse(tokyo.out);
  // In Tokyo, nine hours ahead, 23:30Z is 08:30 on June 2 and 10:00Z is 19:00 on the same day, so
  // both messages share one row. The two bounds also show that dates are accepted with and without
  // dashes.
  ASSERT_EQ(tdoc["daily"].size(), 1u);
  EXPECT_EQ(tdoc["daily"][0]["date"], "2025-06-02");
  EXPECT_EQ(tdoc["totals"]["totalTokens"], 13500 + 2);

  // Each agent's logs alone.
  for (std::string agent : {"claude", "codex"}) {
    Outcome one = quillmore({"usage", "--json", "--provider", agent});
    ASSERT_EQ(one.status, 0) << one.err;
    auto odoc = *jsonio::parse(one.out);
    // Without this check an empty list would pass, because the loop below would have nothing to
    // compare.
    ASSERT_FALSE(odoc["sessions"].empty()) << agent;
    for (const auto& s : odoc["sessions"]) EXPECT_EQ(s["provider"], agent);
  }
}

// Counts that add up past the largest 64-bit count: the usage report and insights both stop
// there, so the two agree and neither shows a small figure for them.
TEST_F(UsageCommand, InsightsAndUsageAgreeOnCountsPastTheLargest) {
  // The usual logs are removed, so the sums come from the two messages written next.
  fs::remove_all(dir / "claude/projects");
  fs::remove_all(dir / "codex");
  // The first input count is already the largest 64-bit value. Adding 5 with wrap-around would
  // give 4, and the grand total, 12 more, would come out as 11.
  write_file(
      dir / "claude/projects/proj/s1.jsonl",
      R"({"sessionId":"s1","timestamp":"2025-06-01T10:00:00.000Z","message":{"id":"m1","model":"claude-sonnet-4","usage":{"input_tokens":18446744073709551615,"output_tokens":0}},"requestId":"r1"})"
      "\n"
      R"({"sessionId":"s1","timestamp":"2025-06-01T10:01:00.000Z","message":{"id":"m2","model":"claude-sonnet-4","usage":{"input_tokens":5,"output_tokens":7}},"requestId":"r2"})"
      "\n");
  Outcome usage = quillmore({"usage", "--json", "--timezone", "UTC"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  Outcome insights = quillmore({"insights", "--json", "--all", "--tz", "UTC"});
  ASSERT_EQ(insights.status, 0) << insights.err;
  auto u = *jsonio::parse(usage.out);
  auto i = *jsonio::parse(insights.out);
  constexpr std::uint64_t MAX = UINT64_MAX;
  // The usage report is checked in its totals, insights also per day and per session, since each
  // of those sums has to stop at the limit by itself.
  for (const char* key : {"inputTokens", "totalTokens"}) {
    EXPECT_EQ(u["totals"][key].get<std::uint64_t>(), MAX) << key;
    EXPECT_EQ(i["totals"][key].get<std::uint64_t>(), MAX) << key;
    EXPECT_EQ(i["daily"][0][key].get<std::uint64_t>(), MAX) << key;
    EXPECT_EQ(i["sessions"][0][key].get<std::uint64_t>(), MAX) << key;
  }
  // Each count is capped separately: the output count has not overflowed, so it keeps its exact
  // value of 0 + 7.
  EXPECT_EQ(i["totals"]["outputTokens"], 7);
}

TEST_F(UsageCommand, Table) {
  Outcome r = quillmore({"usage", "--provider", "claude", "--mode", "calculate"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, column widths included. The cost of 0.021 is rounded to 0.02, and
  // the model without a price shows 0.00 and is named in the last line.
  EXPECT_EQ(r.out,
            "day                                           input       output    cache write       cache read            total     cost $\n"
            "2025-06-01                                     1000          500           2000            10000            13500       0.02\n"
            "2025-06-02                                        1            1              0                0                2       0.00\n"
            "\n"
            "session                                       input       output    cache write       cache read            total     cost $\n"
            "s1                                             1000          500           2000            10000            13500       0.02\n"
            "s2                                                1            1              0                0                2       0.00\n"
            "\n"
            "total (2 sessions)                             1001          501           2000            10000            13502       0.02\n"
            "unpriced (counted as $0): mystery-9\n");
}

// Session ids (from file names) and model names come from the logs: the table never hands their
// control characters to the terminal.
TEST_F(UsageCommand, TableScrubsOutsideText) {
  fs::remove_all(dir / "claude/projects");
  // The escape byte is in the file name itself, and the line has no sessionId. The model name
  // holds its control characters as JSON escapes, which turn into real bytes once the line is
  // parsed.
  write_file(dir / "claude/projects/proj/\x1b[2J.jsonl",
             R"({"timestamp":"2025-06-01T12:00:00.000Z","message":{"id":"m","model":"evil\u001b]0;x\u0007","usage":{"input_tokens":1,"output_tokens":1}}})"
             "\n");
  Outcome r = quillmore({"usage", "--provider", "claude"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No raw escape or bell byte may be left. The two checks after these show that each became one
  // question mark, so the rest of the text is still readable and nothing was dropped.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n?[2J "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unpriced (counted as $0): evil?]0;x?\n"), std::string::npos) << r.out;
}

// The keyring, HTTPS and crypto libraries, and the session server's TLS and QUIC libraries, are
// loaded by the commands that use them, not at start-up: `usage` runs without ever loading them.
// SQLite is built into the program.
TEST_F(UsageCommand, StartsWithoutTheKeyringHttpsAndSessionServerLibraries) {
  auto with_debug = env();
  // Makes the glibc loader write each library file it handles to stderr, so the err text of this
  // run is a trace rather than an error.
  with_debug["LD_DEBUG"] = "files";
  Outcome r = run(testing_support::quillmore_binary(), {"usage", "--json"}, with_debug);
  ASSERT_EQ(r.status, 0) << r.err;
  // Proves that the trace was written. Without it, a program that ignores LD_DEBUG would pass the
  // checks below, which look for names that are absent.
  EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "no loader trace";
  // Matched as parts of file names, so any version suffix is caught too.
  for (const char* library : {"libsecret", "libglib", "libgio", "libcurl", "libgnutls", "libngtcp2", "libunistring",
                              "libp11-kit", "mulvo_eternal", "libcrypto", "libssl", "libsqlite3"})
    EXPECT_EQ(r.err.find(library), std::string::npos) << library;
}

// With both variables gone, just HOME is left, and SetUp made that folder empty. Finding no logs
// is no error here: the headings and a zero total are printed and the status is 0.
TEST_F(UsageCommand, EmptyReportWithoutAnyFolders) {
  auto e = env();
  e.erase("CLAUDE_CONFIG_DIR");
  e.erase("CODEX_HOME");
  Outcome r = run(testing_support::quillmore_binary(), {"usage"}, e);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "day                                           input       output    cache write       cache read            total     cost $\n"
            "\n"
            "session                                       input       output    cache write       cache read            total     cost $\n"
            "\n"
            "total (0 sessions)                                0            0              0                0                0       0.00\n");
}

TEST_F(UsageCommand, ErrorsAndExitStatuses) {
  auto e = env();
  // Set but empty is not the same as unset: a value that leads to no data folder is an error,
  // while the unset variable in the test above gives an empty report.
  e["CLAUDE_CONFIG_DIR"] = "";
  Outcome no_dir = run(testing_support::quillmore_binary(), {"usage"}, e);
  EXPECT_EQ(no_dir.status, 1);
  EXPECT_EQ(no_dir.out, "");
  EXPECT_EQ(no_dir.err, "quillmore: no Claude data dir with projects/ found in CLAUDE_CONFIG_DIR=\"\"\n");
  // The Codex source never looks for Claude folders.
  EXPECT_EQ(run(testing_support::quillmore_binary(), {"usage", "--provider", "codex"}, e).status, 0);

  // Zone names are matched with their case: UTC is accepted elsewhere in these tests, utc is not.
  Outcome zone = quillmore({"usage", "--timezone", "utc"});
  EXPECT_EQ(zone.status, 1);
  EXPECT_EQ(zone.err, "quillmore: unknown timezone \"utc\"\n");
  // Has the right shape but names a day that does not exist, so the date is checked against the
  // calendar and not just for its digits.
  Outcome date = quillmore({"usage", "--since", "2025-02-30"});
  EXPECT_EQ(date.err, "quillmore: invalid date \"2025-02-30\": use YYYYMMDD\n");

  // Invoked under its older name, the error line says so.
  fs::path link = dir / "vossaline";
  // The link leads to the same program, so the name in the error line can come only from how it
  // was started.
  fs::create_symlink(testing_support::quillmore_binary(), link);
  Outcome old = run(link, {"usage", "--since", "x"}, env());
  EXPECT_EQ(old.err, "vossaline: invalid date \"x\": use YYYYMMDD\n");
}

TEST_F(UsageCommand, CommandLineErrors) {
  // A command line that cannot be parsed ends with 2, unlike the bad values above, which are
  // parsed and then refused with 1. in_err is a part of the error text; an empty one is found in
  // any text, so those rows check just the status and the empty stdout.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* in_err;
  } cases[] = {
      {{}, 2, "Usage"},
      {{"usag"}, 2, "a similar subcommand exists: 'usage'"},
      {{"usage", "--sinse", "2025"}, 2, "a similar argument exists: '--since'"},
      {{"usage", "--provider", "cursor"}, 2, "cursor"},
      {{"usage", "--mode", "Auto"}, 2, "Auto"},
      {{"--session", "a", "--session", "b", "usage"}, 2, ""},
      {{"--session"}, 2, ""},
      {{"--json=true", "usage"}, 2, ""},
      {{"usage", "--version"}, 2, ""},
  };
  for (const auto& c : cases) {
    Outcome r = quillmore(c.args);
    std::string shown;
    // Joins the arguments into a label, so a failed check names its row.
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  Outcome version = quillmore({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quillmore 0.0.1\n");
  Outcome help = quillmore({"usage", "--help"});
  EXPECT_EQ(help.status, 0);
  // Parts of the text are looked for instead of the whole, which leaves the layout free to change.
  for (const char* text : {"First day, YYYYMMDD (inclusive)", "Last day, YYYYMMDD (inclusive)",
                           "IANA timezone for day bounds (default: system)",
                           "auto: costUSD else tokens \u00b7 calculate: tokens \u00b7 display: costUSD only",
                           "Which agent's logs to read", "auto", "calculate", "display", "claude", "codex"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  Outcome root_help = quillmore({"help"});
  EXPECT_EQ(root_help.status, 0);
  EXPECT_NE(root_help.out.find("Claude Code and Codex token usage and cost per session and per day (local logs only)"),
            std::string::npos);
  EXPECT_NE(root_help.out.find("Mulvo session (default: the app's session, $TAMBERLY_SESSION or \"quillmore\")"),
            std::string::npos);

  // Whole texts of the lines a parser with only the named subcommands could answer: the version
  // wherever it is asked, and errors at the root and inside a subcommand, tips included.
  const std::string more = "\n\nFor more information, try 'quillmore";
  // The rows show that the version flag works before a subcommand but is an unexpected argument
  // after one. The usage line in an error follows the subcommand that was reached: --bogus alone
  // gets the root's, --bogus usage gets that of usage.
  struct Exact {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } exact[] = {
      {{"-V"}, 0, "quillmore 0.0.1\n", ""},
      {{"--version", "usage"}, 0, "quillmore 0.0.1\n", ""},
      {{"--json", "--version", "account", "list"}, 0, "quillmore 0.0.1\n", ""},
      {{"usage", "-V"}, 2, "",
       "error: unexpected argument '-V' found\n\nUsage: quillmore usage [OPTIONS]" + more + " usage --help'.\n"},
      {{"acount"}, 2, "",
       "error: unrecognized subcommand 'acount'\n  tip: a similar subcommand exists: 'account'\n\n"
       "Usage: quillmore [OPTIONS] <COMMAND>" + more + " --help'.\n"},
      {{"--bogus"}, 2, "",
       "error: The following argument was not expected: --bogus\n\nUsage: quillmore [OPTIONS] <COMMAND>" + more +
           " --help'.\n"},
      {{"--bogus", "usage"}, 2, "",
       "error: The following argument was not expected: --bogus\n\nUsage: quillmore usage [OPTIONS]" + more +
           " usage --help'.\n"},
      {{"usage", "quota"}, 2, "",
       "error: The following argument was not expected: quota\n\nUsage: quillmore usage [OPTIONS]" + more +
           " usage --help'.\n"},
      {{"usage", "--json", "--json"}, 2, "",
       "error: --json: At Most 1 required but received 2\n\nUsage: quillmore usage [OPTIONS]" + more +
           " usage --help'.\n"},
      {{"machine", "lst"}, 2, "",
       "error: The following argument was not expected: lst\n  tip: a similar subcommand exists: 'list'\n\n"
       "Usage: quillmore machine [OPTIONS] <COMMAND>" + more + " machine --help'.\n"},
      {{"account", "rm"}, 2, "",
       "error: PROVIDER is required\n\nUsage: quillmore account rm [OPTIONS] PROVIDER ALIAS" + more +
           " account rm --help'.\n"},
  };
  for (const auto& c : exact) {
    Outcome r = quillmore(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // A subcommand's help lists its subcommands, the root's lists every subcommand.
  Outcome account_help = quillmore({"account", "--help"});
  EXPECT_EQ(account_help.status, 0);
  // The newline and two spaces before a name and the space after it tie the match to a list entry,
  // so use is not found inside a longer word.
  for (const char* sub : {"claude-profile", "import", "add", "list", "rm", "use"})
    EXPECT_NE(account_help.out.find("\n  " + std::string(sub) + " "), std::string::npos) << sub;
  Outcome full_help = quillmore({"--help"});
  EXPECT_EQ(full_help.status, 0);
  for (const char* sub : {"notify", "usage", "account", "machine", "statusline-tap", "secret", "help"})
    EXPECT_NE(full_help.out.find("\n  " + std::string(sub) + " "), std::string::npos) << sub;

  // The agents' secrets commands read one fixed word instead of a usage text.
  Outcome secret = quillmore({"secret", "use"});
  // Status 1 with one word, where other commands with missing arguments give 2 and a usage text.
  EXPECT_EQ(secret.status, 1);
  EXPECT_EQ(secret.err, "quillmore: invalid_input\n");
  // The global flag before the subcommand also moves the refusal to stdout as JSON, the same form
  // as secret --json without a subcommand.
  Outcome secret_json = quillmore({"--json", "secret", "use"});
  EXPECT_EQ(secret_json.status, 1);
  EXPECT_EQ(secret_json.out, "{\"status\":\"invalid_input\"}\n");
}

}  // namespace
