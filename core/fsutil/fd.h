// An owned file descriptor, closed when its owner goes away, and the two loops every descriptor
// user needs: writing a whole buffer and reading to the end. Interrupted calls are retried.
#pragma once
#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/types.h>

namespace fsutil {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A close-on-exec duplicate of `fd`, numbered `lowest` or higher.
std::expected<Fd, std::error_code> duplicate(int fd, int lowest = 3);

// A pipe whose two ends are close-on-exec: {read end, write end}.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe();

// Writes every byte (partial writes continue).
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// One write(2) that fails with EPIPE instead of raising SIGPIPE when the reader is gone: the
// signal is blocked for the call and one it raised is taken back off the pending set.
ssize_t write_nosignal(int fd, const char* data, std::size_t size);

// Reads until end of file, but keeps no more than `limit` bytes: `limit` + 1 bytes read ends
// the loop early, so a caller tells "exactly limit" from "more than limit" by the size.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit);

// The error of the last failed system call.
inline std::error_code last_error() { return {errno, std::generic_category()}; }
// The message of an errno value ("No such file or directory").
inline std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace fsutil
