// JSON forms of the multiplexer's records, each described once below (see jsonio/record.h).
// Readers accept a record as an object (members by exact key, unknown keys ignored) or as an array of its members in declaration order; the
// first problem ends the read with the reader's message, e.g. "missing field `tabs`",
// "invalid type: null, expected struct Snapshot", "invalid value: integer `65536`, expected u16",
// "invalid length 11, expected fewer elements in array". Writers emit every member in
// declaration order, null for none.
#pragma once
#include <expected>
#include <string>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/mulvo/model.h"

namespace mulvo::model {

// One event of a subscription: its name and its data (null when the line has none).
struct Event {
  // Required: an event without a name is refused, while one without data is read.
  std::string event;
  // Held as parsed JSON because no type here fixes its shape. A part that holds one of the records
  // can be passed on to `read` for that type.
  jsonio::Json data;
  bool operator==(const Event&) const = default;
};

// A status is its word; see read_json for the forms it reads from.
jsonio::Json json_write(AgentStatus status);
// An unknown word is not an error, but a wrong JSON type or an object with more or fewer than one
// member is. `at` serves only the error messages.
jsonio::record::Status read_json(const jsonio::Json& v, AgentStatus& out, const jsonio::record::Where& at);

// Each record's JSON form, described once for the writer and the reader.
inline auto json_binding(std::type_identity<Rect>) {
  using namespace jsonio::record;
  // All four members are required. As an array, [0, 1, 80, 24] reads as x 0, y 1, width 80 and
  // height 24, so the order of these lines is part of the format and a swap would silently
  // exchange values.
  return binding<Rect>("Rect", by_value,
      member("x", &Rect::x),
      member("y", &Rect::y),
      member("width", &Rect::width),
      member("height", &Rect::height));
}

inline auto json_binding(std::type_identity<Worktree>) {
  using namespace jsonio::record;
  // Nothing is defaulted, so a worktree is complete or an error. One that lacks "repo_root" fails
  // the workspace around it and so the whole snapshot; a workspace without a worktree leaves the
  // object out.
  return binding<Worktree>("Worktree", by_value,
      member("repo_key", &Worktree::repo_key),
      member("repo_name", &Worktree::repo_name),
      member("repo_root", &Worktree::repo_root),
      member("checkout_path", &Worktree::checkout_path),
      member("is_linked_worktree", &Worktree::is_linked_worktree));
}

inline auto json_binding(std::type_identity<Workspace>) {
  using namespace jsonio::record;
  // Only the workspace's own id and the active tab's id must be present. The rest falls back to
  // the initial values in the struct, such as count 0 and status `Unknown`, so adding a member
  // without `defaulted` or `optional` would make replies that lack it unreadable.
  return binding<Workspace>("Workspace", by_value,
      member("workspace_id", &Workspace::workspace_id),
      member("number", &Workspace::number, defaulted),
      member("label", &Workspace::label, defaulted),
      member("focused", &Workspace::focused, defaulted),
      member("pane_count", &Workspace::pane_count, defaulted),
      member("tab_count", &Workspace::tab_count, defaulted),
      member("active_tab_id", &Workspace::active_tab_id),
      member("agent_status", &Workspace::agent_status, defaulted),
      member("tokens", &Workspace::tokens, defaulted),
      member("worktree", &Workspace::worktree, optional));
}

inline auto json_binding(std::type_identity<Tab>) {
  using namespace jsonio::record;
  // {"tab_id": "t1", "workspace_id": "w1"} is a complete tab: number 0, empty label, not focused,
  // status `Unknown`.
  return binding<Tab>("Tab", by_value,
      member("tab_id", &Tab::tab_id),
      member("workspace_id", &Tab::workspace_id),
      member("number", &Tab::number, defaulted),
      member("label", &Tab::label, defaulted),
      member("focused", &Tab::focused, defaulted),
      member("pane_count", &Tab::pane_count, defaulted),
      member("agent_status", &Tab::agent_status, defaulted));
}

inline auto json_binding(std::type_identity<LayoutPane>) {
  using namespace jsonio::record;
  // Unlike in `Tab` and `Pane`, "focused" is required here, and so is the rectangle with all its
  // four members.
  return binding<LayoutPane>("LayoutPane", by_value,
      member("pane_id", &LayoutPane::pane_id),
      member("focused", &LayoutPane::focused),
      member("rect", &LayoutPane::rect));
}

inline auto json_binding(std::type_identity<LayoutSplit>) {
  using namespace jsonio::record;
  // All four members are required. The binding sets no range for "ratio", so code that uses it for
  // sizes must do its own check.
  return binding<LayoutSplit>("LayoutSplit", by_value,
      member("id", &LayoutSplit::id),
      member("direction", &LayoutSplit::direction),
      member("ratio", &LayoutSplit::ratio),
      member("rect", &LayoutSplit::rect));
}

inline auto json_binding(std::type_identity<Layout>) {
  using namespace jsonio::record;
  // A missing list reads as empty and a missing area as a rectangle of zeros, but a list that is
  // present must be right in every entry: one pane without its "rect" fails the layout.
  return binding<Layout>("Layout", by_value,
      member("workspace_id", &Layout::workspace_id),
      member("tab_id", &Layout::tab_id),
      member("zoomed", &Layout::zoomed, defaulted),
      member("area", &Layout::area, defaulted),
      member("focused_pane_id", &Layout::focused_pane_id),
      member("panes", &Layout::panes, defaulted),
      member("splits", &Layout::splits, defaulted));
}

inline auto json_binding(std::type_identity<AgentSession>) {
  using namespace jsonio::record;
  // Four required texts. `Pane` and `Agent` hold this record as optional, so the whole reference
  // may be absent, but not a part of it.
  return binding<AgentSession>("AgentSession", by_value,
      member("source", &AgentSession::source),
      member("agent", &AgentSession::agent),
      member("kind", &AgentSession::kind),
      member("value", &AgentSession::value));
}

inline auto json_binding(std::type_identity<Scroll>) {
  using namespace jsonio::record;
  // The three numbers are read independently. Nothing compares the offset with its maximum, so
  // subtracting them as unsigned values needs a check first.
  return binding<Scroll>("Scroll", by_value,
      member("offset_from_bottom", &Scroll::offset_from_bottom),
      member("max_offset_from_bottom", &Scroll::max_offset_from_bottom),
      member("viewport_rows", &Scroll::viewport_rows));
}

inline auto json_binding(std::type_identity<Pane>) {
  using namespace jsonio::record;
  // The four ids are required. `optional` members keep "absent" apart from an empty text: a pane
  // without "label" has none, where a tab or workspace without it gets "". The two text maps are
  // `defaulted` and simply become empty.
  return binding<Pane>("Pane", by_value,
      member("pane_id", &Pane::pane_id),
      member("terminal_id", &Pane::terminal_id),
      member("workspace_id", &Pane::workspace_id),
      member("tab_id", &Pane::tab_id),
      member("focused", &Pane::focused, defaulted),
      member("cwd", &Pane::cwd, optional),
      member("foreground_cwd", &Pane::foreground_cwd, optional),
      member("restore_error", &Pane::restore_error, optional),
      member("label", &Pane::label, optional),
      member("agent", &Pane::agent, optional),
      member("title", &Pane::title, optional),
      member("terminal_title", &Pane::terminal_title, optional),
      member("terminal_title_stripped", &Pane::terminal_title_stripped, optional),
      member("display_agent", &Pane::display_agent, optional),
      member("agent_status", &Pane::agent_status, defaulted),
      member("state_labels", &Pane::state_labels, defaulted),
      member("tokens", &Pane::tokens, defaulted),
      member("agent_session", &Pane::agent_session, optional),
      member("scroll", &Pane::scroll, optional),
      member("revision", &Pane::revision, defaulted));
}

inline auto json_binding(std::type_identity<Agent>) {
  using namespace jsonio::record;
  // The workspace, tab and pane ids come after the session here, not at the front as in `Pane`, so
  // the array forms of the two records cannot be exchanged. "completion_seq" is `optional`, which
  // keeps a missing number apart from 0.
  return binding<Agent>("Agent", by_value,
      member("terminal_id", &Agent::terminal_id),
      member("name", &Agent::name, optional),
      member("agent", &Agent::agent, optional),
      member("title", &Agent::title, optional),
      member("terminal_title", &Agent::terminal_title, optional),
      member("terminal_title_stripped", &Agent::terminal_title_stripped, optional),
      member("display_agent", &Agent::display_agent, optional),
      member("agent_status", &Agent::agent_status, defaulted),
      member("state_labels", &Agent::state_labels, defaulted),
      member("tokens", &Agent::tokens, defaulted),
      member("agent_session", &Agent::agent_session, optional),
      member("workspace_id", &Agent::workspace_id),
      member("tab_id", &Agent::tab_id),
      member("pane_id", &Agent::pane_id),
      member("focused", &Agent::focused, defaulted),
      member("launch_pending", &Agent::launch_pending, defaulted),
      member("interactive_ready", &Agent::interactive_ready, defaulted),
      member("state_change_seq", &Agent::state_change_seq, defaulted),
      member("completion_seq", &Agent::completion_seq, optional),
      member("cwd", &Agent::cwd, optional),
      member("foreground_cwd", &Agent::foreground_cwd, optional),
      member("revision", &Agent::revision, defaulted));
}

inline auto json_binding(std::type_identity<Snapshot>) {
  using namespace jsonio::record;
  // The workspaces, tabs and panes must be present, though they may be empty: {"workspaces": [],
  // "tabs": [], "panes": []} is a valid snapshot. The ids are not checked against each other, so a
  // tab may name a workspace that is not in the list, and lookups must allow for that.
  return binding<Snapshot>("Snapshot", by_value,
      member("version", &Snapshot::version, defaulted),
      member("protocol", &Snapshot::protocol, defaulted),
      member("focused_workspace_id", &Snapshot::focused_workspace_id, optional),
      member("focused_tab_id", &Snapshot::focused_tab_id, optional),
      member("focused_pane_id", &Snapshot::focused_pane_id, optional),
      member("workspaces", &Snapshot::workspaces),
      member("tabs", &Snapshot::tabs),
      member("panes", &Snapshot::panes),
      member("layouts", &Snapshot::layouts, defaulted),
      member("agents", &Snapshot::agents, defaulted));
}

inline auto json_binding(std::type_identity<Capabilities>) {
  using namespace jsonio::record;
  // With every flag defaulted, {} reads as all false. A new flag belongs at the end and marked
  // `defaulted`, so that older replies and the array form keep their meaning.
  return binding<Capabilities>("Capabilities", by_value,
      member("surface_interest", &Capabilities::surface_interest, defaulted),
      member("live_handoff", &Capabilities::live_handoff, defaulted),
      member("health_check", &Capabilities::health_check, defaulted));
}

inline auto json_binding(std::type_identity<Pong>) {
  using namespace jsonio::record;
  // Version and protocol are required here, while `Snapshot` defaults them. Without "capabilities"
  // the field stays empty, which differs from "capabilities": {}, a present record with all flags
  // false.
  return binding<Pong>("Pong", by_value,
      member("version", &Pong::version),
      member("protocol", &Pong::protocol),
      member("capabilities", &Pong::capabilities, defaulted));
}

inline auto json_binding(std::type_identity<Event>) {
  using namespace jsonio::record;
  // Takes data of any JSON type unread, so a wrong shape shows up only when the data is read as a
  // record.
  return binding<Event>("Event", by_value,
      member("event", &Event::event),
      member("data", &Event::data, defaulted));
}

// Reads one record of type T from a parsed value. Defined for Snapshot, Workspace, Worktree,
// Tab, Layout, LayoutPane, LayoutSplit, Rect, Pane, Agent, AgentSession, Scroll, AgentStatus,
// Pong, Capabilities and Event.
template <typename T>
std::expected<T, std::string> read(const jsonio::Json& value);

// An unrecognised word was read as `Unknown` and is written as "unknown", so the server's own word
// does not survive a read and a write.
jsonio::Json to_json(AgentStatus status);
jsonio::Json to_json(const Rect& rect);
jsonio::Json to_json(const Worktree& worktree);
jsonio::Json to_json(const Workspace& workspace);
jsonio::Json to_json(const Tab& tab);
jsonio::Json to_json(const LayoutPane& pane);
jsonio::Json to_json(const LayoutSplit& split);
jsonio::Json to_json(const Layout& layout);
jsonio::Json to_json(const AgentSession& session);
jsonio::Json to_json(const Scroll& scroll);
jsonio::Json to_json(const Pane& pane);
jsonio::Json to_json(const Agent& agent);
jsonio::Json to_json(const Snapshot& snapshot);
jsonio::Json to_json(const Capabilities& capabilities);
jsonio::Json to_json(const Pong& pong);

}  // namespace mulvo::model
