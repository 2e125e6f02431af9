// Terminals through the built multiplexer on real tmux: the server started on first use, the
// multiplexer's command lines, and attach children opened, typed into, resized and released.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "desktop/live/mulvo.h"
#include "core/mulvo/discovery.h"
#include "core/process/run.h"
#include "mulvo/protocol.h"
#include "tests/desktop/terminal/standin.h"
#include "tests/support/tempdir.h"
#include "core/text.h"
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
  EXPECT_EQ(terminal::server::ensure_server("default").error(),
            fault::Error("refusing to use the default Mulvo session", fault::Kind::invalid_input));
  auto socket = mulvo::socket_path(session_);
  ASSERT_TRUE(socket);
  EXPECT_EQ(terminal::server::probe(*socket).outcome, terminal::server::Probe::missing);
  // Before it is started the command line cannot reach it.
  EXPECT_EQ(terminal::api(session_, {"pane", "list"}).error().code(), "unreachable");
  auto up = terminal::server::ensure_server(session_);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(terminal::server::probe(*socket).outcome, terminal::server::Probe::up);
  EXPECT_TRUE(terminal::server::is_up(session_));
  auto listed = terminal::api(session_, {"pane", "list"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, Json::parse(R"({"panes":[]})"));
  auto bad = terminal::api(session_, {"pane", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("mulvo pane nope failed: ")) << bad.error();
  EXPECT_EQ(bad.error().code(), "tool_failed");
}

// Each way the multiplexer's command line can fail has its kind, which the commands pass on.
TEST_F(Terminals, TheCommandLinesFailuresKeepTheirKinds) {
  using fault::Kind;
  struct Case {
    std::string script;
    Kind kind;
    std::chrono::milliseconds deadline = terminal::API_DEADLINE;
  } cases[] = {
      // It never answers: killed at the deadline.
      {"exec sleep infinity", Kind::timeout, std::chrono::milliseconds(200)},
      {"echo 'usage: mulvo' >&2; exit 2", Kind::tool_failed},
      {"kill -9 $$", Kind::tool_failed},
      {"echo 'not a reply'", Kind::invalid_reply},
      {"echo '[1]'", Kind::invalid_reply},
      {R"(echo '{"panes":[]}')", Kind::invalid_reply},
      {R"(echo '{"error":"tmux"}'; exit 1)", Kind::invalid_reply},
      {R"(echo '{"error":{"code":"unavailable","message":"connect: refused"}}'; exit 1)", Kind::unreachable},
      {R"(echo '{"error":{"code":"not_found","message":"no pane pane-9"}}'; exit 1)", Kind::not_found},
      {R"(echo '{"error":{"code":"tmux","message":"no server running"}}'; exit 1)", Kind::tool_failed},
      {R"(echo '{"error":{"code":7}}'; exit 1)", Kind::tool_failed},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path fake = home_ / ("mulvo-" + std::to_string(++n));
    testing_support::write_file(fake, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    ScopedEnv use{"TAMBERLY_MULVO", fake.string()};
    auto got = terminal::api(session_, {"pane", "list"}, c.deadline);
    ASSERT_FALSE(got) << c.script;
    EXPECT_EQ(got.error().code(), fault::code(c.kind)) << c.script << ": " << got.error();
  }
  ScopedEnv missing{"TAMBERLY_MULVO", (home_ / "no-such-mulvo").string()};
  EXPECT_EQ(terminal::api(session_, {"pane", "list"}).error().code(), "not_installed");
  ScopedEnv unset{"TAMBERLY_MULVO", std::nullopt};
  ScopedEnv path{"PATH", home_.string()};
  EXPECT_EQ(terminal::api(session_, {"pane", "list"}).error().code(), "not_installed");
}

TEST_F(Terminals, OpenTypeResizeAndClose) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  std::string target = (*created)["root_pane"]["terminal_id"];

  EXPECT_EQ(
      terms_.open(machine::Transport::local(), session_, "-bad", 80, 24, "control", [](std::string) { return true; })
          .error(),
      fault::Error("invalid terminal target", fault::Kind::invalid_input));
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
  const fault::Error too_big("terminal resize exceeds safe cell geometry", fault::Kind::invalid_input);
  EXPECT_EQ(terms_.send(*id, terminal::cmd::Resize{5000, 1}).error(), too_big);
  auto refused = terms_.send_now(*id, terminal::cmd::Resize{5000, 1});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), too_big);
  ASSERT_TRUE(terms_.send(*id, terminal::cmd::Resize{70, 14}));
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame" && m["width"] == 70 && m["height"] == 14; }));

  terms_.close(*id);
  const fault::Error closed("no such terminal", fault::Kind::not_found);
  EXPECT_EQ(terms_.send(*id, terminal::cmd::Events{}).error(), closed);
  auto gone = terms_.send_now(*id, terminal::cmd::Events{});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error(), closed);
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

