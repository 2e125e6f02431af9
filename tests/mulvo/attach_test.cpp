// The attach child on real tmux: frames, typing, resizing, release and exit, and the frames'
// fidelity checked by replaying them into an independent terminal emulator.
#include <fcntl.h>
#include <sys/wait.h>

#include "tests/mulvo/fixture.h"
#include "mulvo/tmux.h"
#include "mulvo/attach.h"
#include "core/codec.h"
#include "core/text.h"

namespace mulvo_tests {
namespace {

class Attach : public Standin {
 protected:
  Attached attach(const std::string& mode, const std::string& target, int cols, int rows) {
    return Attached(command({"terminal", "session", mode, target, "--cols", std::to_string(cols),
                             "--rows", std::to_string(rows)}));
  }

  // The rows pyte shows after `frames`.
  std::vector<std::string> replayed(const std::vector<Json>& frames) {
    std::string input;
    for (const auto& f : frames) input += jsonio::compact(f) + "\n";
    process::RunOptions options;
    options.input = input;
    auto done = process::run(
        process::Command("/usr/bin/python3", {(testing_support::tests_dir() / "mulvo/replay.py").string()}),
        options);
    EXPECT_TRUE(done && done->status.success()) << (done ? done->err : "");
    std::vector<std::string> rows;
    std::string text = done ? done->out : "";
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      rows.push_back(text.substr(start, end - start));
    }
    return rows;
  }
  std::vector<std::string> replayed(const Attached& a) { return replayed(a.frames()); }

