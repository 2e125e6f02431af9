// The path operations pages may call: lexical rules on "/" paths as script code knows them
// (normalize, join, resolve, dirname, extname, basename) and the folders a page can ask for by
// number (the user's folders, the application's own folders under the XDG bases). Pure text
// work: nothing here reads or creates a folder, except the user-dirs file that names the
// user's folders.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace path_rules {

// "." and ".." resolved lexically, repeated separators folded; a leading ".." of a relative path
// stays, ".." above the root is dropped; a trailing "/" is kept; "" gives ".".
std::string normalize(std::string_view path);

// The non-empty parts joined with "/" and normalized; "." when nothing is left.
std::string join(const std::vector<std::string>& parts);

// The parts resolved right to left against `cwd` until one is absolute, normalized, without a
// trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);

// The folder part, trailing separators ignored ("/a/b/" gives "/a", "a" gives ""). Error "the
// path has no parent" for "/" and "".
std::expected<std::string, std::string> dirname(std::string_view path);

// The text after the last "." of the file name ("a.tar.gz" gives "gz"); error "the path has no
// extension" when the name has none (".bashrc", "a") or there is no file name.
std::expected<std::string, std::string> extname(std::string_view path);

// The file name, with `ext` removed from its end when it ends so; error "the path has no file
// name" for "/", "" and names that end in "..".
std::expected<std::string, std::string> basename(std::string_view path, const std::optional<std::string>& ext);

bool is_absolute(std::string_view path);

// What the folder rules read: an environment variable (none when unset or empty) and the text
// of a file (none when it cannot be read).
struct Env {
  std::function<std::optional<std::string>(const char*)> var;
  std::function<std::optional<std::string>(const std::string&)> file;
  std::string executable_dir;  // the folder of the running program
  std::string identifier;      // the application's identifier, the name of its own folders
};

// The process's environment and files.
Env system_env(std::string executable_dir, std::string identifier);

// The folder numbered `directory` (1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 documents,
// 7 downloads, 8 pictures, 9 public, 10 videos, 11 resources, 12 temporary files, 13 to 17 the
// application's config, data, local data, cache and log folders, 18 desktop, 19 executables,
// 20 fonts, 21 home, 22 runtime, 23 templates), with `path` joined below it. The user's folders
// come from user-dirs.dirs, else the usual name under the home folder. Errors: "unknown path"
// when the folder cannot be known (no home, no runtime folder, a number out of range); "the
// path must stay inside the folder" for a `path` that is absolute or climbs out with "..".
std::expected<std::string, std::string> resolve_directory(int directory, const std::optional<std::string>& path,
                                                          const Env& env);

}  // namespace path_rules
