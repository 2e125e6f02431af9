// Every area's failures reach the page with their kind: one table of commands, their arguments
// and the code of the reply, over the dispatcher in a private home with a real repository.
#include <gtest/gtest.h>

#include <type_traits>

#include "core/machine/profiles.h"
#include "tests/core/git/fixture.h"
#include "tests/core/machine/fixture.h"
#include "tests/desktop/harness.h"

namespace {

namespace fs = std::filesystem;
using harness::js;
using testing_support::ScopedEnv;

// A failure is given its kind where it arises: no text becomes one by itself.
static_assert(!std::is_constructible_v<app::Failure, std::string>);
static_assert(!std::is_constructible_v<app::Failure, const char*>);
static_assert(!std::is_constructible_v<app::Reply, std::unexpected<std::string>>);

class ErrorCodes : public ::testing::Test {
 protected:
  machine_test::World world;
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (world.root() / "catalog.json").string()};
  ScopedEnv commands{"FAKE_MULVO_COMMANDS", (world.root() / "commands.txt").string()};
  ScopedEnv config_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", (world.root() / "gitconfig").string()};
  ScopedEnv an{"GIT_AUTHOR_NAME", "Tess"}, ae{"GIT_AUTHOR_EMAIL", "t@example.test"};
  ScopedEnv cn{"GIT_COMMITTER_NAME", "Tess"}, ce{"GIT_COMMITTER_EMAIL", "t@example.test"};
  ScopedEnv codex{"CODEX_HOME", std::nullopt};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", std::nullopt};
  // Every SSH target is 127.0.0.1 on port 1, where nothing listens.
  ScopedEnv ssh_config{"FAKE_SSH_CONFIG", (world.root() / "ssh-config").string()};
  fs::path repo = world.home() / "repo";
  fs::path plain = world.home() / "plain";
  harness::App app;

  ErrorCodes() {
    world.use_fake("mulvo");
    world.use_fake("ssh");
    testing_support::write_file(world.root() / "ssh-config", "hostname 127.0.0.1\nport 1\n");
    testing_support::write_file(world.root() / "catalog.json", "[]");
    fs::create_symlink(world.home() / "loop", world.home() / "loop");
    machine::profiles::forget_list();
    fs::create_directories(repo);
    fs::create_directories(plain);
    testing_support::sh("cd " + git_test::q(repo.string()) +
                        " && git init -q -b main . && echo a > a.txt && git add a.txt && git commit -q -m c");
  }
  ~ErrorCodes() override { machine::profiles::forget_list(); }
};

