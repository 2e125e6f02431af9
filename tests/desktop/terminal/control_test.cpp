// The control channel: message decoding and encoding, the resize limits, the line write, the
// base64 check, the frame relay and its backlog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "desktop/terminal/cmd.h"
#include "desktop/terminal/events.h"

namespace {

using jsonio::Json;
namespace cmd = terminal::cmd;

TEST(TermCmd, DecodesAndWritesCanonicalLines) {
  struct Case {
    std::string in, line;
  };
  std::vector<Case> cases = {
      {R"({"type":"terminal.input"})", R"({"type":"terminal.input"})"},
      {R"({"text":"ls","type":"terminal.input","bytes":null,"extra":1})", R"({"type":"terminal.input","text":"ls"})"},
      {R"({"bytes":"G1tB","type":"terminal.input","text":"q\"\\/\r\t\u001b[A\u007f\u20ac\b\f\n"})",
       "{\"type\":\"terminal.input\",\"text\":\"q\\\"\\\\/"
       "\\r\\t\\u001b[A\x7f\xE2\x82\xAC\\b\\f\\n\",\"bytes\":\"G1tB\"}"},
      {R"({"type":"terminal.input","bytes":"eA==","text":null})", R"({"type":"terminal.input","bytes":"eA=="})"},
      {R"({"type":"terminal.input","text":""})", R"({"type":"terminal.input","text":""})"},
      {R"({"type":"terminal.key","modifiers":4,"key":"enter"})",
       R"({"type":"terminal.key","key":"enter","modifiers":4})"},
      {R"({"type":"terminal.resize","cols":80,"rows":24})", R"({"type":"terminal.resize","cols":80,"rows":24})"},
      {R"({"type":"terminal.resize","cols":80,"rows":24,"cell_width_px":8,"cell_height_px":16})",
       R"({"type":"terminal.resize","cols":80,"rows":24,"cell_width_px":8,"cell_height_px":16})"},
      {R"({"type":"terminal.scroll","direction":"up","lines":3,"column":null,"row":2})",
       R"({"type":"terminal.scroll","direction":"up","lines":3,"row":2})"},
      {R"({"type":"terminal.theme","kind":"background","color":{"b":3,"g":2,"r":1}})",
       R"({"type":"terminal.theme","kind":"background","color":{"r":1,"g":2,"b":3}})"},
      {R"({"type":"terminal.mouse","action":"drag","button":"right","column":1,"row":2,"modifiers":0})",
       R"({"type":"terminal.mouse","action":"drag","button":"right","column":1,"row":2,"modifiers":0})"},
      {R"({"type":"terminal.focus","focused":false})", R"({"type":"terminal.focus","focused":false})"},
      {R"({"type":"terminal.events"})", R"({"type":"terminal.events"})"},
  };
  for (const auto& c : cases) {
    auto decoded = cmd::decode(Json::parse(c.in), c.in);
    ASSERT_TRUE(decoded) << c.in << ": " << decoded.error();
    EXPECT_EQ(cmd::encode(*decoded), c.line + "\n") << c.in;
  }
  // Text that is not UTF-8 is written as the system's writer writes it, with U+FFFD.
  const std::string bad = "a\xff\xC3";
  EXPECT_EQ(cmd::encode(cmd::Input{bad, std::nullopt}),
            jsonio::compact(Json{{"type", "terminal.input"}, {"text", bad}}) + "\n");
}

