// The agents' hooks into the multiplexer: a command each agent runs on its own events, which
// tells the session's server what the agent in that pane is doing. Each agent's descriptor
// (`agents::Descriptor::hook`) says which configuration file holds the hook, which of the agent's
// events run it and what state each event reports; this module knows each file's form:
//   claude  ~/.claude/settings.json  "hooks": UserPromptSubmit and PostToolUse report "working",
//           Notification "blocked", Stop "done"; each a group {"hooks":[{"type":"command",
//           "command":C}]} appended to the event's list.
//   codex   ~/.codex/config.toml     the top-level `notify` program; its "agent-turn-complete"
//           notice reports "done". A `notify` of the user's own is never replaced.
//   cursor  ~/.cursor/hooks.json     "hooks": beforeSubmitPrompt and afterFileEdit report
//           "working", stop "done"; each an entry {"command":C} appended to the event's list.
// The command is "'<mulvo>' hook <agent> <event>" (codex: ["<mulvo>", "hook", "codex", "notify"]).
// An entry is the hook's when it runs a program named mulvo with "hook <agent>"; every other
// entry, and every other member or line of the file, is the user's and stays as it was.
// Files are replaced atomically (a linked file through its link), keeping their permission bits,
// and an agent that rewrites its file meanwhile keeps its change: the edit is made again on it
// (a file caught halfway through the agent's write goes back to it, and the call fails);
// a file that cannot be read as its format is refused and left untouched, and so is a home that
// is not an absolute path ("HOME is not set to an absolute folder").
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mulvo::program::integrations {

// The hook's version, which a current hook reports in its status.
inline constexpr std::string_view VERSION = "v1";

// The agents that have a hook, in the order of the status report.
std::vector<std::string_view> agents();

// One status report line: "<agent>: current (v1) (<file>)" when every event runs `exe`'s hook
// and nothing else of it is there, "<agent>: outdated (<file>)" when some of it is there,
// "<agent>: not installed (<file>)" when none is, and "<agent>: not installed (<reason>) (<file>)"
// when the file cannot be read.
std::string status_line(std::string_view agent, const std::filesystem::path& home, const std::filesystem::path& exe);

// Puts the hook of `exe` in place of any earlier one; a current hook leaves the file unwritten.
// A missing file (and the agent's folder) is created. Errors are one sentence naming the file.
std::expected<void, std::string> install(std::string_view agent, const std::filesystem::path& home,
                                         const std::filesystem::path& exe);

// Takes every entry of the hook out of the file; nothing is written when there is none.
std::expected<void, std::string> uninstall(std::string_view agent, const std::filesystem::path& home);

// Run with the file's path between the edit of a file and its replacement: tests play there the
// agent that rewrites its own file at that moment. Empty in the program.
inline std::function<void(const std::filesystem::path&)> before_replace;

// What the hook run for `event` tells the server: the pane's agent state, none for an event that
// says nothing (`payload` is the notice codex passes, empty for the others).
std::optional<std::string> event_state(std::string_view agent, std::string_view event, std::string_view payload);

// What the hook prints for the agent on its standard output ("" for nothing).
std::string_view event_reply(std::string_view agent, std::string_view event);

}  // namespace mulvo::program::integrations
