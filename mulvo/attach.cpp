#include "mulvo/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <simdjson.h>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/fsutil/socket.h"
#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "mulvo/protocol.h"
#include "mulvo/tmux.h"
#include "core/process/pty.h"
#include "core/text.h"

namespace mulvo::program::attach {

using jsonio::Json;

namespace {

using Clock = std::chrono::steady_clock;

// The longest control line kept, and how deep its JSON may nest.
constexpr size_t MAX_LINE = 1 << 20;
constexpr size_t MAX_DEPTH = 64;
// The room take_input_line's parser keeps: it grows to a longer line, and starts small again
// after one of more than LARGE_LINE.
constexpr size_t SMALL_LINE = 4096;
constexpr size_t LARGE_LINE = size_t{1} << 18;

// A terminal size tmux wrote as `format` ("%u %u" or "%ux%u") at the start of `text`; none when
// it is not there or a side is 0 or over 65535.
struct Size {
  uint16_t width, height;
};
std::optional<Size> read_size(const char* text, const char* format) {
  unsigned width = 0, height = 0;
  if (std::sscanf(text, format, &width, &height) != 2 || width == 0 || height == 0 || width > 0xffff ||
      height > 0xffff)
    return std::nullopt;
  return Size{static_cast<uint16_t>(width), static_cast<uint16_t>(height)};
}

// The page shows the pane through tmux's own client, which draws on a pseudo-terminal as it would
// in any terminal: tmux keeps the page's emulator (xterm.js) in step with the pane, and its flow
// control spares a reader that falls behind. The client's terminal is an xterm, as the page's
// emulator is, with these changes (terminal-overrides on our private server, for that name only):
//   smcup@ rmcup@   no alternate screen of the client's own: the page keeps one buffer, whose
//                   scrollback gets the lines that scroll off the top
//   smkx@ rmkx@     nor its keypad mode: the page sends plain cursor keys, and tmux gives the
//                   pane's program the ones it asked for
//   indn@           many lines scrolled at once go as line feeds, which the page's emulator keeps
//                   in its scrollback (it drops the lines of CSI S)
//   Sync            each redraw is one synchronized update (CSI ? 2026 h ... l): the page shows it
//                   whole, and its end ends a full frame (FullFrame)
//   XT@ clear=\r    no terminal queries, whose answers the page's emulator would type: tmux asks
//                   a terminal it takes for a VT100 (the XT flag, or a clear starting with CSI).
//                   tmux clears the whole terminal only when it starts drawing, where its redraw
//                   paints every row anyway, and when it stops, where the page keeps the last
//                   screen instead.
// Sync is not last: tmux would take the ";" that ends its value for the end of the command.
constexpr const char* CLIENT_TERM = "xterm-256color";
constexpr const char* OVERRIDES =
    "xterm-256color:smcup@:rmcup@:smkx@:rmkx@:indn@:Sync=\\E[?2026%?%p1%{1}%-%tl%eh%;:XT@:clear=\\r";
// What tmux does not assume of an xterm: 24-bit colour, bracketed paste, titles (set-titles sends
// the pane's title as OSC 0), and the newer text attributes.
constexpr const char* FEATURES = "RGB,bpaste,title,strikethrough,overline,usstyle";

constexpr std::string_view UPDATE_BEGIN = "\x1b[?2026h";
constexpr std::string_view UPDATE_END = "\x1b[?2026l";

// A full frame goes out without the end of tmux's redraw after this long, or once it holds this
// much: tmux redraws at once, unless it is discarding output for a reader that fell behind, which
// lasts a tenth of a second at a time.
constexpr auto GATHER_LIMIT = std::chrono::milliseconds(1000);
constexpr size_t GATHER_CAP = size_t{1} << 20;
// The most a frame of output holds: a few reads of the terminal, whose line discipline gives at
// most 4 KiB at a time. The page's emulator parses a frame in one go, on the thread that also runs
// the page's timers and input, so a larger frame buys little throughput and costs the page's
// responsiveness while output pours (bench/desktop's terminal page: 16 KiB frames drain as fast
// as 64 KiB ones, and the page's longest timer pause is about 40 ms instead of 55 ms).
constexpr size_t READ_SIZE = size_t{1} << 14;

}  // namespace

void FullFrame::start() {
  if (!gathering_) held_.clear();
  gathering_ = true;
  begun_ = false;
  scan_ = end_ = held_.size();
}

bool FullFrame::add(std::string_view bytes) {
  held_.append(bytes);
  end_ = held_.size();
  // A mark may end a read: the next search starts where one could have begun.
  const size_t split = UPDATE_BEGIN.size() - 1;
  auto resume = [&] { scan_ = std::max(scan_, held_.size() > split ? held_.size() - split : 0); };
  if (!begun_) {
    size_t at = held_.find(UPDATE_BEGIN, scan_);
    if (at == std::string::npos) return resume(), false;
    begun_ = true;
    scan_ = at + UPDATE_BEGIN.size();
  }
  size_t at = held_.find(UPDATE_END, scan_);
  if (at == std::string::npos) return resume(), false;
  end_ = at + UPDATE_END.size();
  return true;
}

void FullFrame::clear() {
  held_.clear();
  if (held_.capacity() > 2 * GATHER_CAP) held_ = std::string();
  gathering_ = begun_ = false;
  scan_ = end_ = 0;
}

namespace {

constexpr std::string_view PASTE_BEGIN = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

// Where the key whose escape sequence starts at `at` ends: a CSI sequence at its final byte, an
// SS3 one after its letter, else the escape and the one character after it (a key with Alt).
size_t key_end(std::string_view s, size_t at) {
  size_t i = at + 1;
  if (i == s.size()) return i;
  auto in = [&](unsigned char low, unsigned char high) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= low && static_cast<unsigned char>(s[i]) <= high;
  };
  if (s[i] == '[') {
    ++i;
    while (in(0x30, 0x3f)) ++i;
    while (in(0x20, 0x2f)) ++i;
    if (in(0x40, 0x7e)) ++i;
    return i;
  }
  if (s[i] == 'O') return std::min(s.size(), i + 2);
  if (s[i] == '\x1b') return i;
  ++i;
  while (in(0x80, 0xbf)) ++i;  // the rest of a UTF-8 character
  return i;
}

}  // namespace

