// The two halves of a one-line exchange over a stream socket: sending a whole buffer without
// SIGPIPE, and reading one line under a single deadline for the whole line. Interrupted calls
// are retried.
#pragma once
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace fsutil {

// Sends every byte (partial sends continue). A peer that has gone is an error of the call
// (EPIPE, ECONNRESET), never a signal for the process.
std::expected<void, std::error_code> send_all(int fd, std::string_view bytes);

// One line as read: the bytes before the first line feed, and whether a line feed ended it (it
// did not when the stream ended or `limit` bytes came without one).
struct Line {
  std::string text;
  bool terminated = false;
};

// Reads up to and including the first line feed, the end of the stream or `limit` bytes,
// whichever comes first; bytes after the line feed are not kept. `deadline` bounds the whole
// line, not each read: a peer that sends a byte now and then is cut off at the deadline exactly
// like a silent one, with the error "would block" (EAGAIN), as a receive time-out gives. Bytes
// that arrived before the deadline are read even when the reader comes to them later.
std::expected<Line, std::error_code> read_line(int fd, std::size_t limit,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace fsutil
