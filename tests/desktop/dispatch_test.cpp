/*
 * Sends commands by name, with JSON argument text and a window label, through the dispatcher and
 * checks the replies. Most tests go through the harness App, whose shell, secrets and emitter
 * members record what a command did, so effects can be checked as well as answers. Where the
 * moment of the reply matters, a test calls dispatch itself with its own reply collector and
 * chooses when to wait. Two tests work on the error conversion and on the thread pool alone. The
 * last one sweeps nearly the whole command table with odd input.
 */
#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "desktop/commands/sound.h"
#include "tests/desktop/harness.h"
#include "desktop/live/mulvo.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

using harness::App;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using harness::err;
using harness::ok;

TEST(Dispatch, TableHoldsEveryCommandWithItsRunClass) {
  auto names = command_names();
  EXPECT_EQ(names.size(), 99u);
  std::map<std::string_view, int> per_class;
  for (auto n : names) ++per_class[*command_runs(n)];
  // The three classes add up to the whole table: 8 on the dispatcher, 16 on the event loop and 75
  // on the pool make 99. Adding a command means changing the total and the count of its class.
  EXPECT_EQ(per_class["dispatcher"], 8);
  EXPECT_EQ(per_class["dispatcher"] + per_class["event loop"], 24);
  EXPECT_EQ(per_class["pool"], 75);
  EXPECT_EQ(command_runs("idle_seconds"), "pool");
  EXPECT_EQ(command_runs("notice_post"), "pool");
  EXPECT_EQ(command_runs("pair_poll"), "event loop");
}

TEST(Dispatch, NamesMatchExactly) {
  App app;
  // These names miss a real one by letter case, a trailing space or line feed or a lost letter,
  // are empty, or have the plugin form that the bridge handles. A match with app_quit would record
  // an exit, so the empty list afterwards shows that none got through to it.
  for (std::string name : {"App_quit", "app_quit ", "app_qui", "", "plugin:app|name", "term_close\n"}) {
    EXPECT_FALSE(app.call(name).has_value()) << name;
  }
  EXPECT_TRUE(app.shell.exits.empty());
}