  // Waits until the replayed screen has a row that is exactly `row`.
  bool shows_row(const Attached& a, const std::string& row) {
    return eventually([&] {
      auto rows = replayed(a);
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
  }

  // Waits until the replayed screen equals tmux's own and tmux's shows `marker`.
  void expect_same_screen(Attached& a, const std::string& terminal, const std::string& marker) {
    std::vector<std::string> got, want;
    bool same = eventually([&] {
      want = visible(terminal);
      got = replayed(a);
      bool marked = std::any_of(want.begin(), want.end(),
                                [&](const std::string& row) { return row.find(marker) != std::string::npos; });
      return marked && got == want;
    });
    EXPECT_TRUE(same) << "replayed:\n" << testing::PrintToString(got) << "\ntmux:\n"
                      << testing::PrintToString(want) << "\n" << a.diagnosis();
  }

  // Nothing of the drawing client's own terminal setup reaches the page: no screen switch, no
  // keypad mode, no question the page's emulator would answer into the pane, none of the
  // client's own words.
  void expect_nothing_of_the_client(const Attached& a) {
    std::string bytes = painted(a.frames());
    for (std::string_view own : {"\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?1047h", "\x1b[?1h", "\x1b=",
                                 "\x1b[c", "\x1b[>c", "\x1b[0c", "\x1b[>q", "\x1b[6n", "\x1b[18t", "\x1b[14t",
                                 "\x1b]10;?", "\x1b]11;?", "\x1b]52;", "\x1bP", "[exited]", "[detached"})
      EXPECT_EQ(bytes.find(own), std::string::npos) << testing::PrintToString(std::string(own));
  }

  // Releases the child, which ends with "terminal.closed" for "released" and exit status 0.
  void release(Attached& a) {
    a.send({{"type", "terminal.release"}});
    auto closed = a.wait_for(is_closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(a.frames()[*closed]["reason"], "released");
    auto status = a.child().wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
  }

  void type(const std::string& pane, const std::string& text) {
    call("pane.send_keys", {{"pane_id", pane}, {"text", text}, {"keys", {"enter"}}});
  }
};

TEST_F(Attach, FullFrameFirstThenTypingEchoesAndReleaseEnds) {
  std::string term = new_pane()["terminal_id"];
  Attached a = attach("control", term, 50, 12);
  auto first = a.wait_for([](const Json& f) { return f.value("type", "") == "terminal.frame"; });
  ASSERT_TRUE(first);
  Json f = a.frames()[*first];
  EXPECT_TRUE(is_full(f));
  EXPECT_EQ(f["width"], 50);
  EXPECT_EQ(f["height"], 12);
  EXPECT_EQ(f["encoding"], "ansi");

  a.send({{"type", "terminal.input"}, {"text", "echo typed$((40+2))"}});
  a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
  EXPECT_TRUE(shows_row(a, "typed42")) << a.diagnosis();
  // Frames are numbered in order.
  auto frames = a.frames();
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["seq"], i);

  a.send({{"type", "terminal.events"}});
  EXPECT_TRUE(a.wait_for(is_full, *first + 1));
  release(a);
  // The pane outlives its viewer; only the view session is gone.
  EXPECT_EQ(run_json({"pane", "list"})["result"]["panes"].size(), 1u);
  auto sessions = process::run(tmux({"list-sessions", "-F", "#{session_name}"}), {});
  ASSERT_TRUE(sessions);
  EXPECT_EQ(text::lines(sessions->out).size(), 1u) << sessions->out;
  expect_nothing_of_the_client(a);
}

// A viewer that goes away without a word ends the child as a release does: "released", exit
// status 0, and its view session gone while the pane and another viewer's session stay.
TEST_F(Attach, TheEndOfInputEndsLikeARelease) {
  Json root = new_pane();
  Attached other = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(other.wait_for(is_full));
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  a.close_input();
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed) << a.diagnosis();
  EXPECT_EQ(a.frames()[*closed]["reason"], "released");
  auto status = a.child().wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  auto sessions = [&] {
    auto listed = process::run(tmux({"list-sessions", "-F", "#{session_name}"}), {});
    return listed && listed->status.success() ? text::lines(listed->out).size() : 0u;
  };
  EXPECT_TRUE(eventually([&] { return sessions() == 2u; })) << sessions();
  type(root["pane_id"], "echo still-watched");
  expect_same_screen(other, root["terminal_id"], "still-watched");
  release(other);
}

// A release that comes before tmux has answered still lets the first full frame out first.
TEST_F(Attach, AReleaseAtOnceStillSendsTheFirstFullFrame) {
  std::string term = new_pane()["terminal_id"];
  Attached a = attach("control", term, 40, 10);
  a.send({{"type", "terminal.release"}});
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed);
  auto frames = a.frames();
  ASSERT_EQ(*closed, frames.size() - 1);
  ASSERT_GE(frames.size(), 2u) << testing::PrintToString(frames);
  EXPECT_TRUE(is_full(frames[0]));
  EXPECT_EQ(frames[0]["width"], 40);
  EXPECT_EQ(frames.back()["reason"], "released");
}

// The first full frame is the whole screen: replayed alone, it shows what tmux shows.
TEST_F(Attach, TheFirstFullFrameAlonePaintsTheScreen) {
  Json root = new_pane();
  type(root["pane_id"], "printf '\\033[1;32mgreen\\033[0m \\033[7mreverse\\033[0m\\n'; seq 1 5");
  ASSERT_TRUE(eventually([&] {
    auto rows = visible(root["terminal_id"]);
    return rows.size() >= 2 && rows[rows.size() - 2] == "5";
  }));
  Attached a = attach("observe", root["terminal_id"], 30, 5);
  auto first = a.wait_for(is_full);
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, 0u);
  EXPECT_EQ(replayed({a.frames()[0]}), visible(root["terminal_id"])) << a.diagnosis();
}

TEST_F(Attach, ResizeSizesThePaneAndSendsAFullFrame) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  a.send({{"type", "terminal.resize"}, {"cols", 60}, {"rows", 15}});
  auto resized = a.wait_for([](const Json& f) { return is_full(f) && f["width"] == 60 && f["height"] == 15; });
  EXPECT_TRUE(resized);
  expect_same_screen(a, root["terminal_id"], "#");
  // The same size again still answers with a full frame.
  size_t before = a.frames().size();
  a.send({{"type", "terminal.resize"}, {"cols", 60}, {"rows", 15}});
  EXPECT_TRUE(a.wait_for([](const Json& f) { return is_full(f) && f["width"] == 60; }, before))
      << a.diagnosis();
}

TEST_F(Attach, ObserverNeitherTypesNorResizes) {
  Json root = new_pane();
  Attached a = attach("observe", root["terminal_id"], 33, 7);
  auto first = a.wait_for(is_full);
  ASSERT_TRUE(first);
  // The pane keeps its own size: an observer does not size it.
  EXPECT_EQ(a.frames()[*first]["width"], 80);
  a.send({{"type", "terminal.input"}, {"text", "echo observer-typed"}});
  a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
  a.send({{"type", "terminal.resize"}, {"cols", 20}, {"rows", 5}});
  // A marker typed afterwards through the server shows the observer's input never arrived.
  type(root["pane_id"], "echo marker");
  ASSERT_TRUE(shows_row(a, "marker")) << a.diagnosis();
  for (const auto& row : visible(root["terminal_id"])) EXPECT_EQ(row.find("observer-typed"), std::string::npos);
  auto snapshot_rows = visible(root["terminal_id"]);
  EXPECT_LE(snapshot_rows.size(), 24u);
}

