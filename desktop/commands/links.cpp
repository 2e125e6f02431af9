/*
 * Resolves what a piece of text points at: a commit hash to its summary, paths to their kind, and
 * a file to the program that opens it. Opening first tries the desktop's default application when
 * no line is asked for, then the user's own command or a search for a known editor. `editor_name`
 * goes through the same choices in the same order, so the name shown agrees with what
 * `open_in_editor` would start; a change to one belongs in the other. No state is kept between
 * calls.
 */
#include "desktop/commands/links.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "desktop/commands/changes.h"
#include "desktop/host/command_kit.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/git/runner.h"
#include "core/jsonio.h"
#include "core/machine/utf8.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace commands::links {

// Accepts 7 to 40 hex digits, so the text cannot be taken by git for an option, a branch path or a
// range. The loop reads unsigned chars because std::isxdigit is undefined for negative values.
bool commit_hash_ok(std::string_view hash) {
  if (hash.size() < 7 || hash.size() > 40) return false;
  for (unsigned char c : hash)
    if (!std::isxdigit(c)) return false;
  return true;
}

app::Reply git_commit(const std::string& cwd, const std::string& hash) {
  // Text that is no hash is an ordinary miss and gives null, not an error.
  if (!commit_hash_ok(hash)) return std::string("null");
  if (!commands::changes::local_folder(cwd)) return app::fail("cwd must be an absolute folder", "folder_missing");
  auto folder = paths::expand_home(cwd);
  // `^{commit}` follows a tag to its commit and makes git fail on a tree or a blob. The closing
  // "--" marks the word before it as a revision, never a file name.
  auto cmd = git::git_cmd(machine::Transport::local(), folder.native(),
                         {"show", "--no-color", "--stat=64,40", "--format=%h %s%n%an \u00B7 %ar", hash + "^{commit}", "--"});
  if (!cmd) return std::unexpected(cmd.error());
  // The summary is shown as it is; a commit whose listing runs longer is cut.
  process::RunOptions options;
  // 1 << 20 is 1,048,576 bytes.
  options.out_cap = 1 << 20;
  options.err = process::Stdio::null();
  auto out = process::run(std::move(*cmd), options);
  // Only a git that could not be started is reported as an error; an unknown hash or a folder
  // outside a repository ends in null below.
  if (!out && out.error().kind == process::Failure::Kind::not_started)
    return app::fail(out.error().message(), fault::Kind::not_installed);
  if (!out || !out->status.success()) return std::string("null");
  // The size limit can cut a character in half, so the bytes are made valid UTF-8 before they go
  // into JSON. The newline git ends with is trimmed next.
  std::string summary = text::lossy_utf8(out->out);
  while (!summary.empty() && std::isspace(static_cast<unsigned char>(summary.back()))) summary.pop_back();
  return jsonio::string_literal(summary);
}

app::Reply path_kinds(const std::vector<std::string>& list) {
  if (list.size() > MAX_KINDS) return app::fail("Too many paths", "invalid_input");
  jsonio::Json out = jsonio::Json::array();
  for (const auto& p : list) {
    auto path = paths::expand_home(p);
    std::error_code ec;
    // Follows symbolic links, so a link to a folder counts as a folder. The error_code form
    // reports failures without throwing.
    auto st = std::filesystem::status(path, ec);
    if (path.empty() || !path.native().starts_with('/') || ec || !std::filesystem::exists(st)) {
      // A null keeps the place: the reply has one element per path, in the order asked.
      out.push_back(nullptr);
      continue;
    }
    // Whatever exists and is not a folder counts as "file", sockets and devices included.
    out.push_back(std::filesystem::is_directory(st) ? "dir" : "file");
  }
  return jsonio::compact(out);
}

