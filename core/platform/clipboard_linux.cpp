/*
 * Hands text to an external clipboard program through a pipe. copy picks the program with tool and
 * passes the command to copy_with, which sets up its streams, starts it, feeds it and judges the
 * outcome by its exit status.
 */
#include "core/platform/clipboard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/fsutil/fd.h"

namespace platform::clipboard {

namespace {

// A variable that is set but empty counts as not set.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

bool executable(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

}  // namespace

std::optional<process::Command> tool() {
  if (set("WAYLAND_DISPLAY") && executable("/usr/bin/wl-copy")) return process::Command("/usr/bin/wl-copy");
  // Also reached in a Wayland session without wl-copy, when DISPLAY is set as well.
  if (set("DISPLAY") && executable("/usr/bin/xclip"))
    return process::Command("/usr/bin/xclip", {"-selection", "clipboard", "-in"});
  return std::nullopt;
}

bool copy_with(process::Command tool, std::string_view text) {
  tool.in = process::Stdio::pipe();
  // The tool's own output is of no use here; a copy of it that stays behind to serve the
  // selection must not hold a pipe of this process open.
  tool.out = process::Stdio::null();
  tool.err = process::Stdio::null();
  auto child = process::Child::spawn(tool);
  if (!child) return false;
  bool written;
  {
    // The descriptor lives only in this block: the pipe must close before the wait below, since a
    // tool that reads to end of input would otherwise run into the deadline.
    fsutil::Fd in = child->take_stdin();
    written = true;
    while (!text.empty()) {
      ssize_t n = fsutil::write_nosignal(in.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A failed write does not return at once, so that the child is still waited for.
        written = false;
        break;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return written && status && *status && (*status)->success();
}

bool copy(std::string_view text) {
  auto t = tool();
  return t && copy_with(std::move(*t), text);
}

}  // namespace platform::clipboard
