// Terminals through the built multiplexer on real tmux: the server started on first use, the
// multiplexer's command lines, and attach children opened, typed into, resized and released.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fsutil/fd.h"
#include "fsutil/read.h"
#include "jsonio.h"
#include "desktop/live/mulvo.h"
#include "mulvo/discovery.h"
#include "process/run.h"
#include "mulvo/protocol.h"
#include "desktop_terminal/standin.h"
#include "support/tempdir.h"
#include "desktop/terminal/server.h"
#include "desktop/terminal/terms.h"

namespace {

using jsonio::Json;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// The frames one terminal's channel received. The relay thread outlives the test's frames, so
// the messages live as long as the channel.
struct Inbox {
  struct State {
    std::mutex mu;
    std::vector<Json> messages;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  terminal::events::Channel channel() {
    return [state = state](std::string m) {
      std::lock_guard lock(state->mu);
      state->messages.push_back(Json::parse(m));
      return true;
    };
  }
  size_t size() const {
    std::lock_guard lock(state->mu);
    return state->messages.size();
  }
  // Waits for a message that `match` accepts, at or after index `from`.
  bool wait_for(const std::function<bool(const Json&)>& match, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(state->mu);
        for (size_t i = from; i < state->messages.size(); ++i)
          if (match(state->messages[i])) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

using terminal_tests::decoded;

class Terminals : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override {
    terms_.kill_all();
    terminal_tests::stop_standin(session_);
  }

  testing_support::TempDir dir_;
  fs::path home_ = dir_.path();
  // A session of its own per test: the answering-server cache is process-wide.
  static inline int count_ = 0;
  std::string session_ = "qm-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv session_env_{"TAMBERLY_SESSION", session_};
  ScopedEnv mulvo_env_{"TAMBERLY_MULVO", testing_support::mulvo_binary().string()};
  ScopedEnv shell_env_{"SHELL", "/bin/sh"};
  ScopedEnv tmux_env_{"TMUX", std::nullopt};
  terminal::Terms terms_;
};

TEST_F(Terminals, EnsureServerStartsTheSessionServerOnce) {
  EXPECT_EQ(terminal::server::ensure_server("default").error(), "refusing to use the default Mulvo session");
  auto socket = mulvo::socket_path(session_);
  ASSERT_TRUE(socket);
  EXPECT_EQ(terminal::server::probe(*socket).outcome, terminal::server::Probe::missing);
  auto up = terminal::server::ensure_server(session_);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(terminal::server::probe(*socket).outcome, terminal::server::Probe::up);
  EXPECT_TRUE(terminal::server::is_up(session_));
  auto listed = terminal::api(session_, {"pane", "list"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::parse(R"({"panes":[]})"));
  auto bad = terminal::api(session_, {"pane", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("mulvo pane nope failed: ")) << bad.error();
}

TEST_F(Terminals, OpenTypeResizeAndClose) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  std::string target = (*created)["root_pane"]["terminal_id"];

  EXPECT_EQ(terms_.open(machine::Transport::local(), session_, "-bad", 80, 24, "control", [](std::string) { return true; }).error(),
            "invalid terminal target");
  Inbox inbox;
  auto id = terms_.open(machine::Transport::local(), session_, target, 60, 12, "control", inbox.channel());
  ASSERT_TRUE(id) << id.error();
  // The application's own "terminal.events" asks for a full frame.
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame" && m["full"] == true && m["width"] == 60; }));
  // Typing goes without waiting while the channel has room, as a keystroke from the page does.
  auto typed = terms_.send_now(*id, terminal::cmd::Input{std::string("echo open$((6*7))"), std::nullopt});
  ASSERT_TRUE(typed && *typed);
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Key{terminal::cmd::TermKeyName::enter, 0}));
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return decoded(m).find("open42") != std::string::npos; }));
  EXPECT_EQ(terms_.send(*id, terminal::cmd::Resize{5000, 1}).error(), "terminal resize exceeds safe cell geometry");
  auto refused = terms_.send_now(*id, terminal::cmd::Resize{5000, 1});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "terminal resize exceeds safe cell geometry");
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Resize{70, 14}));
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame" && m["width"] == 70 && m["height"] == 14; }));

  terms_.close(*id);
  EXPECT_EQ(terms_.send(*id, terminal::cmd::Events{}).error(), "no such terminal");
  auto gone = terms_.send_now(*id, terminal::cmd::Events{});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error(), "no such terminal");
  terms_.parsed(*id, 1 << 30);  // a late report of a closed terminal changes nothing
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.closed" && m["reason"] == "released"; }));
  // Once released, the same pane opens again; ids count on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terms_.releasing() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Inbox again;
  auto second = terms_.open(machine::Transport::local(), session_, target, 60, 12, "observe", again.channel());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *id + 1);
  // An observer gets no control line of its own; its first frame comes anyway.
  EXPECT_TRUE(again.wait_for([](const Json& m) { return m["type"] == "terminal.frame" && m["full"] == true; }));
}

// A paste longer than the attach child's longest control line reaches the pane's program whole
// and in order: here `head` on a raw terminal, which writes what it reads to a file.
TEST_F(Terminals, ALongPasteArrivesWhole) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  Inbox inbox;
  auto id = terms_.open(machine::Transport::local(), session_, (*created)["root_pane"]["terminal_id"], 80, 24,
                        "control", inbox.channel());
  ASSERT_TRUE(id) << id.error();
  // Plain ASCII: tmux takes a character whose bytes it reads apart, the second read late, for
  // separate keys, which a loaded machine would make of a long paste now and then.
  std::string paste;
  for (size_t i = 0; paste.size() < 1'200'000; ++i) paste += "line " + std::to_string(i) + " ~\r";
  const fs::path file = home_ / "pasted";
  const std::string command = "stty raw -echo; echo ready$((6*7)); head -c " + std::to_string(paste.size()) + " > " +
                              file.string() + "; stty sane";
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Input{command, std::nullopt}));
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Key{terminal::cmd::TermKeyName::enter, 0}));
  ASSERT_TRUE(inbox.wait_for([](const Json& m) { return decoded(m).find("ready42") != std::string::npos; }));
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Input{paste, std::nullopt}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (fs::file_size(file, ec) < paste.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto got = fsutil::read_regular(file, 2 * paste.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), paste.size());
  EXPECT_TRUE(*got == paste);
}

