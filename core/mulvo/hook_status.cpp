/*
 * Reads the multiplexer's text report on agent integrations into entries and runs an install for
 * one of them. `list` finds the program, runs its status command and hands each output line to
 * `parse`, which cuts it into id, status and path and looks at the disk only when the hook is
 * missing. `install` starts with a fresh `list` to check the id, then runs a second command and
 * reduces its error output to one message. `to_json` writes entries through `json_binding`.
 */
#include "core/mulvo/hook_status.h"

#include <algorithm>
#include <cstdlib>

#include "core/jsonio/record.h"
#include "core/mulvo/discovery.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace mulvo::hook_status {

namespace fs = std::filesystem;

// The argument carries only the type, so the binding is picked by overload without an entry at
// hand.
inline auto json_binding(std::type_identity<Integration>) {
  using namespace jsonio::record;
  return binding<Integration>("an agent", by_key, member("id", &Integration::id), member("on_mac", &Integration::on_mac),
                        member("hook", &Integration::hook), member("version", &Integration::version, optional),
                        member("path", &Integration::path));
}

namespace {

// Bounds the status output and, in `install`, the error output.
constexpr std::uint64_t CAP = 65536;
constexpr std::uint64_t STATUS_SECONDS = 5;
constexpr std::uint64_t INSTALL_SECONDS = 30;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "v" followed by one or more ASCII digits and nothing else.
bool version_piece(std::string_view s) {
  // The size test refuses a lone "v", for which all_of over no digits would be true. "v12" passes,
  // "v1.2" does not.
  return s.size() >= 2 && s.front() == 'v' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first parenthesised (or bare) piece of the status text that is a version.
std::optional<std::string> version_of(std::string_view status) {
  // "current (v3)" is cut into "current" and "v3", and the second is returned. When no parenthesis
  // is left, `end` is the text's size and `start` moves past it, which ends the loop.
  size_t start = 0;
  while (start <= status.size()) {
    size_t end = status.find_first_of("()", start);
    if (end == std::string_view::npos) end = status.size();
    auto piece = text::trim(status.substr(start, end - start));
    if (version_piece(piece)) return std::string(piece);
    start = end + 1;
  }
  return std::nullopt;
}

// Is the agent's configuration folder there: the first folder of `path` below the home folder
// (the first two when that is ".config").
bool folder_present(const fs::path& path, const fs::path& home) {
  if (home.empty()) return false;
  // Compares whole components, so "/Users/ab/x" does not count as below "/Users/a".
  auto p = path.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (h->empty() && std::next(h) == home.end()) break;  // a trailing separator of the home
    if (p == path.end() || *p != *h) return false;
  }
  if (p == path.end()) return false;
  fs::path folder;
  // Many programs share ".config", so its presence proves nothing: for
  // "/Users/a/.config/foo/x.json" the folder tested is "/Users/a/.config/foo".
  if (*p == ".config") {
    if (++p == path.end()) return false;
    folder = home / ".config" / *p;
  } else {
    folder = home / *p;
  }
  // With an error code the test returns false instead of throwing.
  std::error_code ec;
  return fs::is_directory(folder, ec);
}

}  // namespace

std::optional<Integration> parse(std::string_view line, const fs::path& home) {
  // For "foo bar: current (v3) (/Users/a/.foo/x)" the id is "foo", the path "/Users/a/.foo/x" and
  // the status "current (v3)", which yields version "v3".
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = text::trim(line.substr(0, colon)), rest = line.substr(colon + 2);
  if (head.empty()) return std::nullopt;
  Integration agent;
  size_t word = 0;
  while (word < head.size() && !is_space(head[word])) ++word;
  agent.id = std::string(head.substr(0, word));
  // Searched from the end because the status may hold parentheses of its own.
  size_t open = rest.rfind(" (");
  if (open == std::string_view::npos || !rest.ends_with(')') || open + 2 > rest.size() - 1) return std::nullopt;
  agent.path = std::string(rest.substr(open + 2, rest.size() - 1 - (open + 2)));
  std::string_view status = rest.substr(0, open);
  // Any wording other than the two known prefixes counts as outdated.
  agent.hook = status.starts_with("current")        ? "current"
               : status.starts_with("not installed") ? "missing"
                                                     : "outdated";
  agent.version = version_of(status);
  agent.on_mac = agent.hook != "missing" || folder_present(fs::path(agent.path), home);
  return agent;
}

std::vector<Integration> list() {
  auto exe = mulvo::discover();
  if (!exe) return {};
  process::Command command = mulvo::command(*exe, std::nullopt);
  command.arg("integration").arg("status");
  auto ran = process::run(std::move(command), process::RunOptions::strict(std::chrono::seconds(STATUS_SECONDS), CAP));
  if (!ran || !ran->status.success()) return {};
  std::string text = text::lossy_utf8(ran->out);
  const fs::path home = paths::home();
  std::vector<Integration> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // `parse` wants ")" as the last character, so a carriage return left here would drop the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto agent = parse(line, home)) out.push_back(std::move(*agent));
    start = end + 1;
  }
  return out;
}

std::expected<void, fault::Error> install(std::string_view id) {
  using fault::Kind;
  // A failed status run also gives an empty list, so it ends here as "unknown agent".
  auto listed = list();
  if (std::none_of(listed.begin(), listed.end(), [&](const Integration& a) { return a.id == id; }))
    return fault::fail(Kind::not_found, "unknown agent");
  auto exe = mulvo::discover();
  if (!exe) return std::unexpected(exe.error().fault());
  process::Command command = mulvo::command(*exe, std::nullopt);
  command.arg("integration").arg("install").arg(std::string(id));
  // Only the error output is read: it says why an install failed.
  process::RunOptions options = process::RunOptions::strict(std::chrono::seconds(INSTALL_SECONDS), CAP);
  options.out = process::Stdio::null();
  options.err = process::Stdio::pipe();
  options.err_cap = CAP;
  auto ran = process::run(std::move(command), options);
  if (!ran) return fault::fail(ran.error().fault_kind(), ran.error().message());
  if (ran->status.success()) return {};
  std::string err = text::lossy_utf8(ran->err);
  // A view into `err`, copied into the message before `err` goes away.
  std::string_view last;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    auto line = text::trim(std::string_view(err).substr(start, end - start));
    if (!line.empty()) last = line;
    start = end + 1;
  }
  return fault::fail(Kind::tool_failed, last.empty() ? std::string("install failed") : std::string(last));
}

jsonio::Json to_json(const std::vector<Integration>& list) { return jsonio::record::write(list); }

}  // namespace mulvo::hook_status
