// `quota`, `statusline-tap` and `account claude-profile bind-default` through the built
// `quillmore`, on a machine of their own (data folder, home, agent logs, tools).
#include <gtest/gtest.h>

#include <ctime>

#include "tests/core/accounts/logins.h"
#include "core/jsonio.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The table test compares this whole, with the local counts appended. The two literals join
// without a separator, so the space at the end of the first one is needed.
const std::string NOTE =
    "Calendar month \u00b7 Claude/Codex API-equivalent estimates \u00b7 Cursor billing-cycle token value \u00b7 "
    "not subscription charges";

// There is no line end, so a chained `cat` must give back exactly these bytes. The 20 percent used
// is expected as 80 left in the stored reading.
const char* STATUS_LINE =
    R"({"session_id":"s-1","rate_limits":{"five_hour":{"used_percentage":20,"resets_at":1900000000}}})";

// Changes the environment of the test process itself, which the program and the tools it starts
// then inherit. A test can therefore override a variable with a ScopedEnv of its own for part of
// its body.
class QuotaCli : public ::testing::Test {
 protected:
  // Must stay the first member: the variables below are initialised from it, and members are
  // destroyed in reverse order, so they go before the folder does.
  TempDir dir;
  ScopedEnv vhome{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "codex").string()};
  // The test's own bin folder comes first, so a fake tool put there wins over an installed one.
  // The system folders supply sh, cat, wc and touch.
  ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
  // Reset times are printed as clock times, so the expected "Jan 01, 05:00" holds only in a fixed
  // time zone.
  ScopedEnv tz{"TZ", "UTC"};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv ssh_dir{"VOSSALINE_SSH_DIR", (dir / "nokeys").string()};

  // The projects folder makes this machine's Claude usage known to be zero; without a Claude
  // folder the table shows a dash in place of $0.
  QuotaCli() {
    fs::create_directories(dir / "claude/projects");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
  }

  // Output is capped at 1 MiB per stream. Tests with larger inputs chain `wc -c` and compare a
  // number instead of echoing the text. If the program cannot be run, the failure is recorded and
  // an empty Output is returned.
  process::Output run(std::vector<std::string> args, std::string input = "") {
    auto r = process::run(process::Command(testing_support::quillmore_binary().string(), std::move(args)),
                              {.timeout = std::chrono::seconds(60), .out_cap = 1 << 20, .err_cap = 1 << 20, .input = input});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Output{};
  }
};

TEST_F(QuotaCli, StatuslineTapChainsTheStatusLineCommand) {
  // The chained command's exit code is passed on, as with 7, but death by a signal and a command
  // that cannot be started both become 1. In the last case sh takes the second `--` as $0 and "x
  // y" as $1, which shows that neither was dropped or split.
  struct Case {
    std::vector<std::string> args;  // after `statusline-tap`
    int status;
    std::string out;
  };
  std::vector<Case> cases = {
      {{}, 0, ""},
      {{"--", "sh", "-c", "cat; exit 7"}, 7, STATUS_LINE},
      {{"--", "sh", "-c", "kill -9 $$"}, 1, ""},
      {{"--", (dir / "missing").string()}, 1, ""},
      {{"--", "sh", "-c", "exit 0"}, 0, ""},  // a command that never reads its input
      // Words after the separator arrive unaltered, a second `--` among them.
      {{"--", "sh", "-c", "printf '%s|%s' \"$0\" \"$1\"", "--", "x y"}, 0, "--|x y"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"statusline-tap"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args, STATUS_LINE);
    EXPECT_EQ(r.status.code(), c.status) << args.back();
    EXPECT_EQ(r.out, c.out) << args.back();
    // The tap adds nothing to standard error even when the command fails, since its caller is a
    // status line.
    EXPECT_EQ(r.err, "") << args.back();
  }
  // Left is 100 minus the 20 percent used. The file is read after the loop, so this shows that the
  // runs left a reading, not which one wrote it.
  auto reading = jsonio::parse(read_file(dir / "data/claude-tap/default.json"));
  ASSERT_TRUE(reading);
  EXPECT_EQ((*reading)["windows"][0]["left"], 80.0);
}

