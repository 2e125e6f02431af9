#include "mulvo/model_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace mulvo::model {

using jsonio::Json;

namespace {

using Status = std::expected<void, std::string>;

// How a value looks, in the reader's messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return "string " + text::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// --- Values -------------------------------------------------------------------------------

Status read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Integers take JSON numbers written as integers (no fraction, no exponent) within range.
template <typename U>
Status read_unsigned(const Json& v, U& out, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    out = static_cast<U>(n);
    return {};
  }
  if (v.is_number_integer())
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name));
  return invalid_type(v, name);
}

Status read_value(const Json& v, uint64_t& out) { return read_unsigned(v, out, "u64"); }
Status read_value(const Json& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
Status read_value(const Json& v, uint16_t& out) { return read_unsigned(v, out, "u16"); }

// Any JSON number, rounded to the nearest 32-bit value; beyond the 32-bit range it is infinite.
Status read_value(const Json& v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  double d = v.get<double>();
  // Round-to-nearest overflows to infinity from FLT_MAX plus half of its last step (2^103).
  const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::fabs(d) >= overflow)
    out = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(d > 0 ? 1 : -1));
  else if (std::fabs(d) > FLT_MAX)
    out = std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1));
  else
    out = static_cast<float>(d);
  return {};
}

Status read_value(const Json& v, TextMap& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  TextMap map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return invalid_type(it.value(), "a string");
    map[it.key()] = it.value().get<std::string>();
  }
  out = std::move(map);
  return {};
}

Status read_value(const Json& v, Json& out) {
  out = v;
  return {};
}

// A word, or an object whose single member is the word with a null value. Unknown words read as
// Unknown.
Status read_value(const Json& v, AgentStatus& out) {
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    if (!v.begin().value().is_null()) return invalid_type(v.begin().value(), "unit variant");
    word = v.begin().key();
  } else {
    return invalid_type(v, "string or map");
  }
  static constexpr std::array known{AgentStatus::Idle, AgentStatus::Working, AgentStatus::Blocked,
                                    AgentStatus::Done};
  out = AgentStatus::Unknown;
  for (auto s : known)
    if (word == status_word(s)) out = s;
  return {};
}

template <typename T>
Status read_value(const Json& v, T& out);

