/*
 * Connects the model's records to the generic JSON reader and writer. Records pass straight to
 * jsonio::record, which works from the bindings in the header; only `AgentStatus` has a
 * hand-written form, because it is a word and not a set of members. Reading reports failure as a
 * message in the result, and nothing here keeps state.
 */
#include "core/mulvo/model_json.h"

#include <array>

namespace mulvo::model {

using jsonio::Json;

Json json_write(AgentStatus status) { return std::string(status_word(status)); }

// A word, or an object whose single member is the word with a null value. Unknown words read as
// Unknown.
jsonio::record::Status read_json(const Json& v, AgentStatus& out, const jsonio::record::Where& at) {
  // `out` is assigned only after the form has been accepted, so a failed read leaves it as it was.
  std::string word;
  if (v.is_string()) {
    word = v.get<std::string>();
  } else if (v.is_object()) {
    // Checked before begin() is used, so an empty object is refused here. {"working": null} passes
    // and reads as `Working`.
    if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    if (!v.begin().value().is_null()) return jsonio::record::invalid_type(v.begin().value(), at, "unit variant", "null");
    word = v.begin().key();
  } else {
    return jsonio::record::invalid_type(v, at, "string or map", "a word");
  }
  // `Unknown` is left out since it is already the result when nothing matches, also for the word
  // "unknown" itself.
  static constexpr std::array known{AgentStatus::Idle, AgentStatus::Working, AgentStatus::Blocked,
                                    AgentStatus::Done};
  out = AgentStatus::Unknown;
  // Compares with `status_word`, so reading and writing share one spelling table.
  for (auto s : known)
    if (word == status_word(s)) out = s;
  return {};
}

template <typename T>
std::expected<T, std::string> read(const Json& value) {
  return jsonio::record::read<T>(value);
}

// The template body is visible only in this source file, so each type that callers read needs an
// instantiation here; without it their code compiles but does not link.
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

// A status goes through `json_write`, since it has no binding for the record writer to follow.
Json to_json(AgentStatus status) { return json_write(status); }
Json to_json(const Rect& value) { return jsonio::record::write(value); }
Json to_json(const Worktree& value) { return jsonio::record::write(value); }
Json to_json(const Workspace& value) { return jsonio::record::write(value); }
Json to_json(const Tab& value) { return jsonio::record::write(value); }
Json to_json(const LayoutPane& value) { return jsonio::record::write(value); }
Json to_json(const LayoutSplit& value) { return jsonio::record::write(value); }
Json to_json(const Layout& value) { return jsonio::record::write(value); }
Json to_json(const AgentSession& value) { return jsonio::record::write(value); }
Json to_json(const Scroll& value) { return jsonio::record::write(value); }
Json to_json(const Pane& value) { return jsonio::record::write(value); }
Json to_json(const Agent& value) { return jsonio::record::write(value); }
Json to_json(const Snapshot& value) { return jsonio::record::write(value); }
Json to_json(const Capabilities& value) { return jsonio::record::write(value); }
Json to_json(const Pong& value) { return jsonio::record::write(value); }

}  // namespace mulvo::model