// A status-line document nested deeper than any reader takes records nothing, and the chained
// command still gets the whole input: the user's status line never goes blank.
TEST_F(QuotaCli, StatuslineTapOfDeeplyNestedInputStillChains) {
  // A parser that recurses once per level would exhaust its stack at this depth. The brackets are
  // balanced, so depth is the only thing wrong: the arrays take 400000 bytes and the objects
  // 1200001.
  const size_t deep = 200000;
  std::string objects;
  for (size_t i = 0; i < deep; ++i) objects += R"({"a":)";
  objects += "1" + std::string(deep, '}');
  const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
  // The nesting appears as the whole document, as the value of a window, and under an unknown key
  // beside a valid percentage. In the last form the 20 percent is readable, yet the document must
  // still be rejected as a whole.
  for (const std::string& input : {
           arrays,
           objects,
           R"({"session_id":"s-1","rate_limits":{"five_hour":)" + objects + "}}",
           R"({"session_id":"s-1","rate_limits":{"five_hour":{"used_percentage":20,"x":)" + arrays + "}}}",
       }) {
    for (std::vector<std::string> args : {std::vector<std::string>{"statusline-tap"},
                                          std::vector<std::string>{"statusline-tap", "--profile", "work",
                                                                   "--generation", "0b5e6a1c-3f1d-4c56-9a39-6f0e8f3c2d11"}}) {
      // The separator and command go after the profile options, since the tap's own options must
      // come before `--`. `wc -c` prints the number of bytes it received, so one lost byte shows.
      args.insert(args.end(), {"--", "sh", "-c", "wc -c"});
      auto r = run(args, input);
      EXPECT_EQ(r.status.code(), 0) << input.substr(0, 60) << r.err.substr(0, 400);
      EXPECT_EQ(r.out, std::to_string(input.size()) + "\n") << input.substr(0, 60);
    }
  }
  // Checked once after the eight runs: neither the default nor the profile mode may have left a
  // file.
  EXPECT_FALSE(fs::exists(dir / "data/claude-tap/default.json"));
  EXPECT_FALSE(fs::exists(dir / "data/claude-tap/profiles/work.json"));
}

// A status-line document larger than the tap reads for its reading is not recorded, and the
// chained command still gets all of it, not the part the tap kept.
TEST_F(QuotaCli, StatuslineTapOfOversizedInputChainsAllOfIt) {
  // The reading stands complete at the front and 5242880 bytes of padding follow, so size alone
  // keeps it from being recorded.
  const std::string input =
      std::string(R"({"session_id":"s-1","rate_limits":{"five_hour":{"used_percentage":20}},"pad":")") +
      std::string(5u << 20, 'x') + "\"}";
  auto r = run({"statusline-tap", "--", "sh", "-c", "wc -c"}, input);
  EXPECT_EQ(r.status.code(), 0) << r.err.substr(0, 400);
  EXPECT_EQ(r.out, std::to_string(input.size()) + "\n");
  EXPECT_FALSE(fs::exists(dir / "data/claude-tap/default.json"));
}

TEST_F(QuotaCli, StatuslineTapTakesTheChainedCommandOnlyAfterTheSeparator) {
  // This file appears if a chained command runs by mistake, so its absence is the evidence. The
  // first two word lists carry the command that would create it.
  const fs::path ran = dir / "ran";
  const std::string mark = "touch " + ran.string();
  // A word before the separator is an error even when a `--` follows later, and so is a stray word
  // between the tap's own options.
  for (std::vector<std::string> words : {std::vector<std::string>{"sh", "-c", mark},
                                         std::vector<std::string>{"sh", "--", "-c", mark},
                                         std::vector<std::string>{"--profile", "p", "sh", "--generation", "g"},
                                         std::vector<std::string>{"quota"}}) {  // not a second subcommand
    words.insert(words.begin(), "statusline-tap");
    auto r = run(words, STATUS_LINE);
    // Exit code 2 stands for wrong usage, as distinct from the 1 of a command that was understood
    // but failed. After the insertion, words[1] is the first word of the case and labels it.
    EXPECT_EQ(r.status.code(), 2) << words[1];
    EXPECT_EQ(r.out, "") << words[1];
    EXPECT_FALSE(fs::exists(ran)) << words[1];
  }
}

