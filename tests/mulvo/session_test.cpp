// The server's session in this process: what loading does with the saved model when tmux cannot
// tell which panes live, and what a subscriber that stops reading costs everyone else.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/mulvo/fixture.h"
#include "core/text.h"
#include "mulvo/server.h"

namespace mulvo_tests {
namespace {

using mulvo::program::server::Options;
using mulvo::program::server::Server;

// A listening socket at `path`: to tmux's clients it looks like a server that is there.
fsutil::Fd listen_at(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

std::pair<fsutil::Fd, fsutil::Fd> socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {fsutil::Fd(ends[0]), fsutil::Fd(ends[1])};
}

// One request served on this thread through a socket pair: the server's reply line, parsed.
Json request(Server& server, std::string_view method, const Json& params) {
  auto [mine, theirs] = socket_pair();
  EXPECT_TRUE(fsutil::write_all(mine.get(), jsonio::compact(Json{{"id", 1}, {"method", method}, {"params", params}}) + "\n"));
  server.serve(std::move(theirs));
  auto text = fsutil::read_to_end(mine.get(), 1 << 20);
  auto reply = jsonio::parse(text ? *text : "");
  EXPECT_TRUE(reply) << method;
  return reply ? *reply : Json();
}

// A subscription served on a thread of its own. The client's end closes first, which ends it.
struct Subscription {
  std::jthread serving;
  fsutil::Fd fd;

  // The next line the server sent, parsed; null when none came (the connection ended).
  Json next() {
    std::string line;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    auto parsed = jsonio::parse(line);
    return parsed ? *parsed : Json();
  }