namespace {

namespace fs = std::filesystem;

// `id` is compared with the user's choice, `name` is shown, `entry` looks up the desktop entry and
// `command` is the file name searched for. `goto_style` says that the tool is started with "-r"
// and "-g".
struct Known {
  std::string_view id, name, entry, command;
  bool goto_style;
};

// The order is the preference for "auto": the first row with a tool present wins.
constexpr Known KNOWN[] = {
    {"vscode", "VS Code", "code", "code", true},
    {"cursor", "Cursor", "cursor", "cursor", true},
    {"zed", "Zed", "dev.zed.Zed", "zed", false},
    {"sublime", "Sublime Text", "sublime_text", "subl", false},
};

// Follows links; a missing or unreadable path is false rather than an exception.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The absolute folders of PATH; empty and relative pieces name the current folder and are
// never searched.
std::vector<fs::path> path_dirs() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  if (!path) return dirs;
  std::string_view rest = path;
  // A PATH of "/usr/bin::bin:/opt" yields /usr/bin and /opt. The break has to come before
  // `remove_prefix`: npos + 1 wraps to 0, so the last piece would be read forever.
  while (true) {
    auto colon = rest.find(':');
    auto piece = rest.substr(0, colon);
    if (piece.starts_with('/')) dirs.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

// The tool an editor's desktop entry starts: its Exec's first word, absolute or found on PATH.
std::optional<fs::path> entry_tool(std::string_view entry_id) {
  auto entry = platform::launcher::find_entry(entry_id);
  if (!entry) return std::nullopt;
  // Relies on `find_entry` returning an entry whose `exec` has at least one word.
  const std::string& first = entry->exec.front();
  if (first.starts_with('/')) return fs::path(first);
  // A relative path such as "bin/code" would depend on the current folder, so it counts as not
  // found.
  if (first.find('/') != std::string::npos) return std::nullopt;
  for (const auto& dir : path_dirs())
    if (regular(dir / first)) return dir / first;
  return std::nullopt;
}

// "/usr/bin/vim" gives "vim", and a word without a slash comes back whole.
std::string last_component(std::string_view word) {
  auto slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Splits at whitespace only; quotes have no meaning, so a quoted program path with a space becomes
// two words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string valid = text::lossy_utf8(text);
  auto cps = machine::utf8::decode(valid);
  std::string word;
  for (char32_t cp : cps.value_or(std::vector<char32_t>{})) {
    if (machine::utf8::is_space(cp)) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      text::append_utf8(word, cp);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The word with every "{file}", "{line}" and "{col}" replaced in one pass from left to right,
// so text that a replacement brings in (a file name holding "{line}") is never read again.
std::string fill(std::string_view word, const std::string& file, const std::string& line, const std::string& col) {
  const std::pair<std::string_view, const std::string*> holes[] = {{"{file}", &file}, {"{line}", &line}, {"{col}", &col}};
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    bool filled = false;
    for (const auto& [hole, value] : holes) {
      if (word.substr(i).starts_with(hole)) {
        out += *value;
        i += hole.size();
        filled = true;
        break;
      }
    }
    if (!filled) out += word[i++];
  }
  return out;
}

}  // namespace

std::optional<Editor> find_editor(std::string_view choice) {
  for (const auto& row : KNOWN) {
    // A choice that is neither "auto" nor a listed id matches no row and ends in nullopt.
    if (choice != "auto" && choice != row.id) continue;
    // Within a row the desktop entry's tool comes first, then PATH in order, then /usr/local/bin.
    // All places of one row are tried before the next row.
    std::vector<fs::path> candidates;
    if (auto tool = entry_tool(row.entry)) candidates.push_back(*tool);
    for (const auto& dir : path_dirs()) candidates.push_back(dir / row.command);
    candidates.push_back(fs::path("/usr/local/bin") / row.command);
    for (const auto& c : candidates)
      if (regular(c)) return Editor{c.string(), std::string(row.name), row.goto_style};
  }
  return std::nullopt;
}

std::vector<std::string> custom_args(std::string_view command, const std::string& file, std::uint32_t line,
                                     std::uint32_t col) {
  auto out = words(command);
  const std::string line_text = std::to_string(line), col_text = std::to_string(col);
  for (auto& w : out) w = fill(w, file, line_text, col_text);
  // Looks at the command as written, not at the filled words; without the placeholder the file
  // goes last.
  if (command.find("{file}") == std::string_view::npos) out.push_back(file);
  return out;
}

std::optional<platform::launcher::Entry> owner_for(const std::optional<std::string>& path, bool has_line) {
  // A request with a line never goes to the default application, since `open_with` is given only
  // the file.
  if (has_line || !path) return std::nullopt;
  auto expanded = paths::expand_absolute(*path);
  if (!expanded) return std::nullopt;
  auto found = platform::launcher::default_app(expanded->native());
  if (!found) return std::nullopt;
  auto& [entry, mime] = *found;
  // Both must hold: the entry itself lists the file's type, and it is a text editor. A browser
  // that is the default for HTML but lacks the category is passed over.
  bool lists_type = std::find(entry.mime_types.begin(), entry.mime_types.end(), mime) != entry.mime_types.end();
  bool editor = std::find(entry.categories.begin(), entry.categories.end(), "TextEditor") != entry.categories.end();
  if (!lists_type || !editor) return std::nullopt;
  // `entry` is a reference into `found`, so without the move it would be copied.
  return std::move(entry);
}

app::Reply open_in_editor(const std::string& path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> col,
                          const std::string& editor, const std::optional<std::string>& command) {
  auto expanded = paths::expand_absolute(path);
  if (!expanded) return app::fail("Path must be absolute", "invalid_input");
  std::error_code ec;
  // Resolves links, so the checks below and the program started see the real file. It needs the
  // path to exist, which is why a missing file is told apart first.
  auto canonical = fs::canonical(*expanded, ec);
  if (ec == std::errc::no_such_file_or_directory) return app::fail(path + " does not exist", "not_found");
  if (ec) return app::fail(path + " cannot be opened: " + ec.message(), command_kit::unresolved_kind(ec));
  const std::string not_text = path + " is not a text file";
  if (!regular(canonical)) return app::fail(not_text, "invalid_input");
  if (auto in = fsutil::open_regular(canonical)) {
    char buf[8192];
    // Only the first 8192 bytes are examined, and a NUL byte among them marks the file as not
    // text. An empty file reads 0 bytes and passes.
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find('\0') != std::string_view::npos)
      return app::fail(not_text, "invalid_input");
  }
  const std::string file = text::lossy_utf8(canonical.native());

  std::vector<std::string> argv;
  if (auto owner = owner_for(path, line.has_value())) {
    auto opened = platform::launcher::open_with(*owner, file);
    if (!opened) return std::unexpected(opened.error());
    return std::string("null");
  }
  if (editor == "custom") {
    argv = custom_args(command.value_or(""), file, line.value_or(1), col.value_or(1));
    // An empty command leaves the file as the only word, and a command starting with "{file}" puts
    // it first; either way the document itself would be run as the program.
    if (argv.empty() || argv.front() == file)
      return app::fail("The editor command names no program: it needs one before {file}", "invalid_input");
  } else {
    auto found = find_editor(editor);
    if (!found)
      return app::fail("No editor was found on this computer: install a text editor and try again", "not_found");
    argv.push_back(found->tool);
    if (found->goto_style) argv.insert(argv.end(), {"-r", "-g"});
    std::string where = file;
    if (line) {
      where += ":" + std::to_string(*line);
      if (col) where += ":" + std::to_string(*col);
    }
    argv.push_back(std::move(where));
  }
  auto started = platform::launcher::spawn_detached(argv);
  if (!started) return std::unexpected(started.error());
  return std::string("null");
}

app::Reply editor_name(const std::string& editor, const std::optional<std::string>& command,
                       const std::optional<std::string>& path, std::optional<std::uint32_t> line) {
  // This choice has no editor name, so it is answered before the default application is
  // considered.
  if (editor == "finder") return std::string("null");
  if (!line && path) {
    if (auto owner = owner_for(path, false)) return jsonio::string_literal(text::lossy_utf8(owner->name));
  }
  if (editor == "custom") {
    // Only the program's own name is shown: "/usr/bin/vim +{line}" gives "vim".
    auto w = words(command.value_or(""));
    if (w.empty()) return std::string("null");
    return jsonio::string_literal(last_component(w.front()));
  }
  auto found = find_editor(editor);
  if (!found) return std::string("null");
  return jsonio::string_literal(found->name);
}

}  // namespace commands::links