TEST_F(QuotaCli, StatuslineTapProfileMode) {
  auto r = run({"statusline-tap", "--profile", "work", "--generation", "0b5e6a1c-3f1d-4c56-9a39-6f0e8f3c2d11"},
               STATUS_LINE);
  EXPECT_EQ(r.status.code(), 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "data/claude-tap/profiles/work.json"));
  // A profile without its generation is wrong usage: the two options go together.
  EXPECT_EQ(run({"statusline-tap", "--profile", "work"}).status.code(), 2);
}

TEST_F(QuotaCli, TableAndJsonOfAMachineWithoutAccounts) {
  // Without any Claude folder this machine's month is unknown: no estimate rather than a wrong one.
  {
    // Limited to this block, so the fixture's Claude folder applies again to the runs that follow.
    ScopedEnv missing("CLAUDE_CONFIG_DIR", (dir / "nowhere").string());
    auto table = run({"quota"});
    // The output starts with a line end, so the search begins at index 1 to find the one after the
    // month line; adding 1 keeps that line end in the comparison.
    EXPECT_EQ(table.out.substr(0, table.out.find('\n', 1) + 1),
              "\nthis month: Claude \u2014 \u00b7 Codex \u2014 \u00b7 Cursor \u2014\n");
    EXPECT_NE(table.out.find("local usage unavailable (no Claude data dir"), std::string::npos);
  }
  // The run above may have cached its unknown month, which the next run could then show instead of
  // $0.
  fs::remove(dir / "data/quota-cache.json");

  auto table = run({"quota"});
  ASSERT_EQ(table.status.code(), 0) << table.err;
  EXPECT_EQ(table.out, "\nthis month: Claude $0 \u00b7 Codex $0 \u00b7 Cursor \u2014\n" + NOTE +
                           " \u00b7 local 0 claude/0 codex\n");

  auto json = run({"quota", "--json"});
  ASSERT_EQ(json.status.code(), 0) << json.err;
  // Exactly one line end must follow the JSON.
  ASSERT_TRUE(json.out.ends_with("}\n") && !json.out.ends_with("}\n\n"));
  auto report = jsonio::parse(json.out);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->contains("machine"));
  // Usage is left out unless --sessions asks for it, as the next run does. That run also gives
  // --json before the subcommand, which must work the same.
  EXPECT_FALSE(report->contains("usage"));
  auto sessions = jsonio::parse(run({"--json", "quota", "--sessions"}).out);
  ASSERT_TRUE(sessions);
  EXPECT_EQ((*sessions)["usage"]["sessions"]["schema"], 1);
}

TEST_F(QuotaCli, TableLineOfAnAccount) {
  write_file(dir / "status.json",
             R"({"userStatus":{"email":"Me@Example.com","cascadeModelConfigData":{"clientModelConfigs":[
               {"label":"Gemini 3 Pro","quotaInfo":{"remainingFraction":0.125,"resetTime":"2030-01-01T05:00:00Z"}},
               {"label":"Flash","quotaInfo":{"remainingFraction":0.375}}]}}})");
  // Stands in for the real tool by printing the prepared status whatever its arguments. It is
  // found through the bin folder on PATH and needs the execute permission set below.
  write_file(dir / "bin/agy", "#!/bin/sh\ncat " + (dir / "status.json").string() + "\n");
  fs::permissions(dir / "bin/agy", fs::perms::owner_all);
  auto table = run({"quota"});
  ASSERT_EQ(table.status.code(), 0) << table.err;
  // The provider runs into the name and the 14-character name into the windows; 12.5 rounds to
  // 12 and 37.5 to 38 (half to even); a fresh reading has no note.
  EXPECT_EQ(table.out.substr(0, table.out.find('\n') + 1),
            "* antigravityMe@Example.comGemini 3 Pro 12% left (resets Jan 01, 05:00) \u00b7 Flash 38% left  \n");
}

