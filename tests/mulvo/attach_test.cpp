// The attach child on real tmux: frames, typing, resizing, release and exit, and the frames'
// fidelity checked by replaying them into an independent terminal emulator.
#include "mulvo/fixture.h"
#include "mulvo/tmux.h"
#include "mulvo/attach.h"

namespace mulvo_tests {
namespace {



class Attach : public Standin {
 protected:
  Attached attach(const std::string& mode, const std::string& target, int cols, int rows) {
    return Attached(command({"terminal", "session", mode, target, "--cols", std::to_string(cols),
                             "--rows", std::to_string(rows)}));
  }

  // The rows pyte shows after the frames so far.
  std::vector<std::string> replayed(const Attached& a) {
    std::string input;
    for (const auto& f : a.frames()) input += jsonio::compact(f) + "\n";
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
  EXPECT_TRUE(a.wait_for([](const Json& f) {
    return f.value("type", "") == "terminal.frame" && frame_bytes(f).find("typed42") != std::string::npos;
  }));
  // Frames are numbered in order.
  auto frames = a.frames();
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["seq"], i);

  a.send({{"type", "terminal.events"}});
  EXPECT_TRUE(a.wait_for(is_full, *first + 1));
  release(a);
  // The pane outlives its viewer; only the view session is gone.
  EXPECT_EQ(run_json({"pane", "list"})["result"]["panes"].size(), 1u);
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

TEST_F(Attach, ResizeSizesThePaneAndSendsAFullFrame) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  a.send({{"type", "terminal.resize"}, {"cols", 60}, {"rows", 15}});
  auto resized = a.wait_for([](const Json& f) { return is_full(f) && f["width"] == 60 && f["height"] == 15; });
  EXPECT_TRUE(resized);
  expect_same_screen(a, root["terminal_id"], "#");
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
  ASSERT_TRUE(a.wait_for([](const Json& f) { return frame_bytes(f).find("marker\r\n") != std::string::npos; }));
  for (const auto& row : visible(root["terminal_id"])) EXPECT_EQ(row.find("observer-typed"), std::string::npos);
  auto snapshot_rows = visible(root["terminal_id"]);
  EXPECT_LE(snapshot_rows.size(), 24u);
}

TEST_F(Attach, AVanishedPaneEndsWithExited) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "exit");
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(a.frames()[*closed]["reason"], "exited");
  EXPECT_EQ(a.frames().size(), *closed + 1);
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
  ASSERT_TRUE(a.wait_for([](const Json& f) { return frame_bytes(f).find("good\r\n") != std::string::npos; }));
  for (const auto& row : visible(root["terminal_id"])) EXPECT_EQ(row.find("BAD"), std::string::npos) << row;
  auto frames = a.frames();
  auto last_full = std::find_if(frames.rbegin(), frames.rend(), is_full);
  ASSERT_NE(last_full, frames.rend());
  EXPECT_EQ((*last_full)["width"], 40);
  EXPECT_EQ((*last_full)["height"], 10);

  release(a);
}

TEST_F(Attach, UnknownTargetEndsAtOnce) {
  Attached a = attach("control", "term-404", 40, 10);
  auto closed = a.wait_for(is_closed);
  ASSERT_TRUE(closed);
  EXPECT_EQ(a.frames()[*closed]["reason"], "exited");
}

// Fidelity: after each kind of output the emulator fed with the frames shows what tmux shows.
TEST_F(Attach, FramesReplayToTmuxsScreenAfterShellOutput) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "i=0; while [ $i -lt 30 ]; do printf '\\033[1;3%dmline %d\\033[0m\\n' $((i%7)) $i; i=$((i+1)); done");
  expect_same_screen(a, root["terminal_id"], "line 29");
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
  EXPECT_TRUE(a.wait_for([](const Json& f) { return frame_bytes(f).find("said") != std::string::npos; }));
  expect_same_screen(a, root["terminal_id"], "said");
  // A late observer's first full frame alone paints the same screen, and later output lands
  // where tmux puts it (the scroll region came with the full frame).
  Attached late = attach("observe", root["terminal_id"], 40, 10);
  ASSERT_TRUE(late.wait_for(is_full));
  expect_same_screen(late, root["terminal_id"], "said");
  type(root["pane_id"], "go");
  expect_same_screen(late, root["terminal_id"], "last");
  expect_same_screen(a, root["terminal_id"], "last");
}

TEST_F(Attach, FramesReplayToTmuxsScreenAfterAResize) {
  Json root = new_pane();
  Attached a = attach("control", root["terminal_id"], 40, 10);
  ASSERT_TRUE(a.wait_for(is_full));
  type(root["pane_id"], "seq 1 40");
  ASSERT_TRUE(a.wait_for([](const Json& f) { return frame_bytes(f).find("40\r\n") != std::string::npos; }));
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
    EXPECT_EQ(multiplexer::tmux::unescape_output(c.in), c.out) << c.in;
}

TEST(AttachParts, HexWordsCoverEveryByte) {
  EXPECT_EQ(multiplexer::tmux::hex_words(std::string("a;\x00\xff", 4)),
            (std::vector<std::string>{"61", "3b", "00", "ff"}));
}

}  // namespace
}  // namespace mulvo_tests