// A long input goes as several lines, each short enough for the attach child, that together type
// what the one message would: the text whole and in order, cut between characters, then the bytes.
TEST(TermCmd, LongInputGoesAsSeveralLinesThatTypeItWhole) {
  const size_t piece = cmd::INPUT_PIECE;
  std::string ascii;
  for (size_t i = 0; ascii.size() < 1'200'000; ++i) ascii += "line " + std::to_string(i) + "\r";
  // Three-byte characters that a cut at a piece's length would split, and control characters,
  // which JSON writes six times as long.
  std::string wide, controls(3 * piece, '\x01');
  while (wide.size() < 3 * piece) wide += "\xE2\x82\xAC";  // U+20AC
  std::string raw;
  for (size_t i = 0; raw.size() < 900'000; ++i) raw += static_cast<char>(i * 7 % 256);
  const std::string bytes = codec::base64_encode(raw);
  struct Case {
    const char* name;
    cmd::Input input;
    bool several;
  };
  std::vector<Case> cases = {
      {"short", {std::string("ls\r"), codec::base64_encode("\x1b[A")}, false},
      {"a piece exactly", {std::string(piece, 'x'), std::nullopt}, false},
      {"long ascii", {ascii, std::nullopt}, true},
      {"long wide characters", {wide, std::nullopt}, true},
      {"long control characters", {controls, std::nullopt}, true},
      {"long bytes", {std::nullopt, bytes}, true},
      {"short text, long bytes", {std::string("a"), bytes}, true},
      {"long text, short bytes", {ascii, codec::base64_encode("z")}, true},
  };
  for (const auto& c : cases) {
    auto lines = cmd::encode_lines(c.input);
    EXPECT_EQ(lines.size() > 1, c.several) << c.name;
    if (!c.several) {
      EXPECT_EQ(lines, std::vector<std::string>{cmd::encode(c.input)}) << c.name;
      continue;
    }
    // What the attach child types for each line, in order: its text, then its bytes decoded.
    std::string typed;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.ends_with("\n")) << c.name;
      EXPECT_LT(line.size(), size_t{1} << 19) << c.name;
      auto decoded = cmd::decode(Json::parse(line));
      ASSERT_TRUE(decoded) << c.name;
      const auto& input = std::get<cmd::Input>(*decoded);
      if (input.text) typed += *input.text;
      if (input.bytes) {
        auto raw_piece = codec::base64_decode(*input.bytes);
        ASSERT_TRUE(raw_piece) << c.name;
        typed += *raw_piece;
      }
    }
    std::string whole = c.input.text.value_or("");
    if (c.input.bytes) whole += *codec::base64_decode(*c.input.bytes);
    EXPECT_TRUE(typed == whole) << c.name;
  }
  // A cut keeps an escape sequence near it whole: the paste's end bracket, or a key, starts the
  // next line.
  for (std::string_view escape : {"\x1b[201~", "\x1b[A", "\x1b[<0;120;40M"}) {
    for (size_t before : {size_t{1}, size_t{2}, escape.size() - 1}) {
      const std::string text = std::string(piece - before, 'x') + std::string(escape) + "tail";
      auto lines = cmd::encode_lines(cmd::Input{text, std::nullopt});
      ASSERT_EQ(lines.size(), 2u) << escape.substr(1) << " " << before;
      auto second = cmd::decode(Json::parse(lines[1]));
      ASSERT_TRUE(second);
      EXPECT_EQ(*std::get<cmd::Input>(*second).text, std::string(escape) + "tail") << escape.substr(1) << " " << before;
    }
  }
  // Bytes that are not Base64 type nothing, one line or many: they are not cut.
  const std::string bad(2 * piece, '*');
  EXPECT_EQ(cmd::encode_lines(cmd::Input{std::nullopt, bad}), std::vector<std::string>{cmd::encode(cmd::Input{std::nullopt, bad})});
}

TEST(TermCmd, RefusesBadMessages) {
  for (std::string in : {R"({"key":"enter","modifiers":0})", R"({"type":"terminal.key","key":"tab","modifiers":0})",
                         R"({"type":"terminal.theme","kind":"foreground","color":{"r":1,"g":2}})",
                         R"({"type":"terminal.resize","cols":65536,"rows":1})",
                         R"({"type":"terminal.resize","cols":-1,"rows":1})",
                         R"({"type":"terminal.key","key":"enter","modifiers":256})",
                         R"({"type":"terminal.focus"})", R"({"type":"terminal.nope"})",
                         R"({"type":"terminal.focus","focused":true,"focused":false})", R"([1])"}) {
    auto decoded = cmd::decode(Json::parse(in), in);
    EXPECT_FALSE(decoded) << in;
  }
}

