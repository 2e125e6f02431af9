// The multiplexer's server on real tmux: its socket, methods, command lines and events.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <csignal>
#include <map>

#include "tests/mulvo/fixture.h"
#include "core/text.h"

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

// Labels are in every snapshot and pane list: one too long for them is refused before anything
// changes, so that every client can still read the session.
TEST_F(Standin, ALabelLongerThanTheBoundIsRefusedAndTheSessionStaysReadable) {
  Json root = new_pane();
  const std::string most(mulvo::program::MAX_LABEL, 'l'), over(mulvo::program::MAX_LABEL + 1, 'l');
  Json snapshot = call("session.snapshot", Json::object());
  const std::string workspace = snapshot["snapshot"]["workspaces"][0]["workspace_id"];
  struct Case {
    std::string method;
    Json params;
  };
  const std::vector<Case> cases = {
      {"workspace.create", {{"label", over}}},
      {"workspace.rename", {{"workspace_id", workspace}, {"label", over}}},
      {"pane.rename", {{"pane_id", root["pane_id"]}, {"label", over}}},
      {"worktree.create", {{"path", home_.string()}, {"branch", "b"}, {"label", over}}},
      {"worktree.open", {{"path", home_.string()}, {"label", over}}},
  };
  for (const auto& c : cases) {
    auto refused = client().request(c.method, c.params);
    ASSERT_FALSE(refused) << c.method;
    EXPECT_EQ(refused.error().text(), "invalid_request") << c.method;
    EXPECT_NE(refused.error().detail().find("label is longer than"), std::string::npos)
        << c.method << ": " << refused.error().detail();
  }
  // Nothing changed, and the longest label there may be is taken.
  EXPECT_EQ(call("session.snapshot", Json::object()), snapshot);
  call("pane.rename", {{"pane_id", root["pane_id"]}, {"label", most}});
  call("workspace.rename", {{"workspace_id", workspace}, {"label", most}});
  auto read = client().snapshot();
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->panes.size(), 1u);
  EXPECT_EQ(read->panes[0].label, most);
  EXPECT_EQ(read->workspaces[0].label, most);
}

// Each label is bounded but their number is not: workspaces whose labels are escaped six bytes
// to a character fill the snapshot quickly. The one that would take it past what a client reads
// is refused, like a longer label or another pane, and the snapshot stays readable.
TEST_F(Standin, WorkspacesAndLabelsThatWouldOverfillTheSnapshotAreRefused) {
  const std::string escaped(mulvo::program::MAX_LABEL, '\x01');
  std::vector<std::string> panes;
  // Asks for more of a kind until the session refuses it; the refusal says why and changes nothing.
  auto until_refused = [&](const std::string& what, auto params_of) {
    for (size_t asked = 0; asked < 400; ++asked) {
      auto [method, params] = params_of(asked);
      auto answer = client().request(method, params);
      if (answer) {
        if (answer->contains("root_pane")) panes.push_back((*answer)["root_pane"]["pane_id"]);
        continue;
      }
      EXPECT_EQ(answer.error().text(), "too_large") << what << ": " << answer.error().detail();
      // Asked again, it is refused again and leaves the session as it was.
      Json before = call("session.snapshot", Json::object());
      EXPECT_FALSE(client().request(method, params)) << what;
      EXPECT_EQ(call("session.snapshot", Json::object()), before) << what;
      auto read = client().snapshot();
      ASSERT_TRUE(read) << what << ": " << read.error().message();
      return;
    }
    ADD_FAILURE() << what << ": 400 were taken";
  };
  until_refused("workspaces", [&](size_t) {
    return std::pair<std::string, Json>{"workspace.create", {{"label", escaped}, {"focus", false}}};
  });
  ASSERT_GT(panes.size(), 100u);
  until_refused("pane labels", [&](size_t i) {
    return std::pair<std::string, Json>{"pane.rename", {{"pane_id", panes.at(i)}, {"label", escaped}}};
  });
  until_refused("panes", [&](size_t) {
    return std::pair<std::string, Json>{"pane.split", {{"pane_id", panes.front()}}};
  });
  auto read = client().snapshot();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->workspaces.back().label, escaped);
  // A label may still be made shorter.
  call("workspace.rename", {{"workspace_id", read->workspaces.front().workspace_id}, {"label", "short"}});
  EXPECT_TRUE(client().snapshot());
}