// Amounts are whole dollars, rounded half to even; the fleet's machine cost is right-aligned in
// six characters, and a machine never seen shows an age of -1.
TEST_F(QuotaCli, TableAmountsAreWholeDollars) {
  // The cost counts towards this month only if its entry falls within it, so the entry is stamped
  // with the current time. It is written in UTC, the zone the program runs in here.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  // Replaces the log with a single entry of the given cost, so costs of earlier cases do not add
  // up. The cost is spliced in without quotes to make it a JSON number. The cache is removed too,
  // or the next run could still show the previous amount.
  auto month_of = [&](const char* cost) {
    write_file(dir / "claude/projects/proj/s1.jsonl",
               R"({"sessionId":"s1","timestamp":")" + std::string(stamp) + R"(","costUSD":)" + cost +
                   R"(,"message":{"id":"msg_1","model":"claude-sonnet-4","usage":{"input_tokens":1000,"output_tokens":500}},"requestId":"req_1"})"
                   "\n");
    fs::remove(dir / "data/quota-cache.json");
  };
  // The two halves tell the rounding rules apart: plain rounding up would turn 12.5 into $13,
  // while 13.5 gives $14 under both. The last case shows that there is no thousands separator.
  struct Case {
    const char* cost;
    std::string shown;
  } cases[] = {{"12.5", "$12"}, {"13.5", "$14"}, {"0.02", "$0"}, {"1234.49", "$1234"}};
  for (const Case& c : cases) {
    month_of(c.cost);
    auto local = run({"quota"});
    ASSERT_EQ(local.status.code(), 0) << local.err;
    EXPECT_TRUE(local.out.starts_with("\nthis month: Claude " + c.shown + " \u00b7 Codex $0 \u00b7 Cursor \u2014\n"))
        << c.cost << "\n" << local.out;
    auto json = jsonio::parse(run({"quota", "--json"}).out);
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["monthly_costs"]["claude"], std::stod(c.cost)) << c.cost;  // the JSON keeps the amount
  }

  month_of("13.5");
  write_file(dir / "catalogue.json",
             R"([{"id":"m1","label":"studio","target":"me@studio","session":"default","enabled":true,"selected":false}])");
  write_file(dir / "bin/mulvo", "#!/bin/sh\ncat " + (dir / "catalogue.json").string() + "\n");
  // ssh uses exit code 255 for its own errors, so the one remote machine counts as unreachable.
  write_file(dir / "bin/ssh", "#!/bin/sh\nexit 255\n");
  fs::permissions(dir / "bin/mulvo", fs::perms::owner_all);
  fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
  ScopedEnv mulvo("TAMBERLY_MULVO", (dir / "bin/mulvo").string());
  auto fleet = run({"quota", "--fleet"});
  ASSERT_EQ(fleet.status.code(), 0) << fleet.err;
  // The state is padded to seven characters and followed by a space, then the cost takes six: "ok"
  // is therefore followed by nine spaces before $14, and "offline" by five before $0.
  EXPECT_NE(fleet.out.find("ok         $14  seen 0s ago\n"), std::string::npos) << fleet.out;
  EXPECT_NE(fleet.out.find("\nstudio        offline     $0  seen -1s ago\n"), std::string::npos) << fleet.out;
  // The total holds just the local $14. It is marked partial because studio never answered, so its
  // $0 is not a known cost.
  EXPECT_TRUE(fleet.out.ends_with(": $14 (partial)\n")) << fleet.out;
}