TEST(Dispatch, ArgumentFailuresNameKeyAndCommand) {
  App app;
  // 4294967296 is one above the largest u32, and 70000 is above the u16 limit of 65535; both are
  // refused rather than wrapped. Keys are matched by case, so Id leaves id missing. A provider may
  // be a map with one member, as in the secrets test below, but a map with two is refused.
  struct Case {
    std::string name, args, error;
  } cases[] = {
      {"term_close", "{}", "invalid args `id` for command `term_close`: command term_close missing required key id"},
      {"term_close", R"({"id":-1})", "invalid args `id` for command `term_close`: invalid value: integer `-1`, expected u32"},
      {"term_close", R"({"id":4294967296})",
       "invalid args `id` for command `term_close`: invalid value: integer `4294967296`, expected u32"},
      {"term_close", R"({"id":"3"})",
       "invalid args `id` for command `term_close`: invalid type: string \"3\", expected u32"},
      {"term_close", R"({"id":null})", "invalid args `id` for command `term_close`: invalid type: null, expected u32"},
      {"term_close", R"({"Id":1})", "invalid args `id` for command `term_close`: command term_close missing required key id"},
      {"term_open", R"({"cols":80,"rows":70000,"onFrame":{"channel":1}})",
       "invalid args `rows` for command `term_open`: invalid value: integer `70000`, expected u16"},
      {"quota_get", R"({"refresh":"yes"})",
       "invalid args `refresh` for command `quota_get`: invalid type: string \"yes\", expected a boolean"},
      {"secrets_request", R"({"name":"x","provider":{"github":null,"stripe":null}})",
       "invalid args `provider` for command `secrets_request`: invalid type: map, expected a provider name"},
      {"secrets_request", R"({"name":"x","provider":"gitlab"})",
       "invalid args `provider` for command `secrets_request`: unknown variant `gitlab`, expected one of `github`, "
       "`stripe`, `generic`"},
      {"secrets_submit", R"({"requestId":"r","value":"v","allowedOperations":["github_user","delete"]})",
       "invalid args `allowedOperations` for command `secrets_submit`: unknown variant `delete`, expected "
       "`github_user` or `stripe_balance`"},
      {"claude_profile_finish", R"({"alias":"a"})",
       "invalid args `verified` for command `claude_profile_finish`: command claude_profile_finish missing required key verified"},
      {"claude_profile_finish", R"({"verified":{"alias":"a","email":"e","generation":"g"}})",
       "invalid args `verified` for command `claude_profile_finish`: missing field `acct`"},
      {"insights_report", R"({"range":{"kind":"weeks"}})",
       "invalid args `range` for command `insights_report`: unknown variant `weeks`, expected one of `days`, `all`, `custom`"},
      {"save_download", R"({"name":"a"})",
       "invalid args `text` for command `save_download`: command save_download missing required key text"},
      // the first failing argument decides
      {"changes_diff", R"({"machine":5,"path":3})",
       "invalid args `machine` for command `changes_diff`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(app.call(c.name, c.args)), c.error) << c.name << " " << c.args;
}

// The account, profile, quota, phone, pairing and device commands: a missing and a mistyped
// member of each, the first failing member named.
TEST(Dispatch, AccountAndDeviceCommandsDecodeEveryMember) {
  App app;
  // Builds the text expected for an absent key, so that the cases state only the command and the
  // key. Both appear twice in the message.
  auto missing = [](std::string name, std::string key) {
    return "invalid args `" + key + "` for command `" + name + "`: command " + name + " missing required key " + key;
  };
  // Here what holds the value as found and the type wanted, as in "null, expected a string".
  auto mistyped = [](std::string name, std::string key, std::string what) {
    return "invalid args `" + key + "` for command `" + name + "`: invalid type: " + what;
  };
  struct Case {
    std::string name, args, error;
  };
  // Where the member under test comes later, the ones before it are valid, so that decoding gets
  // that far: pair_decide is given a good allow and a good machines list before its bad fp.
  for (const auto& c : std::vector<Case>{
           {"account_add", R"({"provider":"codex"})", missing("account_add", "alias")},
           {"account_add", R"({"provider":true,"alias":"a"})",
            mistyped("account_add", "provider", "boolean `true`, expected a string")},
           {"account_use", R"({"alias":"a"})", missing("account_use", "provider")},
           {"account_remove", R"({"alias":"a"})", missing("account_remove", "provider")},
           {"account_live", R"({"provider":{}})", mistyped("account_live", "provider", "map, expected a string")},
           {"claude_profile_prepare", "{}", missing("claude_profile_prepare", "alias")},
           {"claude_profile_poll", R"({"alias":"a","generation":1.5})",
            mistyped("claude_profile_poll", "generation", "floating point `1.5`, expected a string")},
           {"claude_profile_cancel", R"({"generation":"g"})", missing("claude_profile_cancel", "alias")},
           {"claude_profile_cancel", R"({"alias":"a","generation":null})",
            mistyped("claude_profile_cancel", "generation", "null, expected a string")},
           {"claude_profile_finish", R"({"verified":"a"})",
            mistyped("claude_profile_finish", "verified", "string \"a\", expected a map")},
           {"quota_fleet", "{}", missing("quota_fleet", "refresh")},
           {"quota_fleet", R"({"refresh":1})", mistyped("quota_fleet", "refresh", "integer `1`, expected a boolean")},
           {"usage_refresh", R"({"provider":"codex","account":[]})",
            mistyped("usage_refresh", "account", "sequence, expected a string")},
           {"phone_test_push", R"({"id":7})", mistyped("phone_test_push", "id", "integer `7`, expected a string")},
           {"pair_decide", R"({"machines":[]})", missing("pair_decide", "allow")},
           {"pair_decide", R"({"allow":"yes","machines":[]})",
            mistyped("pair_decide", "allow", "string \"yes\", expected a boolean")},
           {"pair_decide", R"({"allow":true,"machines":"local"})",
            mistyped("pair_decide", "machines", "string \"local\", expected a sequence")},
           {"pair_decide", R"({"allow":true,"machines":["local"],"fp":5})",
            mistyped("pair_decide", "fp", "integer `5`, expected a string")},
           {"device_defer", R"({"fp":"SHA256:a","machine":false})",
            mistyped("device_defer", "machine", "boolean `false`, expected a string")},
           {"device_authorize", R"({"fp":"SHA256:a"})", missing("device_authorize", "machine")},
           {"device_authorize", R"({"fp":["SHA256:a"],"machine":"local"})",
            mistyped("device_authorize", "fp", "sequence, expected a string")},
           {"device_remove", "{}", missing("device_remove", "fp")},
       })
    EXPECT_EQ(err(app.call(c.name, c.args)), c.error) << c.name << " " << c.args;

  // A phone id in none of the uuid forms is refused on the receiving thread.
  harness::Replies replies;
  // Nothing waits for this reply: it has to be there when dispatch returns, which work handed to
  // the pool could not promise. The collector's lock is still taken to read it, as replies can be
  // stored from other threads.
  ASSERT_TRUE(dispatch(app.handle, Call{"phone_test_push", R"({"id":"phone"})", "main", replies.responder()}));
  std::lock_guard lock(replies.mutex);
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_EQ(replies.got[0].error(), "invalid phone id");
}

TEST(Dispatch, TerminalCommandsCheckBeforeAnyWork) {
  App app;
  struct Case {
    std::string name, args, error;
  };
  // No terminal 7 exists, yet the resize and key cases complain about their message, so term_send
  // checks the message before it looks the terminal up. 1000 by 1001 is 1,001,000 cells, too many
  // although each number fits a u16. An id for machine_forget may not start with a dash, and 65
  // characters are too long.
  for (const auto& c : std::vector<Case>{
           {"term_open", R"({"cols":0,"rows":24,"onFrame":{"channel":3}})", "cols and rows must be positive"},
           {"term_open", R"({"cols":80,"rows":24,"onFrame":{"channel":3},"machine":"m1"})",
            "a remote terminal needs a target pane"},
           {"term_open", R"({"cols":80,"rows":24,"onFrame":{"channel":3},"target":"a/b"})", "invalid terminal target"},
           {"term_send", R"({"id":7,"msg":{"type":"terminal.events"}})", "no such terminal"},
           {"term_send", R"({"id":7,"msg":{"type":"terminal.resize","cols":1000,"rows":1001}})",
            "terminal resize exceeds safe cell geometry"},
           {"term_send", R"({"id":7,"msg":{"type":"terminal.key","key":"tab","modifiers":0}})",
            "invalid args `msg` for command `term_send`: unknown variant `tab`, expected `enter`"},
           // the allow-list and the parameter checks come before any connection
           {"mulvo_call", R"({"method":"events.subscribe","params":{}})",
            "method \"events.subscribe\" is not allowed from the GUI"},
           {"mulvo_call", R"({"method":"pane.close","params":[]})", "params must be an object"},
           {"mulvo_call", R"({"method":"worktree.remove","params":{"workspace_id":"w","force":"false"}})",
            "worktree removal cannot force or bypass repository trust"},
           {"mulvo_close", R"({"kind":"window","id":"w","terminalId":"t"})", "invalid close kind"},
           {"machine_forget", R"({"id":"-m"})", "invalid machine id \"-m\""},
           {"machine_forget", "{\"id\":\"" + std::string(65, 'm') + "\"}", "invalid machine id \"" + std::string(65, 'm') + "\""},
       })
    EXPECT_EQ(err(app.call(c.name, c.args)), c.error) << c.name << " " << c.args;
}

TEST(Dispatch, ForgettingAMachineWithoutEndpointAnswersNull) {
  App app;
  // The id m1 passes the check, and having nothing to forget is not a failure.
  EXPECT_EQ(ok(app.call("machine_forget", R"({"id":"m1"})")), "null");
}

TEST(Dispatch, InlineCommands) {
  App app;
  // Quitting works whatever the arguments hold: text that is not JSON counts as no wish to be
  // asked, and exit code 0 is recorded at once.
  EXPECT_EQ(ok(app.call("app_quit", "not json")), "null");
  EXPECT_EQ(app.shell.exits, std::vector<int>{0});
  // A Quit button asks as the menus' Quit does; the answer quits at once.
  EXPECT_EQ(ok(app.call("app_quit", R"({"ask":true})")), "null");
  // Asking is counted and records no exit: the list below holds two zeros, one from the first call
  // and one from the call with ask set to false.
  EXPECT_EQ(app.shell.quit_requests, 1);
  EXPECT_EQ(ok(app.call("app_quit", R"({"ask":false})")), "null");
  EXPECT_EQ(app.shell.exits, (std::vector<int>{0, 0}));
  EXPECT_EQ(app.shell.quit_requests, 1);
  // There is no terminal 42. Closing one that does not exist succeeds, so a repeated close brings
  // no error to the page.
  EXPECT_EQ(ok(app.call("term_close", R"({"id":42})")), "null");
  EXPECT_EQ(err(app.call("terminal_clipboard_content")), "clipboard unavailable");
}

// Every failed reply carries a code beside its text: the kind a page decides on, "error" when
// nothing more is known.
TEST(Dispatch, FailuresCarryACode) {
  App app;
  // With the same storage state, main gets storage_unavailable and tray gets forbidden, so the
  // window is checked before the storage. account_add lacks its provider here, which shows that
  // decoding failures come out as invalid_input.
  struct Case {
    std::string name, args, window, code;
  } cases[] = {
      {"secrets_backend_status", "{}", "main", "storage_unavailable"},
      {"secrets_backend_status", "{}", "tray", "forbidden"},
      {"secrets_list", "{}", "island", "forbidden"},
      {"secrets_pending", "{}", "tray", "forbidden"},
      {"secrets_info", R"({"secretId":"x"})", "tray", "forbidden"},
      {"changes_status", R"({"cwd":"~/no such folder"})", "main", "folder_missing"},
      // no multiplexer here to read the machine catalogue with
      {"changes_status", R"({"machine":"m-nope","cwd":"/"})", "main", "not_installed"},
      {"open_url", R"({"url":"file:///etc/passwd"})", "main", "refused"},
      {"account_add", R"({"alias":"a"})", "main", "invalid_input"},
      // the page reads the clipboard itself; this desktop has no reading of its own
      {"terminal_clipboard_content", "{}", "main", "unsupported"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness::code(app.call(c.name, c.args, c.window)), c.code) << c.name << " " << c.args << " " << c.window;
}

TEST(Dispatch, AMultiplexerRefusalCarriesItsCodeWord) {
  // An api error is written as its code, a colon and its message, and keeps its code word. The two
  // not_found forms differ: the api one concerns a pane and stays not_found, while the one built
  // without arguments means that the program itself is absent and becomes not_installed.
  const struct {
    mulvo::Error error;
    const char* text;
    const char* code;
  } cases[] = {
      {mulvo::Error::api("unsupported", "tab.create is not supported by this server"),
       "unsupported: tab.create is not supported by this server", "unsupported"},
      {mulvo::Error::api("not_found", "no pane %9"), "not_found: no pane %9", "not_found"},
      {mulvo::Error::timeout(), "timeout: Mulvo did not answer; not resent", "timeout"},
      {mulvo::Error::closed(), "closed: the connection dropped; the call may have applied, not resent", "closed"},
      {mulvo::Error::not_found(), "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)", "not_installed"},
      {mulvo::Error::other("a relay's own reason"), "a relay's own reason", "error"},
  };
  for (const auto& c : cases) {
    app::Failure failure = live::api_failure(c.error);
    // A failure compares with its text alone, so the code needs a check of its own.
    EXPECT_EQ(failure, c.text);
    EXPECT_EQ(failure.code, c.code) << c.text;
  }
}

TEST(Dispatch, SecretsCommandsAnswerOnlyTheMainWindowWhenStorageIsUsable) {
  App app;
  EXPECT_EQ(err(app.call("secrets_backend_status")), "storage_unavailable");  // not listening yet
  // This flag is enough to turn the answer to ready because the harness App already holds a
  // broker. The last block of the test shows the reverse: with the flag set and no broker, storage
  // is still unavailable.
  app.secrets.broker_listening = true;
  EXPECT_EQ(ok(app.call("secrets_backend_status")), "\"ready\"");
  EXPECT_EQ(err(app.call("secrets_backend_status", "{}", "tray")), "forbidden");
  EXPECT_EQ(err(app.call("secrets_ui_ready", "{}", "tray")), "forbidden");
  // The refused call from the tray must leave the flag alone; had it set it, the next request
  // would be accepted before the main window is ready.
  EXPECT_FALSE(app.secrets.ui_ready);

  std::string request = R"({"name":"GitHub token","provider":{"github":null},"project":null})";
  // A request needs a page that can show it, so it fails until secrets_ui_ready has come from the
  // main window.
  EXPECT_EQ(err(app.call("secrets_request", request)), "ui_unavailable");
  EXPECT_EQ(ok(app.call("secrets_ui_ready")), "null");
  EXPECT_TRUE(app.secrets.ui_ready);
  auto id = app.call("secrets_request", request);
  // The reply is an optional around a result, so both layers are tested before the value is read.
  ASSERT_TRUE(id && *id) << err(id);
  EXPECT_EQ(id->value().size(), 38u);  // a quoted UUID
  // There is one event for the one accepted request: the attempt that ended in ui_unavailable sent
  // none.
  ASSERT_EQ(app.emitter.events.size(), 1u);
  EXPECT_EQ(app.emitter.events[0].first, "secrets-changed");
  EXPECT_EQ(err(app.call("secrets_request", request, "island")), "forbidden");

  auto pending = jsonio::parse(ok(app.call("secrets_pending")));
  ASSERT_TRUE(pending && pending->size() == 1u);
  const auto& item = (*pending)[0];
  EXPECT_EQ(item["purpose"], "Added from Secrets");
  EXPECT_EQ(item["caller_chain"], jsonio::Json::array());
  EXPECT_EQ(item["expires_in"], 299);
  // The id reply is already a quoted JSON string, so it goes into the object without further
  // quotes.
  std::string deny = R"({"requestId":)" + id->value() + "}";
  EXPECT_EQ(err(app.call("secrets_deny", deny, "tray")), "forbidden");
  EXPECT_EQ(ok(app.call("secrets_deny", deny)), "null");
  // A request that was decided is still known, so denying it again is a conflict, while an id that
  // was not issued is not_found. The decided one has left the pending list all the same.
  EXPECT_EQ(err(app.call("secrets_deny", deny)), "conflict");
  EXPECT_EQ(err(app.call("secrets_deny", R"({"requestId":"nope"})")), "not_found");
  EXPECT_EQ(ok(app.call("secrets_pending")), "[]");

  // A null limit is accepted, but an empty project name is not taken to mean "no project" and is
  // refused.
  EXPECT_EQ(ok(app.call("secrets_list", R"({"limit":null})")), "[]");
  EXPECT_EQ(err(app.call("secrets_list", R"({"project":""})")), "invalid_input");

  App without_storage;
  without_storage.secrets.broker.reset();
  without_storage.secrets.broker_listening = true;
  EXPECT_EQ(err(without_storage.call("secrets_list")), "storage_unavailable");
}

TEST(Dispatch, SecretsListPagesStoredRecords) {
  std::vector<secrets::state::Secret> records;
  // The 30 records with an odd number belong to project p and the 30 with an even number to none.
  // Adding 10 keeps the end of the id at two digits, from 10 to 69, so each id has the full length
  // of a UUID.
  for (int i = 0; i < 60; ++i)
    records.push_back({"00000000-0000-4000-8000-0000000000" + std::to_string(10 + i), "s" + std::to_string(i),
                       secrets::Service::github, i % 2 ? std::optional<std::string>("p") : std::nullopt, 1});
  App app;
  app.secrets.broker.emplace(records);
  app.secrets.broker_listening = true;
  auto count = [&](const std::string& args) {
    auto r = app.call("secrets_list", args);
    // 999 marks a failed call and cannot be mistaken for a page, since there are only 60 records.
    return r && *r ? jsonio::parse(**r)->size() : size_t(999);
  };
  // Without a limit a page holds 20 records, and a limit of 500 is cut to 50 rather than refused.
  // Offset 55 leaves 5 of the 60.
  EXPECT_EQ(count("{}"), 20u);
  EXPECT_EQ(count(R"({"limit":500})"), 50u);
  EXPECT_EQ(count(R"({"limit":500,"offset":55})"), 5u);
  // A project's page holds its own secrets and those without a project.
  EXPECT_EQ(count(R"({"project":"p","limit":100})"), 50u);
  // No record belongs to q, so only the 30 without a project are left. For p all 60 match, and the
  // page is cut at 50.
  EXPECT_EQ(count(R"({"project":"q","limit":100})"), 30u);
  // Zero is a limit in its own right and does not stand for the default. An offset past the end
  // gives an empty page, not an error.
  EXPECT_EQ(count(R"({"limit":0})"), 0u);
  EXPECT_EQ(count(R"({"offset":1000})"), 0u);
}

TEST(Dispatch, TraySetChoosesFaceTemplateAndTitle) {
  App app;
  EXPECT_EQ(ok(app.call("tray_set", R"({"face":"needs","title":"2","tooltip":"two waiting"})")), "null");
  // The face text Working is accepted and ends as the rest face with a template image, while needs
  // gets a different image that is not a template. An empty title is stored as no title.
  EXPECT_EQ(ok(app.call("tray_set", R"({"face":"Working","title":"","tooltip":""})")), "null");
  ASSERT_EQ(app.shell.looks.size(), 2u);
  EXPECT_EQ(app.shell.looks[0].face, app::Face::needs);
  EXPECT_FALSE(app.shell.looks[0].template_image);
  EXPECT_EQ(app.shell.looks[0].title, "2");
  EXPECT_EQ(app.shell.looks[1].face, app::Face::rest);
  EXPECT_TRUE(app.shell.looks[1].template_image);
  EXPECT_EQ(app.shell.looks[1].title, std::nullopt);
  EXPECT_NE(app.shell.looks[0].rgba, app.shell.looks[1].rgba);
  // Without a tray the command fails and no look is recorded, so the count stays at two.
  app.shell.tray = false;
  EXPECT_EQ(err(app.call("tray_set", R"({"face":"done","title":"","tooltip":""})")), "no tray");
  EXPECT_EQ(app.shell.looks.size(), 2u);
}

TEST(Dispatch, MenuSetDecodesGroups) {
  App app;
  EXPECT_EQ(ok(app.call("menu_set", R"({"groups":[]})")), "null");
  // Groups and items may be objects or arrays in field order: ["-","x",null,false] gives id,
  // label, accel and enabled. The unknown member extra is passed over, and accel may be left out.
  EXPECT_EQ(ok(app.call("menu_set", R"({"groups":[{"title":"Go","items":[{"id":"cmd:a","label":"A","enabled":true,"extra":1},
      ["-","x",null,false],{"id":"cmd:b","label":"B","accel":"CmdOrCtrl+B","enabled":false}]},["Empty",[]]]})")),
            "null");
  ASSERT_EQ(app.shell.menus.size(), 2u);
  const auto& groups = app.shell.menus[1];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].items.size(), 3u);
  EXPECT_EQ(groups[0].items[2].accel, "CmdOrCtrl+B");
  EXPECT_FALSE(groups[0].items[2].enabled);
  EXPECT_EQ(groups[1].title, "Empty");

  // The second case lacks both accel and enabled, but only enabled is required and named. A
  // repeated key is refused instead of letting one of the two values win, and a group written as
  // an array must have both of its elements.
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"({"groups":[{"items":[]}]})", "missing field `title`"},
      {R"({"groups":[{"title":"T","items":[{"id":"a","label":"A"}]}]})", "missing field `enabled`"},
      {R"({"groups":[{"title":"T","title":"U","items":[]}]})", "duplicate key \"title\""},
      {R"({"groups":[{"title":"T","items":[{"id":"a","label":"A","enabled":"yes"}]}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"groups":[["T"]]})", "invalid length 1, expected struct Group with 2 elements"},
      {R"({"groups":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(app.call("menu_set", c.args)), "invalid args `groups` for command `menu_set`: " + c.error) << c.args;
  // Arguments that fail to decode set no menu, so the count is still that of the two good calls.
  EXPECT_EQ(app.shell.menus.size(), 2u);
}