// A paste reaches the pane's program whole and in order, however busy the machine: here `head`
// on a raw terminal, which writes what it reads to a file, while every processor is kept busy.
// tmux, reading its client's terminal, takes a character whose bytes it read apart, the second
// read late, for separate keys; the paste must not go that way. The pastes are longer than the
// attach child's longest control line, and the last one has keys around it, which arrive in turn.
TEST_F(Terminals, PastesArriveWholeUnderLoad) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  Inbox inbox;
  auto id = terms_.open(machine::Transport::local(), session_, (*created)["root_pane"]["terminal_id"], 80, 24,
                        "control", inbox.channel());
  ASSERT_TRUE(id) << id.error();
  std::string ascii, mixed;
  for (size_t i = 0; ascii.size() < 1'200'000; ++i) ascii += "line " + std::to_string(i) + " ~\r";
  // Characters of one to four bytes, and lines far longer than the screen is wide.
  const std::string words[] = {"plain ", "caf\xc3\xa9 ", "\xe2\x82\xac\xe2\x82\xac ", "\xf0\x9f\x98\x80 ", "\xe6\x97\xa5\xe6\x9c\xac "};
  for (size_t i = 0; mixed.size() < 600'000; ++i) mixed += words[i * 7 % 5] + (i % 400 == 399 ? "\r" : "");
  struct Case {
    const char* name;
    std::string paste;
  };
  const std::vector<Case> cases = {
      {"ascii", ascii},
      {"mixed", mixed},
      {"bracketed, keys around", "k\x1b[D\x1b[200~" + mixed + "\x1b[201~\x1b[Ck"},
  };
  // A thread per processor that spins until the test ends, however it ends.
  struct Load {
    std::atomic<bool> busy = true;
    std::vector<std::jthread> threads;
    ~Load() { busy = false; }
  } load;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    load.threads.emplace_back([&busy = load.busy] {
      while (busy) {
      }
    });
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const fs::path file = home_ / ("pasted-" + std::to_string(n));
    const std::string command = "stty raw -echo; echo ready$((6*7))-" + std::to_string(n) + "; head -c " +
                                std::to_string(c.paste.size()) + " > " + file.string() + "; stty sane";
    const size_t from = inbox.size();
    ASSERT_TRUE(terms_.send(*id, terminal::cmd::Input{command, std::nullopt}));
    ASSERT_TRUE(terms_.send(*id, terminal::cmd::Key{terminal::cmd::TermKeyName::enter, 0}));
    const std::string ready = "ready42-" + std::to_string(n);
    ASSERT_TRUE(inbox.wait_for([&](const Json& m) { return decoded(m).find(ready) != std::string::npos; }, from)) << c.name;
    ASSERT_TRUE(terms_.send(*id, terminal::cmd::Input{c.paste, std::nullopt})) << c.name;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::error_code ec;
    while (fs::file_size(file, ec) < c.paste.size() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto got = fsutil::read_regular(file, 2 * c.paste.size());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.paste.size()) << c.name;
    auto first_difference = std::mismatch(got->begin(), got->end(), c.paste.begin(), c.paste.end()).first - got->begin();
    EXPECT_TRUE(*got == c.paste) << c.name << ": first difference at byte " << first_difference;
  }
}

// The pseudo-terminal masters this process holds: the terminals attach children handed over.
size_t terminals_held() {
  size_t held = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec))
    held += fs::read_symlink(entry.path(), ec) == "/dev/ptmx";
  return held;
}