// An observer follows the pane's size: another client's resize brings it a full frame of the
// new size, and its screen stays tmux's.
TEST_F(Attach, AnObserverFollowsAResizeByTheController) {
  Json root = new_pane();
  Attached control = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(control.wait_for(is_full));
  Attached watch = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(watch.wait_for(is_full));
  control.send({{"type", "terminal.resize"}, {"cols", 52}, {"rows", 8}});
  EXPECT_TRUE(watch.wait_for([](const Json& f) { return is_full(f) && f["width"] == 52 && f["height"] == 8; }))
      << watch.diagnosis();
  type(root["pane_id"], "echo after-the-resize");
  expect_same_screen(watch, root["terminal_id"], "after-the-resize");
}

// Another viewer's end takes its view session, which tmux tells every viewer of the pane as its
// window's close: the others still follow the pane, a resize included.
TEST_F(Attach, AnotherViewersEndLeavesTheOthersFollowingThePane) {
  Json root = new_pane();
  Attached watch = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(watch.wait_for(is_full));
  Attached control = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(control.wait_for(is_full));
  {
    Attached gone = attach("observe", root["terminal_id"], 40, 10);
    ASSERT_TRUE(gone.wait_for(is_full));
    release(gone);
  }
  control.send({{"type", "terminal.resize"}, {"cols", 52}, {"rows", 8}});
  EXPECT_TRUE(watch.wait_for([](const Json& f) { return is_full(f) && f["width"] == 52 && f["height"] == 8; }))
      << watch.diagnosis();
  type(root["pane_id"], "echo still-followed");
  expect_same_screen(watch, root["terminal_id"], "still-followed");
  release(watch);
  release(control);
}

// The pane's last words stay on the page: the frames up to "exited" still show them.
TEST_F(Attach, AVanishedPaneEndsWithExitedAndKeepsItsLastScreen) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "echo last-words; exit");
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(a.frames()[*closed]["reason"], "exited");
  EXPECT_EQ(a.frames().size(), *closed + 1);
  auto rows = replayed(a);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "last-words"), rows.end()) << testing::PrintToString(rows);
  expect_nothing_of_the_client(a);
}

// A child killed outright takes only its view session with it: the pane, its tmux server and
// another viewer's session stay.
TEST_F(Attach, AKilledChildLeavesThePaneAndOtherViewersAlone) {
  Json root = new_pane();
  Attached other = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(other.wait_for(is_full));
  {
    Attached killed = attach("control", root["terminal_id"], 40, 10);
    ASSERT_TRUE(killed.wait_for(is_full));
    killed.child().kill(SIGKILL);
    ASSERT_TRUE(killed.child().wait());
  }
  auto sessions = [&] {
    auto listed = process::run(tmux({"list-sessions", "-F", "#{session_name}"}), {});
    return listed && listed->status.success() ? text::lines(listed->out).size() : 0u;
  };
  // The pane's own session and the other viewer's, and only the other viewer's two clients: the
  // killed child's control client goes too, or tmux would keep it, and its server could not end.
  EXPECT_TRUE(eventually([&] { return sessions() == 2u; })) << sessions();
  auto clients = [&] {
    auto listed = process::run(tmux({"list-clients", "-F", "#{client_name}"}), {});
    return listed && listed->status.success() ? text::lines(listed->out).size() : 0u;
  };
  EXPECT_TRUE(eventually([&] { return clients() == 2u; })) << clients();
  EXPECT_EQ(run_json({"pane", "list"})["result"]["panes"].size(), 1u);
  type(root["pane_id"], "echo still-here");
  expect_same_screen(other, root["terminal_id"], "still-here");
  release(other);
}