TEST(Dispatch, NoticesGoNativeOnlyWhenBundled) {
  App app;
  std::string n = R"({"n":{"id":"n1","kind":{"approve":null},"title":"Agent waits","subtitle":"web · pane 2",
      "body":"Allow edit?","sound":null,"thread":"t","machineId":"m","workspaceId":"w","paneId":"p"}})";
  EXPECT_EQ(ok(app.call("notice_post", n)), "null");
  // Outside a bundle the notice goes the plain way, where subtitle and body are joined into one
  // text with a middle dot.
  ASSERT_EQ(app.shell.notes.plain.size(), 1u);
  EXPECT_EQ(app.shell.notes.plain[0].second, "web · pane 2 · Allow edit?");
  // Outside a bundle a removal still answers null, but nothing is passed on to be removed.
  EXPECT_EQ(ok(app.call("notice_remove", R"({"ids":["n1"]})")), "null");
  EXPECT_TRUE(app.shell.notes.removed.empty());

  app.shell.notes.plain_error = "no notification server";
  EXPECT_EQ(err(app.call("notice_post", n)), "no notification server");

  // plain_error is still set at this point, so the success below shows that a bundled shell does
  // not go the plain way.
  app.shell.notes.is_bundled = true;
  EXPECT_EQ(ok(app.call("notice_post", n)), "null");
  ASSERT_EQ(app.shell.notes.posted.size(), 1u);
  EXPECT_EQ(app.shell.notes.posted[0].kind, commands::notice::Kind::approve);
  EXPECT_EQ(app.shell.notes.posted[0].route.pane_id, "p");
  EXPECT_EQ(ok(app.call("notice_remove", R"({"ids":["n1","zz"]})")), "null");
  EXPECT_EQ(app.shell.notes.removed.size(), 1u);
  EXPECT_EQ(err(app.call("notice_remove", R"({"ids":[1]})")),
            "invalid args `ids` for command `notice_remove`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(err(app.call("notice_post", R"({"n":{"id":"x","title":"t","body":"b"}})")),
            "invalid args `n` for command `notice_post`: missing field `thread`");
}

