#include "core/machine/authkeys.h"

#include <fcntl.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil/lock.h"
#include "core/machine/child_io.h"
#include "core/machine/ssh.h"
#include "core/machine/utf8.h"
#include "core/paths.h"
#include "core/text.h"

namespace machine::authkeys {

const std::string_view INSTALL_SCRIPT =
    "umask 077; mkdir -p \"$HOME/.ssh\" && f=\"$HOME/.ssh/authorized_keys\" && IFS= read -r l && touch "
    "\"$f\" || exit 1\n"
    "grep -qxF -- \"$l\" \"$f\" || { [ -s \"$f\" ] && [ -n \"$(tail -c1 \"$f\")\" ] && echo >> \"$f\"; "
    "printf '%s\\n' \"$l\" >> \"$f\"; }";

// The file is left alone when it holds no matching line, and also when it cannot be read or
// filtered: a grep that fails must never turn into an empty authorized_keys. grep reads the file
// as text (-a) whatever bytes it holds: as binary, a line that is not valid in the locale's
// encoding would be dropped, and after a NUL byte nothing would be copied at all. The copy back keeps
// the file's inode, mode and owner; when it fails the remaining lines stay in the temporary file
// and the message names it.
const std::string_view STRIP_SCRIPT =
    "f=\"$HOME/.ssh/authorized_keys\"; [ -f \"$f\" ] || exit 0; grep -qaF -- \"$1\" \"$f\"; s=$?; "
    "[ \"$s\" -eq 1 ] && exit 0; [ \"$s\" -eq 0 ] || { echo \"cannot read $f\" >&2; exit 1; }\n"
    "t=$(mktemp) || exit 1; grep -vaF -- \"$1\" \"$f\" > \"$t\"; [ \"$?\" -le 1 ] || { rm -f \"$t\"; "
    "echo \"cannot filter $f\" >&2; exit 1; }; cat \"$t\" > \"$f\" || { echo \"cannot rewrite $f; its "
    "remaining lines are in $t\" >&2; exit 1; }; rm -f \"$t\"";

namespace {

constexpr std::string_view TAILNET_RANGE = "100.64.0.0/10";
constexpr std::string_view PATH_REFUSED = "quillmore path can't go in authorized_keys";

std::optional<std::string> quote_path(std::string_view path) {
  if (!utf8::decode(path)) return std::nullopt;
  if (path.find_first_of("\"\\\n") != std::string_view::npos) return std::nullopt;
  return text::shell_quote(path);
}

bool is_key_body_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool is_fingerprint(std::string_view fp) {
  if (!fp.starts_with("SHA256:") || fp.size() == 7) return false;
  for (char c : fp.substr(7))
    if (!is_key_body_byte(c)) return false;
  return true;
}

bool is_key(std::string_view key) {
  auto parsed = parse_pubkey(key);
  return parsed && *parsed == key;
}

// A `from=` list this system writes: the tailnet range, then maybe one IPv4 subnet.
bool is_from_list(std::string_view list) {
  if (!list.starts_with(TAILNET_RANGE)) return false;
  list.remove_prefix(TAILNET_RANGE.size());
  if (list.empty()) return true;
  if (list.size() < 2 || list.front() != ',') return false;
  for (char c : list.substr(1))
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '/')) return false;
  return true;
}

// `restrict,from="<from>" <key> vossaline:<fp> <name>`, as `device_line` writes it.
bool is_device_line(std::string_view line) {
  constexpr std::string_view head = "restrict,from=\"";
  if (!line.starts_with(head)) return false;
  line.remove_prefix(head.size());
  auto quote = line.find('"');
  if (quote == std::string_view::npos || !is_from_list(line.substr(0, quote))) return false;
  line.remove_prefix(quote + 1);
  if (!line.starts_with(' ')) return false;
  line.remove_prefix(1);
  constexpr std::size_t key_size = std::string_view("ssh-ed25519 ").size() + 68;
  if (line.size() < key_size || !is_key(line.substr(0, key_size))) return false;
  line.remove_prefix(key_size);
  constexpr std::string_view tag = " vossaline:";
  if (!line.starts_with(tag)) return false;
  line.remove_prefix(tag.size());
  auto blank = line.find(' ');
  if (blank == std::string_view::npos || !is_fingerprint(line.substr(0, blank))) return false;
  return validate_name(line.substr(blank + 1)).has_value();
}

}  // namespace

