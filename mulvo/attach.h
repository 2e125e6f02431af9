// The attach child: `terminal session MODE TARGET --cols C --rows R [--takeover]`. It links the
// pane's window into a private view session, reads that session in tmux control mode, and
// writes frames on standard output while it reads control lines on standard input.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace multiplexer::attach {

struct Options {
  bool control = false;  // control or takeover: types and sizes the pane
  std::string target;    // a pane id or a terminal id
  uint16_t cols = 80, rows = 24;
};

// Runs until released, the pane goes away or the output fails; the exit status.
int run(const std::optional<std::string>& session, const Options& options);

// The bytes of a full frame: the captured rows (with their attributes) painted from the top
// left, then the scroll region, the cursor and its visibility.
struct Screen {
  uint16_t width = 0, height = 0, cursor_x = 0, cursor_y = 0;
  bool cursor_visible = true;
  uint16_t region_top = 0, region_bottom = 0;
};
std::string paint(const Screen& screen, const std::vector<std::string>& rows);

}  // namespace multiplexer::attach
