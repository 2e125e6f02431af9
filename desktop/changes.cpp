#include "desktop/changes.h"

#include "git/changes.h"
#include "jsonio.h"
#include "desktop/live/resolve.h"

namespace changes {

std::expected<machine::Transport, std::string> transport(live::Mulvo& mulvo, const std::optional<std::string>& id) {
  if (!id || id->empty() || *id == "local") return live::resolve::transport(mulvo, std::nullopt);
  return live::resolve::transport(mulvo, id);
}

app::Reply status(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto st = git::status_on(*where, cwd);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::string("null");
  return git::parse::to_json(**st);
}

app::Reply diff(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                const std::string& path, bool staged) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto d = git::diff_on(*where, cwd, path, staged);
  if (!d) return std::unexpected(d.error());
  return git::parse::to_json(*d);
}

app::Reply stage(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                 const std::vector<std::string>& paths, bool stage) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto r = git::stage_on(*where, cwd, paths, stage);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

app::Reply discard(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                   const std::vector<std::string>& paths) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto r = git::discard_on(*where, cwd, paths);
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

app::Reply commit(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                  const std::string& message) {
  auto where = transport(mulvo, machine);
  if (!where) return std::unexpected(where.error());
  auto hash = git::commit_on(*where, cwd, message);
  if (!hash) return std::unexpected(hash.error());
  return jsonio::string_literal(*hash);
}

}  // namespace changes