// ---- this area's commands: argument structs and handlers ----

namespace commands::links::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::on;
using command_kit::null_reply;

struct GitCommit {
  std::string cwd, hash;
};
Reply git_commit(Ctx&, const GitCommit& a) { return links::git_commit(a.cwd, a.hash); }
// Answers a malformed hash with the same null as `git_commit` itself, before the handler's work.
std::optional<Reply> git_commit_check(Ctx&, const GitCommit& a) {
  if (links::commit_hash_ok(a.hash)) return std::nullopt;
  return null_reply();
}

struct Paths {
  std::vector<std::string> paths;
};
Reply path_kinds(Ctx&, const Paths& a) { return links::path_kinds(a.paths); }
std::optional<Reply> path_kinds_check(Ctx&, const Paths& a) {
  // The same limit and message as in `path_kinds`; keep the two alike.
  if (a.paths.size() <= links::MAX_KINDS) return std::nullopt;
  return Reply(app::fail("Too many paths", "invalid_input"));
}

struct OpenInEditor {
  std::string path;
  // Absent values matter here: without a line the default application may be chosen, while a
  // custom command gets 1 for each.
  std::optional<std::uint32_t> line, col;
  std::string editor;
  std::optional<std::string> command;
};
Reply open_in_editor(Ctx&, const OpenInEditor& a) {
  return links::open_in_editor(a.path, a.line, a.col, a.editor, a.command);
}
struct EditorName {
  std::string editor;
  std::optional<std::string> command, path;
  std::optional<std::uint32_t> line;
};
Reply editor_name(Ctx&, const EditorName& a) { return links::editor_name(a.editor, a.command, a.path, a.line); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"git_commit", git_commit, git_commit_check>(),
    on<"open_in_editor", open_in_editor>(),
    on<"editor_name", editor_name>(),
    on<"path_kinds", path_kinds, path_kinds_check>(),
};
// Holds the handlers to the table's order at compile time, so a command cannot end up with its
// neighbour's handler.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::links::calls

std::span<const command_table::Handler> commands::links::Commands::handlers() { return calls::handlers; }