template <typename T>
Status read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read_value(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <typename T>
Status read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    T value{};
    if (auto r = read_value(element, value); !r) return r;
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

// --- Records ------------------------------------------------------------------------------

enum class Presence {
  Required,   // absent fails the record
  Defaulted,  // absent takes the member's default, also at the end of the array form
  Optional,   // absent (or null) is none; the array form must still carry it
};

template <typename T>
struct Field {
  std::string_view key;
  Presence presence;
  Status (*read)(const Json&, T&);
};

#define FIELD(T, member, presence) \
  Field<T> { #member, Presence::presence, [](const Json& v, T& r) { return read_value(v, r.member); } }

template <typename T>
struct Record;

template <>
struct Record<Rect> {
  static constexpr std::string_view name = "Rect";
  static constexpr std::array fields{
      FIELD(Rect, x, Required), FIELD(Rect, y, Required), FIELD(Rect, width, Required),
      FIELD(Rect, height, Required)};
};

template <>
struct Record<Worktree> {
  static constexpr std::string_view name = "Worktree";
  static constexpr std::array fields{
      FIELD(Worktree, repo_key, Required), FIELD(Worktree, repo_name, Required),
      FIELD(Worktree, repo_root, Required), FIELD(Worktree, checkout_path, Required),
      FIELD(Worktree, is_linked_worktree, Required)};
};

template <>
struct Record<Workspace> {
  static constexpr std::string_view name = "Workspace";
  static constexpr std::array fields{
      FIELD(Workspace, workspace_id, Required), FIELD(Workspace, number, Defaulted),
      FIELD(Workspace, label, Defaulted),       FIELD(Workspace, focused, Defaulted),
      FIELD(Workspace, pane_count, Defaulted),  FIELD(Workspace, tab_count, Defaulted),
      FIELD(Workspace, active_tab_id, Required), FIELD(Workspace, agent_status, Defaulted),
      FIELD(Workspace, tokens, Defaulted),      FIELD(Workspace, worktree, Optional)};
};

template <>
struct Record<Tab> {
  static constexpr std::string_view name = "Tab";
  static constexpr std::array fields{
      FIELD(Tab, tab_id, Required),      FIELD(Tab, workspace_id, Required),
      FIELD(Tab, number, Defaulted),     FIELD(Tab, label, Defaulted),
      FIELD(Tab, focused, Defaulted),    FIELD(Tab, pane_count, Defaulted),
      FIELD(Tab, agent_status, Defaulted)};
};

template <>
struct Record<LayoutPane> {
  static constexpr std::string_view name = "LayoutPane";
  static constexpr std::array fields{FIELD(LayoutPane, pane_id, Required),
                                     FIELD(LayoutPane, focused, Required),
                                     FIELD(LayoutPane, rect, Required)};
};

template <>
struct Record<LayoutSplit> {
  static constexpr std::string_view name = "LayoutSplit";
  static constexpr std::array fields{
      FIELD(LayoutSplit, id, Required), FIELD(LayoutSplit, direction, Required),
      FIELD(LayoutSplit, ratio, Required), FIELD(LayoutSplit, rect, Required)};
};

template <>
struct Record<Layout> {
  static constexpr std::string_view name = "Layout";
  static constexpr std::array fields{
      FIELD(Layout, workspace_id, Required), FIELD(Layout, tab_id, Required),
      FIELD(Layout, zoomed, Defaulted),      FIELD(Layout, area, Defaulted),
      FIELD(Layout, focused_pane_id, Required), FIELD(Layout, panes, Defaulted),
      FIELD(Layout, splits, Defaulted)};
};

template <>
struct Record<AgentSession> {
  static constexpr std::string_view name = "AgentSession";
  static constexpr std::array fields{
      FIELD(AgentSession, source, Required), FIELD(AgentSession, agent, Required),
      FIELD(AgentSession, kind, Required), FIELD(AgentSession, value, Required)};
};

template <>
struct Record<Scroll> {
  static constexpr std::string_view name = "Scroll";
  static constexpr std::array fields{FIELD(Scroll, offset_from_bottom, Required),
                                     FIELD(Scroll, max_offset_from_bottom, Required),
                                     FIELD(Scroll, viewport_rows, Required)};
};

template <>
struct Record<Pane> {
  static constexpr std::string_view name = "Pane";
  static constexpr std::array fields{
      FIELD(Pane, pane_id, Required),
      FIELD(Pane, terminal_id, Required),
      FIELD(Pane, workspace_id, Required),
      FIELD(Pane, tab_id, Required),
      FIELD(Pane, focused, Defaulted),
      FIELD(Pane, cwd, Optional),
      FIELD(Pane, foreground_cwd, Optional),
      FIELD(Pane, restore_error, Optional),
      FIELD(Pane, label, Optional),
      FIELD(Pane, agent, Optional),
      FIELD(Pane, title, Optional),
      FIELD(Pane, terminal_title, Optional),
      FIELD(Pane, terminal_title_stripped, Optional),
      FIELD(Pane, display_agent, Optional),
      FIELD(Pane, agent_status, Defaulted),
      FIELD(Pane, state_labels, Defaulted),
      FIELD(Pane, tokens, Defaulted),
      FIELD(Pane, agent_session, Optional),
      FIELD(Pane, scroll, Optional),
      FIELD(Pane, revision, Defaulted)};
};

template <>
struct Record<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr std::array fields{
      FIELD(Agent, terminal_id, Required),
      FIELD(Agent, name, Optional),
      FIELD(Agent, agent, Optional),
      FIELD(Agent, title, Optional),
      FIELD(Agent, terminal_title, Optional),
      FIELD(Agent, terminal_title_stripped, Optional),
      FIELD(Agent, display_agent, Optional),
      FIELD(Agent, agent_status, Defaulted),
      FIELD(Agent, state_labels, Defaulted),
      FIELD(Agent, tokens, Defaulted),
      FIELD(Agent, agent_session, Optional),
      FIELD(Agent, workspace_id, Required),
      FIELD(Agent, tab_id, Required),
      FIELD(Agent, pane_id, Required),
      FIELD(Agent, focused, Defaulted),
      FIELD(Agent, launch_pending, Defaulted),
      FIELD(Agent, interactive_ready, Defaulted),
      FIELD(Agent, state_change_seq, Defaulted),
      FIELD(Agent, completion_seq, Optional),
      FIELD(Agent, cwd, Optional),
      FIELD(Agent, foreground_cwd, Optional),
      FIELD(Agent, revision, Defaulted)};
};

template <>
struct Record<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  static constexpr std::array fields{
      FIELD(Snapshot, version, Defaulted),
      FIELD(Snapshot, protocol, Defaulted),
      FIELD(Snapshot, focused_workspace_id, Optional),
      FIELD(Snapshot, focused_tab_id, Optional),
      FIELD(Snapshot, focused_pane_id, Optional),
      FIELD(Snapshot, workspaces, Required),
      FIELD(Snapshot, tabs, Required),
      FIELD(Snapshot, panes, Required),
      FIELD(Snapshot, layouts, Defaulted),
      FIELD(Snapshot, agents, Defaulted)};
};

