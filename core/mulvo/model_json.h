// JSON forms of the multiplexer's records. Readers accept a record as an object (members by
// exact key, unknown keys ignored) or as an array of its members in declaration order; the
// first problem ends the read with the reader's message, e.g. "missing field `tabs`",
// "invalid type: null, expected struct Snapshot", "invalid value: integer `65536`, expected u16",
// "invalid length 11, expected fewer elements in array". Writers emit every member in
// declaration order, null for none.
#pragma once
#include <expected>
#include <string>

#include "jsonio.h"
#include "mulvo/model.h"

namespace mulvo::model {

// One event of a subscription: its name and its data (null when the line has none).
struct Event {
  std::string event;
  jsonio::Json data;
  bool operator==(const Event&) const = default;
};

// Reads one record of type T from a parsed value. Defined for Snapshot, Workspace, Worktree,
// Tab, Layout, LayoutPane, LayoutSplit, Rect, Pane, Agent, AgentSession, Scroll, AgentStatus,
// Pong, Capabilities and Event.
template <typename T>
std::expected<T, std::string> read(const jsonio::Json& value);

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