  // Whether the server has closed its end (without reading anything sent).
  bool dropped() const {
    pollfd p{fd.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
};

Subscription subscribe(Server& server, const Json& subscriptions) {
  auto [mine, theirs] = socket_pair();
  Json line = {{"id", 1}, {"method", "events.subscribe"}, {"params", {{"subscriptions", subscriptions}}}};
  EXPECT_TRUE(fsutil::write_all(mine.get(), jsonio::compact(line) + "\n"));
  Subscription s{std::jthread([&server, fd = std::move(theirs)]() mutable { server.serve(std::move(fd)); }),
                 std::move(mine)};
  return s;
}

class Session : public ::testing::Test {
 protected:
  // As the program does: a write to a peer that has gone is an error, not the end of the process;
  // and the session's state folder is there before its server starts.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(state_);
  }

  void TearDown() override {
    (void)process::run(process::Command("tmux", {"-S", tmux_socket_.string(), "kill-server"}), {});
  }

  Options options(std::string program = "tmux",
                  std::chrono::milliseconds deadline = mulvo::program::tmux::DEADLINE) const {
    return {state_, mulvo::program::tmux::Tmux(tmux_socket_, std::move(program), deadline)};
  }

  testing_support::TempDir dir_;
  fs::path state_ = dir_ / "state";
  fs::path tmux_socket_ = dir_ / "tmux" / "s";
  ScopedEnv home_env_{"HOME", dir_.path().string()};
  ScopedEnv config_env_{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv shell_env_{"SHELL", "/bin/sh"};
  ScopedEnv tmux_env_{"TMUX", std::nullopt};
};

// The saved model of one workspace with one pane.
constexpr const char* SAVED = R"({
  "next": 5,
  "workspaces": [
    {
      "id": "ws-1",
      "tab_id": "tab-2",
      "label": "kept",
      "number": 1
    }
  ],
  "panes": [
    {
      "id": "pane-3",
      "terminal_id": "term-4",
      "workspace_id": "ws-1",
      "tab_id": "tab-2",
      "window": "@1",
      "tmux_pane": "%1"
    }
  ]
}
)";

TEST_F(Session, LoadKeepsTheSavedModelUnlessTmuxSaysItsServerIsGone) {
  const fs::path fakes = testing_support::tests_dir() / "fakes/tmux";
  struct Case {
    std::string name, program;
    std::chrono::milliseconds deadline;
    bool server_socket;  // something listens on tmux's socket
    bool kept;
  };
  const std::vector<Case> cases = {
      {"failing tmux with its server there", (fakes / "failing").string(), mulvo::program::tmux::DEADLINE, true, true},
      {"stalled tmux with its server there", (fakes / "stalling").string(), std::chrono::milliseconds(50), true, true},
      {"stalled tmux without a server", (fakes / "stalling").string(), std::chrono::milliseconds(50), false, true},
      {"failing tmux without a server", (fakes / "failing").string(), mulvo::program::tmux::DEADLINE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmux_socket_.parent_path());
    testing_support::write_file(state_ / "model.json", SAVED);
    std::optional<fsutil::Fd> listening;
    if (c.server_socket) listening.emplace(listen_at(tmux_socket_));
    Server server(options(c.program, c.deadline));
    server.load();
    Json panes = request(server, "pane.list", Json::object())["result"]["panes"];
    if (c.kept) {
      EXPECT_EQ(testing_support::read_file(state_ / "model.json"), SAVED);
      ASSERT_EQ(panes.size(), 1u) << panes;
      EXPECT_EQ(panes[0]["pane_id"], "pane-3");
      EXPECT_EQ(request(server, "session.snapshot", Json::object())["result"]["snapshot"]["workspaces"][0]["label"], "kept");
    } else {
      EXPECT_EQ(panes, Json::array());
      auto saved = jsonio::parse(testing_support::read_file(state_ / "model.json"));
      ASSERT_TRUE(saved);
      EXPECT_EQ((*saved)["panes"], Json::array());
      EXPECT_EQ((*saved)["workspaces"], Json::array());
    }
  }
}

// A close that tmux refuses while its server is there is an error, and the pane, which may still
// run, stays in the model and on disk.
TEST_F(Session, AWindowTmuxCannotEndKeepsItsPaneAndTheCloseFails) {
  const fs::path failing = testing_support::tests_dir() / "fakes/tmux/failing";
  testing_support::write_file(state_ / "model.json", SAVED);
  auto listening = listen_at(tmux_socket_);
  Server server(options(failing.string()));
  server.load();
  const std::vector<std::pair<std::string, Json>> closes = {{"pane.close", {{"pane_id", "pane-3"}}},
                                                            {"workspace.close", {{"workspace_id", "ws-1"}}},
                                                            {"tab.close", {{"tab_id", "tab-2"}}}};
  for (const auto& [method, params] : closes) {
    SCOPED_TRACE(method);
    Json reply = request(server, method, params);
    EXPECT_EQ(reply["error"]["code"], "tmux") << reply;
    Json panes = request(server, "pane.list", Json::object())["result"]["panes"];
    ASSERT_EQ(panes.size(), 1u) << panes;
    EXPECT_EQ(panes[0]["pane_id"], "pane-3");
    EXPECT_EQ(testing_support::read_file(state_ / "model.json"), SAVED);
  }
}

// What the session's tmux runs is never out of sight: a model that cannot be read (cut short,
// not an object, a member of another type) is kept beside and the server starts with every
// window as a workspace of its own; a window that a readable model lacks joins the panes it has.
TEST_F(Session, LoadShowsEveryWindowTmuxRunsWhateverTheSavedModelHolds) {
  auto tmux = [&](std::vector<std::string> args) {
    process::Command cmd("tmux", {"-S", tmux_socket_.string(), "-f", "/dev/null"});
    for (auto& a : args) cmd.arg(std::move(a));
    auto done = process::run(cmd, {});
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : "");
    return std::string(text::trim(done ? done->out : ""));
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& window, const std::string& pane)> model;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"cut short", [](auto&, auto&) { return std::string(SAVED).substr(0, 60); }, false},
      {"not an object", [](auto&, auto&) { return std::string("[]"); }, false},
      {"a count of another type", [](auto&, auto&) { return std::string(R"({"next":"5","panes":[]})"); }, false},
      {"a pane member of another type",
       [](auto&, auto&) { return std::string(R"({"next":5,"panes":[{"id":"pane-3","window":1}]})"); }, false},
      {"readable, one window fewer",
       [](const std::string& window, const std::string& pane) {
         std::string text = SAVED;
         text.replace(text.find("\"@1\""), 4, "\"" + window + "\"");
         text.replace(text.find("\"%1\""), 4, "\"" + pane + "\"");
         return text;
       },
       true},
      {"readable, its count behind its ids",
       [](const std::string& window, const std::string& pane) {
         std::string text = SAVED;
         text.replace(text.find("\"@1\""), 4, "\"" + window + "\"");
         text.replace(text.find("\"%1\""), 4, "\"" + pane + "\"");
         text.replace(text.find("\"next\": 5"), 9, "\"next\": 1");
         return text;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tmux server of its own for each case (TearDown ends the last).
    (void)process::run(process::Command("tmux", {"-S", tmux_socket_.string(), "kill-server"}), {});
    tmux_socket_ = dir_ / ("tmux-" + std::to_string(&c - cases.data())) / "s";
    fs::remove(state_ / "model.json.unreadable");
    fs::create_directories(tmux_socket_.parent_path());
    std::istringstream made(tmux({"new-session", "-d", "-s", "mulvo", "-P", "-F", "#{window_id} #{pane_id}"}));
    std::string window, pane;
    made >> window >> pane;
    ASSERT_FALSE(pane.empty());
    std::string second = tmux({"new-window", "-d", "-t", "=mulvo:", "-P", "-F", "#{window_id}"});
    const std::string saved = c.model(window, pane);
    testing_support::write_file(state_ / "model.json", saved);

    Server server(options());
    server.load();
    Json panes = request(server, "pane.list", Json::object())["result"]["panes"];
    ASSERT_EQ(panes.size(), 2u) << panes;
    auto model = jsonio::parse(testing_support::read_file(state_ / "model.json"));
    ASSERT_TRUE(model);
    std::set<std::string> windows;
    for (const auto& p : (*model)["panes"]) windows.insert(p["window"].get<std::string>());
    EXPECT_EQ(windows, (std::set<std::string>{window, second}));
    if (c.readable) {
      EXPECT_EQ(panes[0]["pane_id"], "pane-3");
      EXPECT_EQ(request(server, "session.snapshot", Json::object())["result"]["snapshot"]["workspaces"][0]["label"],
                "kept");
      EXPECT_FALSE(fs::exists(state_ / "model.json.unreadable"));
    } else {
      EXPECT_EQ(testing_support::read_file(state_ / "model.json.unreadable"), saved);
    }
    // Each adopted window is a workspace of its own, with ids never given before: none that the
    // saved file names, whatever else could be read of it, since a client may still hold them.
    Json snapshot = request(server, "session.snapshot", Json::object())["result"]["snapshot"];
    EXPECT_EQ(snapshot["workspaces"].size(), 2u) << snapshot;
    std::set<std::string> ids;
    for (const auto& p : panes) ids.insert(p["pane_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 2u);
    for (const auto& p : (*model)["panes"]) {
      if (p["window"] != second) continue;
      for (const char* member : {"id", "terminal_id", "workspace_id", "tab_id"})
        EXPECT_EQ(saved.find("\"" + p[member].get<std::string>() + "\""), std::string::npos) << member << " " << p;
    }
  }
}

// A model that is lost or cut short leaves tmux to say what its windows were: every workspace
// comes back with its ids, label, number and panes, in the order of its number (tmux puts a new
// window in the place a closed one left), and pane labels and renames made since are kept.
TEST_F(Session, AModelLostOrCutShortComesBackFromItsWindowsWithLabelsAndOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"gone", std::nullopt},
      {"cut short", "{\"next\": 9, \"workspaces\": [{\"id\": \"ws"},
  };
  for (const auto& [name, model] : cases) {
    SCOPED_TRACE(name);
    tmux_socket_ = dir_ / ("tmux-" + name) / "s";  // a tmux server of its own (TearDown ends the last)
    fs::remove(state_ / "model.json");
    Json before;
    {
      Server server(options());
      server.load();
      auto create = [&](const std::string& label) {
        return request(server, "workspace.create", {{"label", label}})["result"];
      };
      Json alpha = create("alpha");
      Json beta = create("beta");
      create("gamma");
      request(server, "pane.split", {{"pane_id", alpha["root_pane"]["pane_id"]}});
      request(server, "workspace.close", {{"workspace_id", beta["workspace"]["workspace_id"]}});
      create("delta");
      request(server, "workspace.rename", {{"workspace_id", alpha["workspace"]["workspace_id"]}, {"label", "alpha 2"}});
      request(server, "pane.rename", {{"pane_id", alpha["root_pane"]["pane_id"]}, {"label", "root"}});
      before = request(server, "session.snapshot", Json::object())["result"]["snapshot"];
    }
    if (model) testing_support::write_file(state_ / "model.json", *model);
    else fs::remove(state_ / "model.json");

    Server server(options());
    server.load();
    Json after = request(server, "session.snapshot", Json::object())["result"]["snapshot"];
    auto shown = [](const Json& snapshot) {
      std::vector<std::string> rows;
      for (const auto& w : snapshot["workspaces"]) {
        std::string row = w["workspace_id"].get<std::string>() + " " + w["active_tab_id"].get<std::string>() + " " +
                          std::to_string(w["number"].get<uint64_t>()) + " " + w["label"].get<std::string>() + ":";
        for (const auto& p : snapshot["panes"])
          if (p["workspace_id"] == w["workspace_id"])
            row += " " + p["pane_id"].get<std::string>() + "/" + p["terminal_id"].get<std::string>() + "/" +
                   p["label"].dump();
        rows.push_back(row);
      }
      return rows;
    };
    ASSERT_EQ(before["workspaces"].size(), 3u) << before;
    EXPECT_EQ(shown(after), shown(before));
    std::vector<std::string> labels;
    for (const auto& w : after["workspaces"]) labels.push_back(w["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"alpha 2", "gamma", "delta"}));
    // What comes next takes ids that none of them has.
    Json made = request(server, "workspace.create", {{"label", "epsilon"}})["result"];
    for (auto [record, id] : {std::pair{"workspace", "workspace_id"},
                              {"tab", "tab_id"},
                              {"root_pane", "pane_id"},
                              {"root_pane", "terminal_id"}})
      EXPECT_EQ(before.dump().find(made[record][id].dump()), std::string::npos) << id << " " << made[record][id];
    (void)process::run(process::Command("tmux", {"-S", tmux_socket_.string(), "kill-server"}), {});
  }
}

// A tmux server that dies takes every pane with it, seen or not yet seen by a look at the panes:
// the next creation starts a new server whose panes take the dead ones' tmux ids, and none of
// the panes that went may stand for them.
TEST_F(Session, PanesOfADeadTmuxServerNeverStandForTheNextServersPanes) {
  for (const std::string method : {"workspace.create", "pane.split"}) {
    SCOPED_TRACE(method);
    tmux_socket_ = dir_ / ("tmux-" + method) / "s";  // a tmux server of its own (TearDown ends the last)
    Server server(options());
    server.load();
    Json first = request(server, "workspace.create", Json::object())["result"]["root_pane"];
    request(server, "workspace.create", Json::object());
    auto pid =
        process::run(process::Command("tmux", {"-S", tmux_socket_.string(), "display-message", "-p", "#{pid}"}), {});
    ASSERT_TRUE(pid && pid->status.success());
    const pid_t tmux_server = static_cast<pid_t>(std::atol(pid->out.c_str()));
    ASSERT_GT(tmux_server, 1);
    ::kill(tmux_server, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !connects(tmux_socket_); }));

    Json made = request(server, method, method == "pane.split" ? Json{{"pane_id", first["pane_id"]}} : Json::object());
    Json panes = request(server, "pane.list", Json::object())["result"]["panes"];
    if (method == "pane.split") {
      EXPECT_EQ(made["error"]["code"], "not_found") << made;
      EXPECT_EQ(panes, Json::array());
    } else {
      ASSERT_EQ(panes.size(), 1u) << panes;
      EXPECT_EQ(panes[0]["pane_id"], made["result"]["root_pane"]["pane_id"]);
    }
    auto saved = jsonio::parse(testing_support::read_file(state_ / "model.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["panes"].size(), panes.size());
    (void)process::run(process::Command("tmux", {"-S", tmux_socket_.string(), "kill-server"}), {});
    fs::remove(state_ / "model.json");
  }
}

TEST_F(Session, ASubscriberThatStopsReadingIsDroppedWithoutHoldingUpAnyone) {
  Server server(options());
  server.load();
  Json created = request(server, "workspace.create", {{"label", "w"}});
  std::string workspace = created["result"]["workspace"]["workspace_id"];

  // One subscriber never reads the flood it asked for; another follows a different event.
  Subscription stalled = subscribe(server, Json::array({{{"type", "workspace.focused"}}}));
  Subscription watching = subscribe(server, Json::array({{{"type", "workspace.renamed"}}}));
  EXPECT_EQ(watching.next()["result"]["type"], "subscription_started");

  // Every call is answered while the stalled subscriber's lines pile up, until its queue is full
  // and it is dropped. The cap only ends the loop if it never is.
  size_t calls = 0;
  while (!stalled.dropped() && calls < 200000) {
    Json focused = request(server, "workspace.focus", {{"workspace_id", workspace}});
    ASSERT_TRUE(focused.contains("result")) << focused;
    ++calls;
  }
  EXPECT_TRUE(stalled.dropped());
  EXPECT_GE(calls, mulvo::program::server::QUEUE_LINES);

  // The other subscriber was never touched: it still gets its events.
  Json renamed = request(server, "workspace.rename", {{"workspace_id", workspace}, {"label", "after"}});
  ASSERT_TRUE(renamed.contains("result")) << renamed;
  Json event = watching.next();
  EXPECT_EQ(event["event"], "workspace.renamed");
  EXPECT_EQ(event["data"]["workspace_id"], workspace);
}

}  // namespace
}  // namespace mulvo_tests
