/*
 * Puts a statusline-tap call in front of the status line command in Claude settings and hands the
 * former command to it after "--". status only reports the present and the proposed command.
 * install edits the user's own file as text, so its layout survives, while install_profile parses
 * a profile's settings and writes them out anew, creating them if missing. All three recognise a
 * command that is already wrapped by TAP_MARKER, which keeps repeated installs from nesting the
 * tap.
 */
#include "core/accounts/statusline.h"

#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/accounts/files.h"
#include "core/fsutil/atomic.h"
#include "core/jsonio.h"
#include "core/text.h"

namespace accounts::statusline {

namespace {

// Looked for anywhere in the command, so the commands built below must keep containing this text;
// otherwise a second install would wrap them again.
constexpr std::string_view TAP_MARKER = "statusline-tap";

std::string quoted_path(const std::filesystem::path& path) {
  return text::shell_quote(text::lossy_utf8(path.native()));
}

// A wrong shape gives none just like a missing command; a caller that must tell them apart has to
// check the shape itself.
std::optional<std::string> command_of(const jsonio::Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto line = document.find("statusLine");
  if (line == document.end() || !line->is_object()) return std::nullopt;
  auto command = line->find("command");
  if (command == line->end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

// Whether `edited` is `original` with only "/statusLine/command" set to `command`.
bool only_command_changed(std::string_view original, std::string_view edited, const std::string& old_command,
                          const std::string& command) {
  auto before = jsonio::parse(original);
  auto after = jsonio::parse(edited);
  if (!before || !after) return false;
  // Passing this also proves that statusLine is an object with a command, so the assignment below
  // replaces a member and never creates one.
  if (command_of(*after) != command) return false;
  (*after)["statusLine"]["command"] = old_command;
  // With the old command put back the documents must be equal, so a change to any other member
  // shows up as a difference.
  return *after == *before;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> current(std::string_view settings_text) {
  auto document = jsonio::parse(settings_text);
  if (!document) return std::unexpected("~/.claude/settings.json isn't valid JSON");
  return command_of(*document);
}

// The former command is quoted into a single argument, so sh -c receives the whole line, with its
// pipes and blanks, and runs it as before.
std::string proposed(const std::filesystem::path& exe, const std::optional<std::string>& current_command) {
  std::string tap = quoted_path(exe) + " statusline-tap";
  if (!current_command) return tap;
  return tap + " -- sh -c " + text::shell_quote(*current_command);
}

std::expected<Status, fault::Error> status(const std::filesystem::path& home, const std::filesystem::path& exe) {
  // A file that is missing, unreadable or not UTF-8 is reported like empty settings; only invalid
  // JSON is refused.
  std::string settings = "{}";
  // Without an absolute home the path would name the current folder's settings, not the user's.
  if (home.is_absolute()) {
    if (auto bytes = accounts::files::read(home / ".claude/settings.json"); bytes && text::valid_utf8(*bytes))
      settings = std::move(*bytes);
  }
  auto command = current(settings);
  if (!command) return fault::fail(fault::Kind::refused, command.error());
  Status out;
  out.installed = *command && (*command)->find(TAP_MARKER) != std::string::npos;
  out.proposed = proposed(exe, *command);
  // Moved last, because the two assignments above still read the command.
  out.current = std::move(*command);
  return out;
}

std::expected<void, fault::Error> install(const std::filesystem::path& home, const std::filesystem::path& exe) {
  using fault::Kind;
  std::error_code ec;
  // An empty or relative home would name the current folder's settings (a project's own).
  if (!home.is_absolute()) return fault::fail(Kind::not_found, "no ~/.claude/settings.json");
  // Resolves symbolic links, so the write below goes to the real file and a linked settings.json
  // stays a link. It also fails when the file does not exist.
  auto real = std::filesystem::canonical(home / ".claude/settings.json", ec);
  if (ec) return fault::fail(Kind::not_found, "no ~/.claude/settings.json");
  auto bytes = accounts::files::read(real);
  if (!bytes || !text::valid_utf8(*bytes)) return fault::fail(Kind::not_found, "no ~/.claude/settings.json");
  const std::string& old_text = *bytes;

  auto command = current(old_text);
  if (!command) return fault::fail(Kind::refused, command.error());
  if (!*command) return fault::fail(Kind::refused, "no status line configured to wrap");

  // Stays identical to the old text when the command is already wrapped; the file is then written
  // back with the same content.
  std::string new_text = old_text;
  if ((*command)->find(TAP_MARKER) == std::string::npos) {
    std::string wrapped = proposed(exe, *command);
    // Starting at the key skips equal text that stands earlier in the file.
    auto key = old_text.find("\"statusLine\"");
    if (key == std::string::npos) return fault::fail(Kind::refused, "statusLine key not found");
    // The command is searched for in the spelling string_literal gives it; a file that escapes it
    // differently is refused rather than rewritten.
    std::string literal = jsonio::string_literal(**command);
    auto at = old_text.find(literal, key);
    if (at == std::string::npos) return fault::fail(Kind::refused, "statusLine command not found verbatim");
    new_text = old_text.substr(0, at) + jsonio::string_literal(wrapped) + old_text.substr(at + literal.size());
    // The first verbatim match after the key text can lie in another member (a nested
    // "statusLine" key, or the same text as another value); such a splice would rewrite the
    // wrong member, so it is refused.
    if (!only_command_changed(old_text, new_text, **command, wrapped))
      return fault::fail(Kind::refused, "statusLine command is ambiguous in ~/.claude/settings.json");
  }

  struct stat st{};
  if (::stat(real.c_str(), &st) != 0)
    return fault::fail(Kind::storage_failed,
                       "read settings.json: " + std::error_code(errno, std::generic_category()).message());
  // The mask passes on just the permission bits, so the file keeps the access it had.
  auto written = fsutil::atomic_write(real, new_text, st.st_mode & 0777);
  if (!written) return fault::fail(Kind::storage_failed, "write settings.json: " + written.error().message());
  return {};
}

std::expected<void, std::string> install_profile(const std::filesystem::path& config_dir,
                                                 const std::filesystem::path& exe, std::string_view alias,
                                                 std::string_view generation) {
  auto path = config_dir / "settings.json";
  // Stands in for a missing file only. Any other read error must stop here, or the write at the
  // end would replace existing settings with nearly empty ones.
  std::string bytes = "{}";
  if (auto read = accounts::files::read(path)) {
    bytes = std::move(*read);
  } else if (!accounts::files::not_found(read.error())) {
    return std::unexpected("Claude profile settings are unreadable");
  }
  auto parsed = jsonio::parse(bytes);
  if (!parsed) return std::unexpected("Claude profile settings are invalid JSON");
  jsonio::Json document = std::move(*parsed);

  auto current_command = command_of(document);
  if (accounts::claude::settings_override_auth(document))
    return std::unexpected("Claude profile settings override subscription authentication");

  std::string tap = quoted_path(exe) + " statusline-tap --profile " + text::shell_quote(alias) + " --generation " +
                    text::shell_quote(generation);
  std::string command = tap;
  if (current_command) {
    // A wrapped command is kept as it stands, so the tap does not end up running itself.
    command = current_command->find(TAP_MARKER) != std::string::npos
                  ? *current_command
                  : tap + " -- sh -c " + text::shell_quote(*current_command);
  }

  // command_of accepts any JSON value, so a document such as [] gets this far and must be stopped
  // before it is indexed by key.
  if (!document.is_object()) return std::unexpected("Claude profile settings must be an object");
  if (!document.contains("statusLine")) document["statusLine"] = jsonio::Json::object();
  auto& line = document["statusLine"];
  // An existing value of another type is refused, not overwritten; in an existing object, members
  // other than type and command are kept.
  if (!line.is_object()) return std::unexpected("Claude profile statusLine must be an object");
  line["type"] = "command";
  line["command"] = command;

  // The whole document is written again with sorted keys, so the former layout and key order are
  // lost, unlike in install.
  std::string out = jsonio::pretty(jsonio::sorted_keys(document)) + "\n";
  // A new file is accessible to its owner alone; an existing one keeps its own permission bits.
  mode_t mode = 0600;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  if (!fsutil::atomic_write(path, out, mode)) return std::unexpected("Claude profile settings write failed");
  return {};
}

}  // namespace accounts::statusline
