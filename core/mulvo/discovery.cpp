/*
 * Works out where the multiplexer's executable, sockets and manifest file are, and builds the
 * command that starts it. The paths for sockets, settings and the manifest hang off the home
 * folder, read from the environment at each call. Both discover and bundled begin with sidecar,
 * whose result may name a file that does not exist, so they test it before returning it. The
 * command builder asks for the sidecar again, to decide whether the child gets a changed PATH.
 */
#include "core/mulvo/discovery.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

extern char** environ;

#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/text.h"
#include "mulvo_agy_manifest.h"
#include "core/paths.h"

namespace mulvo {

namespace {

// Copies the value at once, since a later change to the environment may invalidate the buffer
// getenv returns. Unset gives none but set and empty gives an empty string, so callers that care
// test for both.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_or_empty() { return std::filesystem::path(env("HOME").value_or("")); }

// stat follows symbolic links, so a link to a regular file passes, while a folder, a dangling link
// or any failure of stat gives false.
bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Plain ranges do not depend on the locale, and no byte of a multi-byte UTF-8 character falls
// inside them.
bool allowed_session_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The running program's own file with every symbolic link resolved.
std::optional<std::filesystem::path> real_executable() {
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing.
  auto real = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return real;
}

// Two paths name the same file when their non-empty components match, so repeated and
// trailing separators do not matter.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Skips empty components: "/a//b/" and "/a/b" both come out as "/", "a", "b". The comparison is
  // on text alone, so links and ".." are not resolved.
  auto next = [](auto it, auto end) {
    while (it != end && it->empty()) ++it;
    return it;
  };
  auto ia = next(a.begin(), a.end()), ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(++ia, a.end());
    ib = next(++ib, b.end());
  }
  // Both paths must be used up, otherwise "/a" would match "/a/b".
  return ia == a.end() && ib == b.end();
}

}  // namespace

std::filesystem::path config_home() { return home_or_empty() / ".config/quillmore"; }

std::filesystem::path state_home() { return home_or_empty() / ".local/state/quillmore"; }

Result<void> validate_session(std::string_view name) {
  // The limit counts bytes. The two dot names pass the byte test but must be refused, because
  // socket_path uses the name as a folder: ".." would lead from sessions/ back to
  // mulvo/mulvo.sock, the default session's socket.
  bool ok = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name) ok = ok && allowed_session_byte(c);
  if (!ok) return std::unexpected(Error::invalid_session(std::string(name)));
  return {};
}

Result<std::string> app_session() {
  auto value = env("TAMBERLY_SESSION");
  if (!value || !text::valid_utf8(*value)) return std::string("quillmore");
  // "default" is a valid name to validate_session, and socket_path maps it to the default socket,
  // so it needs a test of its own.
  if (*value == "default") return std::unexpected(Error::other("refusing to use the default Mulvo session"));
  if (auto ok = validate_session(*value); !ok) return std::unexpected(ok.error());
  return *value;
}

Result<std::filesystem::path> socket_path(std::optional<std::string_view> session) {
  if (!session || *session == "default") return config_home() / "mulvo" / "mulvo.sock";
  if (auto ok = validate_session(*session); !ok) return std::unexpected(ok.error());
  return config_home() / "mulvo" / "sessions" / std::string(*session) / "mulvo.sock";
}

std::optional<std::filesystem::path> sidecar() {
  if (auto beside = paths::bundled_binary("mulvo")) return beside;
  auto exe = real_executable();
  // A root path is its own parent, so there is no folder to look beside.
  if (!exe || !exe->has_parent_path() || exe->parent_path() == *exe) return std::nullopt;
  return exe->parent_path() / "mulvo";
}

Result<std::filesystem::path> discover() {
  if (auto candidate = sidecar(); candidate && regular_file(*candidate)) return *candidate;
  // A value here ends the search even when it names nothing; a wrong path then shows up when the
  // command is run.
  if (auto explicit_path = env("TAMBERLY_MULVO"); explicit_path && !explicit_path->empty())
    return std::filesystem::path(*explicit_path);
  std::filesystem::path installed = "/Applications/Quillmore.app/Contents/MacOS/mulvo";
  if (regular_file(installed)) return installed;
  std::string search = env("PATH").value_or("");
  size_t start = 0;
  // With "/a:/b" (size 5), start 0 takes "/a", start 3 takes "/b", and start 6 ends the loop. An
  // empty entry is not absolute and is passed over.
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::filesystem::path dir = search.substr(start, end - start);
    if (dir.is_absolute() && regular_file(dir / "mulvo")) return dir / "mulvo";
    start = end + 1;
  }
  return std::unexpected(Error::not_found());
}

Result<std::filesystem::path> bundled() {
  auto candidate = sidecar();
  if (!candidate || !regular_file(*candidate)) return std::unexpected(Error::not_found());
  return *candidate;
}

process::Command command(const std::filesystem::path& executable,
                         std::optional<std::string_view> session) {
  process::Command cmd(executable.string());
  // The multiplexer reads its own MULVO_* settings; none of the caller's may reach it.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view var(*entry);
    // The cleaned name serves only for the prefix test; removal gets the raw bytes, so that it
    // matches the variable as it really is. An entry without "=" is taken whole, as substr accepts
    // npos.
    std::string name = text::lossy_utf8(var.substr(0, var.find('=')));
    if (name.starts_with("MULVO_")) cmd.remove_env(std::string(var.substr(0, var.find('='))));
  }
  cmd.remove_env("NO_COLOR");
  if (session) {
    cmd.arg("--session");
    cmd.arg(std::string(*session));
  }
  cmd.set_env("QUILLMORE_MULVO_CONFIG_HOME", config_home().string());
  cmd.set_env("QUILLMORE_MULVO_STATE_HOME", state_home().string());
  // Comparing by component lets a path with a doubled separator still count as the sidecar. Any
  // other executable keeps the PATH it inherits.
  if (auto own = sidecar(); own && same_components(*own, executable)) {
    std::string folder = executable.parent_path().string();
    // A colon separates PATH entries and cannot be escaped: "/opt/a:b" would be read as "/opt/a"
    // and "b". PATH is left alone for such a folder.
    if (folder.find(':') == std::string::npos)
      cmd.set_env("PATH", folder + ":" + env("PATH").value_or(""));
  }
  cmd.in = process::Stdio::null();
  return cmd;
}

std::filesystem::path manifest_path() {
  return config_home() / "mulvo" / "agent-detection/agy.toml";
}

std::string_view manifest_text() { return mulvo_agy_manifest; }

bool sync_manifests() {
  auto path = manifest_path();
  {
    // Anything larger than the manifest this program carries cannot be it.
    auto current = fsutil::read_regular(path, manifest_text().size());
    if (current && text::valid_utf8(*current) && *current == manifest_text()) return false;
  }
  // The config home holds the sessions' sockets: private, also when an earlier copy left it open.
  if (!fsutil::make_private_dir(config_home()) || !fsutil::create_private_dirs(path.parent_path())) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(manifest_text().data(), static_cast<std::streamsize>(manifest_text().size()));
  // Buffered bytes may reach the file only on close, so the stream is closed before its state is
  // tested; a full disk may not show until then.
  out.close();
  return !out.fail();
}

}  // namespace mulvo