TEST(TermCmd, ResizeLimits) {
  struct Case {
    cmd::Resize resize;
    std::string error;
  };
  const std::string cells = "terminal resize exceeds safe cell geometry";
  const std::string pixels = "terminal resize requires valid paired pixel geometry";
  for (const auto& c : std::vector<Case>{{{1000, 1000}, ""},
                                         {{1000, 1001}, cells},
                                         {{4097, 1}, cells},
                                         {{0, 10}, cells},
                                         {{80, 24, 8, 0}, pixels},
                                         {{80, 24, 4097, 16}, pixels},
                                         {{80, 24, 8, 16}, ""}}) {
    auto ok = cmd::check_resize(c.resize);
    EXPECT_EQ(ok ? "" : ok.error(), c.error) << c.resize.cols << "x" << c.resize.rows;
  }
}

TEST(TermCmd, AWriteThatCannotFinishTimesOutAndKillsTheChannel) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fsutil::Fd ours(sv[0]), theirs(sv[1]);
  timeval timeout{0, 500'000};
  ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ASSERT_TRUE(cmd::write_control_line(ours.get(), "{\"type\":\"terminal.events\"}\n"));
  std::string big(8 << 20, 'x');  // more than the socket buffers hold; nobody reads
  auto r = cmd::write_control_line(ours.get(), big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terminal write timed out");
  auto after = cmd::write_control_line(ours.get(), "{}\n");
  EXPECT_FALSE(after);  // shut down both ways
}

TEST(TermCmd, AWriteWithoutWaitingTakesShortLinesWholeOrNotAtAll) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fsutil::Fd ours(sv[0]), theirs(sv[1]);
  const std::string line = "{\"type\":\"terminal.input\",\"text\":\"k\"}\n";
  ASSERT_EQ(cmd::write_control_line_now(ours.get(), line), true);
  char got[64] = {};
  ASSERT_EQ(::read(theirs.get(), got, sizeof got), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(std::string(got, line.size()), line);

  EXPECT_EQ(cmd::write_control_line_now(ours.get(), std::string(cmd::SHORT_LINE + 1, 'x')), false);
  // Fill the socket; nobody reads.
  std::string block(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = ::send(ours.get(), block.data(), block.size(), MSG_DONTWAIT)) > 0;) filled += static_cast<size_t>(n);
  EXPECT_EQ(cmd::write_control_line_now(ours.get(), line), false);
  // Nothing of the refused lines went: the reader finds only the filling.
  ::shutdown(ours.get(), SHUT_WR);
  std::string rest;
  char buf[65536];
  for (ssize_t n; (n = ::read(theirs.get(), buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest.size(), filled);
  EXPECT_EQ(rest.find_first_not_of('f'), std::string::npos);
}

TEST(ValidBase64, Table) {
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                   {"QQ==", true},
                                                                   {"QUI=", true},
                                                                   {"QUJD", true},
                                                                   {"QR==", false},
                                                                   {"Q===", false},
                                                                   {"QUJ", false},
                                                                   {"QU=D", false},
                                                                   {"QUJD\n", false},
                                                                   {"QUJ-", false}})
    EXPECT_EQ(terminal::events::valid_base64(text), ok) << text;
}

// Feeds `input` to a relay and returns the messages the channel got, as they came.
std::vector<std::string> relay_text(const std::string& input, bool channel_fails = false) {
  auto pipe = fsutil::make_pipe();
  EXPECT_TRUE(pipe);
  std::vector<std::string> got;
  std::thread writer([w = std::move(pipe->second), input]() mutable {
    (void)fsutil::write_all(w.get(), input);
  });
  terminal::events::relay_frames(
      [&](std::string m) {
        got.push_back(std::move(m));
        return !channel_fails;
      },
      std::move(pipe->first));
  writer.join();
  return got;
}

std::vector<Json> relay(const std::string& input, bool channel_fails = false) {
  std::vector<Json> got;
  for (const auto& m : relay_text(input, channel_fails)) got.push_back(Json::parse(m));
  return got;
}