TEST_F(ErrorCodes, EachFailureCarriesItsKind) {
  const std::string cwd = js(repo.string()), outside = js(plain.string());
  struct Case {
    std::string command, args, code, window = "main";
  } cases[] = {
      // arguments the command cannot read, whatever its area
      {"changes_status", "{}", "invalid_input"},
      {"machine_rename", R"({"id":7,"label":"L"})", "invalid_input"},
      {"quota_get", R"({"refresh":"yes"})", "invalid_input"},
      // git changes
      {"changes_status", R"({"cwd":"/no/such/folder"})", "folder_missing"},
      {"changes_diff", R"({"cwd":)" + outside + R"(,"path":"a.txt","staged":false})", "not_a_repository"},
      {"changes_stage", R"({"cwd":)" + cwd + R"(,"paths":[],"stage":true})", "invalid_input"},
      {"changes_discard", R"({"cwd":)" + cwd + R"(,"paths":["../a.txt"]})", "invalid_input"},
      {"changes_commit", R"({"cwd":)" + cwd + R"(,"message":" \n"})", "invalid_input"},
      {"changes_commit", R"({"cwd":)" + cwd + R"(,"message":"nothing staged"})", "tool_failed"},
      // machines and devices
      {"machine_rename", R"({"id":"-x","label":"L"})", "invalid_input"},
      {"machine_remove", R"({"id":"-x"})", "invalid_input"},
      {"machine_add", R"({"label":"-bad","target":"host"})", "invalid_input"},
      {"machine_forget", R"({"id":"-x"})", "invalid_input"},
      {"machine_add", R"({"label":"Box","target":"studio"})", "unreachable"},
      {"changes_status", R"({"machine":"m-none","cwd":)" + cwd + "}", "not_found"},
      {"file_text", R"({"machine":"-m","path":"~/a.txt"})", "invalid_input"},
      // terminal staging
      {"terminal_stage_image", R"({"data":"not base64!","mime":"image/png"})", "invalid_input"},
      {"terminal_stage_paths", R"({"machine":"m-none","paths":["/x"]})", "not_found"},
      {"device_remove", R"({"fp":"SHA256:nothing-paired"})", "not_found"},
      {"device_defer", R"({"fp":"SHA256:nothing-paired","machine":"m-none"})", "not_found"},
      // secrets
      {"secrets_list", "{}", "forbidden", "tray"},
      {"secrets_backend_status", "{}", "storage_unavailable"},
      // the application: a program it does not ship, a download with no folder to go to
      {"cli_install", "{}", "not_installed"},
      {"save_download", R"({"name":"notes.txt","text":"x"})", "storage_failed"},
      // sounds
      {"play_sound", R"({"name":"../Ping"})", "invalid_input"},
      {"sound_preview", R"({"name":""})", "invalid_input"},
      // the assistant: its providers and keys, its streams, the files and links it opens
      {"assistant_models", R"({"provider":"nobody"})", "invalid_input"},
      {"assistant_key_set", R"({"provider":"openai","key":"short"})", "invalid_input"},
      {"assistant_key_remove", R"({"provider":"Openai"})", "invalid_input"},
      {"assistant_stream", R"({"provider":"openai","requestId":"","body":{}})", "invalid_input"},
      {"reveal_path", R"({"path":"relative/a.txt"})", "invalid_input"},
      {"reveal_path", R"({"path":"/no/such/file"})", "not_found"},
      {"reveal_path", R"({"path":)" + js((repo / "a.txt/below").string()) + "}", "not_found"},
      {"reveal_path", R"({"path":)" + js((world.home() / "loop/x").string()) + "}", "invalid_input"},
      {"reveal_path", R"({"machine":"m1","path":"/"})", "refused"},
      {"open_url", R"({"url":"file:///etc/passwd"})", "refused"},
      {"file_text", R"({"path":"~/nothing-here.txt"})", "not_found"},
      {"file_text", R"({"path":)" + cwd + "}", "invalid_input"},
      {"image_read", R"({"path":)" + js((repo / "a.txt").string()) + "}", "invalid_input"},
      {"open_in_editor", R"({"path":)" + js((world.home() / "loop/x").string()) + R"(,"editor":"auto"})",
       "invalid_input"},
      // the multiplexer: its allow-list and parameter checks, and the close guard
      {"mulvo_call", R"({"method":"events.subscribe","params":{}})", "refused"},
      {"mulvo_call", R"({"method":"pane.close","params":[]})", "invalid_input"},
      {"mulvo_call", R"({"method":"worktree.remove","params":{"workspace_id":"w","force":true}})", "refused"},
      {"mulvo_close", R"({"kind":"window","id":"w","terminalId":"t"})", "invalid_input"},
      {"agents_install", R"({"id":"nobody"})", "not_found"},
      // terminals: a target or a size outside the rules, a terminal that is not open
      {"term_open", R"({"cols":80,"rows":24,"onFrame":{"channel":3},"target":"a/b"})", "invalid_input"},
      {"term_send", R"({"id":7,"msg":{"type":"terminal.events"}})", "not_found"},
      {"term_send", R"({"id":7,"msg":{"type":"terminal.resize","cols":1000,"rows":1001}})", "invalid_input"},
      {"terminal_clipboard_content", "{}", "unsupported"},
      {"terminal_stage_paths", R"({"paths":["relative"]})", "invalid_input"},
      {"terminal_stage_image", R"({"data":"R0lGODlh","mime":"image/gif"})", "invalid_input"},
      // insights and the phones
      {"insights_report", R"({"range":{"kind":"days","days":7},"tz":"No/Such_Zone","cursor":false})", "invalid_input"},
      {"activity_save", R"({"json":"[]"})", "invalid_input"},
      {"phone_test_push", R"({"id":"00000000-0000-4000-8000-000000000000"})", "not_found"},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.command, c.args, c.window);
    EXPECT_EQ(harness::code(reply), c.code) << c.command << " " << c.args << ": " << harness::err(reply);
  }
}

// What the window system lacks or refuses is named as such: no tray, a notice nobody delivers.
TEST_F(ErrorCodes, ShellFailures) {
  app.shell.tray = false;
  EXPECT_EQ(harness::code(app.call("tray_set", R"({"face":"done","title":"","tooltip":""})")), "unsupported");
  app.shell.notes.plain_error = "no notification server";
  auto posted = app.call("notice_post", R"({"n":{"id":"n1","kind":null,"title":"T","subtitle":null,"body":"B",
      "sound":null,"thread":"t","machineId":"m","workspaceId":"w","paneId":"p"}})");
  EXPECT_EQ(harness::code(posted), "unreachable") << harness::err(posted);
  EXPECT_EQ(harness::err(posted), "no notification server");
}

// A data folder that cannot be used fails the quota commands as storage, under their own words.
TEST_F(ErrorCodes, QuotaWithoutItsDataFolder) {
  fs::remove_all(world.data());
  testing_support::write_file(world.data(), "a file where the data folder should be");
  for (std::string command : {"quota_get", "quota_fleet"}) {
    auto reply = app.call(command, R"({"refresh":false})");
    EXPECT_EQ(harness::code(reply), "storage_failed") << command << ": " << harness::err(reply);
    EXPECT_TRUE(harness::err(reply).starts_with("quota cache: ")) << harness::err(reply);
  }
  EXPECT_EQ(harness::code(app.call("usage_refresh", "{}")), "storage_failed");
}

}  // namespace
