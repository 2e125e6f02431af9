#include "mulvo/integrations.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/agents/table.h"
#include "core/fsutil/atomic.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/text.h"

namespace mulvo::program::integrations {

namespace fs = std::filesystem;
using jsonio::Json;

namespace {

constexpr std::size_t MAX_FILE = std::size_t{4} << 20;

using Event = agents::HookEvent;

enum class Format { none, claude_json, cursor_json, codex_toml };

// The form of each agent's hook file.
constexpr auto FORMATS = std::to_array<agents::For<Format>>({
    {agents::Id::claude, Format::claude_json},
    {agents::Id::codex, Format::codex_toml},
    {agents::Id::cursor, Format::cursor_json},
    {agents::Id::antigravity, Format::none},
});
static_assert(agents::in_order(FORMATS));

struct Agent {
  std::string_view id;
  std::string_view file;  // below the home folder
  Format format;
  std::span<const Event> events;
};

// The agents that have a hook, in their order.
const std::vector<Agent>& table() {
  static const std::vector<Agent> list = [] {
    std::vector<Agent> out;
    for (const agents::Descriptor& agent : agents::all)
      if (!agent.hook.file.empty())
        out.push_back({agent.wire, agent.hook.file, FORMATS[agents::index(agent.id)].part, agent.hook.events});
    return out;
  }();
  return list;
}

const Agent* find(std::string_view id) {
  for (const auto& a : table())
    if (a.id == id) return &a;
  return nullptr;
}

std::string shown(const Agent& a) { return "~/" + std::string(a.file); }

std::string command(const fs::path& exe, const Agent& a, const Event& e) {
  return text::shell_quote(exe.string()) + " hook " + std::string(a.id) + " " + std::string(e.name);
}

// A command of the hook of `agent`, from this program wherever it was installed from.
bool is_hook(std::string_view command, const Agent& a) {
  return command.find("mulvo' hook " + std::string(a.id) + " ") != std::string_view::npos;
}

// The file as it is: its bytes (none when it is missing) and the path to write, the file a link
// points to when it is one.
struct File {
  fs::path real;
  std::optional<std::string> bytes;
  mode_t mode = 0600;
};

bool is_text(const std::string& bytes) { return text::valid_utf8(bytes) && bytes.find('\0') == std::string::npos; }

std::expected<File, std::string> read(const Agent& a, const fs::path& home) {
  // Without an absolute home the path would name a file of the current folder, such as a
  // project's own .claude/settings.json.
  if (!home.is_absolute()) return std::unexpected("HOME is not set to an absolute folder");
  File out;
  out.real = home / a.file;
  std::error_code ec;
  if (fs::is_symlink(out.real, ec)) {
    // Followed link by link: a link whose file is not there yet (a dotfiles folder that names it
    // before it holds it) leads to the path where the file is to be made, not to the link itself.
    for (int hops = 0; fs::is_symlink(out.real, ec); ++hops) {
      auto target = fs::read_symlink(out.real, ec);
      if (ec || hops == 40) return std::unexpected(shown(a) + " is a link that cannot be followed");
      out.real = out.real.parent_path() / target;
    }
    out.real = fs::weakly_canonical(out.real, ec);
    if (ec) return std::unexpected(shown(a) + " is a link that cannot be followed");
  }
  if (!fs::exists(out.real, ec)) return out;
  auto bytes = fsutil::read_regular(out.real, MAX_FILE);
  if (!bytes) return std::unexpected(shown(a) + " cannot be read: " + bytes.error().message());
  if (!is_text(*bytes)) return std::unexpected(shown(a) + " is not a text file");
  struct stat st{};
  if (::stat(out.real.c_str(), &st) == 0) out.mode = st.st_mode & 0777;
  out.bytes = std::move(*bytes);
  return out;
}

// ---- the JSON files: {"hooks": {event: [entry...]}} ----

// Takes the hook's commands out of one event's list: an entry that is one of them, or one of the
// commands of an entry's own "hooks" list (an entry left without commands goes too). Whether any
// went.
bool drop_hooks(Json& list, const Agent& a) {
  bool dropped = false;
  for (auto it = list.begin(); it != list.end();) {
    bool gone = false;
    if (it->is_object()) {
      auto cmd = it->find("command");
      if (cmd != it->end() && cmd->is_string() && is_hook(cmd->get_ref<const std::string&>(), a)) {
        gone = true;
      } else if (auto inner = it->find("hooks"); inner != it->end() && inner->is_array()) {
        if (drop_hooks(*inner, a)) {
          dropped = true;
          gone = inner->empty();
        }
      }
    }
    if (gone) {
      dropped = true;
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// The hook's commands found in the event's list.
void collect(const Json& list, const Agent& a, std::vector<std::string>& out) {
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    if (auto cmd = entry.find("command"); cmd != entry.end() && cmd->is_string() &&
                                         is_hook(cmd->get_ref<const std::string&>(), a))
      out.push_back(*cmd);
    if (auto inner = entry.find("hooks"); inner != entry.end() && inner->is_array()) collect(*inner, a, out);
  }
}

Json entry(const Agent& a, const std::string& cmd) {
  if (a.format == Format::claude_json) return Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", cmd}}})}};
  return Json{{"command", cmd}};
}

// The document, with its "hooks" object checked: an object of lists.
std::expected<Json, std::string> document(const Agent& a, const File& file) {
  Json doc = a.format == Format::cursor_json ? Json{{"version", 1}, {"hooks", Json::object()}} : Json::object();
  if (!file.bytes || text::trim(*file.bytes).empty()) return doc;
  auto parsed = jsonio::parse(*file.bytes);
  if (!parsed) return std::unexpected(shown(a) + " is not valid JSON");
  if (!parsed->is_object()) return std::unexpected(shown(a) + " is not a JSON object");
  if (auto hooks = parsed->find("hooks"); hooks != parsed->end()) {
    if (!hooks->is_object()) return std::unexpected(shown(a) + ": \"hooks\" is not an object");
    for (const auto& [event, list] : hooks->items())
      if (!list.is_array()) return std::unexpected(shown(a) + ": \"hooks\"." + event + " is not a list");
  }
  return std::move(*parsed);
}

enum class State { current, outdated, missing };

State json_state(const Agent& a, const Json& doc, const fs::path& exe) {
  auto hooks = doc.find("hooks");
  if (hooks == doc.end()) return State::missing;
  // Current: each event runs the hook once, and no other event runs it.
  std::vector<std::string> found;
  bool each_once = true;
  for (const auto& [event, list] : hooks->items()) {
    std::vector<std::string> here;
    collect(list, a, here);
    found.insert(found.end(), here.begin(), here.end());
    auto e = std::find_if(a.events.begin(), a.events.end(), [&](const Event& e) { return e.name == event; });
    if (e != a.events.end()) each_once = each_once && here == std::vector<std::string>{command(exe, a, *e)};
  }
  if (found.empty()) return State::missing;
  return each_once && found.size() == a.events.size() ? State::current : State::outdated;
}

// Drops every hook command of the document; whether any went.
bool json_drop(const Agent& a, Json& doc) {
  bool dropped = false;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end()) return false;
  for (auto it = hooks->begin(); it != hooks->end();) {
    if (drop_hooks(it.value(), a)) {
      dropped = true;
      if (it.value().empty()) {
        it = hooks->erase(it);
        continue;
      }
    }
    ++it;
  }
  return dropped;
}

std::string json_text(const Json& doc) { return jsonio::pretty(doc) + "\n"; }

// ---- the codex file: one top-level `notify` line ----

struct Lines {
  std::vector<std::string> lines;
  bool final_newline = true;
  std::optional<size_t> notify;  // the top-level `notify` line
};

// Where a scan of the file stands at the end of a line: inside a multi-line string, or inside
// the brackets or braces of a value that a later line closes.
struct Scan {
  enum class In { code, basic_lines, literal_lines };
  In in = In::code;
  int depth = 0;
};

// Moves the scan over one line: its strings, its comment and the brackets outside them.
void scan_line(std::string_view line, Scan& s) {
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool three = line.substr(i, 3) == "\"\"\"" || line.substr(i, 3) == "'''";
    if (s.in != Scan::In::code) {
      if (s.in == Scan::In::basic_lines && c == '\\') {
        ++i;
      } else if (three && c == (s.in == Scan::In::basic_lines ? '"' : '\'')) {
        s.in = Scan::In::code;
        i += 2;
      }
      continue;
    }
    if (c == '#') return;
    if (three) {
      s.in = c == '"' ? Scan::In::basic_lines : Scan::In::literal_lines;
      i += 2;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i)
        if (line[i] == '\\') ++i;
    } else if (c == '\'') {
      i = line.find('\'', i + 1);
      if (i == std::string_view::npos) return;
    } else if (c == '[' || c == '{') {
      ++s.depth;
    } else if ((c == ']' || c == '}') && s.depth > 0) {
      --s.depth;
    }
  }
}

// Whether a line that starts outside every string and value sets the top-level `notify` or a key
// under it: its first key is notify, bare or quoted (without escapes), followed by "=" or ".".
bool sets_notify(std::string_view line) {
  std::string_view rest;
  if (line.starts_with("notify")) rest = line.substr(6);
  else if (line.starts_with("\"notify\"") || line.starts_with("'notify'")) rest = line.substr(8);
  else return false;
  rest = text::trim(rest);
  return rest.starts_with("=") || rest.starts_with(".");
}

Lines lines_of(const std::string& text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.final_newline = false;
      end = text.size();
    }
    out.lines.emplace_back(text, start, end - start);
    start = end + 1;
  }
  // Top-level keys come before the first table header. Only a line that starts outside every
  // string and every value can be either: a line inside a multi-line string, or inside an array
  // that spans lines (whose rows may start with "["), is neither.
  Scan scan;
  for (size_t i = 0; i < out.lines.size(); ++i) {
    if (scan.in == Scan::In::code && scan.depth == 0) {
      std::string_view line = text::trim(out.lines[i]);
      if (line.starts_with("[")) break;
      if (sets_notify(line)) {
        out.notify = i;
        break;
      }
    }
    scan_line(out.lines[i], scan);
  }
  return out;
}