TEST(FrameCheck, AcceptsCheckedFramesInCompactFormAsWritten) {
  // Each line and what is forwarded: its compact form with the strings as the child wrote them,
  // or nothing when it is refused.
  for (auto [line, forwarded] : std::vector<std::pair<std::string, std::string>>{
           {"{ \"type\" : \"terminal.bell\",\n \"count\" : 2 }\n", R"({"type":"terminal.bell","count":2})"},
           {R"({"type":"terminal.title","title":"caf\u00e9 \"x\" \/"})", R"({"type":"terminal.title","title":"caf\u00e9 \"x\" \/"})"},
           {R"({"type":"terminal.bell","count":18446744073709551615})", R"({"type":"terminal.bell","count":18446744073709551615})"},
           {R"({"type":"terminal.bell","count":18446744073709551616})", ""},
           {R"({"type":"terminal.bell","count":5.0})", ""},
           {R"({"type":"terminal.bell","count":1e3})", ""},
           {R"({"type":"terminal.bell","count":-1})", ""},
           {R"({"type":"terminal.frame","seq":0,"width":65536,"height":1,"full":true,"encoding":"ansi","bytes":""})", ""},
           {R"({"type":"terminal.frame","seq":0,"width":1,"height":1,"full":1,"encoding":"ansi","bytes":""})", ""},
           {R"({"type":"terminal.clipboard","data":"QR=="})", ""},
           {R"({"type":"terminal.mouse_capture","enabled":true})", ""},
           {"{\"type\":\"terminal.title\",\"title\":\"\xff\"}", ""},  // not UTF-8
           {R"({"type":"terminal.bell","count":1} {})", ""},
           {R"([{"type":"terminal.bell","count":1}])", ""},
           {R"({"type":"terminal.bell","count":1)", ""},
       }) {
    std::string compact;
    bool closed = true;
    bool ok = terminal::events::accepted(line, &compact, &closed);
    EXPECT_EQ(ok, !forwarded.empty()) << line;
    if (ok) {
      EXPECT_EQ(compact, forwarded) << line;
      EXPECT_FALSE(closed) << line;
    }
  }
}

// A frame laid out as the child writes it gets the same answer as the same frame laid out another
// way, which the JSON parser checks: members at the bounds of their ranges, and just past them.
TEST(FrameCheck, AFrameAsTheChildWritesItIsCheckedAsAnyOther) {
  auto frame = [](std::string seq, std::string width, std::string height, std::string full, std::string bytes,
                  std::string rest = "") {
    return R"({"type":"terminal.frame","seq":)" + seq + R"(,"width":)" + width + R"(,"height":)" + height +
           R"(,"full":)" + full + R"(,"encoding":"ansi","bytes":")" + bytes + "\"" + rest + "}";
  };
  for (auto [line, ok] : std::vector<std::pair<std::string, bool>>{
           {frame("0", "80", "24", "false", "UQ=="), true},
           {frame("0", "80", "24", "false", "UQ==") + "\n", true},
           {frame("7", "1", "65535", "true", ""), true},
           {frame("1234567890123456789", "65535", "1", "true", "QUJD"), true},
           {frame("18446744073709551615", "80", "24", "true", "QUJD"), true},
           {frame("18446744073709551616", "80", "24", "true", "QUJD"), false},
           {frame("07", "80", "24", "true", "QUJD"), false},
           {frame("-1", "80", "24", "true", "QUJD"), false},
           {frame("1.0", "80", "24", "true", "QUJD"), false},
           {frame("1", "0", "24", "true", "QUJD"), false},
           {frame("1", "65536", "24", "true", "QUJD"), false},
           {frame("1", "80", "024", "true", "QUJD"), false},
           {frame("1", "80", "24", "null", "QUJD"), false},
           {frame("1", "80", "24", "true", "QR=="), false},
           {frame("1", "80", "24", "true", "QUJ"), false},
           {frame("1", "80", "24", "true", "QU\\/D"), true},
           {frame("1", "80", "24", "true", "QUJD", R"(,"x":1)"), true},
           {frame("1", "80", "24", "true", "QUJD") + " {}", false},
           {frame("1", "80", "24", "true", "QUJD").substr(1), false},
       }) {
    std::string compact, other;
    bool closed = true, other_closed = true;
    EXPECT_EQ(terminal::events::accepted(line, &compact, &closed), ok) << line;
    // A blank before it leaves the frame to the parser.
    EXPECT_EQ(terminal::events::accepted(" " + line, &other, &other_closed), ok) << line;
    if (!ok) continue;
    EXPECT_EQ(compact, line.substr(0, line.find_last_not_of('\n') + 1)) << line;
    EXPECT_EQ(other, compact) << line;
    EXPECT_FALSE(closed) << line;
  }
  // The output counted for the page is the frame's own.
  auto pipe = fsutil::make_pipe();
  ASSERT_TRUE(pipe);
  auto backlog = std::make_shared<terminal::events::Backlog>();
  std::thread writer([w = std::move(pipe->second), line = frame("0", "80", "24", "false", "QUJDRA==")]() mutable {
    (void)fsutil::write_all(w.get(), line + "\n");
  });
  terminal::events::relay_frames([](std::string) { return true; }, std::move(pipe->first), backlog);
  writer.join();
  EXPECT_EQ(backlog->behind(), 4u);
}

