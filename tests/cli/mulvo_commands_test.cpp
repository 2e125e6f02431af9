// `quillmore snapshot` and `quillmore status` through the built program, against the fake
// multiplexer listening on the session's socket under a temporary home folder.
#include "tests/fakes/fake_mulvo.h"
#include "core/jsonio.h"
#include "core/mulvo/model_json.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

using testing_support::TempDir;

namespace {

// The same file feeds the fake's scripted reply and the expected value of the JSON test, so the
// two sides cannot drift apart.
std::string fixture() {
  return testing_support::read_file(testing_support::tests_dir() /
                                    "core/mulvo/fixtures/snapshot.json");
}

// Built during static initialisation, so the fixture is read before any test starts. The fixture
// must be one complete JSON value: it is spliced in as the value of "snapshot", and the four
// closing braces end the result, the method, the method table and the script.
const std::string kScript = R"({"methods":{
    "ping": {"result": {"version": "0.9.4", "protocol": 22, "capabilities": {"health_check": true}}},
    "session.snapshot": {"result": {"snapshot": )" + fixture() + "}}}}";

using testing_support::Ran;

class MulvoCommands : public testing::Test {
 protected:
  // Builds the path of a named session without creating anything. The default session is not
  // covered: its socket lies directly in the mulvo folder, without a sessions level.
  std::filesystem::path session_socket(const std::string& session) {
    return home / ".config/quillmore/mulvo/sessions" / session / "mulvo.sock";
  }

  // Runs the program to its end with a home, data folder and mulvo binary of the test's own. The
  // pairs in env are appended after these settings and must win over them; a pair without a value
  // stands for a variable that is absent, as in the case with no mulvo binary.
  Ran quillmore(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    process::Command cmd(testing_support::quillmore_binary().string(), std::move(args));
    cmd.set_env("HOME", home.path().string());
    cmd.set_env("VOSSALINE_HOME", (home / "data").string());
    cmd.set_env("TAMBERLY_MULVO", fakes::mulvo_program().string());
    // A session set in the shell that runs the tests would otherwise choose the socket, and the
    // test that gives no --session would look in the wrong place.
    cmd.remove_env("TAMBERLY_SESSION");
    for (auto& [name, value] : env) cmd.env.emplace_back(name, value);
    auto ran = process::run(std::move(cmd), {});
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(ran) << ran.error().message();
    // No normal exit code is negative, so a program that could not be run also fails the caller's
    // own status check.
    if (!ran) return {-1, "", ""};
    return {ran->status.code(), ran->out, ran->err};
  }

  TempDir home;
};

}  // namespace

