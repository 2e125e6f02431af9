// The workspace commands through the dispatcher, on the built multiplexer over real tmux in a
// temporary home: answering an agent that waits in a pane, this computer's label, the machine
// catalogue and the agents' integrations.
#include <gtest/gtest.h>

#include <thread>

#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/mulvo/api.h"
#include "tests/desktop/terminal/standin.h"
#include "tests/support/tempdir.h"
#include "desktop/terminal/server.h"

namespace {

using jsonio::Json;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// Every test gets an empty temporary home and its own `App`, whose commands run against the
// multiplexer named in TAMBERLY_MULVO. Commands go in through `call`, and `snapshot`, `status_is`
// and `screen` read the multiplexer's state back by the same route.
class Workspace : public ::testing::Test {
 protected:
  // The machine list is cached for the whole process, so it is dropped here; otherwise one test
  // could see the catalogue of the test before it.
  void SetUp() override { machine::profiles::forget_list(); }
  // gtest runs this before the members are destroyed, so the server is stopped while HOME still
  // names the temporary directory and that directory still exists.
  void TearDown() override { terminal_tests::stop_standin("quillmore"); }

  // The reply as JSON, or the error text prefixed with "error: ".
  std::string call(const std::string& name, const Json& args = Json::object()) {
    // The reply has two layers: an empty optional means no handler knows the command, and the
    // inner value is either the reply text or an error.
    auto reply = app_.call(name, jsonio::compact(args));
    if (!reply) return "not handled";
    return *reply ? **reply : "error: " + reply->error();
  }

  // An error reply does not parse as JSON and gives a null value here. Looping over the panes of a
  // null value visits nothing, so `status_is` simply tries again after a failed call.
  Json snapshot() {
    std::string reply = call("mulvo_call", {{"method", "session.snapshot"}, {"params", Json::object()}});
    auto json = jsonio::parse(reply);
    return json ? (*json)["snapshot"] : Json();
  }