// What a JSON value is, as far as a parameter's type goes.
std::string kind_of(const Json& v) {
  if (v.is_number_unsigned()) return "count";
  if (v.is_number()) return "number";
  return v.type_name();
}

TEST_F(Standin, EveryParameterOfAnotherTypeIsRefusedBeforeAnythingActs) {
  // Each method that takes params, with params it accepts. None of the ids exists, so a request
  // whose params were not checked first would answer "not_found" (or never answer at all).
  struct Method {
    std::string name;
    Json params;
    std::vector<std::string> required;
  };
  const std::vector<Method> methods = {
      {"workspace.create", {{"label", "w"}, {"focus", false}}, {}},
      {"workspace.rename", {{"workspace_id", "ws-9"}, {"label", "w"}}, {"workspace_id", "label"}},
      {"workspace.focus", {{"workspace_id", "ws-9"}}, {"workspace_id"}},
      {"workspace.close", {{"workspace_id", "ws-9"}}, {"workspace_id"}},
      {"tab.close", {{"tab_id", "tab-9"}}, {"tab_id"}},
      {"pane.split", {{"pane_id", "pane-9"}}, {"pane_id"}},
      {"pane.close", {{"pane_id", "pane-9"}}, {"pane_id"}},
      {"pane.get", {{"pane_id", "pane-9"}}, {"pane_id"}},
      {"pane.focus", {{"pane_id", "pane-9"}}, {"pane_id"}},
      {"pane.process_info", {{"pane_id", "pane-9"}}, {"pane_id"}},
      {"pane.rename", {{"pane_id", "pane-9"}, {"label", "p"}}, {"pane_id", "label"}},
      {"pane.send_keys", {{"pane_id", "pane-9"}, {"text", "t"}, {"keys", {"enter"}}}, {"pane_id"}},
      {"pane.read_passive", {{"pane_id", "pane-9"}, {"lines", 5}}, {"pane_id"}},
      {"events.subscribe", {{"subscriptions", Json::array({{{"type", "pane.created"}, {"pane_id", "pane-9"}}})}}, {}},
      {"worktree.remove", {{"workspace_id", "ws-9"}, {"force", false}, {"trust_repository", false}}, {"workspace_id"}},
      {"worktree.create", {{"path", "/nowhere"}, {"branch", "b"}, {"base", "main"}, {"label", "w"}, {"focus", false}},
       {"path", "branch"}},
      {"worktree.open", {{"path", "/nowhere"}, {"label", "w"}, {"focus", false}}, {"path"}},
      {"worktree.list", {{"path", "/nowhere"}}, {"path"}},
  };
  const std::vector<Json> values = {nullptr, true, 7, -1, 1.5, "x", Json::array(), Json::object()};
  // Arrays of the right kind whose elements are not.
  const std::map<std::string, std::vector<Json>> elements = {
      {"keys", {Json::array({5}), Json::array({"enter", nullptr})}},
      {"subscriptions", {Json::array({5}), Json::array({{{"type", 5}}}), Json::array({Json::object()}),
                         Json::array({{{"type", "pane.created"}, {"pane_id", 5}}})}},
  };
  struct Case {
    std::string method;
    Json params;
  };
  std::vector<Case> cases;
  for (const auto& m : methods) {
    for (auto member = m.params.begin(); member != m.params.end(); ++member) {
      for (const auto& v : values) {
        if (kind_of(v) == kind_of(member.value())) continue;
        Json params = m.params;
        params[member.key()] = v;
        cases.push_back({m.name, params});
      }
      if (auto wrong = elements.find(member.key()); wrong != elements.end())
        for (const auto& v : wrong->second) {
          Json params = m.params;
          params[member.key()] = v;
          cases.push_back({m.name, params});
        }
    }
    for (const auto& key : m.required) {
      Json params = m.params;
      params.erase(key);
      cases.push_back({m.name, params});
    }
  }
  for (const auto& c : cases) {
    auto result = client().request(c.method, c.params);
    ASSERT_FALSE(result) << c.method << " " << c.params.dump();
    EXPECT_EQ(result.error().kind(), mulvo::Error::Kind::api) << c.method << " " << c.params.dump();
    EXPECT_EQ(result.error().text(), "invalid_request") << c.method << " " << c.params.dump() << ": "
                                                        << result.error().message();
  }
  EXPECT_TRUE(client().ping());
  // Nothing was created on the way.
  EXPECT_EQ(run_json({"pane", "list"}), Json::parse(R"({"result":{"panes":[]}})"));
}

