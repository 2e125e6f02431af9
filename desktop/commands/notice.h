// The notice the front end posts (`notice_post`), the route it carries, and the "notice-action"
// payload of an answer. Pure records and their JSON forms; the shell does the showing.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/host/command_table.h"

namespace commands::notice {

enum class Kind { approve, answer };

// The machine, workspace and pane a notice is about.
struct Route {
  std::string machine_id, workspace_id, pane_id;
};

struct Notice {
  std::string id;
  std::optional<Kind> kind;
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
  std::optional<std::string> sound;
  std::string thread;
  Route route;
};

// "approve" or "answer": the category (and action set) of a kind.
std::string_view category(Kind kind);

// Decodes the JSON text of a notice. Missing members are reported in the order id, thread,
// title, body, machineId, workspaceId, paneId; the error is the JSON reader's message.
std::expected<Notice, std::string> decode(std::string_view json);

// {"machineId":…,"workspaceId":…,"paneId":…}, compact, in that order.
std::string route_json(const Route& route);

// Reads a route back from the text stored with a notification: an object with the three members
// (any order, others ignored, none repeated) or an array of exactly three texts; blanks, tabs and
// line ends around the value allowed; none on any other input.
std::optional<Route> parse_route(std::string_view text);

// The text of a plain notice: the body alone without a subtitle or with an empty one, else
// subtitle, " · ", body.
std::string plain_text(const Notice& n);

// The "notice-action" payload: {"id","action","machineId","workspaceId","paneId"}, compact.
std::string action_json(std::string_view id, std::string_view action, const Route& route);

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in notice.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"notice_post", R::pool, {{"n", notice}}, "null"},
        {"notice_remove", R::loop, {{"ids", texts}}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::notice