// A child killed before its drawing client attached leaves its view session behind with no
// client, whose end would have ended it. The next view made drops such views, a child's that has
// exited and waits to be reaped among them, and only those: views of children that live (being
// set up, or shown), sessions of other names, and the pane's window that the dropped views had
// linked stay.
TEST_F(Attach, ANewViewDropsTheViewsOfChildrenThatAreGone) {
  Json root = new_pane();
  auto model = jsonio::parse(testing_support::read_file(state() / "model.json"));
  ASSERT_TRUE(model);
  const std::string window = (*model)["panes"][0]["window"];
  Attached shown = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(shown.wait_for(is_full));

  // Pids that were attach children's and have gone.
  auto gone_pid = [] {
    auto child = process::Child::spawn(process::Command("/bin/true"));
    EXPECT_TRUE(child && child->wait());
    return child ? std::to_string(child->pid()) : std::string("1");
  };
  const std::string gone = gone_pid(), gone_early = gone_pid(), alive = std::to_string(::getpid());
  // A child that has exited and that its parent has not reaped yet: a zombie until it goes out
  // of scope at the end of the test.
  auto unreaped = process::Child::spawn(process::Command("/bin/true"));
  ASSERT_TRUE(unreaped);
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, unreaped->pid(), &exited, WEXITED | WNOWAIT), 0);
  const std::string zombie = std::to_string(unreaped->pid());
  // A view as a child leaves it once it has linked the pane's window, and one left before.
  auto leave_view = [&](const std::string& name, bool linked) {
    auto made = process::run(tmux({"new-session", "-d", "-s", name, "-P", "-F", "#{window_id}", "cat"}), {});
    ASSERT_TRUE(made && made->status.success()) << name;
    if (!linked) return;
    std::string first = made->out.substr(0, made->out.find('\n'));
    auto set = process::run(
        tmux({"link-window", "-d", "-s", window, "-t", "=" + name + ":", ";", "kill-window", "-t", first}), {});
    ASSERT_TRUE(set && set->status.success()) << name;
  };
  leave_view("v" + gone, true);
  leave_view("v" + gone_early, false);
  leave_view("v" + zombie, true);
  // A living process's view with no client, as a child's is while it sets it up.
  leave_view("v" + alive, true);
  // Sessions of other names, whatever they hold.
  for (const std::string& name : {"v0" + gone, "v" + gone + "x", "x" + gone, "v-" + gone, std::string("v")})
    leave_view(name, true);

  auto sessions = [&] {
    auto listed = process::run(tmux({"list-sessions", "-F", "#{session_name}"}), {});
    std::vector<std::string> names;
    if (listed)
      for (auto line : text::lines(listed->out)) names.emplace_back(line);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = sessions();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full)) << a.diagnosis();
  std::vector<std::string> want;
  for (const auto& name : before)
    if (name != "v" + gone && name != "v" + gone_early && name != "v" + zombie) want.push_back(name);
  want.push_back("v" + std::to_string(a.child().pid()));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sessions(), want);

  // The pane's window is still the multiplexer's, and both viewers still show the pane.
  auto windows = process::run(tmux({"list-windows", "-t", "=mulvo", "-F", "#{window_id}"}), {});
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->out, window + "\n");
  type(root["pane_id"], "echo after-the-drop");
  expect_same_screen(a, root["terminal_id"], "after-the-drop");
  expect_same_screen(shown, root["terminal_id"], "after-the-drop");
  release(a);
  release(shown);
}