  // Waits up to 15 s for the pane's agent status to satisfy `ok`.
  bool status_is(const std::string& pane, const std::function<bool(const std::string&)>& ok) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      Json now = snapshot();
      // A pane without a status is passed to `ok` as an empty string, so a test such as `s !=
      // "blocked"` accepts it. A pane absent from the snapshot never matches.
      for (const auto& p : now["panes"])
        if (p["pane_id"] == pane && ok(p.value("agent_status", ""))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string screen(const std::string& pane) {
    std::string reply = call("mulvo_call", {{"method", "pane.read_passive"}, {"params", {{"pane_id", pane}}}});
    auto json = jsonio::parse(reply);
    // If the reply is not JSON, its raw text is returned, so a failed expectation prints the error
    // instead of an empty screen.
    return json ? (*json)["read"].value("text", "") : reply;
  }

  // Declaration order matters: the home path comes from `dir_`, the variables from the home path,
  // and `app_` is last, so it is built with the variables in place and destroyed before they are
  // restored.
  testing_support::TempDir dir_;
  fs::path home_ = dir_.path();
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv session_env_{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_env_{"TAMBERLY_MULVO", testing_support::mulvo_binary().string()};
  ScopedEnv config_env_{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv state_env_{"QUILLMORE_MULVO_STATE_HOME", std::nullopt};
  ScopedEnv shell_env_{"SHELL", "/bin/sh"};
  // tmux refuses to nest when TMUX is set, which it would be if the tests were started from inside
  // a tmux pane.
  ScopedEnv tmux_env_{"TMUX", std::nullopt};
  harness::App app_;
};

TEST_F(Workspace, PaneAnswerChecksTheAgentAndThePromptBeforeOneKey) {
  // No server runs yet: the answer starts it, and finds no such pane.
  EXPECT_EQ(call("pane_answer", {{"paneId", "pane-1"}, {"allow", true}, {"expect", ""}}),
            "error: that agent is no longer waiting");
  std::string created = call("mulvo_call", {{"method", "workspace.create"}, {"params", {{"label", "agent"}}}});
  std::string pane = Json::parse(created)["root_pane"]["pane_id"];
  // The second pane runs no agent and serves as the refusal case for a pane that exists but has
  // nothing to answer.
  std::string plain = Json::parse(call("mulvo_call", {{"method", "pane.split"}, {"params", {{"pane_id", pane}}}}))["pane"]["pane_id"];
  const std::string program = (testing_support::tests_dir() / "fakes/agents/claude").string();
  // Typing is no method of the front end's list: the test types through the socket itself.
  auto client = mulvo::api::Client::for_session("quillmore");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request("pane.send_keys", {{"pane_id", pane}, {"text", program}, {"keys", {"enter"}}}));
  // The refusals below mean something only once the agent is seen waiting; before that, every
  // answer to this pane could fail as "no longer waiting".
  ASSERT_TRUE(status_is(pane, [](const std::string& s) { return s == "blocked"; })) << snapshot().dump();

  struct Case {
    Json args;
    std::string reply;
  };
  // Each case spoils one thing: no agent in the pane, an unknown pane, another prompt, a
  // non-boolean `allow`, an unknown machine. The first two share one message.
  std::vector<Case> refused = {
      {{{"paneId", plain}, {"allow", true}, {"expect", ""}}, "error: that agent is no longer waiting"},
      {{{"paneId", pane + "x"}, {"allow", true}, {"expect", ""}}, "error: that agent is no longer waiting"},
      {{{"paneId", pane}, {"allow", true}, {"expect", "Delete the database?"}}, "error: the prompt changed"},
      {{{"paneId", pane}, {"allow", "yes"}, {"expect", ""}},
       "error: invalid args `allow` for command `pane_answer`: invalid type: string \"yes\", expected a boolean"},
      {{{"machine", "studio"}, {"paneId", pane}, {"allow", true}, {"expect", ""}},
       "error: unknown machine studio"},
  };
  for (const auto& c : refused) EXPECT_EQ(call("pane_answer", c.args), c.reply) << c.args.dump();
  // Nothing was typed: the agent still waits.
  EXPECT_EQ(screen(pane).find("got "), std::string::npos);
  // A null `machine` is accepted and means this computer. The expected text now matches the prompt
  // on screen, so the key is sent.
  EXPECT_EQ(call("pane_answer", {{"machine", nullptr}, {"paneId", pane}, {"allow", true}, {"expect", "Do you want to proceed?"}}),
            "null");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The key travels through tmux to the agent and its output comes back later, so the screen is
  // polled. On timeout the loop just ends and the next expectation fails with the screen's text.
  while (screen(pane).find("got ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 0d is the carriage return that the Enter key sends.
  EXPECT_NE(screen(pane).find("got 0d"), std::string::npos) << screen(pane);
  // Answered once: the prompt is gone, and a second answer finds nobody waiting.
  EXPECT_TRUE(status_is(pane, [](const std::string& s) { return s != "blocked"; }));
  EXPECT_EQ(call("pane_answer", {{"paneId", pane}, {"allow", false}, {"expect", ""}}),
            "error: that agent is no longer waiting");
}

TEST_F(Workspace, LocalLabelIsTheComputersLabel) {
  // Replies are JSON, so the label is compared in its quoted and escaped form.
  EXPECT_EQ(call("local_label"), jsonio::string_literal(machine::local_label()));
}

TEST_F(Workspace, TheMachineCatalogueIsListedAndEdited) {
  // This first call also fills the cached copy with an empty list, which is why the file written
  // next stays unseen until the rename.
  EXPECT_EQ(call("machines_list"), "[]");
  fs::path file = home_ / ".config/quillmore/mulvo/machines.json";
  fs::create_directories(file.parent_path());
  testing_support::write_file(
      file, R"([{"id":"mini","label":"Mini","target":"mini","session":"default","enabled":false,"selected":false}])");
  // The application's own copy of the catalogue is 30 s old at most; a rename drops it.
  EXPECT_EQ(call("machines_list"), "[]");
  struct Case {
    std::string name;
    Json args;
    std::string reply;
  };
  // The cases run in order on one catalogue: the rename shows in the next listing, the refused
  // calls change nothing, and the removal leaves it empty. With id "a b" and label "-x" both are
  // invalid, and the id is reported first. "gone" is well formed, so it is the multiplexer that
  // refuses it.
  std::vector<Case> cases = {
      {"machine_rename", {{"id", "mini"}, {"label", "Mac mini"}}, "null"},
      {"machines_list", Json::object(),
       R"([{"id":"mini","label":"Mac mini","target":"mini","session":"default","enabled":false,"selected":false,"online":false,"detail":"disabled"}])"},
      {"machine_rename", {{"id", "a b"}, {"label", "-x"}}, "error: invalid machine id \"a b\""},
      {"machine_rename", {{"id", "mini"}, {"label", "\t"}},
       "error: label must be 1-64 printable characters, not starting with '-'"},
      {"machine_rename", {{"id", "gone"}, {"label", "X"}},
       "error: mulvo machine rename --label X gone failed: mulvo: no machine \"gone\" in the catalogue"},
      {"machine_add", {{"label", "Box"}, {"target", "-oProxyCommand=x"}, {"session", nullptr}},
       "error: invalid ssh target \"-oProxyCommand=x\""},
      {"machine_add", {{"label", "Box"}}, "error: invalid args `target` for command `machine_add`: command machine_add missing required key target"},
      {"machine_remove", {{"id", "-x"}}, "error: invalid machine id \"-x\""},
      {"machine_remove", {{"id", "mini"}}, "null"},
      {"machines_list", Json::object(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.reply) << c.name << " " << c.args.dump();
}

TEST_F(Workspace, AgentsAreListedFromTheMultiplexerAndInstalled) {
  // This directory alone makes claude count as present; codex and cursor have none and are listed
  // with `on_mac` false.
  fs::create_directories(home_ / ".claude");
  std::string h = home_.string();
  EXPECT_EQ(call("agents_list"),
            R"([{"id":"claude","on_mac":true,"hook":"missing","version":null,"path":")" + h + R"(/.claude/settings.json"},)"
            R"({"id":"codex","on_mac":false,"hook":"missing","version":null,"path":")" + h + R"(/.codex/config.toml"},)"
            R"({"id":"cursor","on_mac":false,"hook":"missing","version":null,"path":")" + h + R"(/.cursor/hooks.json"}])");
  // A notify program already set up here makes the codex install fail rather than replace the
  // user's line.
  testing_support::write_file(home_ / ".codex/config.toml", "notify = [\"say\"]\n");
  struct Case {
    std::string id, reply;
  };
  const std::vector<Case> cases = {
      {"claude", "null"},
      {"CLAUDE", "error: unknown agent"},
      {"codex", "error: mulvo: ~/.codex/config.toml already runs a notify program of its own; remove that line to "
                "install the hook"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("agents_install", {{"id", c.id}}), c.reply) << c.id;
  EXPECT_NE(call("agents_list").find(R"({"id":"claude","on_mac":true,"hook":"current","version":"v1")"), std::string::npos);
  // The application is already built, so the empty list shows that the variable is read again at
  // each call. Installing checks the id against that list, hence "claude" is now unknown.
  ScopedEnv missing{"TAMBERLY_MULVO", (home_ / "no-mulvo").string()};
  EXPECT_EQ(call("agents_list"), "[]");
  EXPECT_EQ(call("agents_install", {{"id", "claude"}}), "error: unknown agent");
}

}  // namespace