// Keys and short text go straight to the terminal a local attach child hands over, and pastes and
// long text through the child, which pastes them through tmux: every byte reaches the pane's
// program in the order it was typed, a keystroke right after a paste waiting until the child has
// pasted it. A child that hands nothing over (an older multiplexer) gets all of it as control
// lines, in the same order. The program is `head` on a raw terminal, which writes what it reads.
TEST_F(Terminals, TypedKeysTextAndPastesReachThePaneInOrder) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  // None is left of an earlier test's terminals in this process once their relays have ended.
  auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (terminals_held() > 0 && std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(terminals_held(), 0u);
  using terminal::cmd::Input;
  using terminal::cmd::TermCmd;
  auto text = [](std::string t) -> TermCmd { return Input{std::move(t), std::nullopt}; };
  const TermCmd enter = terminal::cmd::Key{terminal::cmd::TermKeyName::enter, 0};
  std::string paste = "\x1b[200~";
  for (int i = 0; paste.size() < 3000; ++i) paste += "pasted " + std::to_string(i) + "\r";
  paste += "\x1b[201~";
  const std::string long_paste = "\x1b[200~" + std::string(3 * terminal::cmd::INPUT_PIECE, 'q') + "\x1b[201~";
  struct Case {
    const char* name;
    std::vector<TermCmd> typed;
  };
  const std::vector<Case> cases = {
      {"keys and short text",
       {text("ab"), enter, text("\x1b[A"), text("c\xc3\xa9"), Input{"d", codec::base64_encode("\x1b[B")}}},
      {"keys right after a paste", {text("k"), text(paste), text("x"), enter, text("y")}},
      {"long text between keys", {text("k"), text(std::string(1000, 'l')), text("m"), text("n")}},
      {"a paste of many lines between keys", {text("a"), text(long_paste), text("b"), enter}},
      {"pastes one after another", {text(paste), text(paste), text("z")}},
  };
  auto bytes_of = [](const std::vector<TermCmd>& typed) {
    std::string all;
    for (const auto& m : typed) {
      const auto* input = std::get_if<Input>(&m);
      all += input ? input->text.value_or("") + codec::base64_decode(input->bytes.value_or("")).value_or("") : "\r";
    }
    return all;
  };
  // A multiplexer that hands nothing over: this one, but never asked.
  const fs::path older = home_ / "older-mulvo";
  testing_support::write_file(older, "#!/bin/sh\nunset " + std::string(mulvo::program::HAND_OVER_ENV) + "\nexec " +
                                         testing_support::mulvo_binary().string() + " \"$@\"\n");
  fs::permissions(older, fs::perms::owner_all);
  for (const bool hands_over : {true, false}) {
    const std::string way = hands_over ? "handed over: " : "not handed over: ";
    auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
    ASSERT_TRUE(created) << created.error();
    Inbox inbox;
    std::optional<ScopedEnv> use_older;
    if (!hands_over) use_older.emplace("TAMBERLY_MULVO", older.string());
    auto id = terms_.open(machine::Transport::local(), session_, (*created)["root_pane"]["terminal_id"], 80, 24,
                          "control", inbox.channel());
    ASSERT_TRUE(id) << id.error();
    for (size_t n = 0; n < cases.size(); ++n) {
      const auto& c = cases[n];
      const std::string expected = bytes_of(c.typed);
      const fs::path file = home_ / ((hands_over ? "straight-" : "lines-") + std::to_string(n));
      const std::string ready = "ready42-" + std::to_string(n);
      const size_t from = inbox.size();
      // The next command is typed once the terminal is sane again: typed while it is still raw, its
      // carriage return would not end the line.
      ASSERT_TRUE(terms_.send(*id, Input{"stty raw -echo; echo ready$((6*7))-" + std::to_string(n) + "; head -c " +
                                             std::to_string(expected.size()) + " > " + file.string() +
                                             "; stty sane; echo sane$((6*7))-" + std::to_string(n),
                                         std::nullopt}));
      ASSERT_TRUE(terms_.send(*id, enter));
      ASSERT_TRUE(inbox.wait_for([&](const Json& m) { return decoded(m).find(ready) != std::string::npos; }, from))
          << way << c.name;
      // As the page's messages come: each takes its turn at once, a pool thread writing what waits.
      for (const auto& m : c.typed) ASSERT_TRUE(terms_.send(*id, m)) << way << c.name;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (fs::file_size(file, ec) < expected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto got = fsutil::read_regular(file, 2 * expected.size());
      ASSERT_TRUE(got) << way << c.name;
      auto first_difference =
          std::mismatch(got->begin(), got->end(), expected.begin(), expected.end()).first - got->begin();
      EXPECT_TRUE(*got == expected) << way << c.name << ": " << got->size() << " bytes of " << expected.size()
                                    << ", the first difference at byte " << first_difference;
      const std::string sane = "sane42-" + std::to_string(n);
      ASSERT_TRUE(inbox.wait_for([&](const Json& m) { return decoded(m).find(sane) != std::string::npos; }, from))
          << way << c.name;
    }
    EXPECT_EQ(terminals_held(), hands_over ? 1u : 0u) << way;
    terms_.close(*id);
    ASSERT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.closed"; }));
  }
  // The terminal handed over goes with its child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((terms_.releasing() > 0 || terminals_held() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(terminals_held(), 0u);
}

// Messages to one terminal reach its attach child in the order they came, whichever pool thread
// gets to write first: a keystroke after a long paste that waits for a thread waits too.
TEST(TerminalOrder, AKeystrokeNeverOvertakesAPasteBeforeIt) {
  ::signal(SIGPIPE, SIG_IGN);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fsutil::Fd theirs(pair[1]);
  terminal::Terminal terminal;
  terminal.control = std::make_shared<terminal::ControlChannel>();
  terminal.control->fd = fsutil::Fd(pair[0]);
  timeval timeout{0, 500'000};
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
  terminal::Terms terms;
  const auto id = terms.add(std::move(terminal));
  std::string lines;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(theirs.get(), buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
  });

  const std::string paste(3 * terminal::cmd::INPUT_PIECE + 5, 'p');
  const terminal::cmd::Key enter{terminal::cmd::TermKeyName::enter, 0};
  // The paste is too long to write at once; the keystroke, though the channel has room, waits
  // behind it.
  EXPECT_EQ(terms.send_now(id, terminal::cmd::Input{paste, std::nullopt}), std::nullopt);
  EXPECT_EQ(terms.send_now(id, enter), std::nullopt);
  // The keystroke's pool thread runs first and writes both; the paste's finds them written.
  auto key_written = terms.flush(id);
  EXPECT_TRUE(key_written) << key_written.error();
  EXPECT_TRUE(terms.flush(id));
  // With nothing waiting, a keystroke goes at once again.
  auto typed = terms.send_now(id, terminal::cmd::Input{std::string("z"), std::nullopt});
  ASSERT_TRUE(typed);
  EXPECT_TRUE(*typed);
  terms.close(id);  // the release line, then the end of the channel
  reader.join();

  std::string pasted;
  std::vector<std::string> after;
  for (const auto& line : text::lines(lines)) {
    auto message = terminal::cmd::decode(Json::parse(line));
    const auto* input = message ? std::get_if<terminal::cmd::Input>(&*message) : nullptr;
    if (input && input->text && after.empty() && input->text->find_first_not_of('p') == std::string::npos)
      pasted += *input->text;
    else
      after.push_back(std::string(line));
  }
  EXPECT_TRUE(pasted == paste) << pasted.size();
  EXPECT_EQ(after, (std::vector<std::string>{R"({"type":"terminal.key","key":"enter","modifiers":0})",
                                             R"({"type":"terminal.input","text":"z"})", R"({"type":"terminal.release"})"}));
}

// The processes whose arguments hold every one of `words`, each a whole argument or, when it ends
// in '*', the start of one. Whole arguments, as a word such as "-C" can be part of a temporary
// folder's random name in the socket's path.
std::vector<pid_t> processes_with(const std::vector<std::string>& words) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto line = fsutil::read_regular(entry.path() / "cmdline", 1 << 16);
    if (!line) continue;
    std::vector<std::string_view> args;
    for (std::string_view rest = *line; !rest.empty();) {
      const auto end = std::min(rest.find('\0'), rest.size());
      args.push_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    auto holds = [&](std::string_view word) {
      return std::any_of(args.begin(), args.end(), [&](std::string_view arg) {
        return word.ends_with('*') ? arg.starts_with(word.substr(0, word.size() - 1)) : arg == word;
      });
    };
    if (std::all_of(words.begin(), words.end(), holds))
      found.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return found;
}

// The exit ends every attach child with the tmux clients it started, those of open terminals and
// those still being released; the panes live on.
TEST_F(Terminals, TheExitLeavesNoTmuxClientBehind) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  const std::string tmux_socket = mulvo::program::tmux_socket_for(session_).string();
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
  EXPECT_EQ(processes_with({tmux_socket, "attach-session", "-t", "=v*"}), std::vector<pid_t>{});
  auto panes = terminal::api(session_, {"pane", "list"});
  ASSERT_TRUE(panes) << panes.error();
  EXPECT_EQ((*panes)["panes"].size(), ids.size());
}