std::string notify_line(const fs::path& exe) {
  return "notify = [" + jsonio::string_literal(exe.string()) + ", \"hook\", \"codex\", \"notify\"]";
}

bool notify_is_hook(std::string_view line) {
  return line.find("mulvo\", \"hook\", \"codex\"") != std::string_view::npos;
}

std::string text_of(const Lines& l) {
  std::string out;
  for (size_t i = 0; i < l.lines.size(); ++i) {
    out += l.lines[i];
    if (i + 1 < l.lines.size() || l.final_newline) out += '\n';
  }
  return out;
}

// ---- both kinds ----

std::expected<State, std::string> state_of(const Agent& a, const File& file, const fs::path& exe) {
  if (a.format == Format::codex_toml) {
    Lines l = lines_of(file.bytes.value_or(""));
    if (!l.notify || !notify_is_hook(l.lines[*l.notify])) return State::missing;
    return l.lines[*l.notify] == notify_line(exe) ? State::current : State::outdated;
  }
  auto doc = document(a, file);
  if (!doc) return std::unexpected(doc.error());
  return json_state(a, *doc, exe);
}

// The file's new text with the hook taken out and, when `exe` is given, put in again.
std::expected<std::optional<std::string>, std::string> edited(const Agent& a, const File& file,
                                                              const std::optional<fs::path>& exe) {
  if (a.format == Format::codex_toml) {
    Lines l = lines_of(file.bytes.value_or(""));
    bool ours = l.notify && notify_is_hook(l.lines[*l.notify]);
    if (l.notify && !ours) {
      if (!exe) return std::optional<std::string>();
      return std::unexpected(shown(a) + " already runs a notify program of its own; remove that line to install the hook");
    }
    if (!exe) {
      if (!ours) return std::optional<std::string>();
      l.lines.erase(l.lines.begin() + static_cast<long>(*l.notify));
      return text_of(l);
    }
    if (ours) l.lines[*l.notify] = notify_line(*exe);
    else l.lines.insert(l.lines.begin(), notify_line(*exe));
    if (l.lines.size() == 1) l.final_newline = true;
    return text_of(l);
  }
  auto doc = document(a, file);
  if (!doc) return std::unexpected(doc.error());
  bool dropped = json_drop(a, *doc);
  if (!exe) return dropped ? std::optional(json_text(*doc)) : std::nullopt;
  if (!doc->contains("hooks")) (*doc)["hooks"] = Json::object();
  Json& hooks = (*doc)["hooks"];
  for (const auto& e : a.events) {
    Json& list = hooks[std::string(e.name)];
    if (list.is_null()) list = Json::array();
    list.push_back(entry(a, command(*exe, a, e)));
  }
  return json_text(*doc);
}

