// The changes panel's commands: git status, one file's diff, stage, discard and commit for a
// project folder on this computer or on a paired machine. Each resolves its machine first, then
// calls one git engine operation and replies with its JSON or its message unchanged. Paths come
// and go in the form of `git::parse::path_text`: a name that is not UTF-8 reaches git as its
// own bytes.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "core/machine/transport.h"

namespace commands::changes {

// Absent, "" and "local" are this computer; any other text is a machine id of the catalogue:
// "invalid machine id \"…\"", "unknown machine ID" or "machine LABEL is disabled" otherwise.
std::expected<machine::Transport, fault::Error> transport(live::Mulvo& mulvo, const std::optional<std::string>& id);

// Whether `cwd` (a leading "~" is the home folder) names an existing folder of this computer by
// an absolute path. A project folder on this computer that is not one fails every command below
// with "cwd must be an absolute folder", code "folder_missing".
bool local_folder(const std::string& cwd);

app::Reply status(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd);
app::Reply diff(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                const std::string& path, bool staged);
app::Reply stage(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                 const std::vector<std::string>& paths, bool stage);
app::Reply discard(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                   const std::vector<std::string>& paths);
app::Reply commit(live::Mulvo& mulvo, const std::optional<std::string>& machine, const std::string& cwd,
                  const std::string& message);

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in changes.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"changes_status", R::pool, {{"machine", text, opt}, {"cwd", text}}, "Changes | null"},
        {"changes_diff", R::pool, {{"machine", text, opt}, {"cwd", text}, {"path", text}, {"staged", flag}}, "FileDiff"},
        {"changes_stage", R::pool, {{"machine", text, opt}, {"cwd", text}, {"paths", texts}, {"stage", flag}}, "null"},
        {"changes_discard", R::pool, {{"machine", text, opt}, {"cwd", text}, {"paths", texts}}, "null"},
        {"changes_commit", R::pool, {{"machine", text, opt}, {"cwd", text}, {"message", text}}, "string"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::changes
