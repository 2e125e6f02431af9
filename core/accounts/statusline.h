// Claude Code's status-line hook. Claude Code draws its status line by running the shell command
// at "/statusLine/command" of its settings; these functions point that command at the
// command-line program's `statusline-tap`, wrapping a previous command so it keeps running.
//
// Two targets, two editing styles:
// - the user's own ~/.claude/settings.json is edited as text: only the characters of the
//   command's JSON string change, every other byte of the file stays as it was;
// - a native Claude profile's settings.json is rewritten whole, with the profile's tap command.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fault.h"

namespace accounts::statusline {

// The command at "/statusLine/command" of a settings text, when that member is a string.
// Error "~/.claude/settings.json isn't valid JSON" when the text is not one JSON value.
std::expected<std::optional<std::string>, std::string> current(std::string_view settings_text);

// The command that runs the tap at `exe`: "'<exe>' statusline-tap", followed by
// " -- sh -c '<current>'" when there is a current command to wrap. The marker test (a command
// that already holds "statusline-tap") is the callers' business.
std::string proposed(const std::filesystem::path& exe, const std::optional<std::string>& current_command);

// Whether the tap is in place, the current command and the command installing would write.
struct Status {
  bool installed = false;              // a current command holding "statusline-tap"
  std::optional<std::string> current;  // "/statusLine/command" of <home>/.claude/settings.json
  std::string proposed;                // `proposed(exe, current)`
};

// The status of <home>/.claude/settings.json; a file that cannot be read (missing, unreadable,
// not UTF-8, or no absolute home to find it in) counts as "{}". A file that is not JSON is refused, as `install` refuses it:
// "~/.claude/settings.json isn't valid JSON".
std::expected<Status, fault::Error> status(const std::filesystem::path& home, const std::filesystem::path& exe);

// Points the status line of <home>/.claude/settings.json (its real file, when it is a link) at
// the tap at `exe`. The file must already name a status-line command; a command that already
// holds "statusline-tap" is left as it is. The new file keeps the old one's permission bits.
// Every failure leaves the file as it was: "no ~/.claude/settings.json" (not_found) for a file
// that is missing or not UTF-8 and for a home that is not absolute, a settings text whose command cannot be found or edited alone
// refused, a file that cannot be examined or written storage_failed.
std::expected<void, fault::Error> install(const std::filesystem::path& home, const std::filesystem::path& exe);

// Sets the status line of <config_dir>/settings.json to the profile form of the tap
// ("'<exe>' statusline-tap --profile '<alias>' --generation '<generation>'"), wrapping a previous
// command. The file is rewritten pretty-printed with every object's members sorted by key;
// a missing file is created with mode 0600. Settings that override subscription authentication
// are refused.
std::expected<void, std::string> install_profile(const std::filesystem::path& config_dir,
                                                 const std::filesystem::path& exe, std::string_view alias,
                                                 std::string_view generation);

}  // namespace accounts::statusline
