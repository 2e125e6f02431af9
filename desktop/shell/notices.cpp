/*
 * Translates between notices and the desktop: user answers to actions, notice kinds to buttons,
 * agent text to what the server takes, and the executable's path to whether actions can be
 * offered. The functions share no state and need no order of calls.
 */
#include "desktop/shell/notices.h"

#include <system_error>

namespace notice {
std::optional<std::string> action_for(std::string_view identifier) {
  if (identifier == "allow" || identifier == "deny" || identifier == "answer")
    return std::string(identifier);
  if (identifier == "default") return "open";
  return std::nullopt;
}

bool shows_main(std::string_view action) { return action == "open" || action == "answer"; }

std::vector<std::pair<std::string, std::string>> actions(std::optional<commands::notice::Kind> kind) {
  if (!kind) return {};
  if (*kind == commands::notice::Kind::approve) return {{"allow", "Allow"}, {"deny", "Deny"}};
  return {{"answer", "Answer"}};
}

std::string body_for_server(std::string_view text, bool server_reads_markup) {
  if (!server_reads_markup) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // One pass over the input, so an entity written here is not escaped again: `a<b` becomes
    // `a&lt;b`.
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

bool installed(const std::filesystem::path& exe) {
  const auto bin = exe.parent_path();
  if (bin.filename() != "bin") return false;
  // With an error code, a missing entry or an unreadable directory answers false instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(
      bin.parent_path() / "share" / "applications" / std::string(kDesktopEntry), ec);
}

bool bundled() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return installed(exe);
}

}  // namespace notice
