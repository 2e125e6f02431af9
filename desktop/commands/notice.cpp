/*
 * Converts notices and their routes to and from JSON, and carries out the commands that show and
 * remove notifications. A notice is either posted whole or, when the shell's notifications are not
 * bundled, flattened by plain_text and shown without its route. route_json and parse_route are a
 * pair: the object written by the first is accepted by the second. The conversion functions keep
 * no state, and only the handlers reach the shell, through the command context.
 */
#include "desktop/commands/notice.h"

#include "desktop/host/command_kit.h"
#include "desktop/host/decode.h"
#include "core/jsonio.h"

namespace commands::notice {

namespace {

using jsonio::Json;
using decode::invalid_type;


// The result has two layers: a JSON null succeeds with an empty optional, while a bad value is an
// error. Whatever name passes decode::variant and is not "approve" becomes Kind::answer, so a
// further kind needs its own branch here and in category.
std::expected<std::optional<Kind>, std::string> read_kind(const Json& v) {
  if (v.is_null()) return std::optional<Kind>();
  auto name = decode::variant(v, {"approve", "answer"}, "enum Kind");
  if (!name) return std::unexpected(name.error());
  if (*name == "approve") return Kind::approve;
  return Kind::answer;
}

}  // namespace

std::string_view category(Kind kind) { return kind == Kind::approve ? "approve" : "answer"; }

std::expected<Notice, std::string> decode(std::string_view json) {
  auto parsed = jsonio::parse_strict(json, {"id", "kind", "title", "subtitle", "body", "sound", "thread", "machineId",
                                           "workspaceId", "paneId"});
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Notice"));
  Notice n;
  // seen, required and slots are parallel arrays and must keep the same order. For example,
  // "title" is required[2], so its text goes to slots[2], which is &n.title, and seen[2] is set.
  bool seen[7] = {};
  static constexpr std::string_view required[] = {"id", "thread", "title", "body", "machineId", "workspaceId", "paneId"};
  std::string* slots[] = {&n.id, &n.thread, &n.title, &n.body, &n.route.machine_id, &n.route.workspace_id,
                          &n.route.pane_id};
  // Type errors are found during this walk, before the check for missing members: {"id": 5} is
  // reported as a wrong type, not as a missing `thread`. Unknown keys match no branch and are
  // passed over.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    bool done = false;
    for (int i = 0; i < 7; ++i) {
      if (key != required[i]) continue;
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      *slots[i] = value.get<std::string>();
      seen[i] = true;
      done = true;
    }
    if (done) continue;
    if (key == "subtitle" || key == "sound") {
      // Null counts the same as an absent key: the optional stays empty.
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      (key == "subtitle" ? n.subtitle : n.sound) = value.get<std::string>();
    } else if (key == "kind") {
      auto k = read_kind(value);
      if (!k) return std::unexpected(k.error());
      n.kind = *k;
    }
  }
  // Only presence is tested, so an empty string is accepted for a required member. The first gap
  // in the order of `required` is the one reported.
  for (int i = 0; i < 7; ++i)
    if (!seen[i]) return std::unexpected("missing field `" + std::string(required[i]) + "`");
  return n;
}

std::string route_json(const Route& route) {
  Json o = Json::object();
  o["machineId"] = route.machine_id;
  o["workspaceId"] = route.workspace_id;
  o["paneId"] = route.pane_id;
  return jsonio::compact(o);
}

std::optional<Route> parse_route(std::string_view text) {
  // Only blanks, tabs and line ends may surround the value.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The range [a, b) shrinks from both ends, and the second loop stops at a, so text of blanks
  // alone gives an empty range. For a blank, "{}" and a line end, a stops at 1 and b at 3, and
  // substr(1, 2) is "{}".
  size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  auto parsed = jsonio::parse_strict(text.substr(a, b - a), {"machineId", "workspaceId", "paneId"});
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  Route r;
  if (v.is_array()) {
    // The array form has no names, so its places are fixed: machine, workspace, pane.
    if (v.size() != 3) return std::nullopt;
    for (const auto& e : v)
      if (!e.is_string()) return std::nullopt;
    return Route{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  // Each slot points into r. If a later member is missing or not a string, the partly filled r is
  // dropped and the caller gets no route.
  for (auto [key, slot] : {std::pair{"machineId", &r.machine_id}, std::pair{"workspaceId", &r.workspace_id},
                           std::pair{"paneId", &r.pane_id}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return r;
}

// With subtitle "Build" and body "Done" the result is "Build · Done"; the test for an empty
// subtitle avoids a leading dot.
std::string plain_text(const Notice& n) {
  if (!n.subtitle || n.subtitle->empty()) return n.body;
  return *n.subtitle + " \u00b7 " + n.body;
}

std::string action_json(std::string_view id, std::string_view action, const Route& route) {
  Json o = Json::object();
  o["id"] = std::string(id);
  o["action"] = std::string(action);
  o["machineId"] = route.machine_id;
  o["workspaceId"] = route.workspace_id;
  o["paneId"] = route.pane_id;
  return jsonio::compact(o);
}

}  // namespace commands::notice

// ---- this area's commands: argument structs and handlers ----

namespace commands::notice::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Ids;
using command_kit::on;
using command_kit::null_reply;

struct NoticePost {
  notice::Notice n;
};
// The bundled path hands over the whole notice and replies null once post returns. The plain path
// passes on title, text and sound only, so id, kind, thread and route are lost there.
Reply notice_post(Ctx& c, const NoticePost& a) {
  const auto& n = a.n;
  auto& notes = c.handle.shell.notifications();
  if (notes.bundled()) {
    notes.post(n);
    return null_reply();
  }
  // A plain notice fails only when the notification service cannot be reached or refuses it.
  auto r = notes.show_plain(n.title, notice::plain_text(n), n.sound);
  if (!r) return app::fail(r.error(), "unreachable");
  return null_reply();
}

// Plain notices are shown without an id, so there is nothing to look up when not bundled; the
// command still replies null.
Reply notice_remove(Ctx& c, const Ids& a) {
  auto& notes = c.handle.shell.notifications();
  if (notes.bundled()) notes.remove(a.ids);
  return null_reply();
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"notice_post", notice_post>(),
    on<"notice_remove", notice_remove>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::notice::calls

// The span refers to a constexpr array with static storage, so it stays valid for the whole run.
std::span<const command_table::Handler> commands::notice::Commands::handlers() { return calls::handlers; }