TEST(FrameCheck, ABlankAnywhereInALongLineIsDroppedAndOneInAStringKept) {
  // A frame as the child writes it goes on as written; a blank between its tokens, near its
  // start, deep in it or at its end, is dropped both by the check and by the relay, and one
  // inside a string stays.
  const std::string head = R"({"type":"terminal.frame","seq":0,"width":80,"height":24,"full":true,)";
  const std::string bytes = R"("encoding":"ansi","bytes":")" + std::string(400, 'A') + "\"";
  const std::string compact = head + bytes + "}";
  for (const std::string blank : {" ", "\t", "\r", " \r\t "})
    for (const std::string& line :
         {compact, blank + compact, head + blank + bytes + "}", head + bytes + blank + "}", compact + blank}) {
      std::string got;
      bool closed = true;
      EXPECT_TRUE(terminal::events::accepted(line, &got, &closed)) << line;
      EXPECT_EQ(got, compact) << line;
      auto relayed = relay_text(line + "\n" + line + "\n");
      ASSERT_EQ(relayed.size(), 3u) << line;
      EXPECT_EQ(relayed[0], compact) << line;
      EXPECT_EQ(relayed[1], compact) << line;
    }
  const std::string spaced =
      R"({"type":"terminal.notify","message":")" + std::string(100, 'm') + " " + std::string(100, 'm') + "\"}";
  auto relayed = relay_text(spaced + "\n");
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0], spaced);
}

TEST(RelayFrames, AFrameWaitingForThePageHoldsLittleMoreThanItsBytes) {
  // The page's messages wait in a queue: a short frame after a long one, or after one that
  // spanned several reads, must not keep a long line's buffer.
  auto frame = [](size_t output) {
    return R"({"type":"terminal.frame","seq":0,"width":80,"height":24,"full":false,"encoding":"ansi","bytes":")" +
           codec::base64_encode(std::string(output, 'x')) + "\"}";
  };
  const auto got =
      relay_text(frame(3) + "\n" + frame(200'000) + "\n" + frame(3) + "\n" + frame(30'000) + "\n" + frame(3) + "\n");
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i], frame(i == 1 ? 200'000 : i == 3 ? 30'000 : 3)) << i;
    EXPECT_LT(got[i].capacity(), got[i].size() + 4096) << i;
  }
}

TEST(RelayFrames, ForwardsGoodFramesAndEndsWithOneClosed) {
  std::string frame = R"({"type":"terminal.frame","seq":0,"width":80,"height":24,"full":true,"encoding":"ansi","bytes":"QUJD"})";
  struct Case {
    std::string input;
    size_t forwarded;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {frame + "\n", 1, "eof"},
           {frame + "\n" + R"({"type":"terminal.title","title":null})" "\n", 2, "eof"},
           {frame + "\n" + R"({"type":"terminal.notify","message":"m"})" "\n", 2, "eof"},
           {frame + "\n" + R"({"type":"terminal.frame","seq":1,"width":0,"height":1,"full":true,"encoding":"ansi","bytes":""})" "\n", 1, "invalid frame"},
           {frame + "\n" + R"({"type":"terminal.frame","seq":-1,"width":1,"height":1,"full":true,"encoding":"ansi","bytes":""})" "\n", 1, "invalid frame"},
           {frame + "\n" + R"({"type":"terminal.frame","seq":1,"width":1,"height":1,"full":true,"encoding":"utf8","bytes":""})" "\n", 1, "invalid frame"},
           {R"({"type":"terminal.title"})" "\n", 0, "invalid frame"},
           {"\n", 0, "invalid frame"},
           {frame, 0, "invalid frame"},
           {"", 0, "eof"},
       }) {
    auto got = relay(c.input);
    ASSERT_EQ(got.size(), c.forwarded + 1) << c.input;
    EXPECT_EQ(got.back(), (Json{{"type", "terminal.closed"}, {"reason", c.reason}})) << c.input;
  }
}

