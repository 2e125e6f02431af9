// The multiplexer's session model as "session.snapshot" returns it: five flat lists
// (workspaces, tabs, panes, layouts, agents) whose records refer to each other by text ids,
// plus the ping reply. Plain values; their JSON readers and writers are in model_json.h.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mulvo::model {

// The state of an agent, and the summary state of a tab or workspace. Any word the client does
// not know reads as `Unknown`.
enum class AgentStatus { Idle, Working, Blocked, Done, Unknown };

// The JSON word: "idle", "working", "blocked", "done", "unknown".
std::string_view status_word(AgentStatus status);
// The display spelling used in the tree output: "Idle", "Working", "Blocked", "Done", "Unknown".
std::string_view status_name(AgentStatus status);

// Texts carried through unread (token figures, state labels). Written back in key order.
using TextMap = std::map<std::string, std::string>;

struct Capabilities {
  bool surface_interest = false;
  bool live_handoff = false;
  bool health_check = false;
  bool operator==(const Capabilities&) const = default;
};

struct Pong {
  std::string version;
  uint32_t protocol = 0;
  std::optional<Capabilities> capabilities;
  bool operator==(const Pong&) const = default;
};

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct Worktree {
  std::string repo_key;
  std::string repo_name;
  std::string repo_root;
  std::string checkout_path;
  bool is_linked_worktree = false;
  bool operator==(const Worktree&) const = default;
};

struct Workspace {
  std::string workspace_id;
  uint64_t number = 0;
  std::string label;
  bool focused = false;
  uint64_t pane_count = 0;
  uint64_t tab_count = 0;
  std::string active_tab_id;
  AgentStatus agent_status = AgentStatus::Unknown;
  TextMap tokens;
  std::optional<Worktree> worktree;
  bool operator==(const Workspace&) const = default;
};

struct Tab {
  std::string tab_id;
  std::string workspace_id;
  uint64_t number = 0;
  std::string label;
  bool focused = false;
  uint64_t pane_count = 0;
  AgentStatus agent_status = AgentStatus::Unknown;
  bool operator==(const Tab&) const = default;
};

struct LayoutPane {
  std::string pane_id;
  bool focused = false;
  Rect rect;
  bool operator==(const LayoutPane&) const = default;
};

struct LayoutSplit {
  std::string id;
  std::string direction;  // the server's word, never interpreted
  float ratio = 0;
  Rect rect;
  bool operator==(const LayoutSplit&) const = default;
};

struct Layout {
  std::string workspace_id;
  std::string tab_id;
  bool zoomed = false;
  Rect area;
  std::string focused_pane_id;
  std::vector<LayoutPane> panes;
  std::vector<LayoutSplit> splits;
  bool operator==(const Layout&) const = default;
};

// An agent's reference to its own session (for example a transcript id).
struct AgentSession {
  std::string source;
  std::string agent;
  std::string kind;
  std::string value;
  bool operator==(const AgentSession&) const = default;
};

struct Scroll {
  uint64_t offset_from_bottom = 0;
  uint64_t max_offset_from_bottom = 0;
  uint64_t viewport_rows = 0;
  bool operator==(const Scroll&) const = default;
};

struct Pane {
  std::string pane_id;
  std::string terminal_id;
  std::string workspace_id;
  std::string tab_id;
  bool focused = false;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground_cwd;
  std::optional<std::string> restore_error;
  std::optional<std::string> label;
  std::optional<std::string> agent;
  std::optional<std::string> title;
  std::optional<std::string> terminal_title;
  std::optional<std::string> terminal_title_stripped;
  std::optional<std::string> display_agent;
  AgentStatus agent_status = AgentStatus::Unknown;
  TextMap state_labels;
  TextMap tokens;
  std::optional<AgentSession> agent_session;
  std::optional<Scroll> scroll;
  uint64_t revision = 0;
  bool operator==(const Pane&) const = default;
};

struct Agent {
  std::string terminal_id;
  std::optional<std::string> name;
  std::optional<std::string> agent;
  std::optional<std::string> title;
  std::optional<std::string> terminal_title;
  std::optional<std::string> terminal_title_stripped;
  std::optional<std::string> display_agent;
  AgentStatus agent_status = AgentStatus::Unknown;
  TextMap state_labels;
  TextMap tokens;
  std::optional<AgentSession> agent_session;
  std::string workspace_id;
  std::string tab_id;
  std::string pane_id;
  bool focused = false;
  bool launch_pending = false;
  bool interactive_ready = false;
  uint64_t state_change_seq = 0;
  std::optional<uint64_t> completion_seq;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground_cwd;
  uint64_t revision = 0;
  bool operator==(const Agent&) const = default;
};

// One session at one moment. A value: copying it (or `clone`) gives an independent deep copy.
struct Snapshot {
  std::string version;
  uint32_t protocol = 0;
  std::optional<std::string> focused_workspace_id;
  std::optional<std::string> focused_tab_id;
  std::optional<std::string> focused_pane_id;
  std::vector<Workspace> workspaces;
  std::vector<Tab> tabs;
  std::vector<Pane> panes;
  std::vector<Layout> layouts;
  std::vector<Agent> agents;

  Snapshot clone() const { return *this; }
  bool operator==(const Snapshot&) const = default;
};

}  // namespace mulvo::model
