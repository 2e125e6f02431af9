// The server-sent-events reader of a streamed chat reply: splits the body into lines at LF,
// carrying a partial line across chunks, and hands on the payload of every "data:" line. The
// program never interprets the payloads; the front end does.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace assistant::sse {

// A line, its LF included, may hold this many bytes; the whole body 64 MiB.
inline constexpr std::size_t MAX_LINE = 4194304;
inline constexpr std::size_t MAX_BODY = 67108864;

// Called once per complete line, in order: the payload of a "data:" line (one blank after the
// colon dropped, CR and LF at the end removed), none for any other line. Returning false stops
// the reading (a cancel seen after the line).
using OnLine = std::function<bool(std::optional<std::string_view> payload)>;

enum class End {
  more,       // feed the next chunk
  stopped,    // the callback asked to stop
  too_large,  // "Assistant reply too large"
  unreadable, // "Assistant reply is unreadable"
};

class Splitter {
 public:
  // Splits `chunk` onto the carried partial line.
  End feed(std::string_view chunk, const OnLine& on_line);
  // The body has ended: the last line needs no LF.
  End finish(const OnLine& on_line);

 private:
  End line_done(const OnLine& on_line);
  std::string line_;
};

// The event error text of an end other than `more`/`stopped`.
std::string_view message(End end);

}  // namespace assistant::sse