template <>
struct Record<Capabilities> {
  static constexpr std::string_view name = "Capabilities";
  static constexpr std::array fields{FIELD(Capabilities, surface_interest, Defaulted),
                                     FIELD(Capabilities, live_handoff, Defaulted),
                                     FIELD(Capabilities, health_check, Defaulted)};
};

template <>
struct Record<Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr std::array fields{FIELD(Pong, version, Required), FIELD(Pong, protocol, Required),
                                     FIELD(Pong, capabilities, Defaulted)};
};

template <>
struct Record<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::array fields{FIELD(Event, event, Required), FIELD(Event, data, Defaulted)};
};

#undef FIELD

template <typename T>
Status read_object(const Json& v, T& out) {
  const auto& fields = Record<T>::fields;
  // Members are met in the byte order of their keys; a repeated key has kept its last value.
  std::vector<std::pair<std::string_view, const Json*>> present;
  for (auto it = v.begin(); it != v.end(); ++it) present.emplace_back(it.key(), &it.value());
  std::sort(present.begin(), present.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
  for (const auto& [key, value] : present) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (auto r = fields[i].read(*value, out); !r) return r;
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].presence == Presence::Required)
      return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
  return {};
}

template <typename T>
Status read_array(const Json& v, T& out) {
  const auto& fields = Record<T>::fields;
  size_t given = v.size();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < given) {
      if (auto r = fields[i].read(v[i], out); !r) return r;
    } else if (fields[i].presence != Presence::Defaulted) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         given, Record<T>::name, fields.size()));
    }
  }
  if (given > fields.size())
    return std::unexpected(
        fmt::format("invalid length {}, expected fewer elements in array", given));
  return {};
}

template <typename T>
Status read_value(const Json& v, T& out) {
  if (v.is_object()) return read_object(v, out);
  if (v.is_array()) return read_array(v, out);
  return invalid_type(v, fmt::format("struct {}", Record<T>::name));
}

// --- Writing ------------------------------------------------------------------------------

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json text_map(const TextMap& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// The shortest decimal text that reads back as the same 32-bit value; null when not finite.
Json ratio_json(float ratio) {
  if (!std::isfinite(ratio)) return nullptr;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ratio);
  double shortest = 0;
  std::from_chars(buf, end, shortest);
  return shortest;
}

