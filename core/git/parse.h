// Records of the changes panel and the readers of git's machine-readable output (porcelain v2
// status and numstat, both NUL-separated). Readers never fail: malformed records are skipped
// and unreadable numbers read as 0.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fault.h"

namespace git::parse {

// At most this many changed paths are kept.
inline constexpr std::size_t MAX_FILES = 500;

// Paths are git's bytes; `to_json` writes them in `path_text`'s form.
struct FileChange {
  std::string path;  // relative to the top folder; the new path of a rename or copy
  std::optional<std::string> orig_path;
  std::optional<std::string> staged;    // the index letter; "U" when unmerged
  std::optional<std::string> unstaged;  // the working-tree letter; "?" untracked, "U" unmerged
  std::uint32_t added = 0, removed = 0;
  bool binary = false;
  // Git's submodule field: "S" and three marks for a submodule (a new commit "C", changed
  // tracked files "M", untracked files "U", "." where not), empty for other paths. Not part of
  // the record's JSON.
  std::string submodule;
};

struct Changes {
  std::string root;
  std::optional<std::string> branch;  // none for a detached HEAD
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0, behind = 0;
  std::vector<FileChange> files;
  bool truncated = false;
};

struct FileDiff {
  std::string text;
  bool truncated = false;
  bool binary = false;
};

struct LineCounts {
  std::uint32_t added = 0, removed = 0;
  bool binary = false;
};

// None for an absent character or "." (an unchanged side), else the character as text.
std::optional<std::string> code(std::optional<char> c);

// A path as the front end holds it. Git's paths are bytes, any but NUL; JSON carries text. Each
// byte of a path that is not part of valid UTF-8 is written as U+0000 followed by the byte in
// two uppercase hex digits ("caf\xE9" becomes "caf\u0000E9"); everything else passes unchanged.
// No path holds NUL, so the form is lossless, a UTF-8 path is its own text, and a caller hands
// the text back as it got it. Shown to the user, each such escape reads as U+FFFD.
std::string path_text(std::string_view bytes);

// The bytes of a path given in `path_text`'s form; "Invalid path: P" (each NUL of P shown as
// U+FFFD) when a NUL is not followed by two uppercase hex digits of a byte from 0x80 up.
std::expected<std::string, fault::Error> path_bytes(std::string_view text);

// A path's bytes as the user reads them: invalid UTF-8 replaced by U+FFFD.
std::string shown(std::string_view bytes);

// Refuses with "Invalid path: P" an empty path, one holding NUL, one beginning with "/", "-" or
// ":", and one with a ".." component.
std::expected<void, fault::Error> check_path(std::string_view path);

// Fills `changes` (branch, upstream, ahead, behind, files, truncated) from `git status
// --porcelain=v2 --branch -z` output; stops at entry `max_files` + 1 and sets `truncated`.
void porcelain(std::string_view bytes, Changes& changes, std::size_t max_files = MAX_FILES);

// Path (git's bytes) to line counts from `git diff --numstat -z` output; a rename is keyed by
// its new path.
std::unordered_map<std::string, LineCounts> numstat(std::string_view bytes);

// Whether a diff's text reports a binary file ("Binary files ..." or "GIT binary patch").
bool binary_diff(std::string_view text);

// JSON of the records, keys in the panel's order (snake case).
std::string to_json(const Changes& changes);
std::string to_json(const FileDiff& diff);

}  // namespace git::parse
