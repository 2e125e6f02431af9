#include "quota/proc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/tempdir.h"

using process::Command;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

// Whether a process that is not our child ends (gone, or a zombie waiting for its reaper) within
// a few seconds; a killed process takes a moment to get there.
bool ends(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(QuotaProc, CapIsExactAndOverflowIsAnError) {
  struct Case {
    std::string script;
    std::uint64_t cap;
    std::optional<std::string> error;
  };
  for (const auto& c : std::vector<Case>{
           {"printf 12345", 5, std::nullopt},
           {"printf 123456", 5, "output too large"},
           {"printf ''", 0, std::nullopt},
           {"printf 1", 0, "output too large"},
           {"head -c 1048576 /dev/zero", 1048576, std::nullopt},
           {"head -c 1048577 /dev/zero", 1048576, "output too large"},
           // A child that would write forever stops at the closed pipe.
           {"yes", 10, "output too large"},
       }) {
    auto result = quota::proc::run(sh(c.script), 10, c.cap);
    if (c.error) {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.error(), *c.error) << c.script;
    } else {
      ASSERT_TRUE(result) << c.script << ": " << result.error();
      EXPECT_EQ(result->bytes.size(), c.cap) << c.script;
    }
  }
}

TEST(QuotaProc, StatusAndStreams) {
  auto failed = quota::proc::run(sh("echo out; echo err >&2; exit 3"), 10, 1024);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.code(), 3);
  EXPECT_EQ(failed->bytes, "out\n");

  auto errors = quota::proc::run(sh("echo out; echo err >&2"), 10, 1024, true);
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->bytes, "err\n");

  // Standard input is the null device whatever the command asked for.
  auto cmd = Command("/bin/cat");
  cmd.in = process::Stdio::inherit();
  auto cat = quota::proc::run(cmd, 10, 1024);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->status.success());
  EXPECT_EQ(cat->bytes, "");

  auto env = quota::proc::run(sh("echo \"$QUILLMORE_PROC_TEST\"").set_env("QUILLMORE_PROC_TEST", "x y"),
                              10, 1024);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->bytes, "x y\n");
}

TEST(QuotaProc, DeadlineKillsAndReapsTheChild) {
  TempDir dir;
  for (std::uint64_t timeout : {0, 1}) {
    auto pid_file = dir / ("pid" + std::to_string(timeout));
    auto result = quota::proc::run(
        sh("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), timeout, 1024);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "timed out");
    // The shell may not have got as far as writing its id when killed at once.
    std::string pid = read_file(pid_file);
    if (!pid.empty()) {
      EXPECT_NE(::kill(std::stoi(pid), 0), 0);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

TEST(QuotaProc, MissingProgramFailsAtOnce) {
  auto result = quota::proc::run(Command("/nonexistent/quillmore-helper"), 10, 1024);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

// An agent's tool that leaves a background process holding its output: the call still ends at
// its deadline with what the tool printed, and the background process is killed with it.
TEST(QuotaProc, BackgroundDescendantCannotHoldTheCallPastItsDeadline) {
  TempDir dir;
  auto fake = dir / "claude";
  testing_support::write_file(fake, "#!/bin/sh\nsleep 30 &\necho $! > \"$(dirname \"$0\")/bg\"\necho logged in\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto result = quota::proc::run(Command(fake.string(), {"auth", "status"}), 1, 1024);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->bytes, "logged in\n");
  EXPECT_TRUE(ends(std::stoi(read_file(dir / "bg"))));
}