// One raw line on a fresh connection, and everything the server wrote back before it closed.
std::string exchange(const fs::path& socket, const std::string& bytes) {
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no connection";
  // The server may stop reading early (an oversize line); what it wrote still counts.
  (void)fsutil::write_all(fd.get(), bytes);
  ::shutdown(fd.get(), SHUT_WR);
  // A server that closes with bytes of ours unread makes the read fail (ECONNRESET) after its
  // reply, if any: both are a closed connection here.
  std::string reply;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) reply.append(chunk, static_cast<size_t>(n));
  return reply;
}

TEST_F(Standin, MalformedLinesAreAnsweredOrClosedAndTheServerGoesOn) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string long_id(1000000, 'i');
  struct Case {
    std::string name, line, reply;
  };
  const std::vector<Case> cases = {
      {"not JSON", "not json\n", R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"an array", "[1,2]\n", R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"a string", "\"ping\"\n", R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"no method", R"({"id":3})" "\n", R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"a method of another type", R"({"id":3,"method":5})" "\n", R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"params of another type", R"({"id":3,"method":"ping","params":[]})" "\n", R"({"id":3,"error":{"code":"invalid_request","message":"params must be an object"}})" "\n"},
      {"an id nested 300000 deep", R"({"method":"ping","id":)" + deep + "}\n",
       R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"params nested 300000 deep", R"({"id":3,"method":"ping","params":{"x":)" + deep + "}}\n",
       R"({"id":null,"error":{"code":"parse_error","message":"a request is one JSON object with a method"}})" "\n"},
      {"an id of a megabyte", R"({"method":"ping","id":")" + long_id + "\"}\n",
       R"({"id":")" + long_id + R"(","result":{"version":"0.1.0-tmux","protocol":22}})" "\n"},
      {"a line over the cap", std::string(2 * 1024 * 1024, ' ') + "\n", ""},
      {"no line feed", R"({"id":3,"method":"ping"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(socket(), c.line), c.reply) << c.name;
    auto pong = client().ping();
    ASSERT_TRUE(pong) << c.name << ": " << pong.error().text();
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
  EXPECT_NE(read["read"]["text"].get<std::string>().find("a;b ; #{pane_id}"), std::string::npos);
}

// A text as long as a request may carry reaches the pane whole and in order, and the call that
// typed it is answered within the client's deadline: it is not typed 512 bytes to a command.
TEST_F(Standin, ALongTextIsTypedWholeInOneCall) {
  Json root = new_pane();
  std::string text;
  for (int i = 0; text.size() < 900 * 1024; ++i)
    text += "line " + std::to_string(i) + " " + std::string(40, 'y') + "\n";
  const fs::path out = home_ / "typed";
  call("pane.send_keys", {{"pane_id", root["pane_id"]},
                          {"text", "stty -echo; head -c " + std::to_string(text.size()) + " > " + out.string()},
                          {"keys", {"enter"}}});
  auto typed = client().request("pane.send_keys", {{"pane_id", root["pane_id"]}, {"text", text}});
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ((*typed)["sent"], true);
  EXPECT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) == text.size(); }));
  EXPECT_TRUE(testing_support::read_file(out) == text);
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

