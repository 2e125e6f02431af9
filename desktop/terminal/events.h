// The attach child's output: one JSON frame per line, checked and forwarded to the page's
// channel, ending with exactly one "terminal.closed" message.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fsutil/fd.h"

namespace terminal::events {

// The longest frame line, its line feed included (45 MiB), and the longest `bytes` of a frame
// (the base64 length of 32 MiB).
inline constexpr size_t MAX_LINE = 47'185'920;
inline constexpr size_t MAX_FRAME_BYTES = 44'739'244;
inline constexpr size_t MAX_CLIPBOARD = 1'048'576;

// Sends one message (compact JSON) on the page's channel; false when the page has gone.
using Channel = std::function<bool(std::string)>;

// The terminal's output that the page has not taken in yet: the relay counts the output bytes of
// every frame it passes on, and the page reports how many its emulator has parsed. While the page
// is `window` bytes behind, the relay stops reading the attach child, so that a fast producer's
// output waits in the child and the multiplexer instead of piling up in the page. A wait ends when
// the page catches up, when the terminal is closed (its page takes nothing more, so nothing is
// held back from then on), or after `patience`: a page that stopped reporting still gets a frame
// now and then, which is how the relay finds out that the page has gone.
class Backlog {
 public:
  static constexpr std::uint64_t WINDOW = 1 << 20;
  explicit Backlog(std::uint64_t window = WINDOW, std::chrono::milliseconds patience = std::chrono::seconds(1))
      : window_(window), patience_(patience) {}

  void sent(std::uint64_t bytes);
  // `total` is everything the page has parsed since the terminal opened. A report lower than an
  // earlier one changes nothing, and one above what was sent counts only what was sent, so that
  // it leaves no room for frames still to come.
  void parsed(std::uint64_t total);
  void unlimit();
  // Bytes sent and not yet parsed.
  std::uint64_t behind() const;
  // Returns once the page is less than `window` bytes behind, the backlog is unlimited or
  // `patience` has passed.
  void wait_for_room();

 private:
  const std::uint64_t window_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t sent_ = 0, parsed_ = 0;
  bool unlimited_ = false;
};

// The output bytes that a frame's `bytes` (checked base64) stand for.
std::uint64_t decoded_size(std::string_view base64);

// Standard base64 of the RFC 4648 alphabet with canonical padding; only the last quartet is
// decoded.
bool valid_base64(std::string_view text);

// Whether a parsed line is a frame of a known kind whose members pass their checks.
bool accepted(const std::string& line_json, std::string* compact_out, bool* closed_out);

// Reads frames from `stream` until it ends, a bad line arrives, the child sends its own
// "terminal.closed" or the channel fails; ends with {"type":"terminal.closed","reason":...}
// ("eof" or "invalid frame") unless the child's own closing message went through. With a backlog,
// each frame's output is counted in it, and the next line is read only when it has room.
void relay_frames(Channel channel, fsutil::Fd stream, std::shared_ptr<Backlog> backlog = nullptr);

// Reads and discards the attach child's standard error until it ends.
void log_stderr(fsutil::Fd stream);

}  // namespace terminal::events