TEST(Dispatch, ApplicationCommandsRunOnTheirThreads) {
  TempDir home;
  // Both variables point into the temporary folder, so the commands see an empty home. They are
  // set before the App is built, and as locals end in reverse order, the App goes first and the
  // folder last.
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv v("VOSSALINE_HOME", (home / "data").string());
  App app;
  // save_download does not create the Downloads folder; the system's own error text comes back
  // until the test makes it.
  EXPECT_EQ(err(app.call("save_download", R"({"name":"notes","text":"x"})")),
            "No such file or directory (os error 2)");
  std::filesystem::create_directories(home / "Downloads");
  // A name without an extension is saved with .txt added. The reply is the full path as a JSON
  // string, so the expected path is put through the same escaping.
  EXPECT_EQ(ok(app.call("save_download", R"({"name":"notes","text":"x"})")),
            jsonio::string_literal((home / "Downloads/notes.txt").string()));
  EXPECT_EQ(ok(app.call("idle_seconds")), "0");  // no paired device
  EXPECT_EQ(ok(app.call("mouse_downs")), "7");
  EXPECT_EQ(ok(app.call("mouse_pressed")), "false");
  EXPECT_EQ(ok(app.call("sound_stop")), "null");
  // A sound is chosen by a plain name; one that holds a path step is refused and quoted back.
  EXPECT_EQ(err(app.call("play_sound", R"({"name":"../Ping"})")), "bad sound name \"../Ping\"");
  EXPECT_EQ(ok(app.call("app_relaunch")), "null");
  EXPECT_EQ(app.shell.relaunches, 1);
}