// Closing a workspace tells its subscribers of that workspace, not of the one after it, and the
// focus it held moves to a workspace that is still there.
TEST_F(Standin, AClosedWorkspaceIsTheOneNamedAndTakesTheFocusAway) {
  for (const char* method : {"workspace.close", "tab.close"}) {
    SCOPED_TRACE(method);
    const Json before = call("session.snapshot", Json::object());
    for (const auto& w : before["snapshot"]["workspaces"])
      call("workspace.close", {{"workspace_id", w["workspace_id"]}});
    Json closing = new_pane();
    Json kept = new_pane();
    call("workspace.focus", {{"workspace_id", closing["workspace_id"]}});
    auto events = client().subscribe_to({Json{{"type", "workspace.closed"}}});
    ASSERT_TRUE(events) << events.error().text();
    const bool by_tab = std::string_view(method) == "tab.close";
    call(method, by_tab ? Json{{"tab_id", closing["tab_id"]}} : Json{{"workspace_id", closing["workspace_id"]}});
    // "pane_closed" goes to every subscriber: the workspace's own event comes after its pane's.
    auto next = events->next();
    while (next && *next && (*next)->event == "pane_closed") next = events->next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->event, "workspace.closed");
    EXPECT_EQ((*next)->data["workspace_id"], closing["workspace_id"]);
    auto snapshot = client().snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->workspaces.size(), 1u);
    EXPECT_EQ(snapshot->workspaces[0].workspace_id, kept["workspace_id"].get<std::string>());
    EXPECT_EQ(snapshot->focused_workspace_id, kept["workspace_id"].get<std::string>());
  }
}

// Every pane a caller hears of is in the file its attach child reads: a creation whose model
// cannot be written fails, and leaves no pane and no tmux window behind; a rename fails and
// leaves the label it had.
TEST_F(Standin, ACreationWhoseModelCannotBeWrittenFailsAndLeavesNothing) {
  Json kept = new_pane();
  const fs::path model = state() / "model.json";
  // A folder in the file's place: the new model cannot be renamed over it.
  ASSERT_TRUE(fs::remove(model));
  fs::create_directories(model / "held");
  struct Case {
    std::string method;
    Json params;
  };
  for (const auto& c :
       std::vector<Case>{{"workspace.create", {{"label", "lost"}}}, {"pane.split", {{"pane_id", kept["pane_id"]}}}}) {
    auto result = client().request(c.method, c.params);
    ASSERT_FALSE(result) << c.method;
    EXPECT_EQ(result.error().text(), "state") << c.method;
    auto listed = client().request("pane.list", Json::object());
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["panes"].size(), 1u) << c.method;
    EXPECT_EQ((*listed)["panes"][0]["pane_id"], kept["pane_id"]);
    auto windows = process::run(tmux({"list-windows", "-t", "=mulvo", "-F", "#{window_id}"}), {});
    ASSERT_TRUE(windows && windows->status.success());
    EXPECT_EQ(text::lines(windows->out).size(), 1u) << c.method << ": " << windows->out;
  }

  // A rename that cannot be saved is taken back too: the session shows the label it keeps.
  Json before = call("session.snapshot", Json::object());
  const std::string workspace = before["snapshot"]["workspaces"][0]["workspace_id"];
  for (const auto& c : std::vector<Case>{{"workspace.rename", {{"workspace_id", workspace}, {"label", "lost"}}},
                                         {"pane.rename", {{"pane_id", kept["pane_id"]}, {"label", "lost"}}}}) {
    auto result = client().request(c.method, c.params);
    ASSERT_FALSE(result) << c.method;
    EXPECT_EQ(result.error().text(), "state") << c.method;
    EXPECT_EQ(call("session.snapshot", Json::object()), before) << c.method;
  }

  fs::remove_all(model);
  Json made = new_pane();
  ASSERT_TRUE(made["terminal_id"].is_string());
  auto saved = jsonio::parse(testing_support::read_file(model));
  ASSERT_TRUE(saved);
  std::vector<std::string> terminals;
  for (const auto& p : (*saved)["panes"]) terminals.push_back(p["terminal_id"]);
  EXPECT_EQ(terminals, (std::vector<std::string>{kept["terminal_id"], made["terminal_id"]}));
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

// A server whose socket has gone can be reached by nobody: it ends rather than live on beside
// the next one, whose model it would write over with its own. The next server serves its panes.
TEST_F(Standin, AServerWhoseSocketIsRemovedEndsAndTheNextServesItsPanes) {
  Json kept = new_pane();
  ASSERT_TRUE(fs::remove(socket()));
  ASSERT_TRUE(eventually([&] {
    auto ended = server_->try_wait();
    return ended && *ended;
  }));
  EXPECT_TRUE(server_->status()->success()) << server_->status()->to_string();
  start_server();
  Json made = new_pane();
  call("pane.send_keys", {{"pane_id", made["pane_id"]}, {"text", "exit"}, {"keys", {"enter"}}});
  std::vector<std::string> listed;
  ASSERT_TRUE(eventually([&] {
    listed.clear();
    Json panes = run_json({"pane", "list"})["result"]["panes"];
    for (const auto& p : panes) listed.push_back(p["terminal_id"]);
    return listed.size() == 1;
  }));
  EXPECT_EQ(listed, std::vector<std::string>{kept["terminal_id"]});
  auto saved = jsonio::parse(testing_support::read_file(state() / "model.json"));
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["panes"].size(), 1u);
  EXPECT_EQ((*saved)["panes"][0]["terminal_id"], kept["terminal_id"]);
}

