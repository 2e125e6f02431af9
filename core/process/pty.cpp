/*
 * Opens a pseudo-terminal, switches it to raw mode and sizes it before the caller gets the handle,
 * so a failure at any step gives an error instead of a half-prepared terminal.
 */
#include "core/process/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace process {

std::expected<Pty, std::error_code> Pty::open(std::uint16_t cols, std::uint16_t rows) {
  fsutil::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(fsutil::last_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return std::unexpected(fsutil::last_error());
  char name[128];
  // ptsname_r returns its error number, so the code is built from rc and not from last_error().
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return std::unexpected(std::error_code(rc, std::generic_category()));
  {
    // Open only while the modes are changed: they belong to the terminal, not to this descriptor,
    // and outlast its closing at the end of the block.
    fsutil::Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return std::unexpected(fsutil::last_error());
    termios modes{};
    if (::tcgetattr(slave.get(), &modes) != 0) return std::unexpected(fsutil::last_error());
    ::cfmakeraw(&modes);
    if (::tcsetattr(slave.get(), TCSANOW, &modes) != 0) return std::unexpected(fsutil::last_error());
  }
  Pty pty(std::move(master), name);
  if (auto sized = pty.resize(cols, rows); !sized) return std::unexpected(sized.error());
  return pty;
}

std::expected<void, std::error_code> Pty::resize(std::uint16_t cols, std::uint16_t rows) const {
  // The pixel sizes stay 0; only the character grid is set.
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(fsutil::last_error());
  return {};
}

}  // namespace process
