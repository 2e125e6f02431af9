// The attach child: `terminal session MODE TARGET --cols C --rows R [--takeover]`. It links the
// pane's window into a private view session and shows that session through an ordinary tmux
// client on a pseudo-terminal, whose output it writes as frames on standard output while it reads
// control lines on standard input (mulvo/protocol.h). A control-mode client of the same session,
// its pane output switched off, carries the commands and tells of size changes and of the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mulvo::program::attach {

struct Options {
  bool control = false;  // control or takeover: types and sizes the pane
  std::string target;    // a pane id or a terminal id
  uint16_t cols = 80, rows = 24;
};

// Runs until released, the pane goes away or the output fails; the exit status.
int run(const std::optional<std::string>& session, const Options& options);

// What the page typed, cut by the way each part reaches the pane. tmux reads the keys of its
// client's terminal as they come, and with no escape time it takes a character whose bytes it has
// read apart, the rest a moment late, for separate keys: so a bracketed paste (brackets and all)
// and any text longer than TYPED_MOST go through a tmux buffer straight into the pane, whole;
// the escape sequences of keys, and short text, go through the terminal, where tmux reads them
// as keys. The pieces hold every byte, in order.
struct InputPiece {
  bool buffered;
  std::string_view bytes;
};
inline constexpr size_t TYPED_MOST = 256;
std::vector<InputPiece> input_pieces(std::string_view typed);

// A full frame being gathered from the tmux client's output. After a request for one (start),
// tmux redraws the whole terminal from a clean state, as one synchronized update (CSI ? 2026 h ...
// CSI ? 2026 l); the frame is everything read from the request to the end of the first update
// that begins after it. The two marks may be split between reads.
class FullFrame {
 public:
  bool gathering() const { return gathering_; }
  // A request: gathering begins, or goes on with what it has, looking for an update that begins
  // after the bytes gathered so far.
  void start();
  // Adds bytes read while gathering; true once they complete the frame.
  bool add(std::string_view bytes);
  // The frame so far (all of it once add was true), and what came after its end.
  std::string_view frame() const { return std::string_view(held_).substr(0, end_); }
  std::string_view rest() const { return std::string_view(held_).substr(end_); }
  size_t size() const { return held_.size(); }
  // Ends gathering; the next start begins afresh.
  void clear();

 private:
  std::string held_;
  size_t scan_ = 0;    // where the next search for a mark starts
  size_t end_ = 0;     // the frame's end: held_.size() until the update has ended
  bool gathering_ = false;
  bool begun_ = false;  // the update has begun before scan_
};

}  // namespace mulvo::program::attach
