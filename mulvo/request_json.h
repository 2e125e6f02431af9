// The server's side of the wire (see protocol.h): one request line decoded, one reply line
// written. A request is decoded whole before anything acts on it: its method is one this server
// knows, and every member of its params that the method reads is there when required and has its
// type. Decoding never throws, whatever the line holds.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/jsonio.h"

namespace mulvo::program::request {

// A refused request or a failed call: the protocol's error code and its message.
struct Failure {
  std::string code, message;
};

// The methods this server carries out.
enum class Method {
  ping,
  session_snapshot,
  pane_list,
  reload_agent_manifests,
  workspace_create,
  workspace_rename,
  workspace_focus,
  workspace_close,
  tab_close,
  pane_split,
  pane_close,
  pane_get,
  pane_focus,
  pane_rename,
  pane_process_info,
  pane_send_keys,
  pane_read_passive,
  pane_report_agent_status,
  events_subscribe,
  worktree_list,
  worktree_create,
  worktree_open,
  worktree_remove,
};

// The params of the methods, by the shapes they share. Members not listed are ignored.
struct None {};
struct WorkspaceCreate {
  std::string label;  // may be absent: no label
  bool focus = true;  // may be absent
};
struct WorkspaceTarget {
  std::string workspace_id;
};
struct WorkspaceRename {
  std::string workspace_id, label;
};
struct TabTarget {
  std::string tab_id;
};
struct PaneTarget {
  std::string pane_id;
};
struct PaneRename {
  std::string pane_id, label;
};
struct SendKeys {
  std::string pane_id;
  std::string text;               // may be absent
  std::vector<std::string> keys;  // may be absent; the names are the server's to judge
};
struct ReadPassive {
  std::string pane_id;
  std::uint64_t lines = 0;  // may be absent: every line
};
struct AgentReport {
  std::string tmux_pane;  // the pane as tmux names it ($TMUX_PANE in the pane)
  std::string agent, status;
};
struct Subscription {
  std::string type;
  std::optional<std::string> pane_id;  // absent or null: every pane
};
struct Subscribe {
  std::vector<Subscription> subscriptions;  // may be absent: none
};
struct WorktreeList {
  std::string path;  // any folder of the repository
};
struct WorktreeCreate {
  std::string path;    // any folder of the repository
  std::string branch;  // the new branch
  std::string base;    // may be absent: the repository's HEAD
  std::string label;   // may be absent: the branch
  bool focus = true;   // may be absent
};
struct WorktreeOpen {
  std::string path;   // a folder of the checkout to open
  std::string label;  // may be absent: the checkout's branch, else its folder name
  bool focus = true;  // may be absent
};
struct WorktreeRemove {
  std::string workspace_id;
  bool force = false;             // may be absent; true is refused
  bool trust_repository = false;  // may be absent; true is refused
  // May be absent: the files git ignores in the worktree that the user agreed to delete with it,
  // as the refusal listed them.
  std::vector<std::string> delete_ignored;
};

using Params = std::variant<None, WorkspaceCreate, WorkspaceTarget, WorkspaceRename, TabTarget,
                            PaneTarget, PaneRename, SendKeys, ReadPassive, AgentReport, Subscribe, WorktreeList,
                            WorktreeCreate, WorktreeOpen, WorktreeRemove>;

struct Call {
  Method method;
  Params params;  // the shape `method` reads
};

// One decoded request line: its id (null when the line has none, or is not a JSON object with a
// string "method") and its call,
// or the reason it is refused: "parse_error" (not a JSON object with a string "method"),
// "invalid_request" (params neither an object nor null, a member missing or of the wrong
// type, the message naming the member; or a label longer than MAX_LABEL, protocol.h), "unsupported" (a listed method this build does not carry
// out) or "method_not_found".
struct Request {
  jsonio::Json id = nullptr;
  std::expected<Call, Failure> call;
};

Request decode(std::string_view line);

// The reply line to the request `id`, its line feed included: {"id":ID,"result":R} or
// {"id":ID,"error":{"code":C,"message":T}}.
std::string reply(const jsonio::Json& id, const std::expected<jsonio::Json, Failure>& outcome);

}  // namespace mulvo::program::request
