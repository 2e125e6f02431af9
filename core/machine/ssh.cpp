/*
 * Builds the ssh command lines that run programs on other machines, without starting them. The
 * three builders share one path: the target is checked, `ssh` lays down the common options, and
 * then "--", the target and one string with the remote command are appended. The remote login
 * shell parses that string again, so the script and its arguments are quoted first. The control
 * folder is the only thing touched on disk, and a folder that cannot be used costs connection
 * sharing, not the command.
 */
#include "core/machine/ssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/text.h"

namespace machine::ssh {

// The assignment takes the exit status of `command -v`, so the fallback path is set only when the
// lookup fails. The fallback is not tested here; a missing file shows up when `exec` fails.
const std::string_view MULVO_PROBE = "h=$(command -v mulvo 2>/dev/null) || h=\"$HOME/.local/bin/mulvo\";";

// The loop stops at the first executable candidate, so the order is the preference. An empty
// `command -v` result fails `-x` and is passed over. If nothing matches, `h` still holds the last
// candidate, which is why `-x` is tested again after the loop.
const std::string_view VOSSALINE_PROBE =
    "for h in /Applications/Quillmore.app/Contents/MacOS/quillmore \"$(command -v quillmore 2>/dev/null)\" "
    "\"$HOME/.local/bin/quillmore\" /Applications/Quillmore.app/Contents/MacOS/vossaline \"$(command -v "
    "vossaline 2>/dev/null)\" \"$HOME/.local/bin/vossaline\" /Applications/Vossaline.app/Contents/MacOS/vossaline; "
    "do [ -x \"$h\" ] && break; done; [ -x \"$h\" ] || { echo \"$h: not found\" >&2; exit 127; };";

namespace {

constexpr std::string_view APP_SESSION = "quillmore";

bool allowed_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
         c == '.' || c == ':' || c == '@' || c == '_';
}

// The script that runs `program` (found by `probe`) with `args`.
std::string exec_script(std::string_view probe, const std::vector<std::string>& args) {
  // `exec` replaces the shell, so the program's own exit status becomes that of the remote
  // command.
  return std::string(probe) + " exec \"$h\" " + quote(args);
}

}  // namespace

std::expected<void, mulvo::Error> check_target(std::string_view target) {
  auto refuse = [&] {
    return std::unexpected(err("invalid ssh target " + text::quoted(target), fault::Kind::invalid_input));
  };
  if (target.size() > 255) return refuse();
  std::string_view rest = target;
  if (rest.starts_with("ssh://")) rest.remove_prefix(6);
  if (rest.empty() || rest.front() == '-') return refuse();
  for (char c : rest)
    if (!allowed_byte(c)) return refuse();
  return {};
}

std::string quote(std::string_view text) { return text::shell_quote(text); }

std::string quote(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += quote(words[i]);
  }
  return out;
}

std::filesystem::path control_dir() {
  std::string base = "/tmp";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    std::string_view v(xdg);
    // ssh expands "%" in ControlPath, so a folder containing one would name another place. With 40
    // bytes here the socket path is at most 40 + 8 + 10 + 1 + 16 = 75 bytes, below the limit of 80
    // in `ssh`.
    if (!v.empty() && v.size() <= 40 && v.front() == '/' && v.find('%') == std::string_view::npos) base = v;
  }
  return std::filesystem::path(base) / fmt::format("qm-ssh-{}", ::geteuid());
}

std::filesystem::path control_path(const std::filesystem::path& dir, std::string_view target) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(target.data()), target.size(), digest);
  std::string name;
  for (int i = 0; i < 8; ++i) name += fmt::format("{:02x}", digest[i]);
  return std::filesystem::path(dir.string() + "/" + name);
}

process::Command ssh(std::string_view target) {
  process::Command c("ssh", {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=5",
                             "-o", "ServerAliveCountMax=2"});
  // The result of mkdir is ignored because the folder normally exists from an earlier call; the
  // check below decides whether it is used.
  std::filesystem::path dir = control_dir();
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder is refused, as is a
  // folder of another user. The command is then returned without sharing.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return c;
  ::chmod(dir.c_str(), 0700);
  std::filesystem::path socket = control_path(dir, target);
  // Unix socket paths are limited to about 100 bytes, and ssh adds a temporary suffix while
  // creating the socket.
  if (socket.native().size() > 80) return c;
  // The first connection becomes the master, later ones reuse it, and it lingers for 60 seconds
  // after the last one closes.
  for (std::string opt : {std::string("ControlMaster=auto"), std::string("ControlPersist=60"),
                          "ControlPath=" + socket.native()}) {
    c.arg("-o");
    c.arg(std::move(opt));
  }
  return c;
}

std::expected<process::Command, mulvo::Error> command(std::string_view target, std::string_view session,
                                                      const std::vector<std::string>& args) {
  if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
  process::Command c = ssh(target);
  c.arg("--");
  c.arg(std::string(target));
  // The session becomes an argument of the remote program, so a bad name ends the build here.
  if (auto valid = mulvo::validate_session(session); !valid) return std::unexpected(valid.error());
  std::vector<std::string> words{"--session", std::string(session)};
  if (session == APP_SESSION) words.emplace_back("transport");
  words.insert(words.end(), args.begin(), args.end());
  std::string_view probe = session == APP_SESSION ? VOSSALINE_PROBE : MULVO_PROBE;
  // Two layers of quoting: the inner one protects each argument from /bin/sh, the outer one hands
  // the whole script through the login shell as one word.
  c.arg("/bin/sh -c " + quote(exec_script(probe, words)));
  c.in = process::Stdio::null();
  return c;
}

std::expected<process::Command, mulvo::Error> vossaline(std::string_view target,
                                                        const std::vector<std::string>& args) {
  if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
  process::Command c = ssh(target);
  c.arg("--");
  c.arg(std::string(target));
  c.arg("/bin/sh -c " + quote(exec_script(VOSSALINE_PROBE, args)));
  c.in = process::Stdio::null();
  return c;
}

std::expected<process::Command, mulvo::Error> sh(std::string_view target, std::string_view script,
                                                 const std::vector<std::string>& args) {
  if (auto ok = check_target(target); !ok) return std::unexpected(ok.error());
  process::Command c = ssh(target);
  c.arg("--");
  c.arg(std::string(target));
  // The word "sh" becomes `$0`, so the first of `args` is `$1` in the script.
  c.arg("/bin/sh -c " + quote(script) + " sh " + quote(args));
  return c;
}

}  // namespace machine::ssh