// The processes whose command line holds every one of `words`.
std::vector<pid_t> processes_with(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto line = fsutil::read_regular(entry.path() / "cmdline", 1 << 16);
    if (!line) continue;
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return line->find(w) != std::string::npos; }))
      found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return found;
}

// The exit ends every attach child with the tmux clients it started, those of open terminals and
// those still being released; the panes live on.
TEST_F(Terminals, TheExitLeavesNoTmuxClientBehind) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  const std::string tmux_socket = multiplexer::tmux_socket_for(session_).string();
  std::vector<Inbox> inboxes(3);
  std::vector<std::uint32_t> ids;
  for (auto& inbox : inboxes) {
    auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
    ASSERT_TRUE(created) << created.error();
    auto id = terms_.open(machine::Transport::local(), session_, (*created)["root_pane"]["terminal_id"], 80, 24,
                          "control", inbox.channel());
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame"; }));
    ids.push_back(*id);
  }
  const std::vector<std::string> control_client = {tmux_socket, "-C", "attach-session"};
  EXPECT_EQ(processes_with(control_client).size(), ids.size());
  // One of them has been asked to let go when the exit comes.
  terms_.release_wait = std::chrono::hours(1);
  terms_.close(ids.back());
  terms_.kill_all();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!processes_with(control_client).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(processes_with(control_client), std::vector<pid_t>{});
  EXPECT_EQ(processes_with({tmux_socket, "attach-session", "-t", "=v"}), std::vector<pid_t>{});
  auto panes = terminal::api(session_, {"pane", "list"});
  ASSERT_TRUE(panes) << panes.error();
  EXPECT_EQ((*panes)["panes"].size(), ids.size());
}

TEST_F(Terminals, TheCloseGuardClosesOnlyWhatTheApplicationCreated) {
  auto endpoint = live::Endpoint::make(machine::Transport::local(), session_, std::nullopt);
  // A pane made outside the application, and one made through it.
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto outside = terminal::api(session_, {"workspace", "create", "--label", "mine", "--no-focus"});
  ASSERT_TRUE(outside) << outside.error();
  auto created = endpoint->call("workspace.create", Json{{"label", "from the app"}});
  ASSERT_TRUE(created) << created.error();
  std::string ours = (*created)["root_pane"]["pane_id"];
  std::string theirs = (*outside)["root_pane"]["pane_id"];

  auto refused = endpoint->call("pane.close", Json{{"pane_id", theirs}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not_created_here: " + theirs + " wasn't opened in Quillmore; close it in Mulvo");
  EXPECT_EQ(endpoint->call("pane.close", Json{{"pane_id", 5}}).error(), "pane.close needs pane_id");
  auto closed = endpoint->close("pane", ours, "");
  ASSERT_TRUE(closed) << closed.error();
  auto left = terminal::api(session_, {"pane", "list"});
  ASSERT_TRUE(left);
  ASSERT_EQ((*left)["panes"].size(), 1u);
  EXPECT_EQ((*left)["panes"][0]["pane_id"], theirs);
  // A method error of the multiplexer reads "code: message".
  EXPECT_EQ(endpoint->call("pane.get", Json{{"pane_id", "pane-999"}}).error(), "not_found: no pane pane-999");
}

TEST_F(Terminals, TheLiveStreamFollowsPanesAndAKilledServersReturn) {
  auto endpoint = live::Endpoint::make(machine::Transport::local(), session_, std::nullopt);
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto first = terminal::api(session_, {"workspace", "create", "--label", "one", "--no-focus"});
  ASSERT_TRUE(first) << first.error();
  Inbox inbox;
  auto send = inbox.channel();
  std::thread stream([&] { endpoint->attach(send); });
  auto snapshot_with = [](size_t panes) {
    return [panes](const Json& m) { return m["kind"] == "snapshot" && m["snapshot"]["panes"].size() == panes; };
  };
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["kind"] == "connecting"; }));
  EXPECT_TRUE(inbox.wait_for(snapshot_with(1)));
  // A new pane changes the pane set: the stream subscribes again and sends a new snapshot.
  auto second = terminal::api(session_, {"workspace", "create", "--label", "two", "--no-focus"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(inbox.wait_for(snapshot_with(2)));
  // A pane's exit is relayed as an event.
  auto typed = endpoint->client()->request(
      "pane.send_keys", Json{{"pane_id", (*second)["root_pane"]["pane_id"]}, {"text", "exit"}, {"keys", {"enter"}}});
  ASSERT_TRUE(typed);
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["kind"] == "event" && m["event"] == "pane.exited"; }));
  // The server killed: "reconnecting", then the server is started again and a snapshot follows
  // (the panes live on in tmux).
  auto socket = mulvo::socket_path(session_);
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket->c_str(), sizeof addr.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len), 0);
  size_t before = inbox.size();
  ::kill(cred.pid, SIGTERM);
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["kind"] == "reconnecting" && m["retry_ms"] == 250; }, before));
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["kind"] == "snapshot"; }, before));
  endpoint->revoked = true;
  endpoint->end_stream();
  stream.join();
}

}  // namespace