std::vector<InputPiece> input_pieces(std::string_view typed) {
  std::vector<InputPiece> pieces;
  auto add = [&](bool buffered, size_t from, size_t to) {
    if (from == to) return;
    // Keys next to short text go in one write: the pieces before are all of the bytes before.
    if (!buffered && !pieces.empty() && !pieces.back().buffered)
      pieces.back().bytes = std::string_view(pieces.back().bytes.data(), pieces.back().bytes.size() + (to - from));
    else
      pieces.push_back({buffered, typed.substr(from, to - from)});
  };
  size_t text = 0;  // where the text being read began
  bool bracketed = false;
  for (size_t i = 0; i < typed.size();) {
    if (typed[i] != '\x1b') {
      ++i;
      continue;
    }
    std::string_view rest = typed.substr(i);
    if (rest.starts_with(PASTE_BEGIN) || rest.starts_with(PASTE_END)) {
      bracketed = true;
      i += PASTE_BEGIN.size();
      continue;
    }
    add(bracketed || i - text > TYPED_MOST, text, i);
    const size_t end = key_end(typed, i);
    add(false, i, end);
    text = i = end;
    bracketed = false;
  }
  add(bracketed || typed.size() - text > TYPED_MOST, text, typed.size());
  return pieces;
}

namespace {

// What a command sent to the control client asks. A size answer moves the terminal to the
// window's size; after a resize it also asks for the full frame the resize promises when no
// other full frame has been asked for since (the size did not change, so tmux told of nothing).
struct Sent {
  enum class Ask { other, size, resized } ask = Ask::other;
  uint64_t full_asked = 0;  // the full frames asked for when it was sent
};

// One attach child's state. The main thread reads the control lines and the tmux client's
// terminal, types and writes the frames (one thread for both ways, which keeps a keystroke and
// its echo on a thread that has just run); the notice thread reads the control client. Frames
// go out whole under `out_mu_`; the rest is guarded by `mu_`.
class Attach {
 public:
  Attach(tmux::Tmux& tmux, Options options, bool hand_over_asked)
      : tmux_(tmux), options_(std::move(options)), hand_over_asked_(hand_over_asked) {}

  int run(std::string window, std::string pane);

 private:
  // The stages of `run`, each false once it failed and said so: the view session that shows the
  // pane alone, the window's size, the client's terminal and the wake-up, the control client
  // and the client that draws.
  bool make_view();
  // Kills the view sessions of children that are gone and left them without a client: a child
  // killed before its drawing client attached, whose hook would have gone with that client.
  void drop_stale_views();
  bool take_size();
  bool open_terminal();
  bool start_control();
  bool start_client();
  // The release: "released", the view session killed, the notice thread let go.
  void end_view();
  // The view session as a tmux target ("=" matches its name exactly).
  std::string view_target() const { return "=" + view_; }

