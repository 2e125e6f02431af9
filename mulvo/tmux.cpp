#include "tmux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "process/capture.h"

namespace multiplexer::tmux {

namespace fs = std::filesystem;

std::expected<void, std::string> Tmux::prepare() const {
  const fs::path folder = socket_path_.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected("chmod " + folder.string() + ": " + std::strerror(errno));
  return {};
}

process::Command Tmux::command(std::vector<std::string> args) const {
  process::Command cmd("tmux");
  cmd.arg("-S").arg(socket_path_.string()).arg("-f").arg("/dev/null");
  for (auto& a : args) cmd.arg(std::move(a));
  cmd.remove_env("TMUX");
  cmd.remove_env("TMUX_PANE");
  return cmd;
}

std::expected<std::string, std::string> Tmux::run(std::vector<std::string> args) const {
  std::string first = args.empty() ? "" : args.front();
  if (auto ok = prepare(); !ok) return std::unexpected(ok.error());
  process::CaptureOptions options;
  options.timeout = DEADLINE;
  options.out_cap = OUTPUT_CAP;
  auto done = process::capture(command(std::move(args)), options);
  if (!done) return std::unexpected("tmux " + first + ": " + done.error().message());
  if (!done->status.success()) {
    std::string err = done->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.empty()) err = done->status.to_string();
    return std::unexpected("tmux " + first + ": " + err);
  }
  return std::move(done->out);
}

std::string unescape_output(std::string_view text) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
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

std::vector<std::string> hex_words(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<std::string> words;
  words.reserve(bytes.size());
  for (unsigned char c : bytes) words.push_back({digits[c >> 4], digits[c & 15]});
  return words;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace multiplexer::tmux