TEST_F(Standin, ATerminatedServerRemovesItsSocket) {
  server_->kill(SIGTERM);
  auto status = server_->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(fs::exists(socket()));
}

// How long a test waits for a server that answers at once when it works: only a guard, so that
// a server that has stopped answering fails the test rather than leave it waiting.
constexpr int GUARD_MS = 30000;

// One subscription on a socket that never makes the test wait past the guard nor end it with
// SIGPIPE: the connection once the server has started it, none once the server has closed it
// unserved. A server that does neither within the guard, or whose queue of connections is full,
// throws.
std::optional<fsutil::Fd> subscribe_within_guard(const fs::path& socket) {
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  const std::string line =
      jsonio::compact(Json{{"id", 1}, {"method", "events.subscribe"}, {"params", {{"subscriptions", Json::array()}}}}) +
      "\n";
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    if (errno == EPIPE || errno == ECONNRESET) return std::nullopt;
    throw std::runtime_error(std::string("send: ") + std::strerror(errno));
  }
  std::string reply;
  while (!reply.ends_with('\n')) {
    pollfd ready{fd.get(), POLLIN, 0};
    int n = ::poll(&ready, 1, GUARD_MS);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) throw std::runtime_error("a subscription was neither served nor closed");
    char buf[256];
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0 && reply.empty()) return std::nullopt;  // closed unserved (or reset, its line unread)
    if (got <= 0) throw std::runtime_error("a subscription was cut off in its reply: " + reply);
    reply.append(buf, static_cast<size_t>(got));
  }
  auto started = jsonio::parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!started || started->value("result", Json::object()).value("type", "") != "subscription_started")
    throw std::runtime_error("a subscription was answered with " + reply);
  return fd;
}

// Subscribers hold a descriptor each for as long as they like. A server that has none left
// closes each connection it cannot serve, so that its client hears at once (rather than wait in
// the queue while the server spins on it), and serves again once a subscriber has gone.
//
// The server's error output goes to a file of the test's, never to the test run's pipes, and
// every wait is bounded by the guard: a server that stops answering fails the test.
TEST_F(Standin, AServerOutOfDescriptorsClosesWhatItCannotServeAndServesOnceOneIsFree) {
  stop_server();
  fsutil::Fd err(::memfd_create("server-stderr", MFD_CLOEXEC));
  ASSERT_TRUE(err);
  process::Command cmd = server_command();
  cmd.err = process::Stdio::from_fd(err.get());
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  server_.emplace(std::move(*child));
  auto said = [&] {
    std::string text(64 * 1024, '\0');
    ssize_t n = ::pread(err.get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "server's error output:\n" + text;
  };
  // A subscription; a guard that fires fails the test with what the server said.
  auto subscribe = [&] {
    try {
      return subscribe_within_guard(socket());
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what() + ("\n" + said()));
    }
  };
  ASSERT_TRUE(eventually([&] { return connects(socket()); })) << said();
  ASSERT_TRUE(client().request("ping", Json::object())) << said();

  // The sanitizers check a new thread's state the first time they meet its type, with a pipe of
  // their own, and take a check they cannot make for a fault: a subscription that has come and
  // gone before the ceiling is set spares them that. Its threads (the connection's and its
  // writer's) are gone once the server runs as many threads as before.
  const std::string proc = "/proc/" + std::to_string(server_->pid());
  auto count = [&](const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(proc + folder)) ++n;
    return n;
  };
  const std::size_t threads = count("/task");
  ASSERT_TRUE(subscribe()) << said();
  ASSERT_TRUE(eventually([&] { return count("/task") <= threads; })) << said();

  // The ceiling leaves the server room for a few subscribers beyond the descriptors it holds now,
  // whatever their number (a descriptor the poller holds for a moment only adds to the room).
  constexpr std::size_t ROOM = 8;
  rlimit limit{};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  limit.rlim_cur = count("/fd") + ROOM;
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  // Subscribers until the server has closed three connections in a row unserved: the descriptors
  // are then all taken, and it has closed each one it could not serve rather than leave it waiting.
  std::vector<fsutil::Fd> held;
  std::size_t closed_in_a_row = 0;
  for (std::size_t tries = 0; closed_in_a_row < 3 && tries < limit.rlim_cur + 64; ++tries) {
    if (auto fd = subscribe()) {
      held.push_back(std::move(*fd));
      closed_in_a_row = 0;
    } else {
      ++closed_in_a_row;
    }
  }
  ASSERT_EQ(closed_in_a_row, 3u) << held.size() << " subscriptions served\n" << said();
  ASSERT_GE(held.size(), 1u) << said();

  // A subscriber that goes makes room for the next one.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto fd = subscribe();
    if (fd) held.push_back(std::move(*fd));
    return fd.has_value();
  })) << said();

  held.clear();
  EXPECT_TRUE(eventually([&] { return client().request("ping", Json::object()).has_value(); })) << said();
  auto ended = server_->try_wait();
  EXPECT_TRUE(ended && !*ended) << "the server ended\n" << said();
}

