/*
 * Turns launch requests into child processes whose standard streams are on the null device.
 * Opening, revealing and text go through run_waited, which blocks until the tool ends; an
 * application's command is built by entry_argv and started by spawn_detached, which does not wait
 * for it. Finding the default application chains two xdg-mime questions into find_entry, which
 * walks the application folders and parses candidates with read_entry. Nothing is cached between
 * calls: folders and entries are read afresh on each lookup.
 */
#include "core/platform/launcher.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/codec.h"
#include "core/fsutil/read.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/process/child.h"

namespace platform::launcher {
namespace {

namespace fs = std::filesystem;

// Empty pieces are dropped, so "a;;b;" gives "a" and "b". application_dirs relies on this when it
// looks at the first character of a piece.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto at = text.find(sep);
    auto piece = text.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Exec= words: blanks separate, double quotes group, a backslash escapes inside quotes.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  // in_word is tracked apart from the word's length, so a pair of quotes with nothing between them
  // still counts as a word.
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it; an unclosed quote also ends here and keeps what it
  // gathered.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string status_text(const process::ExitStatus& s) { return "open exited with " + s.to_string(); }

// Starts `argv` and waits for it; with `judge` false its exit status is not examined.
std::expected<void, fault::Error> run_waited(const std::vector<std::string>& argv, bool judge = true) {
  // argv must hold at least the program: front() and begin() + 1 are undefined on an empty vector.
  process::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::null();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(cmd);
  if (!child) return fault::fail(fault::Kind::not_installed, child.error().message());
  auto status = child->wait();
  if (!status) return fault::fail(fault::Kind::other, status.error().message());
  if (judge && !status->success()) return fault::fail(fault::Kind::tool_failed, status_text(*status));
  return {};
}

// Runs xdg-mime with these arguments and returns its answer without trailing blanks and line ends.
// Empty output counts as no answer, like a failed run, so default_app never passes an empty type
// or id on.
std::optional<std::string> ask(const std::vector<std::string>& args) {
  process::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  options.out_cap = 4096;
  auto out = process::run(process::Command("xdg-mime", args), options);
  if (!out || !out->status.success()) return std::nullopt;
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const fs::path home = paths::home();
  // A relative XDG_DATA_HOME is treated like an unset one, and the folder under the home directory
  // is used instead.
  if (data_home && *data_home == '/')
    dirs.push_back(fs::path(data_home) / "applications");
  else if (home.is_absolute())
    dirs.push_back(home / ".local/share/applications");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (const auto& d : split(list, ':'))
    if (d.front() == '/') dirs.push_back(fs::path(d) / "applications");
  return dirs;
}

// The cap of a .desktop file: a few dozen lines, translations included.
constexpr std::size_t MAX_ENTRY_FILE = std::size_t{1} << 20;

// Keys are compared whole, so a translated "Name[de]" does not replace "Name". When a key is
// repeated in the group, the last line wins.
std::optional<Entry> read_entry(const fs::path& path) {
  auto bytes = fsutil::read_regular(path, MAX_ENTRY_FILE);
  if (!bytes) return std::nullopt;
  std::istringstream in(std::move(*bytes));
  Entry entry;
  entry.path = path;
  bool in_group = false, has_exec = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Any other group header switches reading off, so the Exec of a "[Desktop Action ...]" group
      // cannot replace the main command.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    // For a value of blanks alone, find_first_not_of returns npos and the erase empties the value.
    if (!value.empty() && value.front() == ' ') value.erase(0, value.find_first_not_of(' '));
    if (key == "Name") entry.name = value;
    else if (key == "Exec") {
      entry.exec = exec_words(value);
      has_exec = !entry.exec.empty();
    } else if (key == "MimeType") entry.mime_types = split(value, ';');
    else if (key == "Categories") entry.categories = split(value, ';');
  }
  if (!has_exec) return std::nullopt;
  return entry;
}

std::optional<Entry> find_entry(std::string_view id) {
  // A slash would let the id reach outside the application folder it is joined to.
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  std::string file(id);
  if (!file.ends_with(".desktop")) file += ".desktop";
  for (const auto& dir : application_dirs()) {
    std::error_code ec;
    // A file that read_entry rejects does not end the search; the same id is then tried in the
    // next folder.
    if (fs::is_regular_file(dir / file, ec))
      if (auto e = read_entry(dir / file)) return e;
  }
  return std::nullopt;
}

// With /tmp/a.txt, the words "app", "-n", "%F" become app, -n, /tmp/a.txt, while "--file=%f" stays
// one argument, --file=/tmp/a.txt. The file is never split, even when its name contains blanks.
std::vector<std::string> entry_argv(const Entry& entry, const std::string& file) {
  std::vector<std::string> argv;
  bool placed = false;
  for (const auto& word : entry.exec) {
    if (word == "%f" || word == "%F" || word == "%u" || word == "%U") {
      argv.push_back(file);
      placed = true;
      continue;
    }
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // A percent sign at the very end of a word has no code after it and is kept as it stands.
      if (word[i] != '%' || i + 1 >= word.size()) {
        out += word[i];
        continue;
      }
      char code = word[++i];
      if (code == '%') out += '%';
      else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
        out += file;
        placed = true;
      }
    }
    // A word that held nothing but a dropped code, such as "%i", adds no argument instead of an
    // empty one.
    if (!out.empty()) argv.push_back(std::move(out));
  }
  if (!placed) argv.push_back(file);
  return argv;
}