std::expected<void, mulvo::Error> check_strip_text(std::string_view text) {
  constexpr std::string_view tag = " vossaline:";
  constexpr std::string_view pairing = " vossaline-pair";
  bool ok = false;
  if (text.starts_with(tag) && text.ends_with(' ') && text.size() > tag.size() + 1)
    ok = is_fingerprint(text.substr(tag.size(), text.size() - tag.size() - 1));
  else if (text.ends_with(pairing))
    ok = is_key(text.substr(0, text.size() - pairing.size()));
  else
    ok = is_device_line(text);
  if (!ok)
    return std::unexpected(
        err("refusing to strip " + text::quoted(text) + ": not a line this system writes", fault::Kind::invalid_input));
  return {};
}

std::string device_tag(std::string_view fp) { return fmt::format(" vossaline:{} ", fp); }

std::string pairing_tag(std::string_view onetime_key) { return fmt::format("{} vossaline-pair", onetime_key); }

std::string from(const std::optional<std::string>& subnet) {
  std::string list(TAILNET_RANGE);
  if (subnet) list += "," + *subnet;
  return list;
}

std::string device_line(std::string_view pubkey, std::string_view fp, std::string_view name,
                        const std::optional<std::string>& subnet) {
  return fmt::format("restrict,from=\"{}\" {} vossaline:{} {}", from(subnet), pubkey, fp, name);
}

std::expected<std::string, mulvo::Error> onetime_line(std::string_view program, std::string_view data_dir,
                                                      std::string_view expiry, std::string_view pubkey,
                                                      const std::optional<std::string>& subnet) {
  auto home = quote_path(data_dir);
  if (!home) return std::unexpected(err(std::string(PATH_REFUSED)));
  auto prog = quote_path(program);
  if (!prog) return std::unexpected(err(std::string(PATH_REFUSED)));
  return fmt::format(
      "restrict,command=\"VOSSALINE_HOME={} {} pair accept\",expiry-time=\"{}\",from=\"{}\" {} vossaline-pair",
      *home, *prog, expiry, from(subnet), pubkey);
}

std::string expiry(std::chrono::system_clock::time_point instant) {
  std::time_t t = std::chrono::system_clock::to_time_t(instant);
  // to_time_t truncates toward zero; an instant before the epoch rounds down like the clock does.
  if (instant < std::chrono::system_clock::from_time_t(t)) --t;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

std::expected<std::string, mulvo::Error> parse_pubkey(std::string_view text) {
  auto w = words(text);
  if (w.size() >= 2 && w[0] == "ssh-ed25519" && w[1].size() == 68) {
    bool ok = true;
    for (char c : w[1]) ok = ok && is_key_body_byte(c);
    if (ok) return "ssh-ed25519 " + std::string(w[1]);
  }
  return std::unexpected(err("expected an ssh-ed25519 public key", fault::Kind::invalid_input));
}

std::expected<void, mulvo::Error> validate_name(std::string_view name) {
  auto refused = [&] {
    return std::unexpected(err("invalid device name " + text::quoted(name), fault::Kind::invalid_input));
  };
  auto chars = utf8::decode(name);
  if (!chars) return refused();
  if (utf8::trim(name).empty()) return refused();
  if (chars->size() > 64) return refused();
  for (char32_t c : *chars)
    if (utf8::is_control(c)) return refused();
  if (name.find("vossaline") != std::string_view::npos) return refused();
  return {};
}

}  // namespace machine::authkeys

