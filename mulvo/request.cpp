/*
 * Turns one request line into a typed call, and an outcome into one reply line. decode parses the
 * JSON, looks the method name up in a table and hands the params to that entry's reader. The
 * reader fills one shape through its json_binding and wraps it in Params, so that the server can
 * later take out the same shape by type. Any step that fails stores a Failure in the request's
 * call in place of a Call, and reply writes such a failure in the same envelope as a result. The
 * tables are built once and then only read, so connection threads share them without a lock.
 */
#include "mulvo/request_json.h"

#include <map>
#include <set>

#include "core/jsonio/record.h"
#include "mulvo/protocol.h"

namespace mulvo::program::request {

using jsonio::Json;

// Each shape's JSON form, read by key: "missing field `pane_id`", "invalid type for `lines`:
// expected an integer", "invalid value for `lines`: expected an integer from 0 to ...".
inline auto json_binding(std::type_identity<None>) {
  using namespace jsonio::record;
  // With no members bound, nothing is required: a ping whose params are {"x":1} is still a ping.
  return binding<None>("params", by_key);
}

// The type_identity argument carries no data; it only picks the overload for the shape.
inline auto json_binding(std::type_identity<WorkspaceCreate>) {
  using namespace jsonio::record;
  return binding<WorkspaceCreate>("params", by_key,
      member("label", &WorkspaceCreate::label, may_be_absent),
      member("focus", &WorkspaceCreate::focus, may_be_absent));
}

inline auto json_binding(std::type_identity<WorkspaceTarget>) {
  using namespace jsonio::record;
  return binding<WorkspaceTarget>("params", by_key, member("workspace_id", &WorkspaceTarget::workspace_id));
}

inline auto json_binding(std::type_identity<WorkspaceRename>) {
  using namespace jsonio::record;
  return binding<WorkspaceRename>("params", by_key,
      member("workspace_id", &WorkspaceRename::workspace_id),
      member("label", &WorkspaceRename::label));
}

inline auto json_binding(std::type_identity<TabTarget>) {
  using namespace jsonio::record;
  return binding<TabTarget>("params", by_key, member("tab_id", &TabTarget::tab_id));
}

inline auto json_binding(std::type_identity<PaneTarget>) {
  using namespace jsonio::record;
  return binding<PaneTarget>("params", by_key, member("pane_id", &PaneTarget::pane_id));
}

inline auto json_binding(std::type_identity<PaneRename>) {
  using namespace jsonio::record;
  return binding<PaneRename>("params", by_key,
      member("pane_id", &PaneRename::pane_id),
      member("label", &PaneRename::label));
}

inline auto json_binding(std::type_identity<SendKeys>) {
  using namespace jsonio::record;
  // The server types text first and then the keys, whatever their order in the JSON: text "ls"
  // with keys ["enter"] sends "ls" and a carriage return.
  return binding<SendKeys>("params", by_key,
      member("pane_id", &SendKeys::pane_id),
      member("text", &SendKeys::text, may_be_absent),
      member("keys", &SendKeys::keys, may_be_absent));
}

inline auto json_binding(std::type_identity<AgentReport>) {
  using namespace jsonio::record;
  // Only the type of status is checked here; the server refuses a word outside its four states
  // when it carries out the call.
  return binding<AgentReport>("params", by_key,
      member("tmux_pane", &AgentReport::tmux_pane),
      member("agent", &AgentReport::agent),
      member("status", &AgentReport::status));
}

inline auto json_binding(std::type_identity<ReadPassive>) {
  using namespace jsonio::record;
  return binding<ReadPassive>("params", by_key,
      member("pane_id", &ReadPassive::pane_id),
      member("lines", &ReadPassive::lines, may_be_absent));
}

inline auto json_binding(std::type_identity<Subscription>) {
  using namespace jsonio::record;
  // Named apart from "params" because it describes one element of the subscriptions array, not the
  // params object itself.
  return binding<Subscription>("a subscription", by_key,
      member("type", &Subscription::type),
      member("pane_id", &Subscription::pane_id, optional));
}

inline auto json_binding(std::type_identity<Subscribe>) {
  using namespace jsonio::record;
  return binding<Subscribe>("params", by_key,
      member("subscriptions", &Subscribe::subscriptions, may_be_absent));
}

inline auto json_binding(std::type_identity<WorktreeList>) {
  using namespace jsonio::record;
  return binding<WorktreeList>("params", by_key, member("path", &WorktreeList::path));
}

inline auto json_binding(std::type_identity<WorktreeCreate>) {
  using namespace jsonio::record;
  return binding<WorktreeCreate>("params", by_key,
      member("path", &WorktreeCreate::path),
      member("branch", &WorktreeCreate::branch),
      member("base", &WorktreeCreate::base, may_be_absent),
      member("label", &WorktreeCreate::label, may_be_absent),
      member("focus", &WorktreeCreate::focus, may_be_absent));
}

inline auto json_binding(std::type_identity<WorktreeOpen>) {
  using namespace jsonio::record;
  // The server tests the label for emptiness, so an explicit "" gets the same fallback as an
  // absent one.
  return binding<WorktreeOpen>("params", by_key,
      member("path", &WorktreeOpen::path),
      member("label", &WorktreeOpen::label, may_be_absent),
      member("focus", &WorktreeOpen::focus, may_be_absent));
}

inline auto json_binding(std::type_identity<WorktreeRemove>) {
  using namespace jsonio::record;
  // force and trust_repository are bound so that the server can refuse them when true. Unlisted
  // members are ignored, so without these lines a client asking for force would get an ordinary
  // removal and no word of it.
  return binding<WorktreeRemove>("params", by_key,
      member("workspace_id", &WorktreeRemove::workspace_id),
      member("force", &WorktreeRemove::force, may_be_absent),
      member("trust_repository", &WorktreeRemove::trust_repository, may_be_absent),
      member("delete_ignored", &WorktreeRemove::delete_ignored, may_be_absent));
}

namespace {

// How deep a request's JSON may nest: far more than any method's params, and shallow enough that
// copying and writing the request's id never exhausts a connection thread's stack.
constexpr std::size_t MAX_DEPTH = 64;

Failure invalid(std::string message) { return {"invalid_request", std::move(message)}; }

using Reader = std::expected<Params, std::string> (*)(const Json&);

// Gives every shape's reader one signature, so that the table can hold them as plain function
// pointers. The error is the binding's message, to which decode adds the code.
template <class Shape>
std::expected<Params, std::string> read_as(const Json& params) {
  auto read = jsonio::record::read<Shape>(params);
  if (!read) return std::unexpected(read.error());
  return Params(std::move(*read));
}

// The reader's shape must be the one the server's handler for this method takes: the handler is
// called with std::get on that shape, which throws when the variant holds another.
struct Entry {
  Method method;
  Reader read;
};

const std::map<std::string, Entry, std::less<>>& methods() {
  // A method added here also needs its row in the server's own method table, or its calls end in
  // "method_not_found"; events.subscribe is the exception, as the server handles it before that
  // lookup.
  static const std::map<std::string, Entry, std::less<>> table = {
      {"ping", {Method::ping, read_as<None>}},
      {"session.snapshot", {Method::session_snapshot, read_as<None>}},
      {"pane.list", {Method::pane_list, read_as<None>}},
      {"server.reload_agent_manifests", {Method::reload_agent_manifests, read_as<None>}},
      {"workspace.create", {Method::workspace_create, read_as<WorkspaceCreate>}},
      {"workspace.rename", {Method::workspace_rename, read_as<WorkspaceRename>}},
      {"workspace.focus", {Method::workspace_focus, read_as<WorkspaceTarget>}},
      {"workspace.close", {Method::workspace_close, read_as<WorkspaceTarget>}},
      {"tab.close", {Method::tab_close, read_as<TabTarget>}},
      {"pane.split", {Method::pane_split, read_as<PaneTarget>}},
      {"pane.close", {Method::pane_close, read_as<PaneTarget>}},
      {"pane.get", {Method::pane_get, read_as<PaneTarget>}},
      {"pane.focus", {Method::pane_focus, read_as<PaneTarget>}},
      {"pane.rename", {Method::pane_rename, read_as<PaneRename>}},
      {"pane.process_info", {Method::pane_process_info, read_as<PaneTarget>}},
      {"pane.send_keys", {Method::pane_send_keys, read_as<SendKeys>}},
      {"pane.read_passive", {Method::pane_read_passive, read_as<ReadPassive>}},
      {"pane.report_agent_status", {Method::pane_report_agent_status, read_as<AgentReport>}},
      {"events.subscribe", {Method::events_subscribe, read_as<Subscribe>}},
      {"worktree.list", {Method::worktree_list, read_as<WorktreeList>}},
      {"worktree.create", {Method::worktree_create, read_as<WorktreeCreate>}},
      {"worktree.open", {Method::worktree_open, read_as<WorktreeOpen>}},
      {"worktree.remove", {Method::worktree_remove, read_as<WorktreeRemove>}},
  };
  return table;
}

// Methods of the front end's list that this build answers "unsupported", whatever their params.
const std::set<std::string, std::less<>>& unsupported() {
  // decode looks in methods() first, so a name present in both tables is carried out.
  static const std::set<std::string, std::less<>> listed = {
      "workspace.move", "workspace.move_block", "tab.create", "tab.rename", "tab.move", "tab.focus",
      "pane.resize", "pane.zoom", "pane.move", "pane.swap", "pane.copy_motion", "pane.copy_search",
      "pane.selection.read", "layout.set_split_ratio", "agent.start", "agent.explain"};
  return listed;
}

// The label the params give, when longer than a label may be: "label is longer than N bytes".
std::optional<std::string> label_too_long(const Params& params) {
  return std::visit(
      [](const auto& shape) -> std::optional<std::string> {
        // The test is made at compile time for each shape, so a new shape with a member called
        // label is checked without further code, while one that names it otherwise is not. The
        // length is in bytes, and exactly MAX_LABEL passes.
        if constexpr (requires { shape.label; })
          if (shape.label.size() > MAX_LABEL) return "label is longer than " + std::to_string(MAX_LABEL) + " bytes";
        return std::nullopt;
      },
      params);
}

}  // namespace

Request decode(std::string_view line) {
  // A default Request holds a value, not an error: its call is a ping with None, the first
  // enumerator and the first alternative. Each return below must therefore set out.call first.
  Request out;
  auto parsed = jsonio::parse(line, MAX_DEPTH);
  if (!parsed || !parsed->is_object()) {
    out.call = std::unexpected(Failure{"parse_error", "a request is one JSON object with a method"});
    return out;
  }
  Json& request = *parsed;
  // The type is tested here because get_ref below throws on a value that is not a string.
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) {
    out.call = std::unexpected(Failure{"parse_error", "a request is one JSON object with a method"});
    return out;
  }
  // Taken before the remaining checks, so that each refusal from here on carries the client's id.
  if (auto id = request.find("id"); id != request.end()) out.id = std::move(*id);
  // A reference into the parsed request, which outlives it; moving the id and params members out
  // leaves this string untouched.
  const std::string& name = method->get_ref<const std::string&>();
  // Absent and null params both become an empty object, so a shape with required members still
  // reports the missing one by name.
  Json params = Json::object();
  if (auto given = request.find("params"); given != request.end() && !given->is_null()) {
    // Checked before the name is looked up: params of [] answer "invalid_request" even for an
    // unknown method.
    if (!given->is_object()) {
      out.call = std::unexpected(invalid("params must be an object"));
      return out;
    }
    params = std::move(*given);
  }
  auto entry = methods().find(name);
  if (entry == methods().end()) {
    if (unsupported().contains(name))
      out.call = std::unexpected(Failure{"unsupported", name + " is not supported by this server"});
    else
      out.call = std::unexpected(Failure{"method_not_found", "unknown method " + name});
    return out;
  }
  auto read = entry->second.read(params);
  if (!read) {
    out.call = std::unexpected(invalid(read.error()));
    return out;
  }
  // Done after reading, once the label is known to be a string, and before the Call exists, so
  // that handlers never see a longer label from the params.
  if (auto too_long = label_too_long(*read)) {
    out.call = std::unexpected(invalid(*too_long));
    return out;
  }
  out.call = Call{entry->second.method, std::move(*read)};
  return out;
}

// The server also measures its snapshot with this function to keep the line within what clients
// can read, so a change to the envelope changes that limit's arithmetic too.
std::string reply(const Json& id, const std::expected<Json, Failure>& outcome) {
  Json out = {{"id", id}};
  if (outcome) out["result"] = *outcome;
  else out["error"] = {{"code", outcome.error().code}, {"message", outcome.error().message}};
  // Line feeds inside strings are escaped in JSON, so the compact form stays on one line and the
  // added line feed marks the end of the reply.
  return jsonio::compact(out) + "\n";
}

}  // namespace mulvo::program::request