// Whether a file the replacement displaced is whole, and not one the agent is still writing in
// place (truncated, the rest to come through its descriptor): the file that was to be there
// (`in_place`), or one not empty that reads as the agent's format would when whole (JSON that
// parses, TOML text that ends where a line does).
std::function<bool(std::string_view)> whole(const Agent& a, const std::optional<std::string>& in_place) {
  const bool toml = a.format == Format::codex_toml;
  return [toml, &in_place](std::string_view old) {
    if (in_place && *in_place == old) return true;
    return toml ? old.ends_with('\n') : !old.empty() && jsonio::parse(old).has_value();
  };
}

// Replaces the file with its edit (the hook taken out and, with `exe`, put in again). The new
// file trades places with the old one in one step: when the file it took the place of is not the
// one the edit was made from, the agent rewrote its file in between, and the edit is made again
// on what the agent wrote, so that the agent's change stays. A file that keeps changing is given
// back as the agent last wrote it; one the agent is caught writing in place goes back at once.
std::expected<void, std::string> replace(const Agent& a, File file, const std::optional<fs::path>& exe) {
  constexpr int ATTEMPTS = 3;
  auto unwritable = [&](const std::string& why) -> std::expected<void, std::string> {
    return std::unexpected(shown(a) + " cannot be written: " + why);
  };
  // Once displaced, the file holds the edit of an older version than the agent's: the agent's
  // version goes back in place before a failure is reported, or when it needs no edit.
  bool displaced = false;
  // What the exchange is to find in place: the file as it was read, then this call's own edit.
  std::optional<std::string> in_place = file.bytes;
  auto give_back = [&]() -> std::expected<void, std::string> {
    if (!displaced) return {};
    if (auto back = fsutil::atomic_write(file.real, *file.bytes, file.mode); !back)
      return unwritable(back.error().message());
    return {};
  };
  auto refuse = [&](const std::string& error) -> std::expected<void, std::string> {
    if (auto back = give_back(); !back) return back;
    return std::unexpected(error);
  };
  for (int attempt = 1;; ++attempt) {
    if (displaced && !is_text(*file.bytes)) return refuse(shown(a) + " is not a text file");
    if (attempt > ATTEMPTS) return refuse(shown(a) + " kept changing while the hook was written; try again");
    auto text = edited(a, file, exe);
    if (!text) return refuse(text.error());
    if (!*text) return give_back();
    std::error_code ec;
    fs::create_directories(file.real.parent_path(), ec);
    if (ec) return refuse(shown(a) + " cannot be written: " + ec.message());
    if (before_replace) before_replace(file.real);
    auto replaced = fsutil::atomic_exchange(file.real, **text, file.mode, MAX_FILE, whole(a, in_place));
    // The agent was writing its file in place: its file is back for it to finish, newer than
    // anything this call could give back.
    if (!replaced && replaced.error() == std::errc::device_or_resource_busy)
      return std::unexpected(shown(a) + " is being written by another program; try again");
    if (!replaced) return refuse(shown(a) + " cannot be written: " + replaced.error().message());
    // No file in the way (none there, or one the file system cannot trade places with): the
    // rename alone replaced it.
    if (!*replaced || *replaced == in_place) return {};
    file.bytes = std::move(*replaced);
    in_place = std::move(**text);
    displaced = true;
  }
}

}  // namespace

