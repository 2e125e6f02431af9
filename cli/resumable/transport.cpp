/*
 * Turns a JSON array of words into a child process command, or into a refusal. command_filter
 * checks the fixed prefix, transport_command matches the remaining arguments against allowed_shape
 * and compares the resolved program with the bundled one, and command_filter then replaces the
 * environment. authorized stands apart from that path: it looks up the device's standing on every
 * call and caches nothing here, so a caller has to ask again to notice a change.
 */
#include "cli/resumable/transport.h"

#include <cctype>
#include <cstdlib>

#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/machine/transport.h"
#include "core/mulvo/discovery.h"
#include "core/paths.h"
#include "cli/resumable/state.h"

namespace resumable {

namespace {

bool target(const std::string& w) {
  // The leading dash is refused although dashes are allowed later, so that a target cannot be
  // taken for an option: "a-1" passes, "-a" does not.
  if (w.empty() || w.size() > 128 || w[0] == '-') return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool size(const std::string& w) {
  std::string_view d = w;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return false;
  unsigned long v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Checked after every digit, so v is at most 65535 before the next multiplication and cannot
    // overflow however long the word is. "+80" gives 80; "70000" fails at its last digit; "0"
    // fails the final test.
    if (v > 65535) return false;
  }
  return v >= 1;
}

bool hex(const std::string& w) {
  if (w.empty() || w.size() > 128) return false;
  for (char c : w)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool allowed_shape(const std::vector<std::string>& a) {
  if (a.size() == 1) return a[0] == "remote-api-bridge";
  // The length test comes first because the lines below index up to a[7]; an empty list ends here
  // too.
  if (a.size() < 8 || a[0] != "terminal" || a[1] != "session") return false;
  bool base = target(a[3]) && a[4] == "--cols" && size(a[5]) && a[6] == "--rows" && size(a[7]);
  if (!base) return false;
  if (a.size() == 8) return a[2] == "observe" || a[2] == "control";
  if (a[2] != "control") return false;
  if (a.size() == 9) return a[8] == "--takeover";
  if (a.size() == 14)
    return a[8] == "--resume-token" && hex(a[9]) && a[10] == "--resume-epoch" && hex(a[11]) &&
           a[12] == "--resume-terminal" && target(a[13]);
  return false;
}

std::expected<process::Command, mulvo::Error> transport_command(std::string_view session,
                                                                const std::vector<std::string>& args) {
  if (session != "quillmore") return std::unexpected(mulvo::Error::other("transport requires the Quillmore session"));
  if (!allowed_shape(args))
    return std::unexpected(
        mulvo::Error::other("transport accepts only remote-api-bridge or bounded terminal control/observe"));
  auto shipped = mulvo::bundled();
  if (!shipped) return std::unexpected(shipped.error());
  auto cmd = machine::Transport::local().command("quillmore", args);
  if (!cmd) return std::unexpected(cmd.error());
  // Compared as path text, so another spelling of the same file is refused as well.
  if (cmd->program != shipped->string()) return std::unexpected(mulvo::Error::other("transport requires bundled Mulvo"));
  return cmd;
}

std::expected<process::Command, std::string> command_filter(const std::string& command_text) {
  auto j = jsonio::parse(command_text);
  if (!j || !j->is_array()) return std::unexpected("invalid command");
  std::vector<std::string> words;
  for (const auto& e : *j) {
    if (!e.is_string()) return std::unexpected("invalid command");
    words.push_back(e.get<std::string>());
  }
  // Exactly three words pass this test, but leave an empty argument list, which allowed_shape then
  // refuses.
  if (words.size() <= 2 || words[0] != "--session" || words[1] != "quillmore" || words[2] != "transport")
    return std::unexpected("invalid command");
  auto cmd = transport_command("quillmore", std::vector<std::string>(words.begin() + 3, words.end()));
  if (!cmd) return std::unexpected(cmd.error().message());
  // Clearing has to precede the set_env calls, or the four variables would be lost with the rest.
  cmd->env.clear();
  cmd->clear_env = true;
  std::string home = paths::home().string();
  const char* path = std::getenv("PATH");
  cmd->set_env("HOME", home);
  cmd->set_env("PATH", path ? path : "/usr/bin:/bin");
  cmd->set_env("QUILLMORE_MULVO_CONFIG_HOME", mulvo::config_home().string());
  cmd->set_env("QUILLMORE_MULVO_STATE_HOME", mulvo::state_home().string());
  return std::move(*cmd);
}

bool authorized(std::string_view fp, std::string_view generation) {
  if (!active(fp)) return false;
  auto g = machine::devices::transport_generation(fp);
  return g && *g == generation;
}

}  // namespace resumable
