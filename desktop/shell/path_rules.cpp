/*
 * Works out paths as text and maps folder numbers to places on disk. Normalizing splits a path
 * into segments and rebuilds it, and joining and resolving both end there; the functions that take
 * a path apart trim its end first and keep the rest as written. A folder request goes from its
 * number to an environment variable, the user-dirs file or a default under the home folder, and
 * only then is the page's own path checked and appended. The environment and files are reached
 * only through the Env passed in, and failures come back as values with a message.
 */
#include "desktop/shell/path_rules.h"
#include "core/fsutil/read.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace path_rules {
namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b"; a caller that cares about the leading
// or trailing "/" must look at the path itself. The views point into `path` and must not outlive
// it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path without trailing separators and trailing "/." steps; "/" stays "/".
std::string_view trimmed(std::string_view path) {
  // Both endings are tested again after each cut, so mixed ones go too: "a/.//" becomes "a/./",
  // then "a/.", then "a".
  while (path.size() > 1) {
    if (path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  return path;
}

std::optional<std::string> file_name(std::string_view path) {
  path = trimmed(path);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A final ".." names a folder above and not an entry, so "a/.." has no file name, while "a/b/."
  // has been trimmed to "b".
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  // The segments lose the outer separators, so both facts are noted before splitting.
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> out;
  for (auto seg : segments(path)) {
    if (seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be cancelled; a ".." already kept must stay. In "a/../../b" the first
      // ".." removes "a", the second is kept, and the result is "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string body;
  for (auto seg : out) {
    if (!body.empty()) body += '/';
    body += seg;
  }
  // The bare root gets no second "/", so "/a/../" gives "/" and not "//".
  if (absolute) return body.empty() ? "/" : "/" + body + (trailing ? "/" : "");
  // A relative path that cancels out still names the current folder: "a/.." gives "." and "a/../"
  // gives "./".
  if (body.empty()) body = ".";
  return trailing ? body + "/" : body;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    // An absolute later part does not start over as it does in resolve: "a" and "/b" give "a/b".
    joined += p;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  // The walk stops at the first absolute part from the right: for "/x", "/a", "b" it builds "b",
  // then "/a/b", and never reads "/x".
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = it->front() == '/';
  }
  // The result is absolute only if `cwd` is. With no usable parts it is `cwd` itself, normalized.
  if (!absolute) resolved = std::string(cwd) + (resolved.empty() ? "" : "/" + resolved);
  std::string out = normalize(resolved);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<std::string, std::string> dirname(std::string_view path) {
  path = trimmed(path);
  if (path.empty() || path == "/") return std::unexpected(std::string("the path has no parent"));
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Cutting before the slash would leave nothing for "/a", so the root is returned by name.
  if (slash == 0) return std::string("/");
  // The second trim removes doubled separators before the last name: "a//b" gives "a".
  return std::string(trimmed(path.substr(0, slash)));
}

std::expected<std::string, std::string> extname(std::string_view path) {
  auto name = file_name(path);
  if (name) {
    auto dot = name->rfind('.');
    // A dot at position 0 marks a hidden file, not an extension. A name ending in a dot, such as
    // "a.", succeeds with an empty extension.
    if (dot != std::string::npos && dot > 0) return name->substr(dot + 1);
  }
  return std::unexpected(std::string("the path has no extension"));
}

std::expected<std::string, std::string> basename(std::string_view path, const std::optional<std::string>& ext) {
  auto name = file_name(path);
  if (!name) return std::unexpected(std::string("the path has no file name"));
  // `ext` is compared as plain text, so the dot belongs in it: "a.txt" with ".txt" gives "a", with
  // "txt" it gives "a.".
  if (ext && !ext->empty() && name->ends_with(*ext)) name->resize(name->size() - ext->size());
  return *name;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Env system_env(std::string executable_dir, std::string identifier) {
  Env env;
  env.var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    // The text is copied at once, because a later change to the environment may invalidate the
    // pointer.
    return std::string(v);
  };
  env.file = [](const std::string& path) -> std::optional<std::string> {
    // Settings files of a few lines (user-dirs.dirs).
    auto text = fsutil::read_regular(path, std::size_t{1} << 20);
    if (!text) return std::nullopt;
    return std::move(*text);
  };
  env.executable_dir = std::move(executable_dir);
  env.identifier = std::move(identifier);
  return env;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else `fallback` under home.
std::optional<std::string> base(const Env& env, const char* variable, const char* fallback) {
  // A relative value is treated as if the variable were unset.
  if (auto v = env.var(variable); v && is_absolute(*v)) return *v;
  auto home = env.var("HOME");
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

// A user folder from user-dirs.dirs (`XDG_<key>_DIR="$HOME/…"` or an absolute path), else
// `fallback` under the home folder.
std::optional<std::string> user_dir(const Env& env, std::string_view key, const char* fallback) {
  // The home folder is needed even when the file holds an absolute path, so without HOME no user
  // folder is known.
  auto home = env.var("HOME");
  if (!home) return std::nullopt;
  if (auto config = base(env, "XDG_CONFIG_HOME", ".config")) {
    if (auto text = env.file(*config + "/user-dirs.dirs")) {
      const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        // The key must start the line, which also skips comment lines beginning with "#".
        if (!line.starts_with(prefix)) continue;
        std::string value = line.substr(prefix.size());
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // "$HOME" is five characters long, so "$HOME/Musik" with the home folder /home/u becomes
        // "/home/u/Musik".
        if (value.starts_with("$HOME")) value = *home + value.substr(5);
        // A value that is still relative is passed over and the search goes on; the first absolute
        // one wins.
        if (is_absolute(value)) return normalize(value);
      }
    }
  }
  return *home + "/" + fallback;
}

std::optional<std::string> folder(int directory, const Env& env) {
  const std::string id = "/" + env.identifier;
  // Passes a missing base through as missing, so `rest` is never returned as a path of its own.
  auto under = [](std::optional<std::string> b, const std::string& rest) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    return *b + rest;
  };
  switch (directory) {
    case 1: return user_dir(env, "MUSIC", "Music");
    case 2: return base(env, "XDG_CACHE_HOME", ".cache");
    case 3: return base(env, "XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return base(env, "XDG_DATA_HOME", ".local/share");
    case 6: return user_dir(env, "DOCUMENTS", "Documents");
    case 7: return user_dir(env, "DOWNLOAD", "Downloads");
    case 8: return user_dir(env, "PICTURES", "Pictures");
    case 9: return user_dir(env, "PUBLICSHARE", "Public");
    case 10: return user_dir(env, "VIDEOS", "Videos");
    case 11:
      if (env.executable_dir.empty()) return std::nullopt;
      // Normalizing folds the step up: /usr/bin leads into /usr/lib.
      return normalize(env.executable_dir + "/../lib/tamberly");
    case 12: return env.var("TMPDIR").value_or("/tmp");
    case 13: return under(base(env, "XDG_CONFIG_HOME", ".config"), id);
    case 14:
    case 15: return under(base(env, "XDG_DATA_HOME", ".local/share"), id);
    case 16: return under(base(env, "XDG_CACHE_HOME", ".cache"), id);
    case 17: return under(base(env, "XDG_CONFIG_HOME", ".config"), id + "/logs");
    case 18: return user_dir(env, "DESKTOP", "Desktop");
    case 19: {
      if (auto bin = env.var("XDG_BIN_HOME"); bin && is_absolute(*bin)) return *bin;
      // The folder beside the data folder is the second choice: /home/u/.local/share gives
      // /home/u/.local/bin.
      if (auto data = env.var("XDG_DATA_HOME"); data && is_absolute(*data)) return normalize(*data + "/../bin");
      return under(env.var("HOME"), "/.local/bin");
    }
    case 20: return under(base(env, "XDG_DATA_HOME", ".local/share"), "/fonts");
    case 21: return env.var("HOME");
    case 22: {
      auto run = env.var("XDG_RUNTIME_DIR");
      if (run && is_absolute(*run)) return run;
      return std::nullopt;
    }
    case 23: return user_dir(env, "TEMPLATES", "Templates");
    default: return std::nullopt;
  }
}

}  // namespace

std::expected<std::string, std::string> resolve_directory(int directory, const std::optional<std::string>& path,
                                                          const Env& env) {
  auto dir = folder(directory, env);
  if (!dir) return std::unexpected(std::string("unknown path"));
  if (!path || path->empty()) return *dir;
  // Normalizing first moves any climb to the front, where one look finds it: "a/../b" becomes "b"
  // and passes, "a/../../b" becomes "../b" and is refused. Testing for ".." alone or "../" still
  // lets a name like "..notes" through.
  const std::string rest = normalize(*path);
  if (is_absolute(*path) || rest == ".." || rest.starts_with("../"))
    return std::unexpected(std::string("the path must stay inside the folder"));
  // A path that cancels out, such as "a/.." or "a/../", means the folder itself, so no "/." is
  // appended.
  if (rest == "." || rest == "./") return *dir;
  return *dir + "/" + rest;
}

}  // namespace path_rules