  bool write_frame(const Json& frame);
  // Writes one "terminal.frame" with `data` as its bytes: a full one of the terminal's size, or
  // a partial one of the last full frame's size.
  bool write_paint(bool full, std::string_view data);
  // A full frame, answering the requests up to `asked`.
  void write_full(std::string_view data, uint64_t asked);
  void closed(const std::string& reason);
  void send_command(const std::string& line, Sent::Ask ask);
  // Sizes the terminal and has tmux redraw all of it, which the main thread sends as a full frame;
  // with `only_when_new`, only when the terminal has another size.
  void request_full(uint16_t width, uint16_t height, bool only_when_new = false);
  // Control lines, the client's output and the requests for full frames, until the release (or
  // the end of input) and the full frames still owed then.
  void serve();
  // What `serve` keeps from one wait to the next: the full frame being gathered and the
  // request it answers, the buffers of both reads, and the release.
  struct Serving {
    FullFrame full;
    uint64_t gathering_for = 0;
    Clock::time_point since = Clock::now();  // the first byte gathered
    std::string chunk = std::string(READ_SIZE, '\0'), controls;
    bool released = false, screen_open = true;
    Clock::time_point release_by;
  };
  // What one read of the client's terminal got, and whether the terminal has closed.
  struct Read {
    size_t got = 0;
    bool ended = false;
  };
  // The stages of `serve`: the requests for full frames (false once a release has nothing more
  // to wait for), the wait's limit, a late redraw, the wake-up, the control lines and the
  // client's output.
  bool take_requests(Serving& s);
  // Starts gathering a full frame when one was asked for since the last.
  void gather_asked(Serving& s, uint64_t asked);
  int poll_timeout(const Serving& s);
  void send_gathered(Serving& s);
  void send_late(Serving& s);
  void clear_wake();
  void read_input(Serving& s);
  Read read_screen(Serving& s);
  void forward_output(Serving& s, std::string_view data);
  void screen_closed(Serving& s);
  void read_notices();
  void answered(const Sent& sent, const std::vector<std::string>& block, bool ok);
  // The pane's window or the server has gone: "exited", after the client's last drawing.
  void pane_gone();
  // Whether the pane's window is still on the server. tmux tells a control client of its
  // window's close whenever the window leaves any session, as it leaves another viewer's.
  bool window_lives() const;
  void handle(const std::string& type, const Json& message);
  // Types what a "terminal.input" line holds: its text and the base64 of its binary reports.
  void input(const std::optional<std::string_view>& text, const std::optional<std::string_view>& bytes);
  // Acts on a "terminal.input" line, nearly every line that typing sends, read without building
  // a tree; false for a line of any other type, and for one that this reader refuses, which the
  // tree's reader judges then. (What this reader takes, the tree's reader takes with the same
  // values: a member given twice counts with its last value in both.)
  bool take_input_line(std::string_view line);
  // Hands the client's terminal over to the other end of standard input, when that is a socket
  // (see protocol.h); true once it went.
  bool hand_over();
  // Tells the other end how many control lines have been read and acted on.
  void tell_handled();
  // Types `bytes` into the pane in their turn, through the client's terminal or a tmux buffer.
  void type(std::string_view bytes);
  void paste(std::string_view bytes);
  // Waits (a second at most) until tmux has read every byte typed into its client's terminal.
  void settle_typed();
  // Acts on the whole control lines in `buffer` and drops them, counting them in `lines_read_`
  // and noting in `typing_read_` one that types; true at a release.
  bool take_controls(std::string& buffer);
  void wake();
  void fail(const std::string& why);

  tmux::Tmux& tmux_;
  Options options_;
  std::string view_, window_, pane_;

  std::mutex out_mu_;
  bool done_ = false;
  uint64_t seq_ = 0;
  uint16_t frame_width_ = 0, frame_height_ = 0;
  std::string line_;  // the frame being written, reused

  std::mutex mu_;
  std::condition_variable changed_;
  uint16_t width_ = 0, height_ = 0;  // the terminal's size
  uint64_t full_asked_ = 1;          // the first frame is asked for from the start
  uint64_t full_sent_ = 0;
  bool screen_ended_ = false;  // the client's terminal has closed
  bool stopping_ = false;      // the child is ending
  fsutil::Fd control_in_;
  std::deque<Sent> sent_;  // one per command sent and not yet begun, in order
  // Commands sent and not yet answered. A release waits (briefly) for them and for the full
  // frames asked for, so that a full frame asked for still goes out before the end.
  size_t pending_ = 0;

