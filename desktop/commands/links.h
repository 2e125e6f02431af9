// Helpers that let the front end show paths and commits found in text on this computer (a
// short summary of one commit, the kinds of a list of paths) and open a file in the user's
// editor.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "core/platform/launcher.h"

namespace commands::links {

// 7 to 40 ASCII hexadecimal digits: the only hashes `git_commit` hands to git.
bool commit_hash_ok(std::string_view hash);

// `git show` of HASH^{commit} in `cwd` ("%h %s" then "%an · %ar" and a 64-column diffstat), as
// a JSON string; null when the hash is refused or git does not know the commit.
// "cwd must be an absolute folder"; the system's text when git cannot start.
app::Reply git_commit(const std::string& cwd, const std::string& hash);

// At most this many paths per `path_kinds` call ("Too many paths").
inline constexpr std::size_t MAX_KINDS = 64;

// "dir", "file" or null for each path, symbolic links followed; "~" expanded.
app::Reply path_kinds(const std::vector<std::string>& paths);

// One known editor found on this computer: its tool, display name and whether the tool takes
// "-r -g" before a "file:line:col" location.
struct Editor {
  std::string tool;
  std::string name;
  bool goto_style = false;
};

// "auto" (the first installed editor of VS Code, Cursor, Zed, Sublime Text) or one editor id
// ("vscode", "cursor", "zed", "sublime"). Looked for as the tool named by the editor's desktop
// entry in the application folders, then the command name in each absolute PATH folder, then
// in /usr/local/bin; a regular file is enough.
std::optional<Editor> find_editor(std::string_view choice);

// The words of a custom editor command: split at white space, then "{file}", "{line}" and
// "{col}" replaced in each word in one pass (text put in is never replaced again); the file
// appended when the template never names it.
std::vector<std::string> custom_args(std::string_view command, const std::string& file, std::uint32_t line,
                                     std::uint32_t col);

// The desktop entry that would open `path` when it is a text editor for the file's type (its
// entry lists the type and has the category TextEditor); none with a line, or on any failure.
std::optional<platform::launcher::Entry> owner_for(const std::optional<std::string>& path, bool has_line);

app::Reply open_in_editor(const std::string& path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> col,
                          const std::string& editor, const std::optional<std::string>& command);
app::Reply editor_name(const std::string& editor, const std::optional<std::string>& command,
                       const std::optional<std::string>& path, std::optional<std::uint32_t> line);

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in links.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"git_commit", R::pool, {{"cwd", text}, {"hash", text}}, "string | null"},
        {"open_in_editor", R::pool, {{"path", text}, {"line", u32, opt}, {"col", u32, opt}, {"editor", text}, {"command", text, opt}}, "null"},
        {"editor_name", R::pool, {{"editor", text}, {"command", text, opt}, {"path", text, opt}, {"line", u32, opt}}, "string | null"},
        {"path_kinds", R::pool, {{"paths", texts}}, "(\"dir\" | \"file\" | null)[]"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::links