TEST_F(Standin, CommandLineWithoutServerPrintsAnError) {
  stop_server();
  auto done = process::run(command({"pane", "list"}), {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status.code(), 1);
  auto json = jsonio::parse(done->out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["error"]["code"], "unavailable");
}

TEST_F(Standin, IntegrationStatusReadsBackWhatInstallWrote) {
  const std::string mulvo = fs::canonical(testing_support::mulvo_binary()).string();
  auto line = [&](const std::string& agent) {
    auto status = process::run(command({"integration", "status"}), {});
    EXPECT_TRUE(status && status->status.success());
    std::string out = status ? status->out : "";
    size_t at = out.find(agent + ": ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  const fs::path settings = home_ / ".claude/settings.json";
  EXPECT_EQ(line("claude"), "claude: not installed (" + settings.string() + ")");
  auto install = process::run(command({"integration", "install", "claude"}), {});
  ASSERT_TRUE(install);
  EXPECT_TRUE(install->status.success()) << install->err;
  EXPECT_EQ(line("claude"), "claude: current (v1) (" + settings.string() + ")");
  EXPECT_NE(testing_support::read_file(settings).find("'" + mulvo + "' hook claude Stop"), std::string::npos);
  EXPECT_EQ(line("codex"), "codex: not installed (" + (home_ / ".codex/config.toml").string() + ")");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"integration", "uninstall", "claude"}, 0, ""},
      {{"integration", "install", "agy"}, 1, "mulvo: no hook for an agent called \"agy\"\n"},
      {{"integration", "install"}, 2, ""},
  };
  for (const auto& c : cases) {
    auto done = process::run(command(c.args), {});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status.code(), c.code) << c.args.back();
    if (c.code != 2) {
      EXPECT_EQ(done->err, c.err);
    }
  }
  EXPECT_EQ(line("claude"), "claude: not installed (" + settings.string() + ")");
}

