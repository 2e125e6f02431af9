// `quillmore snapshot`: the session's workspaces, tabs, panes and agents, as a tree or as the
// snapshot's pretty JSON.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/jsonio.h"
#include "core/mulvo/api.h"
#include "core/mulvo/model_json.h"
#include "cli/output.h"
#include "core/text.h"

namespace output {

namespace {

std::string line(std::string_view indent, bool focused, std::string_view id, std::string_view name,
                 mulvo::model::AgentStatus status) {
  std::string out(indent);
  out += focused ? "*" : " ";
  out += id;
  out += " ";
  out += name;
  out += " [";
  out += mulvo::model::status_name(status);
  out += "]\n";
  return out;
}

// A pane is named by its agent, else its label, else its title; present but empty still counts.
std::string_view pane_name(const mulvo::model::Pane& pane) {
  if (pane.display_agent) return *pane.display_agent;
  if (pane.label) return *pane.label;
  if (pane.title) return *pane.title;
  return "shell";
}

}  // namespace

void print_tree(const mulvo::model::Snapshot& snapshot) {
  // Names and labels come from the server; control characters never reach the terminal raw.
  std::string out;
  for (const auto& ws : snapshot.workspaces) {
    out += line("", ws.focused, text::printable(ws.workspace_id), text::printable(ws.label),
                ws.agent_status);
    for (const auto& tab : snapshot.tabs) {
      if (tab.workspace_id != ws.workspace_id) continue;
      out += line("  ", tab.focused, text::printable(tab.tab_id), text::printable(tab.label),
                  tab.agent_status);
      for (const auto& pane : snapshot.panes) {
        if (pane.tab_id != tab.tab_id) continue;
        out += line("    ", pane.focused, text::printable(pane.pane_id),
                    text::printable(pane_name(pane)), pane.agent_status);
      }
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

std::string snapshot_json(const mulvo::model::Snapshot& snapshot) {
  return jsonio::pretty(mulvo::model::to_json(snapshot)) + "\n";
}

}  // namespace output

namespace cli {

Handler declare_snapshot(CLI::App& root) {
  CLI::App* app =
      root.add_subcommand("snapshot", "The session snapshot (workspaces, tabs, panes, agents)");
  auto run = [](const Globals& globals) -> Outcome {
    auto client = mulvo::api::Client::for_session(globals.session);
    if (!client) return fail(client.error().message());
    auto snapshot = client->snapshot();
    if (!snapshot) return fail(snapshot.error().message());
    if (globals.json) {
      std::string text = output::snapshot_json(*snapshot);
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      output::print_tree(*snapshot);
    }
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
