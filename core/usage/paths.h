// Claude Code transcript discovery: the data folders, every transcript below their "projects"
// folders with the session and project taken from its path, and the pruning of files that
// cannot hold usage from the since day on.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/usage/scan.h"
#include "core/usage/usage.h"

namespace usage::listing {
class Cache;
}

namespace usage::paths {

// One transcript file.
struct Transcript {
  std::filesystem::path path;
  std::string session;
  std::string project;  // the folders above the session joined with "/", or "Unknown Project"
  bool operator==(const Transcript&) const = default;
};

// The Claude data folders that have a "projects" folder. CLAUDE_CONFIG_DIR (a comma list)
// alone decides when set, and names no usable folder is NoClaudeDir; otherwise
// $XDG_CONFIG_HOME/claude (or ~/.config/claude), then ~/.claude.
std::expected<std::vector<std::filesystem::path>, Error> claude_dirs();

// Every transcript below the data folders' "projects" folders, sorted by path text.
std::vector<Transcript> transcripts(const std::vector<std::filesystem::path>& dirs);

// Appends every regular "*.jsonl" file below `dir` (hidden folders included, symbolic links
// neither followed nor collected), in listing order; with `listings`, through the listings kept
// of the folders (listing.h), which record the folders read.
void collect_jsonl(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out,
                   listing::Cache* listings = nullptr);

// A path's text with empty and interior "." components dropped: two paths are the same path
// component by component when their keys are equal.
std::string component_key(const std::filesystem::path& path);
std::string text_component_key(std::string_view text);  // the same, of a path's text
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The (session, project) of a path relative to a "projects" folder.
std::pair<std::string, std::string> session_parts(const std::filesystem::path& relative);

// A file's modification time in Unix milliseconds.
std::optional<std::int64_t> modified_ms(const std::filesystem::path& path);

// The "sessionId" recorded in one of the first 16 lines of a transcript. A line longer than
// `max_line` bytes counts as one of them but is read past, never held.
std::optional<std::string> recorded_session_id(const std::filesystem::path& path,
                                               std::size_t max_line = scan::MAX_LINE);

// A union-find over texts, which the caller keeps alive while the groups are used.
struct Groups {
  std::vector<std::size_t> parent;

  void reserve(std::size_t texts);
  std::size_t id(std::string_view text);  // the text's own index, taken on first sight
  std::size_t root(std::size_t index) const;

 private:
  void rehash(std::size_t cells);
  std::vector<std::string_view> texts_;  // by index
  std::vector<std::uint32_t> cells_;     // open addressing: a text's index + 1, 0 for an empty cell
};

// What pruning needs of one transcript: the latest instant it may hold usage of (its
// modification time, or a tighter bound a caller knows for the file as it is now; none when
// unknown), the session id recorded in its first lines, and the earliest instant it holds
// anything of when a caller knows it for the file as it is now.
struct Probe {
  std::optional<std::int64_t> latest;
  std::optional<std::string> recorded;
  std::optional<std::int64_t> earliest;
};

// The probe that reads the file: its modification time and `recorded_session_id`.
Probe probe_file(const Transcript& transcript);

// Keeps the transcripts whose session chain (sessions linked through recorded ids) has a file
// that may hold something of the range from `since_ms` to `end_ms` (exclusive), a day's margin
// on either side: its latest instant is unknown or on or after one day before `since_ms`, and
// its earliest instant is unknown or before one day after `end_ms`. Everything is kept when
// `now_ms` is before `since_ms`. `probe` runs on the worker threads, once per file.
std::vector<Transcript> prune_outside(std::vector<Transcript> files, std::int64_t since_ms, std::int64_t end_ms,
                                      std::int64_t now_ms, const ProbeFn& probe = probe_file);

// Transcripts and the probe of each, in the same order.
struct Probed {
  std::vector<Transcript> files;
  std::vector<Probe> probes;
};

// `prune_outside` of transcripts in parts with their probes already taken: what is kept, in the
// parts' order.
std::vector<Transcript> prune_outside(std::vector<Probed> parts, std::int64_t since_ms, std::int64_t end_ms,
                                      std::int64_t now_ms);

// The transcripts `transcripts` finds, in parts in the order of the walk (a caller that keeps a
// few of them sorts those with `sort_transcripts`), with `probe` run once for every transcript on the
// workers that walk the folders (for a file right in "projects", on the calling thread): the
// transcripts of a folder right below "projects" are probed once every such folder has been
// taken for walking, so that probing overlaps the walk that remains, and a probe that waits (for
// an index read beside the walk) holds up no folder's walk. With `listings`, the folders are
// walked through their kept listings (`collect_jsonl`).
std::vector<Probed> probed_transcripts(const std::vector<std::filesystem::path>& dirs, const ProbeFn& probe,
                                       listing::Cache* listings = nullptr);

// Puts transcripts in the order `transcripts` gives them.
void sort_transcripts(std::vector<Transcript>& files);

// `prune_outside` with no end.
std::vector<Transcript> prune_before(std::vector<Transcript> files, std::int64_t since_ms,
                                     std::int64_t now_ms, const ProbeFn& probe = probe_file);

}  // namespace usage::paths
