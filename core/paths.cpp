/*
 * Derives folder and file paths from the environment and from the kernel's link to the running
 * program, and the login name from the environment or the password database. expand_home is the
 * one place that interprets "~": comma_list and expand_absolute pass their text through it, and
 * both it and data_dir build on home.
 */
#include "core/paths.h"

#include "core/text.h"

#include <climits>
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace paths {
namespace {

constexpr std::string_view kDataFolder = "Library/Application Support/Vossaline";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The path by which the running program was started, as the kernel knows it.
std::optional<std::filesystem::path> executable_path() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    // readlink adds no terminator and cuts a long target without an error, so a result that fills
    // the buffer may be incomplete; the buffer is then doubled and the link read again.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::filesystem::path data_dir() {
  if (auto override_dir = env("VOSSALINE_HOME"); override_dir && !override_dir->empty())
    return std::filesystem::path(*override_dir);
  return home() / kDataFolder;
}

std::filesystem::path home() { return std::filesystem::path(env("HOME").value_or("")); }

std::optional<std::string> login_name() {
  if (auto user = env("USER"); user && !user->empty() && text::valid_utf8(*user)) return user;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 with found left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return std::nullopt;
  // pw_name points into buffer, so the name is copied before buffer goes out of scope.
  std::string name = found->pw_name;
  if (name.empty() || !text::valid_utf8(name)) return std::nullopt;
  return name;
}

std::filesystem::path expand_home(std::string_view text) {
  if (text == "~") return home();
  if (text.size() > 1 && text.starts_with("~/")) return home() / text.substr(2);
  return std::filesystem::path(text);
}

std::vector<std::filesystem::path> comma_list(std::string_view text) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  // For "a, ~/b" start goes 0, 2, 7: the pieces are "a" and "~/b", and 7 is past the length 6,
  // which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!piece.empty()) out.push_back(expand_home(piece));
  }
  return out;
}

std::optional<std::filesystem::path> expand_absolute(std::string_view text) {
  auto expanded = expand_home(text);
  // Without HOME, "~/x" expands to the relative path "x" and so gives none here.
  if (expanded.empty() || !expanded.native().starts_with('/')) return std::nullopt;
  return expanded;
}

std::optional<std::filesystem::path> bundled_binary(std::string_view name) {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  // With a null second argument realpath allocates the result, which must be released with free
  // once it is copied.
  char* resolved = realpath(exe->c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path real(resolved);
  std::free(resolved);
  if (!real.has_parent_path() || real.parent_path() == real) return std::nullopt;
  std::filesystem::path candidate = real.parent_path() / name;
  struct stat st {};
  if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace paths