// The hook, run by the agent in its pane, finds the server through the pane's environment; its
// word decides the state while no screen rule holds.
TEST_F(Standin, AnAgentsHookReportsItsStateToItsPane) {
  Json root = new_pane();
  std::string pane = root["pane_id"];
  const fs::path env = home_ / "pane-env";
  call("pane.send_keys", {{"pane_id", pane},
                          {"text", "echo \"$MULVO_SOCKET $TMUX_PANE\" > " + env.string() + ".new && mv " +
                                       env.string() + ".new " + env.string()},
                          {"keys", {"enter"}}});
  ASSERT_TRUE(eventually([&] { return fs::exists(env); }));
  std::string seen = testing_support::read_file(env);
  ASSERT_TRUE(seen.starts_with(socket().string() + " %")) << seen;
  const std::string tmux_pane = std::string(text::trim(seen.substr(socket().string().size() + 1)));
  const std::string program = (testing_support::tests_dir() / "fakes/agents/claude").string();
  call("pane.send_keys", {{"pane_id", pane}, {"text", program}, {"keys", {"enter"}}});
  ASSERT_EQ(pane_when(pane, [](const Json& p) { return p.value("agent_status", "") == "blocked"; }).value("agent", ""),
            "claude");
  call("pane.send_keys", {{"pane_id", pane}, {"keys", {"enter"}}});  // the prompt goes
  auto hook = [&](const std::string& event) {
    process::Command cmd(testing_support::mulvo_binary().string());
    cmd.arg("hook").arg("claude").arg(event);
    cmd.in = process::Stdio::null();
    cmd.set_env("MULVO_SOCKET", socket().string()).set_env("TMUX_PANE", tmux_pane);
    auto done = process::run(cmd, {});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->status.success());
  };
  for (auto [event, state] : {std::pair{"UserPromptSubmit", "working"}, {"Notification", "blocked"}, {"Stop", "done"}}) {
    hook(event);
    EXPECT_FALSE(pane_when(pane, [&](const Json& p) { return p.value("agent_status", "") == state; }).is_null()) << event;
  }
  auto refused = client().request("pane.report_agent_status",
                                  {{"tmux_pane", tmux_pane}, {"agent", "claude"}, {"status", "asleep"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid_request");
}

TEST_F(Standin, AnAgentWaitingForPermissionIsBlockedAndEscapeReachesIt) {
  Json root = new_pane();
  std::string pane = root["pane_id"];
  EXPECT_EQ(root.value("agent", Json()), Json()) << root;
  auto events = client().subscribe_to({Json{{"type", "pane.agent_status_changed"}, {"pane_id", pane}},
                                       Json{{"type", "pane.agent_detected"}}});
  ASSERT_TRUE(events) << events.error().text();
  const std::string program = (testing_support::tests_dir() / "fakes/agents/claude").string();
  call("pane.send_keys", {{"pane_id", pane}, {"text", program}, {"keys", {"enter"}}});
  Json blocked = pane_when(pane, [](const Json& p) { return p.value("agent_status", "") == "blocked"; });
  EXPECT_EQ(blocked.value("agent", ""), "claude") << blocked;
  auto snapshot = client().snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->agents.size(), 1u);
  EXPECT_EQ(snapshot->agents[0].pane_id, pane);
  // The agent's own events: detected, then its states up to blocked, all of this pane.
  bool saw_detected = false, saw_blocked = false;
  while (!saw_blocked) {
    auto next = events->next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->data["pane_id"], pane);
    if ((*next)->event == "pane.agent_detected") saw_detected = (*next)->data["agent"] == "claude";
    if ((*next)->event == "pane.agent_status_changed") saw_blocked = (*next)->data["status"] == "blocked";
  }
  EXPECT_TRUE(saw_detected);
  Json read = call("pane.read_passive", {{"pane_id", pane}, {"source", "recent"}, {"lines", 60},
                                         {"format", "text"}, {"strip_ansi", true}});
  EXPECT_NE(read["read"]["text"].get<std::string>().find("Do you want to proceed?"), std::string::npos) << read;
  call("pane.send_keys", {{"pane_id", pane}, {"keys", {"esc"}}});
  EXPECT_TRUE(eventually([&] {
    auto rows = visible(root["terminal_id"]);
    return std::find(rows.begin(), rows.end(), "got 1b") != rows.end();
  }));
  // Once the screen no longer shows the prompt the agent is not blocked any more.
  Json after = pane_when(pane, [](const Json& p) { return p.value("agent_status", "blocked") != "blocked"; });
  EXPECT_EQ(after.value("agent", ""), "claude") << after;
}