// A live Codex login goes the whole way: listed and fingerprinted from ~/.codex/auth.json, its
// reference checked against the login by the Codex reader, and Codex's own app-server (the fake
// on PATH) asked for the windows that the report shows.
TEST_F(QuotaCli, LiveCodexLoginShowsItsWindowsFromTheAppServer) {
  // The login lies under HOME although the fixture points CODEX_HOME at another folder. The log
  // check at the end expects the app-server to be asked with this home.
  write_file(dir / "home/.codex/auth.json",
             jsonio::compact(accounts_test::codex_login("acc-live", "user-live", "me@example.com")));
  fs::create_symlink(testing_support::tests_dir() / "fakes/quota/codex", dir / "bin/codex");
  // Passed on by inheritance from the test through the program to the fake, which takes its
  // answers from this file.
  ScopedEnv scenario{"FAKE_CODEX_SCENARIO", (dir / "scenario.json").string()};
  // Labels follow from the minutes: 300 is 5 hours and 10080 is 7 times 24 times 60, or 7 days.
  // Used percentages of 25 and 60 must come out as 75 and 40 left.
  write_file(dir / "scenario.json", jsonio::compact(jsonio::Json{
      {"log", (dir / "codex.log").string()},
      {"rate_limits", {{"primary", {{"usedPercent", 25}, {"windowDurationMins", 300}, {"resetsAt", 1893474000}}},
                       {"secondary", {{"usedPercent", 60}, {"windowDurationMins", 10080}, {"resetsAt", 1893800000}}},
                       {"planType", "pro"}}}}));

  auto r = run({"quota", "--json"});
  ASSERT_EQ(r.status.code(), 0) << r.err;
  auto report = jsonio::parse(r.out);
  ASSERT_TRUE(report) << r.out;
  // Found by provider, so the test does not depend on the order of the accounts. The pointer leads
  // into the report, which must stay alive and unchanged while it is used.
  const jsonio::Json* codex = nullptr;
  for (const auto& account : (*report)["accounts"])
    if (account["provider"] == "codex") codex = &account;
  ASSERT_NE(codex, nullptr) << r.out;
  EXPECT_EQ((*codex)["name"], "me@example.com");
  EXPECT_EQ((*codex)["active"], true);
  EXPECT_EQ((*codex)["state"]["kind"], "ok") << codex->dump();
  EXPECT_EQ((*codex)["note"], "") << codex->dump();
  ASSERT_EQ((*codex)["windows"].size(), 2u) << codex->dump();
  EXPECT_EQ((*codex)["windows"][0]["label"], "5-hour");
  EXPECT_EQ((*codex)["windows"][0]["left"], 75.0);
  EXPECT_EQ((*codex)["windows"][1]["label"], "7-day");
  EXPECT_EQ((*codex)["windows"][1]["left"], 40.0);
  EXPECT_EQ((*codex)["tier"], "Pro");
  // The log proves that the figures were asked for from the app-server, by its rate-limit method,
  // and did not come from somewhere else.
  const auto asked = read_file(dir / "codex.log");
  EXPECT_NE(asked.find("home " + (dir / "home/.codex").string()), std::string::npos) << asked;
  EXPECT_NE(asked.find(R"("method":"account/rateLimits/read")"), std::string::npos) << asked;
}

TEST_F(QuotaCli, BindDefaultNeedsASelectedProfile) {
  auto r = run({"account", "claude-profile", "bind-default"});
  EXPECT_EQ(r.status.code(), 1);
  EXPECT_EQ(r.err, "quillmore: Selected Claude profile unavailable\n");
  // In the same state the extra word gives 2, not 1, so wrong usage is found before the profile is
  // looked up.
  EXPECT_EQ(run({"account", "claude-profile", "bind-default", "extra"}).status.code(), 2);
}

}  // namespace
