// Claude limits from the status line. Claude Code runs its status-line command with a JSON
// document on standard input; the `statusline-tap` subcommand hands that document here, and the
// rate limits it carries are kept as readings in the data directory's "claude-tap" folder:
//
//   claude-tap/default.json          the default Claude Code environment (no profile), with the
//                                     session it came from
//   claude-tap/profiles/<alias>.json the reading of a native profile, with the profile generation
//                                     it belongs to
//   claude-tap/bindings.json         sessions of the default environment bound to a profile
//
// Each reading file is {"updated_at", "session_id", "generation", "windows": [Win],
// "observed": {label: instant}}, compact, mode 0600. A reading only ever moves forward: windows are
// merged per label with their observation times (quota::merge_windows), so an older status line
// arriving late cannot overwrite a newer one. A reading whose windows, session and generation are
// those already saved is not written again until it is REFRESH_SECS newer than the saved one.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quota/model.h"

namespace quota::claude {

struct Reading {
  std::vector<Win> windows;
  std::map<std::string, std::int64_t> observed;  // label -> instant of its reading
  std::int64_t updated_at = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> generation;  // profile readings only

  bool operator==(const Reading&) const = default;
};

// The rate limits of one status-line document, read at `now`: its "rate_limits" object with the
// windows "five_hour", "seven_day" and the model-scoped "seven_day_<model>", each holding the used
// percentage ("used_percentage" or "utilization") and "resets_at" (an ISO text or Unix seconds),
// plus the document's "session_id". None when the document carries no window.
std::optional<Reading> parse_status_line(std::string_view input, std::int64_t now);

// Records the default environment's reading. A document without limits changes nothing.
std::expected<void, std::string> tap(const std::filesystem::path& data_dir, std::string_view input,
                                     std::int64_t now);

// Records the reading of the native profile `profile` (an alias) at `generation`; a reading of
// another generation is replaced, not merged.
std::expected<void, std::string> tap_profile(const std::filesystem::path& data_dir,
                                             const std::string& profile,
                                             const std::string& generation, std::string_view input,
                                             std::int64_t now);

// Records the default environment's reading as the selected profile's, when the document's session
// is bound to that profile (bind_default), the profile is still selected at the same generation,
// the default login still is its account and no authentication override is in effect. Otherwise
// nothing is recorded.
std::expected<void, std::string> tap_default(const std::filesystem::path& data_dir,
                                             const std::string& home, std::string_view input,
                                             std::int64_t now);

// Binds the session of the default environment's latest reading to the selected native profile
// after checking, with Claude Code itself (`claude_cmd`), that the default login is that profile's
// account. Returns the profile's alias.
std::expected<std::string, std::string> bind_default(const std::filesystem::path& data_dir,
                                                     const std::string& home,
                                                     const std::string& claude_cmd,
                                                     std::int64_t now);

// The status-line reading that belongs to the Claude account `alias`: its profile reading, when the
// alias has a committed native profile of the reading's generation; none otherwise.
std::optional<Reading> read_live(const std::filesystem::path& data_dir,
                                 const std::filesystem::path& home, const std::string& alias);

// A saved reading that an identical one refreshes is rewritten only once it is this much older
// (far below the 300 s after which quota data shows as stale, and the binding's 600 s).
inline constexpr std::int64_t REFRESH_SECS = 60;

// A default reading older than this cannot be bound.
inline constexpr std::int64_t BIND_MAX_AGE_SECS = 600;

}  // namespace quota::claude