TEST_F(Standin, AManifestInTheConfigFolderIsReadOnReload) {
  Json root = new_pane();
  std::string pane = root["pane_id"];
  call("pane.send_keys", {{"pane_id", pane}, {"text", "sleep 600"}, {"keys", {"enter"}}});
  fs::path manifests = home_ / ".config/quillmore/mulvo/agent-detection";
  fs::create_directories(manifests);
  testing_support::write_file(manifests / "sleeper.toml",
                              "id = \"sleeper\"\naliases = [\"sleep\"]\n\n[[rules]]\nstate = \"working\"\n");
  // Manifests with values of the wrong type beside it are skipped, and the server goes on.
  testing_support::write_file(manifests / "a-rule-id-list.toml", "id = \"x\"\n[[rules]]\nid = [\"r\"]\nstate = \"idle\"\n");
  testing_support::write_file(manifests / "b-rule-number.toml", "id = \"y\"\nrules = [1]\n");
  call("server.reload_agent_manifests", Json::object());
  Json found = pane_when(pane, [](const Json& p) { return p["agent"] == "sleeper"; });
  EXPECT_EQ(found.value("agent_status", ""), "working") << found;
  auto status = process::run(command({"integration", "status"}), {});
  ASSERT_TRUE(status);
  // Status lists the agents that have a hook (the manifests only teach detection), and the
  // bad manifests beside them do not stop it.
  EXPECT_TRUE(status->status.success()) << status->err;
  EXPECT_NE(status->out.find("claude: not installed"), std::string::npos) << status->out;
}

TEST_F(Standin, TheMachineCatalogueIsKeptByTheCommandLine) {
  auto run = [&](std::vector<std::string> args) {
    auto done = process::run(command(std::move(args)), {});
    EXPECT_TRUE(done);
    return done ? std::pair{done->status.code(), done->out + done->err} : std::pair{-1, std::string()};
  };
  EXPECT_EQ(run({"machine", "list", "--json"}), (std::pair{0, std::string("[]\n")}));
  EXPECT_EQ(run({"machine", "add", "me@studio", "--label", "Studio", "--remote-session", "work", "--catalog-only"}).first, 0);
  EXPECT_EQ(run({"machine", "add", "mini", "--label", "Mini \u00e9"}).first, 0);
  auto listed = jsonio::parse(run({"machine", "list", "--json"}).second);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::parse(R"([{"id":"studio","label":"Studio","target":"me@studio","session":"work","enabled":true,"selected":false},
                                     {"id":"mini","label":"Mini \u00e9","target":"mini","session":"default","enabled":true,"selected":false}])"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  std::vector<Case> cases = {
      {{"machine", "add", "mini", "--label", "Again"}, 1,
       "mulvo: machine mini (session default) is already in the catalogue as mini\n"},
      {{"machine", "add", "-oProxy=x", "--label", "X"}, 1, "mulvo: invalid ssh target \"-oProxy=x\"\n"},
      {{"machine", "add", "box", "--label", "-x"}, 1,
       "mulvo: label must be 1-64 printable characters, not starting with '-'\n"},
      {{"machine", "add", "box", "--label", "B", "--remote-session", "a/b"}, 1,
       "mulvo: invalid session name \"a/b\": use ASCII letters, numbers, '.', '_' or '-' (max 64)\n"},
      {{"machine", "rename", "--label", "Mac mini", "mini"}, 0, ""},
      {{"machine", "rename", "--label", "\tx", "mini"}, 1,
       "mulvo: label must be 1-64 printable characters, not starting with '-'\n"},
      {{"machine", "enable", "nope"}, 1, "mulvo: no machine \"nope\" in the catalogue\n"},
      {{"machine", "enable", "mini"}, 0, ""},
      {{"machine", "remove", "studio"}, 0, ""},
      {{"machine", "remove", "studio"}, 1, "mulvo: no machine \"studio\" in the catalogue\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), (std::pair{c.status, c.output})) << c.args[1] << " " << c.args[2];
  listed = jsonio::parse(run({"machine", "list", "--json"}).second);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::parse(R"([{"id":"mini","label":"Mac mini","target":"mini","session":"default","enabled":true,"selected":false}])"));
  fs::path file = home_ / ".config/quillmore/mulvo/machines.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A catalogue that cannot be read is never taken for an empty one.
  testing_support::write_file(file, "{broken");
  auto refused = run({"machine", "add", "other", "--label", "Other"});
  EXPECT_EQ(refused.first, 1);
  EXPECT_EQ(testing_support::read_file(file), "{broken");
}

TEST_F(Standin, BridgeCarriesOneRequest) {
  process::RunOptions options;
  options.input = R"({"id":"b1","method":"ping","params":{}})" "\n";
  auto done = process::run(command({"remote-api-bridge"}), options);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, R"({"id":"b1","result":{"version":"0.1.0-tmux","protocol":22}})" "\n");
}

}  // namespace
}  // namespace mulvo_tests