// The parts that run children: ssh-keygen for fingerprints, and the two scripts.
namespace machine::authkeys {

namespace {

std::mutex FINGERPRINTS_MU;
std::map<std::string, std::string, std::less<>> FINGERPRINTS;

// This Mac's ~/.ssh held locked (flock on the folder itself) while a script changes the file in
// it: a strip copies the remaining lines back over the file, and a line another of our writers
// appended meanwhile would be lost. A missing folder holds no file to strip and is left to the
// install script to make; one that cannot be locked (a file system without locks) is left to the
// scripts as before; a holder that keeps it past 3 s makes the change fail as busy.
std::expected<std::optional<fsutil::FileLock>, mulvo::Error> lock_ssh_folder() {
  const std::filesystem::path folder = paths::home() / ".ssh";
  fsutil::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::optional<fsutil::FileLock>{};
  auto held = fsutil::FileLock::lock(std::move(fd),
                                     fsutil::LockRetry{std::chrono::milliseconds(25), std::chrono::milliseconds(3000)});
  if (held) return std::optional<fsutil::FileLock>(std::move(*held));
  if (fsutil::FileLock::busy(held.error()))
    return std::unexpected(err("this Mac: authorized_keys is being changed by another process", fault::Kind::busy));
  return std::optional<fsutil::FileLock>{};
}

}  // namespace

std::expected<std::string, mulvo::Error> pipe(process::Command command, std::string_view input) {
  auto ran = child_io::run(std::move(command), input);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) {
    std::string line = child_io::last_line(ran->err);
    return std::unexpected(err(line.empty() ? "failed" : line));
  }
  return text::lossy_utf8(ran->out);
}

std::expected<std::string, mulvo::Error> fingerprint(std::string_view key_line) {
  {
    std::lock_guard g(FINGERPRINTS_MU);
    if (auto it = FINGERPRINTS.find(key_line); it != FINGERPRINTS.end()) return it->second;
  }
  auto out = pipe(process::Command("ssh-keygen", {"-l", "-f", "-"}), key_line);
  if (!out) return std::unexpected(out.error());
  auto w = words(*out);
  if (w.size() < 2 || w[1].size() < 7 || !w[1].starts_with("SHA256:"))
    return std::unexpected(err("ssh-keygen gave no fingerprint", fault::Kind::tool_failed));
  std::string fp(w[1]);
  std::lock_guard g(FINGERPRINTS_MU);
  if (FINGERPRINTS.size() >= 128) FINGERPRINTS.clear();
  FINGERPRINTS.insert_or_assign(std::string(key_line), fp);
  return fp;
}

std::expected<void, mulvo::Error> sh(const std::optional<std::string>& target, std::string_view script,
                                     const std::optional<std::string>& argument, std::string_view input) {
  process::Command command;
  std::optional<fsutil::FileLock> held;
  if (!target) {
    // The scripts address "$HOME/.ssh"; without a home folder that would be a path relative to
    // the root or the working folder, never the user's keys.
    if (paths::home().empty()) return std::unexpected(err("this Mac: HOME is not set"));
    auto locked = lock_ssh_folder();
    if (!locked) return std::unexpected(locked.error());
    held = std::move(*locked);
    command = process::Command("/bin/sh", {"-c", std::string(script), "sh"});
    if (argument) command.arg(*argument);
  } else {
    std::vector<std::string> args;
    if (argument) args.push_back(*argument);
    auto built = ssh::sh(*target, script, args);
    if (!built) return std::unexpected(built.error());
    command = std::move(*built);
  }
  auto ran = child_io::run(std::move(command), input);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success()) {
    std::string line = child_io::last_line(ran->err);
    return std::unexpected(err(fmt::format("{}: {}", target ? *target : "this Mac", line.empty() ? "failed" : line)));
  }
  return {};
}

std::expected<void, mulvo::Error> install(const std::optional<std::string>& target, std::string_view line) {
  return sh(target, INSTALL_SCRIPT, std::nullopt, std::string(line) + "\n");
}

std::expected<void, mulvo::Error> strip(const std::optional<std::string>& target, std::string_view pattern) {
  std::string_view trimmed = pattern;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.size() < 16) return std::unexpected(err("refusing a short strip pattern", fault::Kind::invalid_input));
  if (auto checked = check_strip_text(pattern); !checked) return checked;
  return sh(target, STRIP_SCRIPT, std::string(pattern), {});
}

}  // namespace machine::authkeys
