// The workspace view's commands that are not one multiplexer method: answering a waiting agent,
// this computer's label, the machine catalogue with its editing, and the agents' integrations.
// Each runs on the blocking pool and gives the reply's JSON text or the error text.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "desktop/live/mulvo.h"

namespace commands::workspace::command {

// Enter (allow) or Escape (deny) to the agent blocked in `pane_id` of `endpoint`, after the checks
// of live::answer; null.
app::Reply pane_answer(live::Endpoint& endpoint, const std::string& pane_id, bool allow, const std::string& expect);

// This computer's label, read once per process; "This Mac" when anything fails.
app::Reply local_label();

// The catalogue with each machine's reachability.
app::Reply machines_list();
// Whether a machine would be added: null when its multiplexer answers, else {"kind", "error"}
// naming the step that failed ("name", "connection", "authentication", "no_mulvo", "server").
// It changes nothing, so a caller that stops waiting for it cancels nothing but the wait.
app::Reply machine_check(const std::string& target, const std::optional<std::string>& session);
// Adds a machine whose multiplexer answers; the application's cached catalogue is dropped.
app::Reply machine_add(live::Mulvo& mulvo, const std::string& label, const std::string& target,
                       const std::optional<std::string>& session);
// Renames a catalogue machine; the cached catalogue is dropped.
app::Reply machine_rename(live::Mulvo& mulvo, const std::string& id, const std::string& label);
// Removes a catalogue machine; its live endpoint is forgotten.
app::Reply machine_remove(live::Mulvo& mulvo, const std::string& id);

// The integrations as the multiplexer reports them; [] on any failure.
app::Reply agents_list();
// Installs one listed integration; null.
app::Reply agents_install(const std::string& id);

}  // namespace commands::workspace::command

namespace commands::workspace {

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in workspace.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"mulvo_call", R::pool, {{"machine", text, opt}, {"method", text}, {"params", json}}, "Json"},
        {"mulvo_close", R::pool, {{"machine", text, opt}, {"kind", text}, {"id", text}, {"terminalId", text}}, "Json"},
        {"mulvo_subscribe", R::pool, {{"machine", text, opt}, {"onEvent", channel}}, "null"},
        {"pane_answer", R::pool, {{"machine", text, opt}, {"paneId", text}, {"allow", flag}, {"expect", text}}, "Json"},
        {"titles_shorten", R::pool, {{"titles", texts}}, "Record<string, string>"},
        {"machine_forget", R::loop, {{"id", text}}, "null"},
        {"local_label", R::pool, {}, "string"},
        {"agents_list", R::pool, {}, "AgentIntegration[]"},
        {"agents_install", R::pool, {{"id", text}}, "null"},
        {"machines_list", R::pool, {}, "Machine[]"},
        {"machine_check", R::pool, {{"target", text}, {"session", text, opt}}, "MachineUnreached | null"},
        {"machine_add", R::pool, {{"label", text}, {"target", text}, {"session", text, opt}}, "null"},
        {"machine_remove", R::pool, {{"id", text}}, "null"},
        {"machine_rename", R::pool, {{"id", text}, {"label", text}}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::workspace