TEST_F(MulvoCommands, SnapshotPrintsTheTreeOrTheJson) {
  // The fake has to listen before the program starts, and it stays in scope for both runs below.
  fakes::FakeMulvo fake(session_socket("e2e"), kScript, home.path());
  auto tree = quillmore({"--session", "e2e", "snapshot"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  // Levels are indented by two columns, with one column kept for the star: column 0 for a
  // workspace, 2 for a tab, 4 for a pane. Without a star that column holds a space, so the ids
  // stay aligned.
  EXPECT_EQ(tree.out,
            "*w1 quillmore [Working]\n"
            "  *t1 agents [Blocked]\n"
            "     p1 build [Idle]\n"
            "    *p2 Claude Code [Blocked]\n"
            "   t2 logs [Unknown]\n"
            "     p3 shell [Unknown]\n"
            " w2 notes [Idle]\n");
  // One request with id 1 shows that snapshot does not ping first. It is compared before the
  // second run adds a request of its own.
  EXPECT_EQ(fake.log(), "{\"id\":\"vossaline-1\",\"method\":\"session.snapshot\",\"params\":{}}\n");

  auto json = quillmore({"snapshot", "--json", "--session", "e2e"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The expectation goes through the model's reader and writer, so it is the normalised form and
  // not the fixture's text. A mistake in that shared code could hide here, which is why the
  // literal checks below pin the key order and the nulls.
  auto expected = mulvo::model::read<mulvo::model::Snapshot>(*jsonio::parse(fixture()));
  ASSERT_TRUE(expected);
  EXPECT_EQ(json.out, jsonio::pretty(mulvo::model::to_json(*expected)) + "\n");
  EXPECT_TRUE(json.out.starts_with("{\n  \"version\": \"0.9.4\",\n  \"protocol\": 22,\n"
                                   "  \"focused_workspace_id\": \"w1\",\n"))
      << json.out;
  EXPECT_NE(json.out.find("      \"agent_session\": null,\n      \"scroll\": null,\n"),
            std::string::npos);
}

TEST_F(MulvoCommands, StatusReportsBinarySocketServerAndCounts) {
  // Without --session the desktop's session ("quillmore") is used.
  auto socket = session_socket("quillmore");
  fakes::FakeMulvo fake(socket, kScript, home.path());
  auto text = quillmore({"status"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "machine   local\n"
                      "mulvo     " + fakes::mulvo_program().string() + "\n"
                      "session   quillmore (" + socket.string() + ")\n"
                      "server    0.9.4 \u00b7 protocol 22 ok\n"
                      "counts    2 workspaces \u00b7 2 tabs \u00b7 3 panes \u00b7 1 agents\n");
  // One connection each for ping and snapshot, numbered from 1 in a new process.
  EXPECT_EQ(fake.log(), "{\"id\":\"vossaline-1\",\"method\":\"ping\",\"params\":{}}\n"
                        "{\"id\":\"vossaline-2\",\"method\":\"session.snapshot\",\"params\":{}}\n");

  auto json = quillmore({"--json", "status"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Keys are in alphabetical order, unlike the snapshot's JSON. The script names just
  // health_check, so the other two capabilities come out as false instead of being left out.
  EXPECT_EQ(json.out, "{\n"
                      "  \"capabilities\": {\n"
                      "    \"health_check\": true,\n"
                      "    \"live_handoff\": false,\n"
                      "    \"surface_interest\": false\n"
                      "  },\n"
                      "  \"counts\": {\n"
                      "    \"agents\": 1,\n"
                      "    \"panes\": 3,\n"
                      "    \"tabs\": 2,\n"
                      "    \"workspaces\": 2\n"
                      "  },\n"
                      "  \"machine\": \"local\",\n"
                      "  \"mulvo\": " + jsonio::string_literal(fakes::mulvo_program().string()) + ",\n"
                      "  \"protocol\": 22,\n"
                      "  \"server_version\": \"0.9.4\",\n"
                      "  \"session\": \"quillmore\",\n"
                      "  \"socket\": " + jsonio::string_literal(socket.string()) + "\n"
                      "}\n");
}

TEST_F(MulvoCommands, StatusWithoutCapabilitiesAndOnTheDefaultSession) {
  auto socket = home / ".config/quillmore/mulvo/mulvo.sock";
  // With no ping scripted, capabilities is null as a whole, not an object of false values. The
  // reply also has no agents list, which counts as 0.
  fakes::FakeMulvo fake(socket, R"({"methods":{"session.snapshot":{"result":{"snapshot":
      {"workspaces":[],"tabs":[],"panes":[]}}}}})", home.path());
  auto json = quillmore({"status", "--json", "--session", "default"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"capabilities\": null,\n  \"counts\": {\n    \"agents\": 0,"))
      << json.out;
  EXPECT_NE(json.out.find("\"session\": \"default\""), std::string::npos);
  // A session without workspaces prints nothing at all, not even a line end.
  auto tree = quillmore({"snapshot", "--session", "default"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(tree.out, "");
}

TEST_F(MulvoCommands, FailuresPrintOneLineAndExitOne) {
  // No fake is started in this test, so the socket does not exist and connecting fails with the
  // system's own text.
  auto missing = session_socket("e2e");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string err;
  };
  // The default session is refused when it comes from TAMBERLY_SESSION, although --session default
  // works in the test above. The last case needs both changes, since the binary is looked for in
  // TAMBERLY_MULVO and then on PATH, which here names a folder that is never created.
  const std::vector<Case> cases = {
      {{"--session", "e2e", "snapshot"}, {},
       "quillmore: connect " + missing.string() + ": No such file or directory\n"},
      {{"--session", "e2e", "status"}, {},
       "quillmore: connect " + missing.string() + ": No such file or directory\n"},
      {{"status"}, {{"TAMBERLY_SESSION", "default"}},
       "quillmore: refusing to use the default Mulvo session\n"},
      {{"snapshot", "--session", "a/b"}, {},
       "quillmore: invalid session name \"a/b\": use ASCII letters, numbers, '.', '_' or '-' (max 64)\n"},
      {{"status"}, {{"TAMBERLY_MULVO", std::nullopt}, {"PATH", (home / "empty").string()}},
       "quillmore: mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)\n"},
  };
  for (const auto& c : cases) {
    auto run = quillmore(c.args, c.env);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}