std::expected<void, fault::Error> spawn_detached(const std::vector<std::string>& argv) {
  // This check must come before the command is built, which takes front() and begin() + 1 of the
  // vector.
  if (argv.empty()) return fault::fail(fault::Kind::invalid_input, "No editor command");
  process::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.in = process::Stdio::null();
  cmd.out = process::Stdio::null();
  cmd.err = process::Stdio::null();
  auto child = process::Child::spawn(cmd);
  if (!child) return fault::fail(fault::Kind::not_installed, child.error().message());
  try {
    // Detached on purpose: the started program may outlive this call by hours; the thread owns
    // the process only to reap it when it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  } catch (...) {
    // Without a thread the child is reaped by its owner's destructor, which ends it: report it.
    return fault::fail(fault::Kind::busy, "failed to spawn thread");
  }
  return {};
}

std::expected<void, fault::Error> open(const std::string& target) { return run_waited({"xdg-open", target}); }

std::expected<void, fault::Error> open_text(const std::string& path) { return run_waited({"xdg-open", path}, false); }

std::expected<void, fault::Error> reveal(const std::string& path) {
  const std::string uri = "file://" + codec::uri_path(path);
  auto shown = run_waited({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                           "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                           "['" + uri + "']", "''"});
  // Whatever made gdbus fail, whether it is missing or no file manager answered, its error is
  // dropped and the caller sees the result of opening the parent folder.
  if (shown) return {};
  return open(fs::path(path).parent_path().string());
}

std::expected<void, fault::Error> open_with(const Entry& app, const std::string& file) {
  auto argv = entry_argv(app, file);
  return spawn_detached(argv);
}

// Goes from file to MIME type to desktop id to entry, stopping at the first step without an
// answer. The two questions have separate deadlines of five seconds, so the call can block for
// about ten.
std::optional<std::pair<Entry, std::string>> default_app(const std::string& file) {
  auto mime = ask({"query", "filetype", file});
  if (!mime) return std::nullopt;
  auto id = ask({"query", "default", *mime});
  if (!id) return std::nullopt;
  // The id may already end in ".desktop"; find_entry adds the suffix only when it is absent.
  auto entry = find_entry(*id);
  if (!entry) return std::nullopt;
  return std::pair{std::move(*entry), std::move(*mime)};
}

}  // namespace platform::launcher
