/*
 * Assembles what is needed to run the claude executable on a chosen profile: its path, the shell
 * text that starts it and a JSON description of the profile. Nothing here runs a process, changes
 * files or keeps state.
 */
#include "cli/native_profile.h"

#include <cstdlib>
#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/jsonio.h"
#include "core/paths.h"
#include "core/text.h"

namespace native_profile {

namespace {

std::optional<std::filesystem::path> claude_in(const std::filesystem::path& folder) {
  auto candidate = folder / "claude";
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file is accepted and a dangling one is
  // not.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  return std::nullopt;
}

}  // namespace

std::string claude_command(std::string_view config_dir, std::string_view suffix) {
  std::string out = "env";
  for (auto name : accounts::claude::AUTH_OVERRIDE_VARS) {
    out += " -u ";
    out += name;
  }
  // Only the folder is quoted. The suffix is appended as raw shell text, so it must bring its own
  // leading space.
  out += " CLAUDE_CONFIG_DIR=" + text::shell_quote(config_dir) + " claude";
  out += suffix;
  return out;
}

std::string selected_json(const accounts::native_claude::Pending& selected) {
  jsonio::Json out = jsonio::Json::object();
  out["alias"] = selected.alias;
  out["config_dir"] = selected.config_dir;
  out["generation"] = selected.generation;
  return jsonio::compact(out);
}

std::optional<std::filesystem::path> claude_binary_in() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view entries = path;
    // "/a::/b" yields "/a", "" and "/b"; the last entry has no colon, which ends the loop.
    for (;;) {
      auto colon = entries.find(':');
      std::string_view entry = entries.substr(0, colon);
      if (entry.starts_with('/')) {
        if (auto found = claude_in(std::filesystem::path(entry))) return found;
      }
      if (colon == std::string_view::npos) break;
      entries.remove_prefix(colon + 1);
    }
  }
  if (auto home = paths::home(); home.is_absolute()) return claude_in(home / ".local/bin");
  return std::nullopt;
}

}  // namespace native_profile
