// The changes panel's operations on one repository, here or on a paired machine: status, one
// file's diff, stage and unstage, commit and discard. Each checks its arguments before any git
// runs, finds the top folder with `git::root` and runs fixed argument lists there; paths always
// follow "--" and git reads them literally.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/parse.h"
#include "machine/transport.h"

namespace git {

// Paths per stage or discard call, and the commit message bound.
inline constexpr std::size_t MAX_PATHS = 500;
inline constexpr std::size_t MAX_MESSAGE = 10240;

// Branch, upstream, ahead/behind and up to 500 changed paths with their line counts; none when
// the folder is outside any repository. Any of the three git runs failing fails the whole call.
std::expected<std::optional<parse::Changes>, std::string> status_on(const machine::Transport& machine,
                                                                    std::string_view folder);

// The unified diff of one path, staged or not (an untracked file against /dev/null), cut at
// 524,288 bytes on a character boundary. A path ending in "/" gives an empty diff.
std::expected<parse::FileDiff, std::string> diff_on(const machine::Transport& machine, std::string_view folder,
                                                    std::string_view path, bool staged);

// `git add` (stage) or `git reset -q` (unstage) of 1 to 500 paths.
std::expected<void, std::string> stage_on(const machine::Transport& machine, std::string_view folder,
                                          const std::vector<std::string>& paths, bool stage);

// Commits what is staged with `message` given byte for byte on git's standard input; returns the
// new commit's short hash. A refusal by git or a hook is git's own last lines.
std::expected<std::string, std::string> commit_on(const machine::Transport& machine, std::string_view folder,
                                                  const std::string& message);

// Throws away every change of the named paths and nothing else: untracked entries are cleaned,
// paths in HEAD restored in index and working tree, and paths only in the index (exact entries,
// absent from HEAD) removed; a staged rename's old path comes back from HEAD. A path with a "."
// component, a trailing "/" that is not exactly an untracked entry, or one that is none of
// these is refused with "Invalid path: P" before anything changes.
std::expected<void, std::string> discard_on(const machine::Transport& machine, std::string_view folder,
                                            const std::vector<std::string>& paths);

}  // namespace git
