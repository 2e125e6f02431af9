// The private tmux server under one multiplexer session: its socket lives in a 0700 folder of
// the state home and never is the user's own tmux. Every one-shot command runs with a deadline
// and an output cap, with our own empty configuration, and passes its words as arguments (no
// shell, and no user text ever reaches tmux's command parser: typed input goes as hex, and a
// folder given to tmux goes through `literal_format`).
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child.h"

namespace mulvo::program::tmux {

// How long one tmux command may run, and how much of its output is kept.
inline constexpr std::chrono::milliseconds DEADLINE{5000};
inline constexpr std::size_t OUTPUT_CAP = 4 << 20;

// A tmux command that did not succeed. `text` is "tmux <first word>: <reason>", the reason being
// tmux's own last error line, its exit status, "timed out" or why it could not start.
struct Error {
  enum class Kind {
    failed,     // tmux could not run, or ended with an error while its server is there
    no_server,  // tmux ended with an error and no server listens on the private socket
    timed_out,  // tmux did not end within the deadline (it was killed)
  };
  Kind kind;
  std::string text;
};

class Tmux {
 public:
  // The socket's folder is created 0700 (and made 0700 when it exists) before every command.
  // `program` is the tmux executable (a path, or a name looked up in PATH).
  explicit Tmux(std::filesystem::path socket, std::string program = "tmux",
                std::chrono::milliseconds deadline = DEADLINE)
      : socket_path_(std::move(socket)), program_(std::move(program)), deadline_(deadline) {}

  const std::filesystem::path& socket() const { return socket_path_; }

  // The base command: tmux on the private socket, our empty configuration, TMUX unset.
  process::Command command(std::vector<std::string> args) const;

  // Runs one command to its end within the deadline; its standard output. `input`, when given,
  // is the command's standard input (`load-buffer -`), else it reads nothing.
  std::expected<std::string, Error> run(std::vector<std::string> args,
                                        std::optional<std::string> input = std::nullopt) const;

  // Makes the private folder; an error text when it cannot be made private.
  std::expected<void, std::string> prepare() const;

 private:
  // Whether a server accepts connections on the private socket.
  bool server_listens() const;

  std::filesystem::path socket_path_;
  std::string program_;
  std::chrono::milliseconds deadline_;
};

// The data of a control-mode "%output" line: tmux writes bytes below 0x20 and the backslash as
// "\ooo" octal; every other byte is itself. A malformed escape is kept as it is.
std::string unescape_output(std::string_view text);

// `text` for an argument that tmux expands as a format (a start folder given with -c): each "#"
// doubled, so that tmux reads it back as the text itself and never runs a "#(...)" in it.
std::string literal_format(std::string_view text);

// Hex words for `send-keys -H`: one word per byte, lower-case.
std::vector<std::string> hex_words(std::string_view bytes);

}  // namespace mulvo::program::tmux