  // Set before the threads start, and unchanged until they have been joined.
  std::optional<process::Pty> pty_;
  std::optional<process::Child> client_, control_;
  fsutil::Fd control_out_;  // taken by the notice thread
  fsutil::Fd wake_;  // an eventfd: the main thread looks at the requests and answers again
  bool typed_ = false;  // bytes went into the terminal since the last paste
  // The client's terminal is the other end's too, which types there itself (protocol.h).
  bool handed_over_ = false;
  const bool hand_over_asked_;
  uint64_t lines_read_ = 0;            // control lines read since the start
  bool typing_read_ = false;           // one of them typed since the last tell_handled
  simdjson::dom::parser input_lines_;  // take_input_line's, reused from line to line
};

bool Attach::write_paint(bool full, std::string_view data) {
  uint16_t width = 0, height = 0;
  if (full) {
    std::lock_guard lock(mu_);
    width = width_;
    height = height_;
  }
  std::lock_guard lock(out_mu_);
  if (done_) return false;
  if (full) {
    frame_width_ = width;
    frame_height_ = height;
  }
  // The frame is written as text: the bytes are encoded straight into the line, which is
  // reused from one frame to the next.
  line_.assign(R"({"type":"terminal.frame","seq":)");
  line_ += std::to_string(seq_++);
  line_ += R"(,"width":)";
  line_ += std::to_string(frame_width_);
  line_ += R"(,"height":)";
  line_ += std::to_string(frame_height_);
  line_ += full ? R"(,"full":true,"encoding":"ansi","bytes":")" : R"(,"full":false,"encoding":"ansi","bytes":")";
  codec::base64_append(line_, data);
  line_ += "\"}\n";
  if (!fsutil::write_all(STDOUT_FILENO, line_)) {
    done_ = true;
    return false;
  }
  if (line_.capacity() > (1u << 22)) line_ = std::string();
  return true;
}

void Attach::write_full(std::string_view data, uint64_t asked) {
  write_paint(true, data);
  std::lock_guard lock(mu_);
  full_sent_ = std::max(full_sent_, asked);
  changed_.notify_all();
}

bool Attach::write_frame(const Json& frame) {
  std::lock_guard lock(out_mu_);
  if (done_) return false;
  if (frame.value("type", "") == "terminal.closed") done_ = true;
  if (!fsutil::write_all(STDOUT_FILENO, jsonio::compact(frame) + "\n")) {
    done_ = true;
    return false;
  }
  return true;
}

void Attach::closed(const std::string& reason) {
  write_frame({{"type", "terminal.closed"}, {"reason", reason}});
}

void Attach::send_command(const std::string& line, Sent::Ask ask) {
  std::lock_guard lock(mu_);
  sent_.push_back({ask, full_asked_});
  ++pending_;
  (void)fsutil::write_all(control_in_.get(), line + "\n");
}

void Attach::request_full(uint16_t width, uint16_t height, bool only_when_new) {
  // Under the lock, so that the terminal ends at the size asked for last.
  std::lock_guard lock(mu_);
  bool resized = width != width_ || height != height_;
  if (only_when_new && !resized) return;
  width_ = width;
  height_ = height;
  ++full_asked_;
  // The main thread starts gathering before tmux answers.
  wake();
  // A new size makes the kernel tell tmux's client (SIGWINCH); at the same size the client is
  // told directly. Either way tmux takes the terminal's size, forgets what it had drawn there and
  // draws all of it again from a clean state.
  if (resized)
    (void)pty_->resize(width, height);
  else
    client_->kill(SIGWINCH);
}

void Attach::wake() {
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

// The milliseconds from now to `when`, none when it is past, for a poll.
int millis_until(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

void Attach::gather_asked(Serving& s, uint64_t asked) {
  if (asked != s.gathering_for) {
    s.full.start();
    s.gathering_for = asked;
  }
}

bool Attach::take_requests(Serving& s) {
  uint64_t asked;
  bool owed;
  {
    std::lock_guard lock(mu_);
    asked = full_asked_;
    owed = pending_ > 0 || full_sent_ < full_asked_;
  }
  // After the release, the commands still unanswered and the full frames still owed (briefly).
  if (s.released && (!s.screen_open || !owed || Clock::now() >= s.release_by)) return false;
  gather_asked(s, asked);
  return true;
}

int Attach::poll_timeout(const Serving& s) {
  // The wait for a redraw runs from its first bytes: until tmux writes, there is nothing to send.
  int timeout = -1;
  if (s.full.gathering() && s.full.size() > 0) timeout = millis_until(s.since + GATHER_LIMIT);
  if (s.released) timeout = timeout < 0 ? millis_until(s.release_by) : std::min(timeout, millis_until(s.release_by));
  return timeout;
}

void Attach::send_gathered(Serving& s) {
  write_full(s.full.frame(), s.gathering_for);
  if (!s.full.rest().empty()) write_paint(false, s.full.rest());
  s.full.clear();
}

void Attach::send_late(Serving& s) {
  if (s.full.gathering() && s.full.size() > 0 && Clock::now() >= s.since + GATHER_LIMIT)
    send_gathered(s);  // the redraw is late: what came goes out as the frame
}

void Attach::clear_wake() {
  uint64_t count;
  (void)::read(wake_.get(), &count, sizeof count);
}

void Attach::read_input(Serving& s) {
  ssize_t n = ::read(STDIN_FILENO, s.chunk.data(), s.chunk.size());
  if (n < 0 && errno == EINTR) return;
  if (n > 0) s.controls.append(s.chunk.data(), static_cast<size_t>(n));
  const bool release = n <= 0 || take_controls(s.controls);
  if (typing_read_) tell_handled();
  if (release) {
    s.released = true;
    s.release_by = Clock::now() + tmux::DEADLINE;
  }
}

Attach::Read Attach::read_screen(Serving& s) {
  // What the terminal has now, in one frame: a read gets at most what the terminal's line
  // discipline holds (4 KiB), and a frame costs more than a read all the way to the page.
  Read r;
  while (r.got < s.chunk.size()) {
    ssize_t n = ::read(pty_->master(), s.chunk.data() + r.got, s.chunk.size() - r.got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // EIO: neither tmux's client nor its server has the terminal open
      r.ended = n == 0 || errno != EAGAIN;
      break;
    }
    r.got += static_cast<size_t>(n);
    pollfd more{pty_->master(), POLLIN, 0};
    if (::poll(&more, 1, 0) != 1 || !(more.revents & POLLIN)) break;
  }
  return r;
}

void Attach::forward_output(Serving& s, std::string_view data) {
  // A request made while the terminal was being read may already be answered in what was
  // read: request_full counts it before tmux is told, so a request not seen here was made
  // after every byte of this read had been drawn, and one seen here gathers these bytes.
  uint64_t asked;
  {
    std::lock_guard lock(mu_);
    asked = full_asked_;
  }
  gather_asked(s, asked);
  if (!s.full.gathering()) {
    write_paint(false, data);
  } else {
    if (s.full.size() == 0) s.since = Clock::now();
    if (s.full.add(data) || s.full.size() >= GATHER_CAP) send_gathered(s);
  }
}

void Attach::screen_closed(Serving& s) {
  s.screen_open = false;
  {
    std::lock_guard lock(mu_);
    screen_ended_ = true;
    changed_.notify_all();
  }
  closed("exited");
}

void Attach::serve() {
  Serving s;
  // Before the first control line is read: every line counts from here.
  if (hand_over_asked_ && options_.control) handed_over_ = hand_over();
  while (true) {
    if (!take_requests(s)) return;
    int timeout = poll_timeout(s);
    pollfd fds[3] = {{s.released ? -1 : STDIN_FILENO, POLLIN, 0},
                     {s.screen_open ? pty_->master() : -1, POLLIN, 0},
                     {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) {
      send_late(s);
      continue;
    }
    if (fds[2].revents & POLLIN) {
      clear_wake();
      continue;  // a request is taken up before the bytes that answer it are read
    }
    if (fds[0].revents) {
      read_input(s);
      continue;
    }
    Read r = read_screen(s);
    if (r.got > 0) forward_output(s, std::string_view(s.chunk.data(), r.got));
    if (r.ended) screen_closed(s);
  }
}

void Attach::answered(const Sent& sent, const std::vector<std::string>& block, bool ok) {
  if (sent.ask == Sent::Ask::other || !ok || block.empty()) return;
  auto size = read_size(block.front().c_str(), "%u %u");
  if (!size) return;
  bool same, asked_since;
  {
    std::lock_guard lock(mu_);
    same = size->width == width_ && size->height == height_;
    asked_since = full_asked_ != sent.full_asked;
  }
  if (!same || (sent.ask == Sent::Ask::resized && !asked_since)) request_full(size->width, size->height);
}

void Attach::read_notices() {
  fsutil::Fd out = std::move(control_out_);
  std::string buffer, line;
  char chunk[16384];
  bool in_block = false, ours = false;
  Sent sent;
  std::vector<std::string> block;
  auto process = [&](const std::string& l) {
    if (in_block) {
      if (l.starts_with("%end ") || l.starts_with("%error ")) {
        in_block = false;
        if (ours) {
          answered(sent, block, l.starts_with("%end "));
          {
            std::lock_guard lock(mu_);
            if (pending_ > 0) --pending_;
          }
          wake();  // a release may be waiting for the answer
        }
        block.clear();
      } else if (block.size() < 16) {
        block.push_back(l);
      }
      return;
    }
    if (l.starts_with("%begin ")) {
      in_block = true;
      // Flags 1 mark the replies to our own commands; the attach itself answers with 0.
      ours = l.ends_with(" 1");
      sent = {};
      if (ours) {
        std::lock_guard lock(mu_);
        if (!sent_.empty()) {
          sent = sent_.front();
          sent_.pop_front();
        }
      }
      return;
    }
    if (l.starts_with("%layout-change ")) {
      std::istringstream words(l.substr(15));
      std::string window, layout;
      words >> window >> layout;
      // The layout starts "checksum,WxH,...": the window's new size.
      size_t comma = layout.find(',');
      if (window != window_ || comma == std::string::npos) return;
      if (auto size = read_size(layout.c_str() + comma + 1, "%ux%u"))
        request_full(size->width, size->height, /*only_when_new=*/true);
      return;
    }
    if (l.starts_with("%window-close ") || l.starts_with("%unlinked-window-close ")) {
      std::string id = l.substr(l.find(' ') + 1);
      if (id == window_ && !window_lives()) pane_gone();
      return;
    }
    if (l.starts_with("%exit")) pane_gone();
  };
  while (true) {
    ssize_t n = ::read(out.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      line.assign(buffer, start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      process(line);
    }
    buffer.erase(0, start);
    if (buffer.size() > MAX_LINE) buffer.clear();
  }
  {
    std::lock_guard lock(mu_);
    pending_ = 0;
  }
  wake();
  pane_gone();
}

bool Attach::window_lives() const {
  // display-message answers a target it cannot find with an empty line.
  auto found = tmux_.run({"display-message", "-p", "-t", window_, "#{window_id}"});
  return found && text::trim(*found) == window_;
}

void Attach::pane_gone() {
  {
    // Told already (an "%exit" after "%window-close", the control client's end after both).
    std::lock_guard lock(out_mu_);
    if (done_) return;
  }
  // The client's last drawing is on its way on the other thread, which ends with "exited" once
  // tmux closes the terminal; this is only in case it does not.
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, tmux::DEADLINE, [&] { return screen_ended_ || stopping_; });
  }
  closed("exited");
}

// The members of the control lines that the child acts on, each line read whole: one whose
// members do not have their types is ignored, like a line of an unknown type.
struct Control {
  std::string type;
};
struct Input {
  std::optional<std::string> text, bytes;  // absent or null: none
};
struct Key {
  std::string key;
};
struct Resize {
  uint16_t cols = 0, rows = 0;
};

inline auto json_binding(std::type_identity<Control>) {
  using namespace jsonio::record;
  return binding<Control>("a control line", by_key, member("type", &Control::type));
}
inline auto json_binding(std::type_identity<Input>) {
  using namespace jsonio::record;
  return binding<Input>("terminal.input", by_key, member("text", &Input::text, optional),
                        member("bytes", &Input::bytes, optional));
}
inline auto json_binding(std::type_identity<Key>) {
  using namespace jsonio::record;
  return binding<Key>("terminal.key", by_key, member("key", &Key::key));
}
inline auto json_binding(std::type_identity<Resize>) {
  using namespace jsonio::record;
  return binding<Resize>("terminal.resize", by_key, member("cols", &Resize::cols),
                         member("rows", &Resize::rows));
}

std::string size_query(const std::string& window) {
  return "display-message -p -t " + window + " '#{window_width} #{window_height}'";
}

void Attach::handle(const std::string& type, const Json& message) {
  if (type == "terminal.events") {
    uint16_t width, height;
    {
      std::lock_guard lock(mu_);
      width = width_;
      height = height_;
    }
    return request_full(width, height);
  }
  if (!options_.control) return;  // an observer never types or resizes
  std::string bytes;
  if (type == "terminal.input") {
    if (auto typed = jsonio::record::read<Input>(message)) input(typed->text, typed->bytes);
    return;
  } else if (type == "terminal.key") {
    auto key = jsonio::record::read<Key>(message);
    if (key && key->key == "enter") bytes = "\r";
  } else if (type == "terminal.resize") {
    auto size = jsonio::record::read<Resize>(message);
    if (size && size->cols > 0 && size->rows > 0) {
      send_command("resize-window -t " + window_ + " -x " + std::to_string(size->cols) + " -y " +
                       std::to_string(size->rows),
                   Sent::Ask::other);
      send_command(size_query(window_), Sent::Ask::resized);
    }
    return;
  }
  this->type(bytes);
}

void Attach::input(const std::optional<std::string_view>& text, const std::optional<std::string_view>& bytes) {
  if (text)
    for (const auto& piece : input_pieces(*text)) {
      if (piece.buffered) paste(piece.bytes);
      else type(piece.bytes);
    }
  // The emulator's binary reports: keys.
  if (bytes)
    if (auto raw = codec::base64_decode(*bytes)) type(*raw);
}

bool Attach::take_input_line(std::string_view line) {
  // The parser's bound on nesting is the tree's: a line nested deeper fails here and goes the
  // tree's way, which refuses it too. A parser that could not get its room reads nothing.
  if (input_lines_.capacity() == 0 || input_lines_.capacity() > LARGE_LINE) {
    input_lines_ = simdjson::dom::parser();
    if (input_lines_.allocate(SMALL_LINE, MAX_DEPTH) != simdjson::SUCCESS) return false;
  }
  // The line's buffer has the parser's padding after it (take_controls reserves it).
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (input_lines_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS ||
      root.get_object().get(object) != simdjson::SUCCESS)
    return false;
  std::optional<simdjson::dom::element> type, text, bytes;
  for (auto field : object) {
    if (field.key == "type") type = field.value;
    if (field.key == "text") text = field.value;
    if (field.key == "bytes") bytes = field.value;
  }
  std::string_view kind;
  if (!type || type->get_string().get(kind) != simdjson::SUCCESS || kind != "terminal.input") return false;
  if (!options_.control) return true;  // an observer never types
  // Absent or null: none; any other type than a string makes the line one to ignore.
  std::optional<std::string_view> typed_text, typed_bytes;
  auto string_of = [](const std::optional<simdjson::dom::element>& member, std::optional<std::string_view>& out) {
    if (!member || member->is_null()) return true;
    std::string_view value;
    if (member->get_string().get(value) != simdjson::SUCCESS) return false;
    out = value;
    return true;
  };
  if (string_of(text, typed_text) && string_of(bytes, typed_bytes)) input(typed_text, typed_bytes);
  return true;
}

bool Attach::hand_over() {
  // The terminal goes non-blocking first, so that the other end never waits on it; should the
  // descriptor not go, it is as it was.
  const int master = pty_->master();
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string line = R"({"type":"terminal.keys","typed_most":)" + std::to_string(TYPED_MOST) + "}\n";
  auto sent = fsutil::send_with_fd(STDIN_FILENO, line, master, MSG_DONTWAIT);
  // A line this short goes whole or not at all. None goes on pipes (a child over ssh).
  if (!sent || *sent != line.size()) {
    (void)::fcntl(master, F_SETFL, flags);
    return false;
  }
  return true;
}

void Attach::tell_handled() {
  typing_read_ = false;
  if (!handed_over_) return;
  // Never waited for: the count is in every answer, so a later one makes up for one that did not
  // fit.
  const std::string line = R"({"type":"terminal.handled","lines":)" + std::to_string(lines_read_) + "}\n";
  ssize_t n;
  do n = ::send(STDIN_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
}

// Writes all of `bytes` to the client's terminal, waiting for room as a blocking write does: the
// terminal is non-blocking once it has been handed over.
void write_keys(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n == 0 || errno == EAGAIN) {
      pollfd room{fd, POLLOUT, 0};
      (void)::poll(&room, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

void Attach::type(std::string_view bytes) {
  if (bytes.empty()) return;
  // Typed as a terminal types: into the client's terminal, where tmux reads the keys (as
  // `tmux attach` does) and gives the pane's program what it asked for.
  write_keys(pty_->master(), bytes);
  typed_ = true;
}

void Attach::paste(std::string_view bytes) {
  // The pane gets the buffer at once, so the keys typed before it must have reached tmux; and
  // what is typed after it goes once tmux has pasted it, when its command has ended. The other
  // end of a terminal handed over may have typed there itself.
  if (typed_ || handed_over_) settle_typed();
  typed_ = false;
  const std::string buffer = "paste-" + view_;
  auto pasted = tmux_.run({"load-buffer", "-b", buffer, "-", ";", "paste-buffer", "-d", "-r", "-b", buffer, "-t", pane_},
                          std::string(bytes));
  if (pasted) return;
  std::cerr << "mulvo: " << pasted.error().text << "\n";
  // Nothing was pasted, unless tmux ran late: then typing it again would paste it twice.
  if (pasted.error().kind != tmux::Error::Kind::timed_out) type(bytes);
}

void Attach::settle_typed() {
  // Opened only for the look: a terminal whose last holder closes it tells the master so.
  fsutil::Fd slave(::open(pty_->slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!slave) return;
  for (int i = 0; i < 1000; ++i) {
    int unread = 0;
    if (::ioctl(slave.get(), FIONREAD, &unread) != 0 || unread == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Attach::take_controls(std::string& buffer) {
  size_t start = 0;
  bool release = false;
  buffer.reserve(buffer.size() + simdjson::SIMDJSON_PADDING);
  for (size_t end; !release && (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(buffer).substr(start, end - start);
    ++lines_read_;
    if (take_input_line(line)) {
      typing_read_ = true;
      continue;
    }
    auto message = jsonio::parse(line, MAX_DEPTH);
    if (!message || !message->is_object()) continue;
    auto control = jsonio::record::read<Control>(*message);
    if (!control) continue;
    if (control->type == "terminal.release") {
      release = true;
    } else {
      typing_read_ |= control->type == "terminal.input" || control->type == "terminal.key";
      handle(control->type, *message);
    }
  }
  buffer.erase(0, std::min(start, buffer.size()));
  if (buffer.size() > MAX_LINE) buffer.clear();  // a line this long is no control line
  return release;
}

// The tmux window and pane of a target (a pane id or a terminal id) from the session's model.
std::expected<std::pair<std::string, std::string>, std::string> find_pane(
    const std::optional<std::string>& session, const std::string& target) {
  auto text = fsutil::read_regular(state_for(session) / "model.json", MAX_MODEL_FILE);
  auto model = jsonio::parse(text.value_or(""));
  if (model && model->is_object())
    for (const auto& p : model->value("panes", Json::array()))
      if (p.is_object() && (p.value("id", "") == target || p.value("terminal_id", "") == target))
        return std::pair{p.value("window", ""), p.value("tmux_pane", "")};
  return std::unexpected("no pane " + target);
}

// Ids of our own making: tmux ids "%N"/"@N" and session names "v<pid>", never user text.
bool plain_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  for (char c : id.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The attach child whose view session is `name`: the pid of a name that is exactly "v<pid>" as
// make_view writes it (no sign, no leading zero); none for any other name.
std::optional<pid_t> view_pid(std::string_view name) {
  if (name.size() < 2 || name.size() > 11 || name[0] != 'v' || name[1] == '0') return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

void Attach::fail(const std::string& why) {
  (void)tmux_.run({"kill-session", "-t", "=" + view_});
  closed("exited");
  if (!why.empty()) std::cerr << "mulvo: " << why << "\n";
}

void Attach::drop_stale_views() {
  auto listed = tmux_.run({"list-sessions", "-F", "#{session_attached} #{session_name}"});
  if (!listed) return;  // no server yet, or nothing known: there is nothing to drop
  const pid_t self = ::getpid();
  for (auto line : text::lines(*listed)) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view attached = line.substr(0, space), name = line.substr(space + 1);
    auto pid = view_pid(name);
    if (!pid) continue;
    // A view of this pid is a dead child's (the pid was that child's before it was ours), and
    // it would stand in the way of ours. Any other view stays while its child lives, which may
    // be setting it up still, or while a client shows it: its hook ends it with that client.
    // (A child's pid that another process has taken since keeps its view until that one ends.)
    if (*pid != self && (attached != "0" || !fsutil::process_ended(*pid))) continue;
    // Killing the session unlinks the pane's window from it; the window stays in the sessions
    // that hold it, the multiplexer's own among them.
    (void)tmux_.run({"kill-session", "-t", "=" + std::string(name)});
  }
}

bool Attach::make_view() {
  drop_stale_views();
  // The view session: a window of its own made first, the pane's window linked in, the first
  // window killed, so that the session shows the one pane, with no status line and no prefix key
  // (every key typed goes to the pane).
  view_ = "v" + std::to_string(::getpid());
  auto made = tmux_.run({"new-session", "-d", "-s", view_, "-P", "-F", "#{window_id}", "cat"});
  if (!made) {
    closed("exited");
    std::cerr << "mulvo: " << made.error().text << "\n";
    return false;
  }
  auto made_lines = text::lines(*made);
  std::string first(made_lines.empty() ? std::string_view{} : made_lines.front());
  const std::string view = view_target();
  std::vector<std::string> setup = {"link-window", "-d", "-s", window_, "-t", view + ":"};
  auto then = [&](std::vector<std::string> words) {
    setup.push_back(";");
    setup.insert(setup.end(), words.begin(), words.end());
  };
  if (plain_id(first)) then({"kill-window", "-t", first});
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"status", "off"}, {"prefix", "None"}, {"prefix2", "None"}, {"set-titles", "on"},
           {"set-titles-string", "#{pane_title}"}})
    then({"set-option", "-t", view + ":", name, value});
  // The server's own: an escape typed alone is the Escape key at once, and the client's terminal.
  then({"set-option", "-s", "escape-time", "0"});
  then({"set-option", "-s", "terminal-overrides[0]", OVERRIDES});
  if (auto set = tmux_.run(setup); !set) {
    fail(set.error().text);
    return false;
  }
  return true;
}

bool Attach::take_size() {
  if (options_.control)
    (void)tmux_.run({"resize-window", "-t", window_, "-x", std::to_string(options_.cols), "-y",
                     std::to_string(options_.rows)});
  auto size = tmux_.run({"display-message", "-p", "-t", window_, "#{window_width} #{window_height}"});
  auto read = size ? read_size(size->c_str(), "%u %u") : std::nullopt;
  if (!read) {
    fail(size ? "tmux gave no size for " + window_ : size.error().text);
    return false;
  }
  width_ = read->width;
  height_ = read->height;
  return true;
}

bool Attach::open_terminal() {
  auto pty = process::Pty::open(width_, height_);
  wake_ = fsutil::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!pty || !wake_) {
    fail(pty ? "eventfd: " + fsutil::last_error().message() : "pseudo-terminal: " + pty.error().message());
    return false;
  }
  pty_.emplace(std::move(*pty));
  return true;
}

bool Attach::start_control() {
  const std::string view = view_target();
  // The control client first: once it is attached it tells of every size change, and the
  // answer to its size question covers a change made before.
  process::Command control = tmux_.command({"-C", "attach-session", "-f", "no-output", "-t", view});
  control.in = process::Stdio::pipe();
  control.out = process::Stdio::pipe();
  control.err = process::Stdio::null();
  auto control_child = process::Child::spawn(control);
  if (!control_child) {
    fail("tmux -C: " + control_child.error().message());
    return false;
  }
  control_.emplace(std::move(*control_child));
  control_in_ = control_->take_stdin();
  control_out_ = control_->take_stdout();
  send_command(size_query(window_), Sent::Ask::size);
  // The view session goes with the drawing client, this child having ended whichever way. tmux
  // runs a hook of some other session when the one a client left has gone already, hence the
  // test of the client's name (its terminal). (Not destroy-unattached: tmux 3.3a can destroy a
  // session that way while a control client on its way out still points to it, and fall over.)
  send_command("set-hook -t " + view + ": client-detached \"if-shell -F '#{==:#{hook_client}," +
                   pty_->slave().string() + "}' 'kill-session -t " + view + "'\"",
               Sent::Ask::other);
  return true;
}

bool Attach::start_client() {
  // The client that draws: TERM and features as above, UTF-8, read-only for an observer. Its
  // own words ("[exited]" and the like) go nowhere, its errors to ours.
  process::Command client =
      tmux_.command({"-u", "-T", FEATURES, "attach-session", "-f",
                     options_.control ? "ignore-size" : "ignore-size,read-only", "-t", view_target()});
  client.set_env("TERM", CLIENT_TERM);
  client.terminal = pty_->slave();
  client.in = process::Stdio::terminal();
  client.out = process::Stdio::null();
  auto client_child = process::Child::spawn(client);
  if (!client_child) {
    fail("tmux: " + client_child.error().message());
    return false;
  }
  client_.emplace(std::move(*client_child));
  return true;
}

void Attach::end_view() {
  closed("released");
  (void)tmux_.run({"kill-session", "-t", view_target()});
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    control_in_ = {};
  }
  control_->kill(SIGKILL);
}

int Attach::run(std::string window, std::string pane) {
  window_ = std::move(window);
  pane_ = std::move(pane);
  if (!make_view() || !take_size() || !open_terminal() || !start_control() || !start_client()) return 1;

  std::jthread notices([this] {
    try {
      read_notices();
    } catch (const std::exception& e) {
      std::cerr << "mulvo: " << e.what() << "\n";
      closed("exited");
    }
  });

  // Nothing a control line holds ends this early, and should anything still fail the child ends
  // as it would at the end of input: the view session and both clients must go whatever happens,
  // or the notice thread never returns.
  try {
    serve();
  } catch (const std::exception& e) {
    std::cerr << "mulvo: " << e.what() << "\n";
  }
  end_view();
  notices.join();
  return 0;
}

}  // namespace

int run(const std::optional<std::string>& session, const Options& options) {
  tmux::Tmux tmux(tmux_socket_for(session));
  auto found = find_pane(session, options.target);
  if (!found) {
    std::cout << jsonio::compact(Json{{"type", "terminal.closed"}, {"reason", "exited"}}) << "\n";
    std::cerr << "mulvo: " << found.error() << "\n";
    return 1;
  }
  // Asked for by the desktop's terminals; the tmux clients need not carry it on.
  const char* asked = std::getenv(HAND_OVER_ENV);
  const bool hand_over = asked != nullptr && std::string_view(asked) == "1";
  ::unsetenv(HAND_OVER_ENV);
  Attach attach(tmux, options, hand_over);
  return attach.run(found->first, found->second);
}

}  // namespace mulvo::program::attach