TEST_F(Attach, BadControlLinesAreIgnoredAndAReleaseStillEnds) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  const std::vector<std::string> lines = {
      R"({"type":5})",
      R"({"type":null})",
      R"({"type":["terminal.release"]})",
      R"({"type":"terminal.key","key":5,"modifiers":0})",
      R"({"type":"terminal.key","key":null,"modifiers":0})",
      R"({"type":"terminal.input","text":7})",
      R"({"type":"terminal.input","text":"echo BAD","bytes":{}})",
      R"({"type":"terminal.resize","cols":"60","rows":15})",
      R"({"type":"terminal.resize","cols":-1,"rows":15})",
      R"({"type":"terminal.resize","cols":70000,"rows":15})",
      R"({"type":"terminal.resize","cols":60.5,"rows":15})",
      R"({"type":"terminal.resize","rows":15})",
      R"({})",
      R"([{"type":"terminal.release"}])",
      R"("terminal.release")",
      "not json",
      R"({"type":"terminal.input","text":"echo BAD","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
      // One level deeper than the bound (the object and 64 arrays).
      R"({"type":"terminal.input","text":"echo BAD","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
      // A member given twice counts with its last value.
      R"({"type":"terminal.input","text":"echo BAD","text":7})",
      R"({"type":"terminal.input","text":"echo BAD","type":"terminal.nothing"})",
      R"({"type":"terminal.input","text":"echo BAD","bytes":7})",
      "{\"type\":\"terminal.input\",\"text\":\"echo BAD\xff\"}",
      // Not JSON, however near: a lone surrogate, a raw control character in a string, a
      // second value after the object.
      R"({"type":"terminal.input","text":"echo BAD\ud800"})",
      "{\"type\":\"terminal.input\",\"text\":\"echo BAD\x01\"}",
      R"({"type":"terminal.input","text":"echo BAD"} {})",
  };
  for (const auto& line : lines) {
    size_t before = a.frames().size();
    a.send_line(line);
    // The child still reads its controls: asked for a full frame, it sends one.
    a.send({{"type", "terminal.events"}});
    ASSERT_TRUE(a.wait_for(is_full, before)) << line.substr(0, 80);
  }
  a.send({{"type", "terminal.input"}, {"text", "echo good"}});
  a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
  ASSERT_TRUE(shows_row(a, "good")) << a.diagnosis();
  for (const auto& row : visible(root["terminal_id"])) EXPECT_EQ(row.find("BAD"), std::string::npos) << row;
  auto frames = a.frames();
  auto last_full = std::find_if(frames.rbegin(), frames.rend(), is_full);
  ASSERT_NE(last_full, frames.rend());
  EXPECT_EQ((*last_full)["width"], 40);
  EXPECT_EQ((*last_full)["height"], 10);

  release(a);
}

// However a line lays out its JSON, what it types reaches the pane: members in any order, blanks
// between them, escapes, a member given twice (the last counts), a number too large for 64 bits,
// nesting up to the bound, text and bytes together.
TEST_F(Attach, InputLinesTypeHoweverTheirJsonIsLaidOut) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 60, 20);
  ASSERT_TRUE(a.wait_for(is_full));
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"text":"echo one","type":"terminal.input"})", "one"},
      {R"( { "type" : "terminal.input" , "text" : "echo two" } )", "two"},
      {R"({"type":"terminal.input","text":"echo \u0074hr\"e\"e"})", "three"},
      {R"({"type":"terminal.input","text":"echo BAD","text":"echo four"})", "four"},
      {R"({"type":"terminal.input","text":"echo five","n":123456789012345678901234567890})", "five"},
      {R"({"type":"terminal.input","text":"echo six","x":)" + std::string(63, '[') + std::string(63, ']') + "}", "six"},
      {R"({"type":"terminal.input","text":"echo se","bytes":")" + codec::base64_encode("ven") + R"(","x":null})",
       "seven"},
      {R"({"type":"terminal.input","text":null,"bytes":")" + codec::base64_encode("echo eight") + R"("})", "eight"},
  };
  for (const auto& [line, shown] : lines) {
    a.send_line(line);
    a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
    ASSERT_TRUE(shows_row(a, shown)) << line.substr(0, 80) << "\n" << a.diagnosis();
  }
  release(a);
}

TEST_F(Attach, UnknownTargetEndsAtOnce) {
  Attached a = attach("control", "term-404", 40, 10);
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(a.frames()[*closed]["reason"], "exited");
}

// What the page types reaches the pane's program as a terminal's keys would: a paste in
// brackets and mouse reports once the program asked for them, control keys (the prefix key of
// tmux included), UTF-8, Delete and Escape. The program shows what it read, in hex.
TEST_F(Attach, TypingReachesTheProgramAsKeys) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 80, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  const std::string typed = std::string("\x1b[200~pasted\x1b[201~") + "\x1b[<0;3;2M" + "\x02\x01" + "\xc3\xa9" +
                            "\x7f" + "\x1bx";
  type(root["pane_id"], "printf '\\033[?2004h\\033[?1000h\\033[?1006h'; stty raw -echo; printf 'ready\\r\\n'; v=$(dd bs=1 count=" +
                            std::to_string(typed.size()) +
                            " 2>/dev/null | od -An -tx1 | tr -d ' \\n'); stty sane; echo; echo got=$v");
  // The program's modes reach the page, so that the page's terminal sends what the program reads.
  ASSERT_TRUE(shows_row(a, "ready")) << a.diagnosis();
  ASSERT_TRUE(eventually([&] {
    std::string bytes = painted(a.frames());
    return bytes.find("\x1b[?2004h") != std::string::npos && bytes.find("\x1b[?1000h") != std::string::npos &&
           bytes.find("\x1b[?1006h") != std::string::npos;
  })) << a.diagnosis();
  // The paste and the mouse report as text, the keys as bytes: one write each.
  const size_t keys = typed.find('\x02');
  a.send({{"type", "terminal.input"}, {"text", typed.substr(0, keys)}});
  a.send({{"type", "terminal.input"}, {"bytes", codec::base64_encode(typed.substr(keys))}});
  std::string hex;
  for (unsigned char c : typed) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += {digits[c >> 4], digits[c & 15]};
  }
  EXPECT_TRUE(shows_row(a, "got=" + hex)) << testing::PrintToString(replayed(a)) << a.diagnosis();
}

