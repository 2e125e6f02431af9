/*
 * Runs one-shot tmux commands on the private socket and turns each outcome into output text or an
 * Error of a known kind. run() makes the folder, builds the words with command() and waits for the
 * process; only a command that ran and ended badly leads to a probe of the socket. These methods
 * are const and keep nothing between calls. The free functions convert text between plain bytes
 * and the forms tmux writes or reads.
 */
#include "mulvo/tmux.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/process/run.h"

namespace mulvo::program::tmux {

namespace fs = std::filesystem;

std::expected<void, std::string> Tmux::prepare() const {
  const fs::path folder = socket_path_.parent_path();
  if (auto made = fsutil::make_private_dir(folder); !made)
    return std::unexpected("create " + folder.string() + ": " + made.error().message());
  return {};
}

process::Command Tmux::command(std::vector<std::string> args) const {
  process::Command cmd(program_);
  cmd.arg("-S").arg(socket_path_.string()).arg("-f").arg("/dev/null");
  for (auto& a : args) cmd.arg(std::move(a));
  // Inherited from an enclosing tmux, TMUX would make tmux refuse to nest a session, and TMUX_PANE
  // could name a default target that belongs to another server.
  cmd.remove_env("TMUX");
  cmd.remove_env("TMUX_PANE");
  return cmd;
}

bool Tmux::server_listens() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its ending NUL, which the zeroed addr supplies, so a path of exactly
  // the array's size is refused too.
  if (socket_path_.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.native().size());
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return true;  // nothing can be said: not taken for a missing server
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  // ENOENT means no socket file and ECONNREFUSED a file nobody listens on; another error, such as
  // EACCES, proves nothing, so the server counts as present.
  return errno != ENOENT && errno != ECONNREFUSED;
}

std::expected<std::string, Error> Tmux::run(std::vector<std::string> args, std::optional<std::string> input) const {
  // Copied now because args is moved away before the error texts need its first word.
  std::string first = args.empty() ? "" : args.front();
  if (auto ok = prepare(); !ok) return std::unexpected(Error{Error::Kind::failed, ok.error()});
  process::RunOptions options;
  options.timeout = deadline_;
  options.out_cap = OUTPUT_CAP;
  options.input = std::move(input);
  auto done = process::run(command(std::move(args)), options);
  if (!done) {
    auto kind = done.error().kind == process::Failure::Kind::timed_out ? Error::Kind::timed_out
                                                                            : Error::Kind::failed;
    return std::unexpected(Error{kind, "tmux " + first + ": " + done.error().message()});
  }
  if (!done->status.success()) {
    std::string err = done->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.empty()) err = done->status.to_string();
    // The socket says whether a server is there; tmux's words are only shown, never read.
    auto kind = server_listens() ? Error::Kind::failed : Error::Kind::no_server;
    return std::unexpected(Error{kind, "tmux " + first + ": " + err});
  }
  return std::move(done->out);
}

std::string unescape_output(std::string_view text) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // For "\015" the digits give (0 << 6) | (1 << 3) | 5 = 13, a carriage return; the bound on i +
    // 3 leaves a cut-off escape at the end as plain text.
    if (text[i] == '\\' && i + 3 < text.size() && oct(text[i + 1]) && oct(text[i + 2]) &&
        oct(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string literal_format(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '#') out += '#';
    out += c;
  }
  return out;
}

std::vector<std::string> hex_words(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<std::string> words;
  words.reserve(bytes.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; 0x1B becomes "1b".
  for (unsigned char c : bytes) words.push_back({digits[c >> 4], digits[c & 15]});
  return words;
}

}  // namespace mulvo::program::tmux