// An attach child killed under an open terminal leaves its tmux control client reading a pipe
// that nobody writes; the terminal's close ends it with the child's group.
TEST_F(Terminals, TheCloseOfAKilledAttachChildLeavesNoTmuxClientBehind) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  const std::string tmux_socket = mulvo::program::tmux_socket_for(session_).string();
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  std::string target = (*created)["root_pane"]["terminal_id"];
  Inbox inbox;
  auto id = terms_.open(machine::Transport::local(), session_, target, 80, 24, "control", inbox.channel());
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame"; }));
  // The control client of the terminal's view session, not the server's own.
  const std::vector<std::string> control_client = {tmux_socket, "-C", "attach-session", "=v*"};
  ASSERT_EQ(processes_with(control_client).size(), 1u);
  auto attach = processes_with({session_, "terminal", "session", "control", target});
  ASSERT_EQ(attach.size(), 1u);
  ::kill(attach.front(), SIGKILL);
  ASSERT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.closed" && m["reason"] == "eof"; }));

  terms_.close(*id);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((terms_.releasing() > 0 || !processes_with(control_client).empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(processes_with(control_client), std::vector<pid_t>{});
  // The pane lives on and opens again.
  Inbox again;
  auto second = terms_.open(machine::Transport::local(), session_, target, 80, 24, "control", again.channel());
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(again.wait_for([](const Json& m) { return m["type"] == "terminal.frame"; }));
}

// A page reloaded while its terminal was opening never learns the terminal's id, and its channel
// refuses every frame: the terminal is released by itself, time after time, so that no attach
// child or tmux client of a gone page holds the pane, and the new page's terminal opens at once.
TEST_F(Terminals, ATerminalWhosePageHasGoneIsReleasedByItself) {
  ASSERT_TRUE(terminal::server::ensure_server(session_));
  const std::string tmux_socket = mulvo::program::tmux_socket_for(session_).string();
  auto created = terminal::api(session_, {"workspace", "create", "--label", "tamberly", "--no-focus"});
  ASSERT_TRUE(created) << created.error();
  std::string target = (*created)["root_pane"]["terminal_id"];
  const std::vector<std::string> attach_child = {session_, "terminal", "session", "control", target};
  const std::vector<std::string> control_client = {tmux_socket, "-C", "attach-session", "=v*"};
  for (int reload = 0; reload < 5; ++reload) {
    auto id = terms_.open(machine::Transport::local(), session_, target, 80, 24, "control",
                          [](std::string) { return false; });
    ASSERT_TRUE(id) << id.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((terms_.size() > 0 || terms_.releasing() > 0 || !processes_with(attach_child).empty() ||
            !processes_with(control_client).empty()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(terms_.size(), 0u) << "reload " << reload;
    EXPECT_EQ(terms_.releasing(), 0u) << "reload " << reload;
    EXPECT_EQ(processes_with(attach_child), std::vector<pid_t>{}) << "reload " << reload;
    EXPECT_EQ(processes_with(control_client), std::vector<pid_t>{}) << "reload " << reload;
  }
  Inbox inbox;
  auto id = terms_.open(machine::Transport::local(), session_, target, 80, 24, "control", inbox.channel());
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(inbox.wait_for([](const Json& m) { return m["type"] == "terminal.frame"; }));
  EXPECT_EQ(terms_.size(), 1u);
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
