#include "tests/fakes/https/server.h"
#include "core/quota/antigravity.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Three models cover three shapes: a fraction with a reset time, a reset time alone, and no
// quotaInfo at all.
const char* STATUS = R"({"userStatus":{"email":"Me@Example.com","planStatus":{"planInfo":{"planName":"Pro"}},
  "cascadeModelConfigData":{"clientModelConfigs":[
    {"label":"Gemini 3 Pro","quotaInfo":{"remainingFraction":0.25,"resetTime":"2030-01-01T05:00:00Z"}},
    {"label":"Claude Sonnet","quotaInfo":{"resetTime":"2030-01-01T06:00:00Z"}},
    {"label":"No quota here"}]}}})";

// The fakes directory comes first so that its programs win over installed ones of the same name.
std::string fakes_path() { return (testing_support::tests_dir() / "fakes/quota").string() + ":/usr/bin:/bin"; }

TEST(Antigravity, ReadsTheToolsStatus) {
  TempDir tmp;
  testing_support::write_file(tmp / "status.json", STATUS);
  ScopedEnv path("PATH", fakes_path());
  ScopedEnv status("FAKE_AGY_STATUS", (tmp / "status.json").string());
  auto got = quota::antigravity::fetch(tmp.path());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->email, "Me@Example.com");
  EXPECT_EQ(got->fetched.tier, "Pro");
  // The model without quotaInfo yields no window, and the one without a fraction counts as 0 left.
  // A fraction of 0.25 becomes 25.0 percent.
  ASSERT_EQ(got->fetched.windows.size(), 2u);
  EXPECT_EQ(got->fetched.windows[0], (quota::Win{"Gemini 3 Pro", 25.0, 1893474000}));
  EXPECT_EQ(got->fetched.windows[1], (quota::Win{"Claude Sonnet", 0.0, 1893477600}));  // exhausted
}

TEST(Antigravity, AsksThisUsersLanguageServerWhenTheToolFails) {
  TempDir tmp;
  fakes::HttpsServer server(
      [](const fakes::Seen& seen) {
        // Only the right path with tok-1 gets the status, so a fetch that took its token from
        // another process's command line would fail with 403.
        if (seen.path != "/exa.language_server_pb.LanguageServerService/GetUserStatus" ||
            seen.headers.count("x-codeium-csrf-token") == 0 || seen.headers.at("x-codeium-csrf-token") != "tok-1")
          return fakes::Reply{403, "", {}};
        return fakes::Reply{200, STATUS, {}};
      },
      fakes::HttpsServer::Mode::plain);
  // Another user's server comes first in the list and must never be asked.
  const std::string me = std::to_string(::geteuid());
  testing_support::write_file(
      tmp / "ps.txt", me + "  101 /usr/bin/zsh\n" + std::to_string(::geteuid() + 1) +
                          "  303 /opt/Antigravity/bin/language_server_linux_x64 --csrf_token tok-2 --port 0\n" + me +
                          "  202 /opt/Antigravity/bin/language_server_linux_x64 --csrf_token tok-1 --port 0\n");
  ScopedEnv path("PATH", fakes_path());
  ScopedEnv agy_exit("FAKE_AGY_EXIT", "1");
  ScopedEnv ps("FAKE_PS_OUTPUT", (tmp / "ps.txt").string());
  // Pid 202 is the process started with tok-1. Its command line says port 0, so the real port has
  // to be learned from this lookup.
  ScopedEnv pid("FAKE_LSOF_PID", "202");
  ScopedEnv port("FAKE_LSOF_PORT", std::to_string(server.port()));
  auto got = quota::antigravity::fetch(tmp.path());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->fetched.windows.size(), 2u);
  // A single request shows that no other token or path was tried first.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Antigravity, NotRunningWhenNothingAnswers) {
  TempDir tmp;
  testing_support::write_file(tmp / "ps.txt", std::to_string(::geteuid()) + "  101 /usr/bin/zsh\n");
  ScopedEnv path("PATH", fakes_path());
  ScopedEnv agy_exit("FAKE_AGY_EXIT", "3");
  ScopedEnv ps("FAKE_PS_OUTPUT", (tmp / "ps.txt").string());
  auto got = quota::antigravity::fetch(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Antigravity not running");

  // Now the tool succeeds but its status lists no models, which must give a different message from
  // nothing running.
  testing_support::write_file(tmp / "empty.json", R"({"userStatus":{"email":"a@b"}})");
  ScopedEnv ok("FAKE_AGY_EXIT", "0");
  ScopedEnv status("FAKE_AGY_STATUS", (tmp / "empty.json").string());
  got = quota::antigravity::fetch(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Antigravity quota unavailable");
}

TEST(Antigravity, Installed) {
  TempDir tmp;
  {
    // Neither entry holds the tool: bin is never created under the temporary directory, and the
    // other is a relative path.
    ScopedEnv path("PATH", (tmp / "bin").string() + ":relative-dir");
    EXPECT_FALSE(quota::antigravity::installed(tmp.path()));
    // This folder in the home directory is enough by itself, with no tool on PATH.
    std::filesystem::create_directories(tmp / ".gemini/antigravity");
    EXPECT_TRUE(quota::antigravity::installed(tmp.path()));
  }
  ScopedEnv path("PATH", fakes_path());
  // The home given here does not exist, so only the tool on PATH can account for the answer.
  EXPECT_TRUE(quota::antigravity::installed(tmp / "elsewhere"));
}

}  // namespace