// A controlling child asked for it on a socket hands its client's terminal over before it reads a
// line: keys written there reach the pane, and a read of lines that type is answered with the
// count of lines read. A child not asked, an observer and a child on pipes hand nothing over, say
// nothing back and type as before.
TEST_F(Attach, OnlyAControllerAskedOnASocketHandsItsTerminalOver) {
  struct Case {
    const char* name;
    std::string mode;
    bool asked, on_socket, hands_over;
  };
  const Case cases[] = {
      {"a controller asked on a socket", "control", true, true, true},
      {"a controller not asked", "control", false, true, false},
      {"an observer asked", "observe", true, true, false},
      {"a controller asked on pipes", "control", true, false, false},
  };
  for (const auto& c : cases) {
    Json root = new_pane();
    process::Command cmd =
        command({"terminal", "session", c.mode, root["terminal_id"], "--cols", "60", "--rows", "10"});
    if (c.asked) cmd.set_env(mulvo::program::HAND_OVER_ENV, "1");
    Attached a(std::move(cmd), c.on_socket);
    // Handed over before the first line is read, so before the first frame is written.
    ASSERT_TRUE(a.wait_for(is_full)) << c.name;
    if (!c.hands_over) {
      if (c.on_socket) {
        EXPECT_EQ(a.heard().text, "") << c.name;
        EXPECT_TRUE(a.heard().passed.empty()) << c.name;
      }
      if (c.mode == "control") {
        a.send({{"type", "terminal.input"}, {"text", "echo typed$((6*7))"}});
        a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
        EXPECT_TRUE(shows_row(a, "typed42")) << c.name << "\n" << a.diagnosis();
      }
      release(a);
      continue;
    }
    ASSERT_EQ(a.heard().text, "{\"type\":\"terminal.keys\",\"typed_most\":256}\n");
    ASSERT_EQ(a.heard().passed.size(), 1u);
    const int keys = a.heard().passed.front().get();
    EXPECT_TRUE(::isatty(keys));
    EXPECT_TRUE(::fcntl(keys, F_GETFL) & O_NONBLOCK);
    ASSERT_TRUE(fsutil::write_all(keys, "echo straight$((6*7))\r"));
    EXPECT_TRUE(shows_row(a, "straight42")) << a.diagnosis();
    // A read that only resizes is not answered; the count takes in every line read.
    a.send({{"type", "terminal.resize"}, {"cols", 61}, {"rows", 10}});
    a.send({{"type", "terminal.input"}, {"text", "echo lined$((6*7))"}});
    a.send({{"type", "terminal.key"}, {"key", "enter"}, {"modifiers", 0}});
    EXPECT_TRUE(shows_row(a, "lined42")) << a.diagnosis();
    EXPECT_TRUE(eventually([&] { return a.heard().text.ends_with("{\"type\":\"terminal.handled\",\"lines\":3}\n"); }))
        << a.heard().text;
    EXPECT_EQ(a.heard().text.find("\"lines\":1}"), std::string::npos) << a.heard().text;
    release(a);
  }
}

