// The two halves of a one-line exchange over a stream socket: sending a whole buffer without
// SIGPIPE, and reading one line under a single deadline for the whole line; and a descriptor
// passed beside the bytes of one message over a Unix socket. Interrupted calls are retried.
#pragma once
#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/socket.h>

#include "core/fsutil/fd.h"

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

// Sends `bytes` in one call with the descriptor `fd` attached (none when `fd` is negative): to
// `to` on a datagram socket, to the connected peer when `to` is null. `flags` go to the call as
// they are, with MSG_NOSIGNAL added. What the call sent (a stream socket may take part of the
// bytes; the descriptor goes with the first of them), or its error.
std::expected<std::size_t, std::error_code> send_with_fd(int sock, std::string_view bytes, int fd, int flags,
                                                         const sockaddr* to = nullptr, socklen_t to_len = 0);

// What one receive gave: its bytes (none at the end of a stream) and the descriptors that came
// with them, close-on-exec. Descriptors beyond the few one receive takes are closed unseen.
struct Received {
  std::size_t bytes = 0;
  std::vector<Fd> fds;
};
// Receives into `room` in one call (`flags` as they are, with MSG_CMSG_CLOEXEC added).
std::expected<Received, std::error_code> receive_with_fds(int sock, std::span<char> room, int flags);

}  // namespace fsutil
