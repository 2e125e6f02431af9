// Pieces of the native Claude profile commands: the shell command that starts Claude Code on a
// private profile, the selected profile's JSON, and finding Claude Code's executable.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/native_claude.h"

namespace native_profile {

// "env -u ANTHROPIC_API_KEY ... -u ANTHROPIC_BASE_URL CLAUDE_CONFIG_DIR='<config_dir>' claude"
// followed by `suffix` (" auth login" for the login command, "" for the launch command).
std::string claude_command(std::string_view config_dir, std::string_view suffix);

// {"alias","config_dir","generation"} as one compact line.
std::string selected_json(const accounts::native_claude::Pending& selected);

// The first folder holding a `claude` whose target is a regular file: the absolute PATH entries
// in order, then ~/.local/bin. Empty and relative entries (the current folder) are skipped, and
// so is ~/.local/bin when HOME is not an absolute path.
std::optional<std::filesystem::path> claude_binary_in();

}  // namespace native_profile