// The pane's title, its bell, 24-bit colour and the newer attributes reach the page.
TEST_F(Attach, TitleBellAndColoursReachThePage) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 60, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"],
       "printf '\\033]2;the-pane-title\\007'; printf 'ding\\007\\n'; "
       "printf '\\033[38;2;1;2;3mrgb\\033[0m \\033[9mstruck\\033[0m\\n'");
  ASSERT_TRUE(shows_row(a, "rgb struck")) << a.diagnosis();
  ASSERT_TRUE(eventually([&] { return painted(a.frames()).find("\x1b]0;the-pane-title\x07") != std::string::npos; }))
      << testing::PrintToString(painted(a.frames()));
  std::string bytes = painted(a.frames());
  EXPECT_NE(bytes.find("\x1b[38;2;1;2;3m"), std::string::npos);
  EXPECT_NE(bytes.find("\x1b[9m"), std::string::npos);
  // A bell besides the ones that end titles.
  size_t bells = std::count(bytes.begin(), bytes.end(), '\x07');
  size_t titles = 0;
  for (size_t at = bytes.find("\x1b]0;"); at != std::string::npos; at = bytes.find("\x1b]0;", at + 1)) ++titles;
  EXPECT_GT(bells, titles) << testing::PrintToString(bytes);
  expect_nothing_of_the_client(a);
}

// Fidelity: after each kind of output the emulator fed with the frames shows what tmux shows.
TEST_F(Attach, FramesReplayToTmuxsScreenAfterShellOutput) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "i=0; while [ $i -lt 30 ]; do printf '\\033[1;3%dmline %d\\033[0m\\n' $((i%7)) $i; i=$((i+1)); done");
  expect_same_screen(a, root["terminal_id"], "line 29");
}

// Output that is already pouring out while the child attaches, and more than the page's side
// reads at once, still ends in tmux's screen.
TEST_F(Attach, FramesReplayToTmuxsScreenAfterOutputAroundTheAttach) {
  Json root = new_pane();
  type(root["pane_id"], "seq 1 30000; echo poured-out");
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  expect_same_screen(a, root["terminal_id"], "poured-out");
}

TEST_F(Attach, FramesReplayToTmuxsScreenAfterAFullScreenProgram) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  // Alternate screen, a scroll region, cursor moves and scrolling inside the region.
  type(root["pane_id"],
       "printf '\\033[?1049h\\033[2J\\033[1;1Htop bar\\033[10;1Hbottom bar\\033[2;9r\\033[9;1H'; "
       "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do printf 'row %s\\n' $i; done; "
       "printf '\\033[1;20Hsaid\\033[9;3H'; read x; printf 'later\\nlast'; sleep 30");
  expect_same_screen(a, root["terminal_id"], "said");
  // A late observer's first full frame paints the same screen, and later output lands where
  // tmux puts it.
  Attached late = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(late.wait_for(is_full));
  expect_same_screen(late, root["terminal_id"], "said");
  type(root["pane_id"], "go");
  expect_same_screen(late, root["terminal_id"], "last");
  expect_same_screen(a, root["terminal_id"], "last");
  expect_nothing_of_the_client(a);
}

TEST_F(Attach, FramesReplayToTmuxsScreenAfterAResize) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "seq 1 40");
  ASSERT_TRUE(shows_row(a, "40"));
  a.send({{"type", "terminal.resize"}, {"cols", 30}, {"rows", 6}});
  ASSERT_TRUE(a.wait_for([](const Json& f) { return is_full(f) && f["height"] == 6; }));
  type(root["pane_id"], "echo after-resize");
  expect_same_screen(a, root["terminal_id"], "after-resize");
}

// The pieces that build frames and commands.
TEST(AttachParts, ControlOutputUnescapes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {R"(a\015\012b)", "a\r\nb"},
                                         {R"(back\134slash)", "back\\slash"},
                                         {R"(\033[1m)", "\x1b[1m"},
                                         {R"(short\01)", R"(short\01)"},
                                         {R"(\9999)", R"(\9999)"},
                                         {"\\", "\\"}})
    EXPECT_EQ(mulvo::program::tmux::unescape_output(c.in), c.out) << c.in;
}

TEST(AttachParts, HexWordsCoverEveryByte) {
  EXPECT_EQ(mulvo::program::tmux::hex_words(std::string("a;\x00\xff", 4)),
            (std::vector<std::string>{"61", "3b", "00", "ff"}));
}