// Every pool command runs at once on a thread of its own: twenty tasks that each wait for all the
// others finish only when all twenty run together.
TEST(Dispatch, PoolGrowsForConcurrentWork) {
  pool::Pool pool;
  // In a pool with fewer than 20 threads, the running tasks would wait on this latch for others
  // still in the queue, and the test would hang rather than fail.
  std::latch all(20);
  std::latch done(20);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.spawn([&] {
    all.arrive_and_wait();
    done.count_down();
  }));
  done.wait();
  // The count is read after the tasks have passed both latches, so it also takes in threads that
  // are idle again.
  EXPECT_GE(pool.threads(), 20u);
}

// A slow pool command leaves the event loop free: an inline command answers while pool work is
// still blocked.
TEST(Dispatch, InlineCommandsAnswerWhilePoolWorkIsBlocked) {
  App app;
  std::latch release(1);
  // Holds one pool thread until the latch is released further down.
  ASSERT_TRUE(app.pool.spawn([&] { release.wait(); }));
  harness::Replies replies;
  // The reply of this pool command is not awaited until after the release. The clipboard command
  // in between has to answer while the pool thread is still held.
  ASSERT_TRUE(dispatch(app.handle, Call{"path_kinds", R"({"paths":[]})", "main", replies.responder()}));
  EXPECT_EQ(err(app.call("terminal_clipboard_content")), "clipboard unavailable");
  release.count_down();
  replies.wait(1);
  EXPECT_TRUE(replies.got[0].has_value());
}

