/*
 * Answers the git commands for a project folder, on this computer or a paired machine. Each one
 * follows the same path: `place` picks the transport and checks a local folder, file paths are
 * turned into git's bytes where there are some, and one `git::..._on` call does the work. The
 * first step that fails ends the command with its error, so git is not reached with a bad place or
 * path. Nothing is kept here between calls.
 */
#include "desktop/commands/changes.h"

#include <filesystem>
#include <system_error>

#include "desktop/host/command_kit.h"
#include "desktop/live/resolve.h"
#include "core/git/changes.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace commands::changes {

std::expected<machine::Transport, fault::Error> transport(live::Mulvo& mulvo, const std::optional<std::string>& id) {
  // No id, an empty one and "local" all mean this computer and become nullopt, the one form passed
  // on for it. Any other id goes to the resolver unchanged.
  if (!id || id->empty() || *id == "local") return live::resolve::transport(mulvo, std::nullopt);
  return live::resolve::transport(mulvo, id);
}

namespace {

// The front end's paths in git's bytes (see `git::parse::path_text`).
std::expected<std::vector<std::string>, fault::Error> path_bytes(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto bytes = git::parse::path_bytes(p);
    // One bad path fails the whole list. Since the callers convert before they call git, staging
    // or discarding never starts on just the paths that came before it. An empty list gives an
    // empty list, not an error.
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
  // Only a local folder can be tested against this computer's file system; for a paired machine
  // `cwd` goes on unchecked, and a wrong one has to show up in the git call.
  if (where->is_local() && !local_folder(cwd)) return app::fail("cwd must be an absolute folder", "folder_missing");
  return where;
}

}  // namespace

bool local_folder(const std::string& cwd) {
  auto folder = paths::expand_absolute(cwd);
  std::error_code ec;
  // The `ec` overload keeps this from throwing: a path that cannot be expanded, is missing, is not
  // a folder or cannot be examined gives false in each case.
  return folder && std::filesystem::is_directory(*folder, ec);
}

app::Reply status(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  auto st = git::status_on(*where, cwd);
  if (!st) return std::unexpected(st.error());
  // There are two layers: the outer one holds a failure, the inner one may be empty without any
  // error. The empty case is answered with null, so the front end must accept null as well as a
  // status object.
  if (!*st) return std::string("null");
  return git::parse::to_json(**st);
}

app::Reply diff(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                const std::string& path, bool staged) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
  // Converted after `place`, so when both the folder and the path are bad, the folder's error is
  // the one reported.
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
  auto bytes = path_bytes(paths);
  if (!bytes) return std::unexpected(bytes.error());
  // One command serves both directions: `stage` is handed through as the caller gave it.
  auto r = git::stage_on(*where, cwd, *bytes, stage);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

app::Reply discard(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                   const std::vector<std::string>& paths) {
  auto where = place(mulvo, machine, cwd);
  if (!where) return std::unexpected(where.error());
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
  // A reply is JSON text, so the hash needs its quotes: abc123 goes out as "abc123". The commands
  // with nothing to return send the bare word null instead.
  return jsonio::string_literal(*hash);
}

}  // namespace commands::changes

// ---- this area's commands: argument structs and handlers ----

namespace commands::changes::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Machine;
using command_kit::on;

struct ChangesStatus {
  Machine machine;
  std::string cwd;
};
Reply changes_status(Ctx& c, const ChangesStatus& a) { return changes::status(c.handle.mulvo, a.machine, a.cwd); }
struct ChangesDiff {
  Machine machine;
  std::string cwd, path;
  bool staged;
};
Reply changes_diff(Ctx& c, const ChangesDiff& a) {
  return changes::diff(c.handle.mulvo, a.machine, a.cwd, a.path, a.staged);
}
struct ChangesStage {
  Machine machine;
  std::string cwd;
  std::vector<std::string> paths;
  // Not optional, like `staged` in `ChangesDiff`: these structs have no default for a missing
  // direction.
  bool stage;
};
Reply changes_stage(Ctx& c, const ChangesStage& a) {
  return changes::stage(c.handle.mulvo, a.machine, a.cwd, a.paths, a.stage);
}
struct ChangesDiscard {
  Machine machine;
  std::string cwd;
  std::vector<std::string> paths;
};
Reply changes_discard(Ctx& c, const ChangesDiscard& a) {
  return changes::discard(c.handle.mulvo, a.machine, a.cwd, a.paths);
}
struct ChangesCommit {
  Machine machine;
  std::string cwd, message;
};
Reply changes_commit(Ctx& c, const ChangesCommit& a) {
  return changes::commit(c.handle.mulvo, a.machine, a.cwd, a.message);
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"changes_status", changes_status>(),
    on<"changes_diff", changes_diff>(),
    on<"changes_stage", changes_stage>(),
    on<"changes_discard", changes_discard>(),
    on<"changes_commit", changes_commit>(),
};
// Handlers are matched to table entries by position, so a new command goes at the same place in
// both lists, or the build stops here.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::changes::calls

// Hands out a view of the constant array, which lives as long as the program, so callers may keep
// the span.
std::span<const command_table::Handler> commands::changes::Commands::handlers() { return calls::handlers; }