// Typed input by the way it reaches the pane: keys and short text through the terminal, a
// bracketed paste and long text through a tmux buffer, every byte once and in order.
TEST(AttachParts, InputGoesAsKeysOrThroughABuffer) {
  using mulvo::program::attach::TYPED_MOST;
  const std::string paste = "\x1b[200~h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\x1b[201~";
  const std::string long_text = std::string(TYPED_MOST, 'a') + "\xe2\x82\xac";
  struct Piece {
    bool buffered;
    std::string bytes;
    bool operator==(const Piece&) const = default;
  };
  struct Case {
    const char* name;
    std::string typed;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"a key", "q", {{false, "q"}}},
      {"short text and keys", "ls\r\x1b[A\x1bOB\x1b[1;5C\x1bx\x1b\xc3\xa9\x1b", {{false, "ls\r\x1b[A\x1bOB\x1b[1;5C\x1bx\x1b\xc3\xa9\x1b"}}},
      {"text of the longest typed", std::string(TYPED_MOST, 'a'), {{false, std::string(TYPED_MOST, 'a')}}},
      {"long text", long_text, {{true, long_text}}},
      {"a bracketed paste", paste, {{true, paste}}},
      {"keys around a paste", "x\x1b[D" + paste + "\x1b[<0;3;2My", {{false, "x\x1b[D"}, {true, paste}, {false, "\x1b[<0;3;2My"}}},
      {"long text between keys", "\x1b[A" + long_text + "\x1b[B", {{false, "\x1b[A"}, {true, long_text}, {false, "\x1b[B"}}},
      // A long paste comes as several lines: its start, its middle and its end.
      {"a paste's first line", "\x1b[200~abc", {{true, "\x1b[200~abc"}}},
      {"a paste's last line", "abc\x1b[201~", {{true, "abc\x1b[201~"}}},
      {"a paste's end alone", "\x1b[201~", {{true, "\x1b[201~"}}},
      {"an unfinished escape", "\x1b[12", {{false, "\x1b[12"}}},
  };
  for (const auto& c : cases) {
    std::vector<Piece> got;
    for (const auto& piece : mulvo::program::attach::input_pieces(c.typed))
      got.push_back({piece.buffered, std::string(piece.bytes)});
    EXPECT_EQ(got, c.pieces) << c.name;
  }
}

// A full frame ends with the first redraw that begins after the request, its marks split
// between reads anywhere.
TEST(AttachParts, AFullFrameEndsWithTheFirstRedrawAfterTheRequest) {
  const std::string begin = "\x1b[?2026h", end = "\x1b[?2026l";
  struct Case {
    std::string name, output, frame;  // frame: empty when the output does not complete one
  };
  const std::vector<Case> cases = {
      {"one redraw", "old" + begin + "rows" + end + "next", "old" + begin + "rows" + end},
      {"an end without its beginning", "x" + end + "y" + begin + "rows" + end, "x" + end + "y" + begin + "rows" + end},
      {"two redraws", begin + "a" + end + begin + "b" + end, begin + "a" + end},
      {"no end yet", "x" + begin + "rows", ""},
      {"a mark that is not one", "\x1b[?2026" + std::string("x") + end, ""},
  };
  for (const auto& c : cases)
    for (size_t cut = 0; cut <= c.output.size(); ++cut) {
      mulvo::program::attach::FullFrame full;
      full.start();
      std::string added(c.output, 0, cut);
      bool done = full.add(added);
      if (!done) {
        added = c.output;
        done = full.add(std::string_view(c.output).substr(cut));
      }
      EXPECT_EQ(done, !c.frame.empty()) << c.name << " cut at " << cut;
      if (done) {
        EXPECT_EQ(full.frame(), c.frame) << c.name << " cut at " << cut;
      }
      EXPECT_EQ(std::string(full.frame()) + std::string(full.rest()), added) << c.name << " cut at " << cut;
    }

  // A request while gathering keeps what came and waits for a redraw that begins after it: one
  // begun before it may predate the request.
  mulvo::program::attach::FullFrame full;
  full.start();
  EXPECT_FALSE(full.add("a" + begin + "b"));
  full.start();
  EXPECT_TRUE(full.add(end + "c" + begin + "d" + end + "e"));
  EXPECT_EQ(full.frame(), "a" + begin + "b" + end + "c" + begin + "d" + end);
  EXPECT_EQ(full.rest(), "e");
  full.clear();
  EXPECT_FALSE(full.gathering());
  full.start();
  EXPECT_TRUE(full.add(begin + end));
  EXPECT_EQ(full.frame(), begin + end);
}

}  // namespace
}  // namespace mulvo_tests
