// Forked and sub-agent Codex sessions: a child's log opens by repeating its parent's token
// reports (or, without the parent at hand, by a burst of reports written within moments). The
// metadata on a log's first line names the parent; `apply` drops the replayed reports.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/stamp.h"
#include "core/usage/codex/parse.h"

namespace usage::codex::replay {

// The session metadata of one log, from its first line.
struct Meta {
  std::optional<std::int64_t> start_ms;
  std::optional<std::string> id;      // may be empty
  std::optional<std::string> parent;  // never empty
  std::optional<std::string> cwd;     // never empty
  bool operator==(const Meta&) const = default;
};

// Reads a log's metadata, cached per path by file stamp (at most 8192 entries).
Meta meta(const std::filesystem::path& path);

// The metadata of a log whose first line (without its line feed) was read by the caller, stored
// in the cache under the stamp the caller took before reading, as `meta` would store it. A first
// line that is not JSON stores nothing, as with `meta`.
void remember(const std::filesystem::path& path, const fsutil::FileStamp& stamp,
              std::string_view first_line);

// The child's events without the prefix that repeats the parent's counters event for event,
// or, when the first event does not repeat the parent's first, without its opening burst.
std::vector<parse::Event> apply(std::vector<parse::Event> child,
                                const std::vector<parse::Raw>& parent,
                                std::optional<std::int64_t> burst_start);

}  // namespace usage::codex::replay