std::vector<std::string_view> agents() {
  std::vector<std::string_view> out;
  for (const auto& a : table()) out.push_back(a.id);
  return out;
}

std::string status_line(std::string_view agent, const fs::path& home, const fs::path& exe) {
  const Agent* a = find(agent);
  if (!a) return {};
  std::string head = std::string(agent) + ": ", tail = " (" + (home / a->file).string() + ")";
  auto file = read(*a, home);
  auto state = file ? state_of(*a, *file, exe) : std::unexpected(file.error());
  if (!state) return head + "not installed (" + state.error() + ")" + tail;
  switch (*state) {
    case State::current: return head + "current (" + std::string(VERSION) + ")" + tail;
    case State::outdated: return head + "outdated" + tail;
    case State::missing: break;
  }
  return head + "not installed" + tail;
}

std::expected<void, std::string> install(std::string_view agent, const fs::path& home, const fs::path& exe) {
  const Agent* a = find(agent);
  if (!a) return std::unexpected("no hook for an agent called \"" + std::string(agent) + "\"");
  auto file = read(*a, home);
  if (!file) return std::unexpected(file.error());
  auto state = state_of(*a, *file, exe);
  if (!state) return std::unexpected(state.error());
  if (*state == State::current) return {};
  if (!file->bytes) file->mode = 0600;
  return replace(*a, std::move(*file), exe);
}

std::expected<void, std::string> uninstall(std::string_view agent, const fs::path& home) {
  const Agent* a = find(agent);
  if (!a) return std::unexpected("no hook for an agent called \"" + std::string(agent) + "\"");
  auto file = read(*a, home);
  if (!file) return std::unexpected(file.error());
  if (!file->bytes) return {};
  return replace(*a, std::move(*file), std::nullopt);
}

std::optional<std::string> event_state(std::string_view agent, std::string_view event, std::string_view payload) {
  const Agent* a = find(agent);
  if (!a) return std::nullopt;
  for (const auto& e : a->events) {
    if (e.name != event) continue;
    if (a->format == Format::codex_toml) {
      auto notice = jsonio::parse(payload);
      if (!notice || !notice->is_object() || notice->value("type", Json()) != "agent-turn-complete") return std::nullopt;
    }
    return std::string(e.state);
  }
  return std::nullopt;
}

std::string_view event_reply(std::string_view agent, std::string_view event) {
  // An agent that holds a prompt until its hook answers (Cursor) is told to go on.
  auto id = agents::find(agent);
  if (id && !event.empty() && agents::of(*id).hook.verdict_event == event) return "{\"continue\":true}\n";
  return "";
}

}  // namespace mulvo::program::integrations