template <typename T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

template <typename T>
Json optional_record(const std::optional<T>& value) {
  return value ? to_json(*value) : Json(nullptr);
}

}  // namespace

template <typename T>
std::expected<T, std::string> read(const Json& value) {
  T out{};
  if (auto r = read_value(value, out); !r) return std::unexpected(r.error());
  return out;
}

template std::expected<Snapshot, std::string> read<Snapshot>(const Json&);
template std::expected<Workspace, std::string> read<Workspace>(const Json&);
template std::expected<Worktree, std::string> read<Worktree>(const Json&);
template std::expected<Tab, std::string> read<Tab>(const Json&);
template std::expected<Layout, std::string> read<Layout>(const Json&);
template std::expected<LayoutPane, std::string> read<LayoutPane>(const Json&);
template std::expected<LayoutSplit, std::string> read<LayoutSplit>(const Json&);
template std::expected<Rect, std::string> read<Rect>(const Json&);
template std::expected<Pane, std::string> read<Pane>(const Json&);
template std::expected<Agent, std::string> read<Agent>(const Json&);
template std::expected<AgentSession, std::string> read<AgentSession>(const Json&);
template std::expected<Scroll, std::string> read<Scroll>(const Json&);
template std::expected<AgentStatus, std::string> read<AgentStatus>(const Json&);
template std::expected<Pong, std::string> read<Pong>(const Json&);
template std::expected<Capabilities, std::string> read<Capabilities>(const Json&);
template std::expected<Event, std::string> read<Event>(const Json&);

Json to_json(AgentStatus status) { return std::string(status_word(status)); }