// Every command, fed odd arguments from every window, answers exactly once.
TEST(Dispatch, EveryCommandAnswersOnceWhateverItIsSent) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv v("VOSSALINE_HOME", (home / "data").string());
  // The sound tools are one shared object for the whole process, so a copy is kept to put back at
  // the end. /bin/true ends at once with success and plays nothing.
  auto& tools = commands::sound::tools();
  auto saved = tools;
  tools.player = "/bin/true";
  tools.probe = "/bin/true";
  App app;
  // Some of these texts are not JSON, such as the empty one and the cut-off object, and 1e400 is
  // beyond the range of a double. Others mix members of many commands, so that some calls get past
  // decoding and into the work itself. 18446744073709551615 is the largest unsigned 64-bit number.
  const std::string inputs[] = {
      "", "{}", "null", "[]", "{\"id\":", "{\"id\":1e400}", R"({"name":"","text":"","id":0,"ids":[]})",
      R"({"n":{"id":1},"groups":[[1,2]],"face":"x","title":"","tooltip":""})",
      R"({"refresh":false,"provider":"claude","alias":"a","paths":["/"],"cwd":"/","machine":"m","id":"x"})",
      R"({"name":"Ping","text":"\u0000","project":"\u0001","limit":18446744073709551615,"offset":-1})",
      R"({"cols":0,"rows":0,"onFrame":{"channel":-1},"params":{"a":[{}]},"range":"all","verified":[]})",
  };
  for (auto name : command_names()) {
    // These two have checks of their own in the tests above. The other 97 names are each sent 11
    // texts from 3 windows, which makes 3,201 calls.
    if (name == "app_quit" || name == "app_relaunch") continue;
    for (const auto& args : inputs) {
      for (std::string window : {"main", "tray", "island"}) {
        // A new collector for each call keeps a second reply to one command from being counted for
        // the next.
        harness::Replies replies;
        ASSERT_TRUE(dispatch(app.handle, Call{std::string(name), args, window, replies.responder()}));
        replies.wait(1);
        EXPECT_EQ(replies.got.size(), 1u);
      }
    }
  }
  // Playback is stopped while the replacement tools are still in place, and only then are the
  // saved ones put back.
  commands::sound::stop();
  tools = saved;
}

}  // namespace
