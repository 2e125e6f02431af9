// The changes panel's operations on one repository, here or on a paired machine: status, one
// file's diff, stage and unstage, commit and discard. Each checks its arguments before any git
// runs, finds the top folder with `git::root` and runs fixed argument lists there; paths always
// follow "--" and git reads them literally. A path that passes through a symbolic link on disk
// (some folder on its way is a link) is refused with "Invalid path: P (Q is a symbolic link)"
// by every operation that takes paths, before git reads or writes there. Paths are git's bytes,
// any but NUL (see `parse::path_text` for their form in JSON); messages show them as UTF-8.
// Kinds: `invalid_input` for arguments refused before git runs (paths, message, counts),
// `not_a_repository`, `refused` for a discard that its checks refuse, `not_done` for the paths
// a discard left as they were, and the runner's kinds (runner.h) for git's own failures.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/git/parse.h"
#include "core/machine/transport.h"

namespace git {

// Paths per stage or discard call, and the commit message bound.
inline constexpr std::size_t MAX_PATHS = 500;
inline constexpr std::size_t MAX_MESSAGE = 10240;

// Branch, upstream, ahead/behind and up to 500 changed paths with their line counts; none when
// the folder is outside any repository. Any of the three git runs failing fails the whole call.
std::expected<std::optional<parse::Changes>, fault::Error> status_on(const machine::Transport& machine,
                                                                     std::string_view folder);

// The unified diff of one path, staged or not (an untracked file against /dev/null), cut at
// 524,288 bytes on a character boundary. A path ending in "/" gives an empty diff.
std::expected<parse::FileDiff, fault::Error> diff_on(const machine::Transport& machine, std::string_view folder,
                                                     std::string_view path, bool staged);

// `git add` (stage) or `git reset -q` (unstage) of 1 to 500 paths.
std::expected<void, fault::Error> stage_on(const machine::Transport& machine, std::string_view folder,
                                           const std::vector<std::string>& paths, bool stage);

// Commits what is staged with `message` given byte for byte on git's standard input; returns the
// new commit's short hash. A message of nothing but Unicode white space is "Commit message is
// empty". A refusal by git or a hook is git's own last lines; git and its hooks are ended
// together at the 120 s deadline.
std::expected<std::string, fault::Error> commit_on(const machine::Transport& machine, std::string_view folder,
                                                   const std::string& message);

// Throws away every change of the named paths and nothing else: paths in HEAD go back to HEAD's
// form in index and working tree (a staged deletion whose file is back on disk included),
// untracked entries are cleaned, and paths only in the index (exact entries, absent from HEAD)
// removed (a file added with intent to add is deleted: it was never committed); the old path of
// a rename, staged or made in the working tree, comes back from HEAD. A path with a "." component, a
// trailing "/" that is not exactly an untracked entry, or one that is none of these is refused
// with "Invalid path: P". Whatever a restore would have to replace and that was not chosen too
// (a folder where HEAD has a file or link, a file or staged path where HEAD has a folder,
// staged paths inside) refuses the call with "Cannot discard P: restoring it would delete ...";
// anything that stands at the old path Q of a rename being undone with "Cannot discard P:
// restoring Q, its name before the rename, would overwrite Q"; a new submodule with work of its
// own with "Cannot discard P: the submodule has local modifications", and one whose checkout
// holds files its git ignores with "Cannot discard P: the submodule holds ignored files, such as
// F". Every refusal comes before anything changes; a git failure after that stops
// the call with git's message, the steps before it done, except that what stood at the paths
// being restored is put back as it was (a restore that fails has already deleted files). Paths
// git leaves as they were while succeeding (a folder holding a repository of its own, a
// submodule's own work or commit) are named: "Not discarded: P, Q (a repository of its own or a
// submodule's work stays as it is)".
std::expected<void, fault::Error> discard_on(const machine::Transport& machine, std::string_view folder,
                                             const std::vector<std::string>& paths);

}  // namespace git
