/*
 * Answers the front end's git commands for one project folder, on this computer or another
 * machine. Each command follows the same path: `place` finds the transport and checks a local
 * folder, paths are turned back into git's bytes where needed, one `git::..._on` call does the
 * work, and its result is written as JSON. The first step that fails ends the command with its
 * error, so git is not asked to change anything until the machine, folder and paths have all been
 * accepted.
 */
#include "desktop/changes.h"

#include <filesystem>
#include <system_error>

#include "git/changes.h"
#include "jsonio.h"
#include "desktop/live/resolve.h"
#include "paths.h"

namespace changes {

// A missing id, an empty one and `local` all mean this computer and reach the resolver as
// `std::nullopt`; any other id is passed on as it came.
std::expected<machine::Transport, std::string> transport(live::Mulvo& mulvo, const std::optional<std::string>& id) {
  if (!id || id->empty() || *id == "local") return live::resolve::transport(mulvo, std::nullopt);
  return live::resolve::transport(mulvo, id);
}

namespace {

// The front end's paths in git's bytes (see `git::parse::path_text`).
std::expected<std::vector<std::string>, fault::Error> path_bytes(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // All or nothing: the first path that cannot be converted fails the whole list, so a command
  // never acts on just the paths before it. The order of the input is kept.
  for (const auto& p : paths) {
    auto bytes = git::parse::path_bytes(p);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

// The machine of a project folder. On this computer the folder must exist: one that does not is
// told apart from git's own failures by the code "folder_missing".
std::expected<machine::Transport, app::Failure> place(live::Mulvo& mulvo, const std::optional<std::string>& machine,
                                                      const std::string& cwd) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  // The folder is checked only when the transport is local, since this computer's file system says
  // nothing about a folder on another machine; there, a bad folder is left for the git call to
  // report.
  if (where->is_local() && !local_folder(cwd)) return app::fail("cwd must be an absolute folder", "folder_missing");
  return where;
}

}  // namespace

// True only for a path that `expand_absolute` accepts and that names an existing directory. The
// `error_code` overload keeps `is_directory` from throwing, so a folder that cannot be examined
// simply counts as not being one.
bool local_folder(const std::string& cwd) {
  auto folder = paths::expand_absolute(cwd);
  std::error_code ec;
  return folder && std::filesystem::is_directory(*folder, ec);
}

app::Reply status(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  auto st = git::status_on(*where, cwd);
  if (!st) return std::unexpected(st.error());
  // Two layers: the outer value says whether the call worked, the inner whether there is a status
  // to show. An empty inner value is a success and answers `null`, not an error.
  if (!*st) return std::string("null");
  return git::parse::to_json(**st);
}

app::Reply diff(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                const std::string& path, bool staged) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  // The path arrives in the front end's text form and must go to git as bytes, just as the lists
  // in `stage` and `discard` do.
  auto bytes = git::parse::path_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto d = git::diff_on(*where, cwd, *bytes, staged);
  if (!d) return std::unexpected(d.error());
  return git::parse::to_json(*d);
}

app::Reply stage(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                 const std::vector<std::string>& paths, bool stage) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  // Converted in full before the git call, so with three paths of which the second is bad, none is
  // staged or unstaged.
  auto bytes = path_bytes(paths);
  if (!bytes) return std::unexpected(bytes.error());
  auto r = git::stage_on(*where, cwd, *bytes, stage);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

app::Reply discard(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                   const std::vector<std::string>& paths) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  // The same rule guards the discard: one bad path and no file is touched.
  auto bytes = path_bytes(paths);
  if (!bytes) return std::unexpected(bytes.error());
  auto r = git::discard_on(*where, cwd, *bytes);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

app::Reply commit(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                  const std::string& message) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  auto hash = git::commit_on(*where, cwd, message);
  if (!hash) return std::unexpected(hash.error());
  // The hash is quoted as a JSON string, because a reply must be JSON text and a bare hash is not.
  return jsonio::string_literal(*hash);
}

}  // namespace changes