TEST(RelayFrames, TheChildsOwnClosedIsTheLastMessage) {
  auto got = relay(R"({"type":"terminal.closed","reason":"released"})" "\n" R"({"type":"terminal.bell","count":1})" "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reason"], "released");
}

TEST(Backlog, CountsWhatThePageHasNotParsed) {
  for (auto [text, size] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"", 0}, {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDREVG", 6}, {"QUJDRA==", 4}})
    EXPECT_EQ(terminal::events::decoded_size(text), size) << text;
  terminal::events::Backlog backlog(8, std::chrono::milliseconds(1));
  backlog.sent(6);
  backlog.sent(6);
  EXPECT_EQ(backlog.behind(), 12u);
  backlog.parsed(6);
  EXPECT_EQ(backlog.behind(), 6u);
  backlog.parsed(3);  // an older report
  EXPECT_EQ(backlog.behind(), 6u);
  backlog.parsed(100);  // more than was sent
  EXPECT_EQ(backlog.behind(), 0u);
  backlog.sent(20);
  backlog.wait_for_room();  // no report comes: the patience ends the wait
  EXPECT_EQ(backlog.behind(), 20u);
}

// Three frames of 6 output bytes each through a relay whose page may be 8 bytes behind: the third
// is read only once the page has reported, or once the terminal is closed.
TEST(RelayFrames, ThePageBehindHoldsTheNextFrameBack) {
  const std::string frame =
      R"({"type":"terminal.frame","seq":0,"width":80,"height":24,"full":false,"encoding":"ansi","bytes":"QUJDREVG"})" "\n";
  const std::string frames = frame + frame + frame;
  for (bool by_report : {true, false}) {
    auto backlog = std::make_shared<terminal::events::Backlog>(8, std::chrono::hours(1));
    auto pipe = fsutil::make_pipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(fsutil::write_all(pipe->second.get(), frames));
    pipe->second = {};
    std::atomic<int> received = 0;
    std::atomic<bool> released = false, early = false;
    std::thread relay([&, stream = std::move(pipe->first)]() mutable {
      terminal::events::relay_frames(
          [&](std::string m) {
            if (Json::parse(m)["type"] == "terminal.frame" && ++received == 3 && !released) early = true;
            return true;
          },
          std::move(stream), backlog);
    });
    while (backlog->behind() < 12) std::this_thread::yield();
    released = true;
    if (by_report) backlog->parsed(12);
    else backlog->unlimit();
    relay.join();
    EXPECT_EQ(received, 3) << by_report;
    EXPECT_FALSE(early) << "the third frame came before the page reported or the terminal closed";
    EXPECT_EQ(backlog->behind(), by_report ? 6u : 18u);
  }
}

TEST(RelayFrames, LineLengthLimit) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer of the refused line finds the pipe closed
  // A line of exactly the limit (line feed included) is read; one byte more ends the relay.
  std::string head = R"({"type":"terminal.notify","message":")";
  std::string tail = "\"}\n";
  std::string fits = head + std::string(terminal::events::MAX_LINE - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), terminal::events::MAX_LINE);
  auto ok = relay(fits);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok.back()["reason"], "eof");
  std::string over = head + std::string(terminal::events::MAX_LINE - head.size() - tail.size() + 1, 'a') + tail;
  auto bad = relay(over);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad.back()["reason"], "invalid frame");
}

}  // namespace