Json to_json(const Rect& r) {
  return Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

Json to_json(const Worktree& w) {
  Json out = Json::object();
  out["repo_key"] = w.repo_key;
  out["repo_name"] = w.repo_name;
  out["repo_root"] = w.repo_root;
  out["checkout_path"] = w.checkout_path;
  out["is_linked_worktree"] = w.is_linked_worktree;
  return out;
}

Json to_json(const Workspace& w) {
  Json out = Json::object();
  out["workspace_id"] = w.workspace_id;
  out["number"] = w.number;
  out["label"] = w.label;
  out["focused"] = w.focused;
  out["pane_count"] = w.pane_count;
  out["tab_count"] = w.tab_count;
  out["active_tab_id"] = w.active_tab_id;
  out["agent_status"] = to_json(w.agent_status);
  out["tokens"] = text_map(w.tokens);
  out["worktree"] = optional_record(w.worktree);
  return out;
}

Json to_json(const Tab& t) {
  Json out = Json::object();
  out["tab_id"] = t.tab_id;
  out["workspace_id"] = t.workspace_id;
  out["number"] = t.number;
  out["label"] = t.label;
  out["focused"] = t.focused;
  out["pane_count"] = t.pane_count;
  out["agent_status"] = to_json(t.agent_status);
  return out;
}

Json to_json(const LayoutPane& p) {
  Json out = Json::object();
  out["pane_id"] = p.pane_id;
  out["focused"] = p.focused;
  out["rect"] = to_json(p.rect);
  return out;
}

Json to_json(const LayoutSplit& s) {
  Json out = Json::object();
  out["id"] = s.id;
  out["direction"] = s.direction;
  out["ratio"] = ratio_json(s.ratio);
  out["rect"] = to_json(s.rect);
  return out;
}

Json to_json(const Layout& l) {
  Json out = Json::object();
  out["workspace_id"] = l.workspace_id;
  out["tab_id"] = l.tab_id;
  out["zoomed"] = l.zoomed;
  out["area"] = to_json(l.area);
  out["focused_pane_id"] = l.focused_pane_id;
  out["panes"] = list(l.panes);
  out["splits"] = list(l.splits);
  return out;
}

Json to_json(const AgentSession& s) {
  Json out = Json::object();
  out["source"] = s.source;
  out["agent"] = s.agent;
  out["kind"] = s.kind;
  out["value"] = s.value;
  return out;
}

Json to_json(const Scroll& s) {
  Json out = Json::object();
  out["offset_from_bottom"] = s.offset_from_bottom;
  out["max_offset_from_bottom"] = s.max_offset_from_bottom;
  out["viewport_rows"] = s.viewport_rows;
  return out;
}

Json to_json(const Pane& p) {
  Json out = Json::object();
  out["pane_id"] = p.pane_id;
  out["terminal_id"] = p.terminal_id;
  out["workspace_id"] = p.workspace_id;
  out["tab_id"] = p.tab_id;
  out["focused"] = p.focused;
  out["cwd"] = optional_text(p.cwd);
  out["foreground_cwd"] = optional_text(p.foreground_cwd);
  out["restore_error"] = optional_text(p.restore_error);
  out["label"] = optional_text(p.label);
  out["agent"] = optional_text(p.agent);
  out["title"] = optional_text(p.title);
  out["terminal_title"] = optional_text(p.terminal_title);
  out["terminal_title_stripped"] = optional_text(p.terminal_title_stripped);
  out["display_agent"] = optional_text(p.display_agent);
  out["agent_status"] = to_json(p.agent_status);
  out["state_labels"] = text_map(p.state_labels);
  out["tokens"] = text_map(p.tokens);
  out["agent_session"] = optional_record(p.agent_session);
  out["scroll"] = optional_record(p.scroll);
  out["revision"] = p.revision;
  return out;
}

Json to_json(const Agent& a) {
  Json out = Json::object();
  out["terminal_id"] = a.terminal_id;
  out["name"] = optional_text(a.name);
  out["agent"] = optional_text(a.agent);
  out["title"] = optional_text(a.title);
  out["terminal_title"] = optional_text(a.terminal_title);
  out["terminal_title_stripped"] = optional_text(a.terminal_title_stripped);
  out["display_agent"] = optional_text(a.display_agent);
  out["agent_status"] = to_json(a.agent_status);
  out["state_labels"] = text_map(a.state_labels);
  out["tokens"] = text_map(a.tokens);
  out["agent_session"] = optional_record(a.agent_session);
  out["workspace_id"] = a.workspace_id;
  out["tab_id"] = a.tab_id;
  out["pane_id"] = a.pane_id;
  out["focused"] = a.focused;
  out["launch_pending"] = a.launch_pending;
  out["interactive_ready"] = a.interactive_ready;
  out["state_change_seq"] = a.state_change_seq;
  out["completion_seq"] = a.completion_seq ? Json(*a.completion_seq) : Json(nullptr);
  out["cwd"] = optional_text(a.cwd);
  out["foreground_cwd"] = optional_text(a.foreground_cwd);
  out["revision"] = a.revision;
  return out;
}

Json to_json(const Snapshot& s) {
  Json out = Json::object();
  out["version"] = s.version;
  out["protocol"] = s.protocol;
  out["focused_workspace_id"] = optional_text(s.focused_workspace_id);
  out["focused_tab_id"] = optional_text(s.focused_tab_id);
  out["focused_pane_id"] = optional_text(s.focused_pane_id);
  out["workspaces"] = list(s.workspaces);
  out["tabs"] = list(s.tabs);
  out["panes"] = list(s.panes);
  out["layouts"] = list(s.layouts);
  out["agents"] = list(s.agents);
  return out;
}

Json to_json(const Capabilities& c) {
  Json out = Json::object();
  out["surface_interest"] = c.surface_interest;
  out["live_handoff"] = c.live_handoff;
  out["health_check"] = c.health_check;
  return out;
}

Json to_json(const Pong& p) {
  Json out = Json::object();
  out["version"] = p.version;
  out["protocol"] = p.protocol;
  out["capabilities"] = optional_record(p.capabilities);
  return out;
}

}  // namespace mulvo::model
