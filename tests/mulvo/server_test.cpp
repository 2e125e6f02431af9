// The multiplexer's server on real tmux: its socket, methods, command lines and events.
#include <sys/stat.h>

#include "fixture.h"

namespace mulvo_tests {
namespace {

TEST_F(Standin, SocketIsPrivateAndAnswersProtocol22) {
  struct stat folder{}, sock{};
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(socket().c_str(), &sock), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(sock.st_mode & 0777, 0600u);
  struct stat state_folder{};
  ASSERT_EQ(::stat(state().c_str(), &state_folder), 0);
  EXPECT_EQ(state_folder.st_mode & 0777, 0700u);

  auto pong = client().ping();
  ASSERT_TRUE(pong) << pong.error().text();
  EXPECT_EQ(pong->protocol, 22u);
  EXPECT_TRUE(client().check_patched());
}

TEST_F(Standin, WorkspaceCreateAndPaneListThroughTheCommandLine) {
  EXPECT_EQ(run_json({"pane", "list"}), Json::parse(R"({"result":{"panes":[]}})"));
  Json root = new_pane();
  ASSERT_TRUE(root["terminal_id"].is_string());
  Json listed = run_json({"pane", "list"});
  ASSERT_EQ(listed["result"]["panes"].size(), 1u);
  EXPECT_EQ(listed["result"]["panes"][0]["terminal_id"], root["terminal_id"]);

  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  ASSERT_EQ(snapshot->workspaces.size(), 1u);
  EXPECT_EQ(snapshot->workspaces[0].label, "tamberly");
  ASSERT_EQ(snapshot->panes.size(), 1u);
  EXPECT_EQ(snapshot->panes[0].terminal_id, root["terminal_id"].get<std::string>());
  ASSERT_EQ(snapshot->layouts.size(), 1u);
  EXPECT_EQ(snapshot->layouts[0].panes.size(), 1u);
}

TEST_F(Standin, MethodErrorsCarryTheirCodes) {
  std::string pane = new_pane()["pane_id"];
  struct Case {
    std::string method;
    Json params;
    std::string code;
  };
  std::vector<Case> cases = {
      {"no.such", Json::object(), "method_not_found"},
      {"pane.get", Json::object(), "invalid_request"},
      {"pane.get", {{"pane_id", 7}}, "invalid_request"},
      {"pane.get", {{"pane_id", "pane-999"}}, "not_found"},
      {"workspace.rename", {{"workspace_id", "ws-999"}, {"label", "x"}}, "not_found"},
      {"pane.send_keys", {{"pane_id", pane}, {"keys", {"no-such-key"}}}, "invalid_request"},
      {"tab.create", Json::object(), "unsupported"},
  };
  for (const auto& c : cases) {
    auto result = client().request(c.method, c.params);
    ASSERT_FALSE(result) << c.method;
    EXPECT_EQ(result.error().text(), c.code) << c.method << " " << c.params.dump();
  }
}

TEST_F(Standin, SendKeysTypesIntoThePaneAndReadPassiveReadsIt) {
  Json root = new_pane();
  // Text that tmux's own command parser would take apart reaches the shell unchanged.
  call("pane.send_keys", {{"pane_id", root["pane_id"]}, {"text", "echo 'a;b' \\; \"#{pane_id}\""},
                          {"keys", {"enter"}}});
  EXPECT_TRUE(eventually([&] {
    auto rows = visible(root["terminal_id"]);
    return std::find(rows.begin(), rows.end(), "a;b ; #{pane_id}") != rows.end();
  }));
  Json read = call("pane.read_passive", {{"pane_id", root["pane_id"]}, {"lines", 5}});
  EXPECT_NE(read["text"].get<std::string>().find("a;b ; #{pane_id}"), std::string::npos);
}

TEST_F(Standin, RenameFocusAndCloseAreSeenInSnapshots) {
  Json first = new_pane();
  Json second = new_pane();
  call("workspace.rename", {{"workspace_id", second["workspace_id"]}, {"label", "build; rm -rf"}});
  call("pane.focus", {{"pane_id", second["pane_id"]}});
  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->focused_workspace_id, second["workspace_id"].get<std::string>());
  EXPECT_EQ(snapshot->workspaces[1].label, "build; rm -rf");

  call("pane.close", {{"pane_id", first["pane_id"]}});
  snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->panes.size(), 1u);
  EXPECT_EQ(snapshot->panes[0].pane_id, second["pane_id"].get<std::string>());
  EXPECT_EQ(snapshot->workspaces.size(), 1u);
}

TEST_F(Standin, SubscribersSeeAPaneExitAndTheRestartName) {
  Json root = new_pane();
  auto events = client().subscribe_to({Json{{"type", "pane.exited"}}, Json{{"type", "pane.closed"}}});
  ASSERT_TRUE(events) << events.error().text();
  call("pane.send_keys", {{"pane_id", root["pane_id"]}, {"text", "exit"}, {"keys", {"enter"}}});
  std::vector<std::string> names;
  while (names.size() < 3) {
    auto next = events->next();
    ASSERT_TRUE(next && *next);
    names.push_back((*next)->event);
    EXPECT_EQ((*next)->data["pane_id"], root["pane_id"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pane.exited", "pane.closed", "pane_closed"}));
}

TEST_F(Standin, AKilledServerReturnsWithItsPanes) {
  Json root = new_pane();
  stop_server();
  ASSERT_FALSE(connects(socket()));
  start_server();
  Json listed = run_json({"pane", "list"});
  ASSERT_EQ(listed["result"]["panes"].size(), 1u);
  EXPECT_EQ(listed["result"]["panes"][0]["terminal_id"], root["terminal_id"]);
}

TEST_F(Standin, ATerminatedServerRemovesItsSocket) {
  server_->kill(SIGTERM);
  auto status = server_->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Standin, CommandLineWithoutServerPrintsAnError) {
  stop_server();
  auto done = process::capture(command({"pane", "list"}), {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 1);
  auto json = jsonio::parse(done->out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["error"]["code"], "unavailable");
}

TEST_F(Standin, IntegrationsAreNotInstalledAndInstallRefuses) {
  auto status = process::capture(command({"integration", "status"}), {});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->status.success());
  EXPECT_NE(status->out.find("claude: not installed\n"), std::string::npos);
  auto install = process::capture(command({"integration", "install", "claude"}), {});
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status.code(), 1);
  EXPECT_EQ(std::count(install->err.begin(), install->err.end(), '\n'), 1);
}

TEST_F(Standin, BridgeCarriesOneRequest) {
  process::CaptureOptions options;
  options.input = R"({"id":"b1","method":"ping","params":{}})" "\n";
  auto done = process::capture(command({"remote-api-bridge"}), options);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, R"({"id":"b1","result":{"version":"0.1.0-tmux","protocol":22}})" "\n");
}

}  // namespace
}  // namespace mulvo_tests
