// Pseudo-terminals for children that must run on a terminal: this process keeps the master side,
// and a child started with Command::terminal set to `slave()` gets the other side as its
// controlling terminal (child.h). What the child writes to its terminal is read from `master()`,
// and what is written there is the child's terminal input.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

#include "core/fsutil/fd.h"

namespace process {

class Pty {
 public:
  // A new pseudo-terminal of `cols` columns and `rows` rows, in raw mode: no echo, no line
  // editing and no translation, so that bytes written before the program on it sets the modes it
  // wants reach it as they are and none comes back. The master is close-on-exec and no
  // controlling terminal of this process.
  static std::expected<Pty, std::error_code> open(std::uint16_t cols, std::uint16_t rows);

  int master() const { return master_.get(); }
  const std::filesystem::path& slave() const { return slave_; }

  // Sets the terminal's size. When it changes, the kernel sends SIGWINCH to the terminal's
  // foreground process group.
  std::expected<void, std::error_code> resize(std::uint16_t cols, std::uint16_t rows) const;

 private:
  Pty(fsutil::Fd master, std::filesystem::path slave) : master_(std::move(master)), slave_(std::move(slave)) {}
  fsutil::Fd master_;
  std::filesystem::path slave_;
};

}  // namespace process
