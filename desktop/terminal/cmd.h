// The control channel of an attach child: the messages the page may send to a terminal, their
// one-line JSON form, the resize check, and the write of one line within its deadline.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/jsonio_fwd.h"

namespace terminal::cmd {

enum class ThemeColorKind : std::uint8_t { foreground, background };
struct ThemeColor {
  std::uint8_t r = 0, g = 0, b = 0;
};
enum class TermKeyName : std::uint8_t { enter };
enum class ScrollDir : std::uint8_t { up, down };
enum class MouseAction : std::uint8_t { down, up, drag, move };
enum class MouseButton : std::uint8_t { left, middle, right };

struct Theme {
  ThemeColorKind kind;
  ThemeColor color;
};
struct Input {
  std::optional<std::string> text, bytes;
};
struct Key {
  TermKeyName key;
  std::uint8_t modifiers;
};
struct Resize {
  std::uint16_t cols, rows;
  std::uint32_t cell_width_px = 0, cell_height_px = 0;
};
struct Focus {
  bool focused;
};
struct Scroll {
  ScrollDir direction;
  std::uint16_t lines;
  std::optional<std::uint16_t> column, row;
};
struct Mouse {
  MouseAction action;
  MouseButton button;
  std::uint16_t column, row;
  std::uint8_t modifiers;
};
struct Events {};

using TermCmd = std::variant<Theme, Input, Key, Resize, Focus, Scroll, Mouse, Events>;

// Reads a message by its "type": members in any order, unknown ones ignored; a missing or
// repeated required member, an unknown type or name, or a number out of range is an error with
// the JSON reader's text. `raw` is the message's JSON text, used to find repeated members.
std::expected<TermCmd, std::string> decode(const jsonio::Json& value, std::string_view raw = {});

// One control line: compact JSON, "type" first, then the members in order, and a line feed.
std::string encode(const TermCmd& cmd);

// The most of an input's text or Base64 bytes that one control line carries: with JSON's
// escapes such a line stays well below the longest line the attach child reads (1 MiB).
inline constexpr size_t INPUT_PIECE = size_t{64} << 10;

// The control lines of a message, to be written in order: `encode`'s one line, or for an input
// longer than INPUT_PIECE several, which type the same bytes in the same order (the text cut
// between characters and never within 32 bytes after an escape, then the bytes cut between
// groups of four Base64 characters; bytes that are not canonical Base64 stay whole, and type
// nothing as before).
std::vector<std::string> encode_lines(const TermCmd& cmd);

// The release line, written only by a terminal's release.
inline constexpr std::string_view RELEASE_LINE = "{\"type\":\"terminal.release\"}\n";

// The size limits of a resize: "terminal resize exceeds safe cell geometry" or
// "terminal resize requires valid paired pixel geometry".
std::expected<void, std::string> check_resize(const Resize& resize);

// Writes one line on the control socket within 500 ms (the socket's send time-out is 500 ms
// from its creation). "terminal write timed out" or the system's text; every failure shuts the
// socket down both ways.
std::expected<void, std::string> write_control_line(int fd, std::string_view line);

// The longest line that `write_control_line_now` writes: well inside one buffer of the socket, so
// the system takes such a line whole or not at all.
inline constexpr size_t SHORT_LINE = 4096;

// Writes a short line only if the socket takes it without waiting, so that a keystroke need not
// leave the calling thread. False, with nothing written, for a longer line or a full socket;
// failures as `write_control_line`.
std::expected<bool, std::string> write_control_line_now(int fd, std::string_view line);

// What a message types when it is written straight to the terminal an attach child handed over,
// the very bytes the child would type for it: a carriage return for "enter", an input's text and
// then its decoded bytes. None for any other message, for text longer than `typed_most` or holding
// a paste bracket (the child pastes those through tmux), for bytes that are not Base64 (the child
// types nothing of them), and for an input that types nothing: those go as control lines.
std::optional<std::string> keys_of(const TermCmd& cmd, size_t typed_most);

// Writes all of `bytes` to a non-blocking terminal within 500 ms. "terminal write timed out" or
// the system's text.
std::expected<void, std::string> write_keys(int fd, std::string_view bytes);

}  // namespace terminal::cmd
