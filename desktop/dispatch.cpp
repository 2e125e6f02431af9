#include "desktop/dispatch.h"

#include <any>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "desktop/accounts.h"
#include "desktop/commands.h"
#include "assistant/web_url.h"
#include "desktop/assistant_commands.h"
#include "desktop/changes.h"
#include "codec.h"
#include "desktop/command_table.h"
#include "desktop/devices.h"
#include "desktop/commands/sound.h"
#include "desktop/commands/staging.h"
#include "desktop/decode.h"
#include "desktop/insights.h"
#include "jsonio.h"
#include "desktop/links.h"
#include "desktop/live/mulvo.h"
#include "desktop/menu.h"
#include "desktop/notice.h"
#include "desktop/notify.h"
#include "paths.h"
#include "desktop/pool.h"
#include "desktop/secrets.h"
#include "desktop/quota.h"
#include "secrets/registry.h"
#include "secrets/state.h"
#include "secrets/wire.h"
#include "desktop/terminal/server.h"
#include "desktop/terminal/terms.h"
#include "desktop/workspace.h"
#include "titles.h"

namespace {

using jsonio::Json;
using app::Reply;

using command_table::Param;
using command_table::Runs;
using command_table::Type;

// The decoded arguments of one call, by key; an absent optional argument has no entry.
class Args {
 public:
  template <class T>
  const T& get(std::string_view key) const {
    return std::any_cast<const T&>(values_.at(key));
  }
  template <class T>
  std::optional<T> maybe(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }
  std::map<std::string_view, std::any, std::less<>> values_;
};

struct Ctx {
  app::Handle& handle;
  const std::string& window;
  const Args& args;
};

using Run = Reply (*)(Ctx&);
// A test of a pool command's arguments made on the receiving thread; a reply ends the call
// there and no pool task is queued.
using Check = std::optional<Reply> (*)(Ctx&);

using command_table::Entry;

// A command's handler, paired with the table entry of the same place and name.
struct Handler {
  std::string_view name;
  Run run = nullptr;
  Check check = nullptr;
  // The reply (JSON text) when the pool cannot run the work or the work fails abnormally; none:
  // that failure's own text.
  std::string_view on_pool_failure = {};
};

// Overwrites every string of a parsed argument object.
void wipe_strings(Json& v) {
  if (v.is_string()) {
    secrets::keychain::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_strings(e);
  }
}

void wipe_args(Args& args) {
  for (auto& [key, value] : args.values_) {
    if (auto* text = std::any_cast<std::string>(&value)) secrets::keychain::wipe(*text);
    if (auto* texts = std::any_cast<std::vector<std::string>>(&value))
      for (auto& t : *texts) secrets::keychain::wipe(t);
  }
}

using decode::describe;
using decode::invalid_type;

std::expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(what));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(what));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, what));
}

std::expected<std::string, std::string> read_text(const Json& v) { return decode::text(v); }

std::expected<std::vector<std::string>, std::string> read_texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_text(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<void, std::string> require_strings(const Json& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  for (auto k : keys) {
    auto it = v.find(std::string(k));
    if (it == v.end()) return std::unexpected("missing field `" + std::string(k) + "`");
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  }
  return {};
}

// An insights range: an object tagged by "kind" ("days" with "days", "all", or "custom" with
// "since" and "until"); other members are ignored. The dates are the report's to check.
std::expected<insights::Range, std::string> read_range(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum Range"));
  auto it = v.find("kind");
  if (it == v.end()) return std::unexpected("missing field `kind`");
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "variant identifier"));
  auto kind = decode::variant(*it, {"days", "all", "custom"}, "variant identifier");
  if (!kind) return std::unexpected(kind.error());
  auto member = [&](const char* key) -> std::expected<const Json*, std::string> {
    auto m = v.find(key);
    if (m == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    return &*m;
  };
  if (*kind == "all") return insights::Range::all();
  if (*kind == "days") {
    auto days = member("days");
    if (!days) return std::unexpected(days.error());
    auto n = read_unsigned(**days, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return std::unexpected(n.error());
    return insights::Range::last(static_cast<std::uint32_t>(*n));
  }
  std::string dates[2];
  const char* keys[] = {"since", "until"};
  for (int i = 0; i < 2; ++i) {
    auto m = member(keys[i]);
    if (!m) return std::unexpected(m.error());
    auto text = read_text(**m);
    if (!text) return std::unexpected(text.error());
    dates[i] = std::move(*text);
  }
  return insights::Range::custom(std::move(dates[0]), std::move(dates[1]));
}

std::expected<std::any, std::string> read_value(const Json& v, Type type, std::string_view raw_args) {
  switch (type) {
    case Type::text: {
      auto r = read_text(v);
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    }
    case Type::flag:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return std::any(v.get<bool>());
    case Type::u16: {
      auto r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
      if (!r) return std::unexpected(r.error());
      return std::any(static_cast<std::uint16_t>(*r));
    }
    case Type::u32: {
      auto r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!r) return std::unexpected(r.error());
      return std::any(static_cast<std::uint32_t>(*r));
    }
    case Type::count: {
      auto r = read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!r) return std::unexpected(r.error());
      return std::any(*r);
    }
    case Type::texts: {
      auto r = read_texts(v);
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    }
    case Type::json:
      return std::any(v);
    case Type::channel: {
      if (!v.is_object() || !v.contains("channel")) return std::unexpected(invalid_type(v, "a channel"));
      auto r = read_unsigned(v["channel"], std::numeric_limits<std::uint32_t>::max(), "a channel id");
      if (!r) return std::unexpected(r.error());
      return std::any(static_cast<std::uint32_t>(*r));
    }
    case Type::provider: {
      auto r = decode::variant(v, {"github", "stripe", "generic"}, "a provider name");
      if (!r) return std::unexpected(r.error());
      return std::any(*secrets::provider_from(*r));
    }
    case Type::operations: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      for (const auto& e : v) {
        auto r = decode::variant(e, {"github_user", "stripe_balance"}, "an operation name");
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
      }
      return std::any(std::move(out));
    }
    case Type::groups: {
      // The records refuse a repeated key, which the argument object has already folded;
      // read them again from the call's own text.
      auto strict = jsonio::parse_strict(raw_args, {"title", "items", "id", "label", "accel", "enabled"});
      if (!strict) return std::unexpected(strict.error());
      auto r = menu::decode_groups(jsonio::compact(v));
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    }
    case Type::notice: {
      auto strict = jsonio::parse_strict(raw_args, {"id", "kind", "title", "subtitle", "body", "sound", "thread",
                                                    "machineId", "workspaceId", "paneId"});
      if (!strict) return std::unexpected(strict.error());
      auto r = notice::decode(jsonio::compact(v));
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    }
    case Type::range: {
      auto r = read_range(v);
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    }
    case Type::verified: {
      // An object with the four members in any order, or an array of the four in field order.
      accounts::native_claude::Verified out;
      if (v.is_array()) {
        if (v.size() != 4)
          return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Verified with 4 elements");
        std::string* fields[] = {&out.alias, &out.generation, &out.acct, &out.email};
        for (size_t i = 0; i < 4; ++i) {
          auto r = read_text(v[i]);
          if (!r) return std::unexpected(r.error());
          *fields[i] = std::move(*r);
        }
        return std::any(std::move(out));
      }
      auto r = require_strings(v, {"alias", "generation", "acct", "email"});
      if (!r) return std::unexpected(r.error());
      out.alias = v["alias"].get<std::string>();
      out.generation = v["generation"].get<std::string>();
      out.acct = v["acct"].get<std::string>();
      out.email = v["email"].get<std::string>();
      return std::any(std::move(out));
    }
    case Type::term_msg: {
      auto message = terminal::cmd::decode(v);
      if (!message) return std::unexpected(message.error());
      return std::any(std::move(*message));
    }
  }
  return std::unexpected("unsupported argument");
}

std::expected<Args, std::string> decode_args(const Entry& command, const Json& object, std::string_view raw_args) {
  Args args;
  for (const auto& param : command.params) {
    auto fail = [&](const std::string& reason) {
      return std::unexpected("invalid args `" + std::string(param.key) + "` for command `" +
                             std::string(command.name) + "`: " + reason);
    };
    const Json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(std::string(param.key));
      if (it != object.end()) value = &*it;
    }
    if (value == nullptr || (param.optional && value->is_null())) {
      if (param.optional) continue;
      if (value == nullptr)
        return fail("command " + std::string(command.name) + " missing required key " + std::string(param.key));
    }
    auto read = read_value(*value, param.type, raw_args);
    if (!read) return fail(read.error());
    args.values_.emplace(param.key, std::move(*read));
  }
  return args;
}

Reply null_reply() { return std::string("null"); }
Reply json_reply(const Json& v) { return jsonio::compact(v); }
Reply text_reply(std::string_view text) { return jsonio::string_literal(text); }

// ---- the inline commands ----

Reply app_quit(Ctx& c) {
  c.handle.shell.exit(0);
  return null_reply();
}

Reply term_close(Ctx& c) {
  c.handle.terms.close(c.args.get<std::uint32_t>("id"));
  return null_reply();
}

Reply terminal_clipboard_content(Ctx&) { return std::unexpected(std::string("clipboard unavailable")); }

Reply secrets_list(Ctx& c) {
  auto list = secrets::secrets_list(c.window, c.handle.secrets, c.args.maybe<std::string>("project"),
                                    c.args.maybe<std::uint64_t>("limit"), c.args.maybe<std::uint64_t>("offset"));
  if (!list) return std::unexpected(list.error());
  secrets::Response page = secrets::Response::code("ok");
  page.secrets = std::move(*list);
  return jsonio::compact(jsonio::parse(secrets::encode_response(page))->at("secrets"));
}

Reply secrets_request(Ctx& c) {
  auto& emitter = c.handle.emitter;
  auto id = secrets::secrets_request(c.window, c.handle.secrets, c.args.get<std::string>("name"),
                                     c.args.get<secrets::Provider>("provider"), c.args.maybe<std::string>("project"),
                                     [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!id) return std::unexpected(id.error());
  return text_reply(*id);
}

Reply secrets_pending(Ctx& c) { return secrets::secrets_pending(c.window, c.handle.secrets); }

Reply secrets_deny(Ctx& c) {
  auto& emitter = c.handle.emitter;
  auto done = secrets::secrets_deny(c.window, c.handle.secrets, c.args.get<std::string>("requestId"),
                                    [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!done) return std::unexpected(done.error());
  return null_reply();
}

Reply secrets_submit(Ctx& c) {
  auto& emitter = c.handle.emitter;
  std::string value = c.args.get<std::string>("value");
  auto done = secrets::secrets_submit(c.window, c.handle.secrets, c.args.get<std::string>("requestId"), value,
                                      c.args.get<std::vector<std::string>>("allowedOperations"),
                                      [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!done) return std::unexpected(done.error());
  return null_reply();
}

Reply secrets_permissions(Ctx& c) {
  auto& emitter = c.handle.emitter;
  auto done = secrets::secrets_permissions(c.window, c.handle.secrets, c.args.get<std::string>("secretId"),
                                           c.args.get<std::vector<std::string>>("allowedOperations"),
                                           [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!done) return std::unexpected(done.error());
  return null_reply();
}

Reply secrets_delete(Ctx& c) {
  auto& emitter = c.handle.emitter;
  auto done = secrets::secrets_delete(c.window, c.handle.secrets, c.args.get<std::string>("secretId"),
                                      [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!done) return std::unexpected(done.error());
  return null_reply();
}

Reply secrets_info(Ctx& c) { return secrets::secrets_info(c.window, c.handle.secrets, c.args.get<std::string>("secretId")); }

Reply secrets_ui_ready(Ctx& c) {
  if (c.window != "main") return std::unexpected(std::string("forbidden"));
  if (auto code = secrets::available(c.handle.secrets)) return std::unexpected(*code);
  c.handle.secrets.ui_ready.store(true);
  return null_reply();
}

Reply secrets_backend_status(Ctx& c) {
  if (c.window != "main") return std::unexpected(std::string("forbidden"));
  if (auto code = secrets::available(c.handle.secrets)) return std::unexpected(*code);
  return text_reply("ready");
}

// ---- application commands ----

Reply app_relaunch(Ctx& c) {
  c.handle.shell.relaunch();
  return null_reply();
}

Reply menu_set(Ctx& c) {
  auto r = c.handle.shell.menu_set(c.args.get<std::vector<menu::Group>>("groups"));
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply tray_set(Ctx& c) {
  if (!c.handle.shell.has_tray()) return std::unexpected(std::string("no tray"));
  app::TrayLook look;
  look.face = commands::face_from(c.args.get<std::string>("face"));
  look.rgba = commands::face_image(look.face);
  look.template_image = look.face != app::Face::needs;
  const auto& title = c.args.get<std::string>("title");
  if (!title.empty()) look.title = title;
  look.tooltip = c.args.get<std::string>("tooltip");
  auto r = c.handle.shell.tray_set(look);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply play_sound(Ctx& c) {
  auto r = commands::sound::play(c.args.get<std::string>("name"));
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply sound_preview(Ctx& c) {
  auto r = commands::sound::preview(c.args.get<std::string>("name"));
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply sound_stop(Ctx&) {
  commands::sound::stop();
  return null_reply();
}

Reply save_download(Ctx& c) {
  auto home = paths::home();
  if (home.empty() || !home.is_absolute()) return std::unexpected(std::string("unknown path"));
  auto r = commands::save_download(home / "Downloads", c.args.get<std::string>("name"), c.args.get<std::string>("text"));
  if (!r) return std::unexpected(r.error());
  return text_reply(*r);
}

Reply idle_seconds(Ctx&) {
  auto r = commands::idle_seconds();
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply mouse_downs(Ctx& c) { return json_reply(c.handle.shell.mouse_downs()); }
Reply mouse_pressed(Ctx& c) { return json_reply(c.handle.shell.mouse_pressed()); }

// ---- terminals ----

Reply term_open(Ctx& c) {
  auto cols = c.args.get<std::uint16_t>("cols");
  auto rows = c.args.get<std::uint16_t>("rows");
  if (cols == 0 || rows == 0) return std::unexpected(std::string("cols and rows must be positive"));
  auto machine = c.args.maybe<std::string>("machine");
  auto target = c.args.maybe<std::string>("target");
  std::string mode = c.args.maybe<bool>("observe").value_or(false)    ? "observe"
                     : c.args.maybe<bool>("takeover").value_or(false) ? "takeover"
                                                                       : "control";
  auto channel = c.args.get<std::uint32_t>("onFrame");
  auto& emitter = c.handle.emitter;
  terminal::events::Channel send = [&emitter, window = c.window, channel](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  if (machine) {
    if (!target) return std::unexpected(std::string("a remote terminal needs a target pane"));
    auto endpoint = c.handle.mulvo.endpoint(machine);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto client = (*endpoint)->client();
    if (!client) return std::unexpected(client.error());
    if (auto pong = client->ping(); !pong) {
      (*endpoint)->forget_local();
      return std::unexpected(pong.error().message());
    }
    const auto& session = (*endpoint)->session();
    if (!session) return std::unexpected(session.error());
    auto id = c.handle.terms.open((*endpoint)->transport(), *session, *target, cols, rows, mode, std::move(send));
    if (!id) return std::unexpected(id.error());
    return json_reply(*id);
  }
  auto session = terminal::session();
  if (!session) return std::unexpected(session.error());
  if (!target) {
    if (auto up = terminal::server::ensure_server(*session); !up) return std::unexpected(up.error());
    auto panes = terminal::api(*session, {"pane", "list"});
    if (!panes) return std::unexpected(panes.error());
    if (panes->is_object() && panes->contains("panes") && (*panes)["panes"].is_array() &&
        !(*panes)["panes"].empty() && (*panes)["panes"][0].is_object() &&
        (*panes)["panes"][0].contains("terminal_id") && (*panes)["panes"][0]["terminal_id"].is_string()) {
      target = (*panes)["panes"][0]["terminal_id"].get<std::string>();
    } else {
      auto created = terminal::api(*session, {"workspace", "create", "--label", "tamberly", "--no-focus"});
      if (!created) return std::unexpected(created.error());
      const Json* root = created->is_object() && created->contains("root_pane") ? &(*created)["root_pane"] : nullptr;
      if (!root || !root->is_object() || !root->contains("terminal_id") || !(*root)["terminal_id"].is_string())
        return std::unexpected("workspace create returned no terminal: " + jsonio::compact(*created));
      target = (*root)["terminal_id"].get<std::string>();
    }
  }
  auto id = c.handle.terms.open(machine::Transport::local(), *session, *target, cols, rows, mode, std::move(send));
  if (!id) return std::unexpected(id.error());
  return json_reply(*id);
}

Reply term_send(Ctx& c) {
  const auto& message = c.args.get<terminal::cmd::TermCmd>("msg");
  auto sent = c.handle.terms.send(c.args.get<std::uint32_t>("id"), message);
  if (!sent) return std::unexpected(sent.error());
  return null_reply();
}

Reply mulvo_call(Ctx& c) {
  auto endpoint = c.handle.mulvo.endpoint(c.args.maybe<std::string>("machine"));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto result = (*endpoint)->call(c.args.get<std::string>("method"), c.args.get<Json>("params"));
  if (!result) return std::unexpected(result.error());
  return json_reply(*result);
}

Reply mulvo_close(Ctx& c) {
  auto endpoint = c.handle.mulvo.endpoint(c.args.maybe<std::string>("machine"));
  if (!endpoint) return std::unexpected(endpoint.error());
  auto closed = (*endpoint)->close(c.args.get<std::string>("kind"), c.args.get<std::string>("id"),
                                              c.args.get<std::string>("terminalId"));
  if (!closed) return std::unexpected(closed.error());
  return null_reply();
}

Reply mulvo_subscribe(Ctx& c) {
  auto resolved = c.handle.mulvo.endpoint(c.args.maybe<std::string>("machine"));
  if (!resolved) return std::unexpected(resolved.error());
  auto endpoint = std::move(*resolved);
  auto& emitter = c.handle.emitter;
  auto send = [&emitter, window = c.window, channel = c.args.get<std::uint32_t>("onEvent")](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  try {
    std::thread([endpoint, send = std::move(send)] { endpoint->attach(send); }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return null_reply();
}

Reply terminal_stage_paths(Ctx& c) {
  auto staged = commands::terminal_stage_paths(c.handle.mulvo, c.args.maybe<std::string>("machine"),
                                               c.args.get<std::vector<std::string>>("paths"));
  if (!staged) return std::unexpected(staged.error());
  return json_reply(*staged);
}

Reply terminal_stage_image(Ctx& c) {
  auto staged = commands::terminal_stage_image(c.handle.mulvo, c.args.maybe<std::string>("machine"),
                                               c.args.get<std::string>("data"), c.args.get<std::string>("mime"));
  if (!staged) return std::unexpected(staged.error());
  return text_reply(*staged);
}

Reply terminal_clipboard_copy(Ctx& c) {
  auto copied = commands::terminal_clipboard_copy(c.args.get<std::string>("text"));
  if (!copied) return std::unexpected(copied.error());
  return null_reply();
}

// Best effort: any failure of the work is an empty object.
Reply titles_shorten(Ctx& c) {
  try {
    Json out = Json::object();
    for (auto& [title, short_form] : titles::shorten(c.args.get<std::vector<std::string>>("titles")))
      out[title] = short_form;
    return json_reply(out);
  } catch (const std::exception&) {
    return std::string("{}");
  }
}

Reply machine_forget(Ctx& c) {
  const auto& id = c.args.get<std::string>("id");
  if (!live::valid_machine_id(id)) return std::unexpected("invalid machine id " + jsonio::string_literal(id));
  c.handle.mulvo.forget(id);
  return null_reply();
}

Reply pane_answer(Ctx& c) {
  auto endpoint = c.handle.mulvo.endpoint(c.args.maybe<std::string>("machine"));
  if (!endpoint) return std::unexpected(endpoint.error());
  return workspace::command::pane_answer(**endpoint, c.args.get<std::string>("paneId"), c.args.get<bool>("allow"),
                                         c.args.get<std::string>("expect"));
}

Reply local_label(Ctx&) { return workspace::command::local_label(); }
Reply machines_list(Ctx&) { return workspace::command::machines_list(); }
Reply machine_add(Ctx& c) {
  return workspace::command::machine_add(c.handle.mulvo, c.args.get<std::string>("label"),
                                         c.args.get<std::string>("target"), c.args.maybe<std::string>("session"));
}
Reply machine_rename(Ctx& c) {
  return workspace::command::machine_rename(c.handle.mulvo, c.args.get<std::string>("id"), c.args.get<std::string>("label"));
}
Reply machine_remove(Ctx& c) { return workspace::command::machine_remove(c.handle.mulvo, c.args.get<std::string>("id")); }
Reply agents_list(Ctx&) { return workspace::command::agents_list(); }
Reply agents_install(Ctx& c) { return workspace::command::agents_install(c.args.get<std::string>("id")); }

Reply cli_install(Ctx&) {
  auto link = commands::cli_install();
  if (!link) return std::unexpected(link.error());
  return text_reply(*link);
}

// ---- native notices ----

Reply notice_post(Ctx& c) {
  const auto& n = c.args.get<notice::Notice>("n");
  auto& notes = c.handle.shell.notifications();
  if (notes.bundled()) {
    notes.post(n);
    return null_reply();
  }
  auto r = notes.show_plain(n.title, notice::plain_text(n), n.sound);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply notice_remove(Ctx& c) {
  const auto& ids = c.args.get<std::vector<std::string>>("ids");
  auto& notes = c.handle.shell.notifications();
  if (notes.bundled()) notes.remove(ids);
  return null_reply();
}

// ---- git changes and path links ----

std::optional<std::string> machine_arg(Ctx& c) { return c.args.maybe<std::string>("machine"); }
const std::string& text_arg(Ctx& c, std::string_view key) { return c.args.get<std::string>(key); }

Reply changes_status(Ctx& c) { return changes::status(c.handle.mulvo, machine_arg(c), text_arg(c, "cwd")); }
Reply changes_diff(Ctx& c) {
  return changes::diff(c.handle.mulvo, machine_arg(c), text_arg(c, "cwd"), text_arg(c, "path"),
                       c.args.get<bool>("staged"));
}
Reply changes_stage(Ctx& c) {
  return changes::stage(c.handle.mulvo, machine_arg(c), text_arg(c, "cwd"),
                        c.args.get<std::vector<std::string>>("paths"), c.args.get<bool>("stage"));
}
Reply changes_discard(Ctx& c) {
  return changes::discard(c.handle.mulvo, machine_arg(c), text_arg(c, "cwd"),
                          c.args.get<std::vector<std::string>>("paths"));
}
Reply changes_commit(Ctx& c) {
  return changes::commit(c.handle.mulvo, machine_arg(c), text_arg(c, "cwd"), text_arg(c, "message"));
}

Reply git_commit(Ctx& c) { return links::git_commit(text_arg(c, "cwd"), text_arg(c, "hash")); }
std::optional<Reply> git_commit_check(Ctx& c) {
  if (links::commit_hash_ok(text_arg(c, "hash"))) return std::nullopt;
  return null_reply();
}

Reply path_kinds(Ctx& c) { return links::path_kinds(c.args.get<std::vector<std::string>>("paths")); }
std::optional<Reply> path_kinds_check(Ctx& c) {
  if (c.args.get<std::vector<std::string>>("paths").size() <= links::MAX_KINDS) return std::nullopt;
  return Reply(std::unexpected(std::string("Too many paths")));
}

Reply open_in_editor(Ctx& c) {
  return links::open_in_editor(text_arg(c, "path"), c.args.maybe<std::uint32_t>("line"),
                               c.args.maybe<std::uint32_t>("col"), text_arg(c, "editor"),
                               c.args.maybe<std::string>("command"));
}
Reply editor_name(Ctx& c) {
  return links::editor_name(text_arg(c, "editor"), c.args.maybe<std::string>("command"),
                            c.args.maybe<std::string>("path"), c.args.maybe<std::uint32_t>("line"));
}

// ---- assistant panel ----

Reply assistant_keys(Ctx&) { return assistant::commands::keys(); }
Reply assistant_key_set(Ctx& c) { return assistant::commands::key_set(text_arg(c, "provider"), text_arg(c, "key")); }
Reply assistant_key_remove(Ctx& c) { return assistant::commands::key_remove(text_arg(c, "provider")); }
Reply assistant_models(Ctx& c) { return assistant::commands::models(text_arg(c, "provider")); }
Reply assistant_history_get(Ctx&) { return assistant::commands::history_get(); }
Reply assistant_history_set(Ctx& c) { return assistant::commands::history_set(c.args.get<Json>("json")); }
Reply assistant_history_clear(Ctx&) { return assistant::commands::history_clear(); }
Reply reveal_path(Ctx& c) {
  return assistant::commands::reveal_path(machine_arg(c), text_arg(c, "path"), c.args.maybe<bool>("show"));
}
Reply open_url(Ctx& c) { return assistant::commands::open_url(text_arg(c, "url")); }
Reply assistant_stream(Ctx& c) {
  return assistant::commands::stream(c.handle, text_arg(c, "provider"), c.args.get<Json>("body"),
                                     text_arg(c, "requestId"));
}
Reply assistant_cancel(Ctx& c) { return assistant::commands::cancel(c.handle, text_arg(c, "requestId")); }
Reply file_text(Ctx& c) { return assistant::commands::file_text(c.handle.mulvo, machine_arg(c), text_arg(c, "path")); }
Reply image_read(Ctx& c) { return assistant::commands::image_read(c.handle.mulvo, machine_arg(c), text_arg(c, "path")); }
Reply open_notices(Ctx&) { return assistant::commands::open_notices(assistant::commands::resource_dir()); }
std::optional<Reply> open_url_check(Ctx& c) {
  if (assistant::web_url(text_arg(c, "url"))) return std::nullopt;
  return Reply(std::unexpected(std::string("Only web links open")));
}

// ---- saved accounts, native Claude profiles, status line ----

Reply accounts_list(Ctx&) { return accounts::command::accounts_list(); }
Reply account_add(Ctx& c) { return accounts::command::account_add(text_arg(c, "provider"), text_arg(c, "alias")); }
Reply account_use(Ctx& c) { return accounts::command::account_use(text_arg(c, "provider"), text_arg(c, "alias")); }
Reply account_remove(Ctx& c) { return accounts::command::account_remove(text_arg(c, "provider"), text_arg(c, "alias")); }
Reply account_live(Ctx& c) { return accounts::command::account_live(text_arg(c, "provider")); }
Reply claude_profile_prepare(Ctx& c) { return accounts::command::claude_profile_prepare(text_arg(c, "alias")); }
Reply claude_profile_poll(Ctx& c) {
  return accounts::command::claude_profile_poll(text_arg(c, "alias"), text_arg(c, "generation"));
}
Reply claude_profile_finish(Ctx& c) {
  return accounts::command::claude_profile_finish(c.args.get<accounts::native_claude::Verified>("verified"));
}
Reply claude_profile_cancel(Ctx& c) {
  return accounts::command::claude_profile_cancel(text_arg(c, "alias"), text_arg(c, "generation"));
}
Reply claude_profile_selected(Ctx&) { return accounts::command::claude_profile_selected(); }
Reply statusline_status(Ctx&) { return accounts::command::statusline_status(); }
Reply statusline_install(Ctx&) { return accounts::command::statusline_install(); }

// ---- devices and pairing ----

Reply devices_list(Ctx&) { return devices::command::devices_list(); }
Reply pair_start(Ctx&) { return devices::command::pair_start(); }
Reply pair_poll(Ctx&) { return devices::command::pair_poll(); }
Reply pair_decide(Ctx& c) {
  return devices::command::pair_decide(c.args.get<bool>("allow"), c.args.get<std::vector<std::string>>("machines"),
                                       c.args.maybe<std::string>("fp"));
}
Reply pair_cancel(Ctx&) { return devices::command::pair_cancel(); }
Reply open_network_settings(Ctx&) { return devices::command::open_network_settings(); }
Reply device_defer(Ctx& c) { return devices::command::device_defer(text_arg(c, "fp"), text_arg(c, "machine")); }
Reply device_authorize(Ctx& c) { return devices::command::device_authorize(text_arg(c, "fp"), text_arg(c, "machine")); }
Reply device_remove(Ctx& c) { return devices::command::device_remove(text_arg(c, "fp")); }

// ---- quota ----

Reply quota_get(Ctx& c) { return quota::command::quota_get(c.args.get<bool>("refresh")); }
Reply quota_fleet(Ctx& c) { return quota::command::quota_fleet(c.args.get<bool>("refresh")); }
Reply usage_refresh(Ctx& c) {
  return quota::command::usage_refresh(c.args.maybe<std::string>("provider"), c.args.maybe<std::string>("account"));
}

// ---- insights ----

Reply insights_report(Ctx& c) {
  auto mode = insights::command::fleet_mode(c.args.maybe<std::string>("fleet"));
  return insights::command::insights_report(
      c.args.get<insights::Range>("range"), c.args.maybe<std::string>("tz"), c.args.maybe<bool>("cursor").value_or(false),
      mode.value_or(0), c.args.maybe<std::vector<std::string>>("exclude").value_or(std::vector<std::string>{}),
      c.handle.emitter);
}
std::optional<Reply> insights_report_check(Ctx& c) {
  if (insights::command::fleet_mode(c.args.maybe<std::string>("fleet"))) return std::nullopt;
  return Reply(std::unexpected(std::string("fleet must be off, cached or fresh")));
}
Reply agy_titles(Ctx& c) { return insights::command::agy_titles(c.args.get<std::vector<std::string>>("ids")); }
Reply activity_load(Ctx&) { return insights::command::activity_load(); }
Reply activity_save(Ctx& c) { return insights::command::activity_save(text_arg(c, "json")); }

// ---- phones ----

Reply phones_list(Ctx&) { return notify::command::phones_list(); }
Reply phone_test_push(Ctx& c) { return notify::command::phone_test_push(text_arg(c, "id")); }
std::optional<Reply> phone_test_push_check(Ctx& c) {
  if (codec::parse_uuid(text_arg(c, "id"))) return std::nullopt;
  return Reply(std::unexpected(std::string("invalid phone id")));
}

// ---- the table ----

// Each command's handler, in the order of the command table; the assertions below pair them with
// the table's entries at compile time.
constexpr Handler handlers[] = {
    // answered by the dispatcher itself
    {"app_quit", app_quit},
    {"term_close", term_close},
    {"terminal_clipboard_content", terminal_clipboard_content},
    {"secrets_list", secrets_list},
    {"secrets_request", secrets_request},
    {"secrets_ui_ready", secrets_ui_ready},
    {"secrets_backend_status", secrets_backend_status},
    // application commands
    {"app_relaunch", app_relaunch},
    {"menu_set", menu_set},
    {"tray_set", tray_set},
    {"play_sound", play_sound},
    {"sound_preview", sound_preview},
    {"sound_stop", sound_stop},
    {"save_download", save_download},
    {"idle_seconds", idle_seconds},
    {"mouse_downs", mouse_downs},
    {"mouse_pressed", mouse_pressed},
    // terminal and workspace
    {"term_open", term_open},
    {"term_send", term_send},
    {"mulvo_call", mulvo_call},
    {"mulvo_close", mulvo_close},
    {"mulvo_subscribe", mulvo_subscribe},
    {"pane_answer", pane_answer},
    {"terminal_stage_paths", terminal_stage_paths},
    {"terminal_stage_image", terminal_stage_image},
    {"terminal_clipboard_copy", terminal_clipboard_copy},
    {"titles_shorten", titles_shorten},
    {"machine_forget", machine_forget},
    {"local_label", local_label, nullptr, "\"This Mac\""},
    {"agents_list", agents_list, nullptr, "[]"},
    {"agents_install", agents_install},
    {"cli_install", cli_install},
    // secrets
    {"secrets_info", secrets_info},
    {"secrets_submit", secrets_submit},
    {"secrets_permissions", secrets_permissions},
    {"secrets_delete", secrets_delete},
    {"secrets_deny", secrets_deny},
    {"secrets_pending", secrets_pending},
    // accounts, devices, insights, notifications
    {"quota_get", quota_get},
    {"quota_fleet", quota_fleet},
    {"usage_refresh", usage_refresh},
    {"accounts_list", accounts_list},
    {"account_add", account_add},
    {"account_use", account_use},
    {"account_remove", account_remove},
    {"account_live", account_live},
    {"statusline_status", statusline_status},
    {"statusline_install", statusline_install},
    {"claude_profile_prepare", claude_profile_prepare},
    {"claude_profile_poll", claude_profile_poll},
    {"claude_profile_finish", claude_profile_finish},
    {"claude_profile_cancel", claude_profile_cancel},
    {"claude_profile_selected", claude_profile_selected},
    {"pair_start", pair_start},
    {"pair_poll", pair_poll},
    {"pair_decide", pair_decide},
    {"pair_cancel", pair_cancel},
    {"devices_list", devices_list},
    {"device_defer", device_defer},
    {"device_remove", device_remove},
    {"device_authorize", device_authorize},
    {"open_network_settings", open_network_settings},
    {"machines_list", machines_list},
    {"machine_add", machine_add},
    {"machine_remove", machine_remove},
    {"machine_rename", machine_rename},
    {"insights_report", insights_report, insights_report_check},
    {"activity_load", activity_load},
    {"activity_save", activity_save},
    {"agy_titles", agy_titles},
    {"phones_list", phones_list},
    {"phone_test_push", phone_test_push, phone_test_push_check},
    {"notice_post", notice_post},
    {"notice_remove", notice_remove},
    // assistant
    {"assistant_history_get", assistant_history_get},
    {"assistant_history_set", assistant_history_set},
    {"assistant_history_clear", assistant_history_clear},
    {"assistant_stream", assistant_stream},
    {"assistant_cancel", assistant_cancel},
    {"assistant_models", assistant_models},
    {"assistant_keys", assistant_keys},
    {"assistant_key_set", assistant_key_set},
    {"assistant_key_remove", assistant_key_remove},
    {"open_url", open_url, open_url_check},
    {"open_notices", open_notices},
    {"file_text", file_text},
    {"image_read", image_read},
    {"reveal_path", reveal_path},
    // git changes and editor links
    {"changes_status", changes_status},
    {"changes_diff", changes_diff},
    {"changes_stage", changes_stage},
    {"changes_discard", changes_discard},
    {"changes_commit", changes_commit},
    {"git_commit", git_commit, git_commit_check},
    {"open_in_editor", open_in_editor},
    {"editor_name", editor_name},
    {"path_kinds", path_kinds, path_kinds_check},
};

// The place of the first handler whose name is not its table entry's; the table's size when they
// all pair.
consteval std::size_t first_unpaired() {
  std::size_t i = 0;
  while (i < command_table::commands.size() && i < std::size(handlers) &&
         handlers[i].name == command_table::commands[i].name)
    ++i;
  return i;
}
static_assert(std::size(handlers) == command_table::commands.size(),
              "every command of command_table.h needs exactly one handler here");
static_assert(first_unpaired() == command_table::commands.size(),
              "the handler at this place is not the one of the table entry at the same place");

// A table entry with its handler.
struct Command {
  const Entry& entry;
  const Handler& handler;
};

// A command's place in the table, by name.
const std::map<std::string_view, std::size_t, std::less<>>& index() {
  static const auto map = [] {
    std::map<std::string_view, std::size_t, std::less<>> m;
    for (std::size_t i = 0; i < command_table::commands.size(); ++i) m.emplace(command_table::commands[i].name, i);
    return m;
  }();
  return map;
}

std::optional<Command> lookup(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) return std::nullopt;
  return Command{command_table::commands[it->second], handlers[it->second]};
}

// The call's argument object (an unreadable or non-object text reads as {}) decoded.
std::expected<Args, std::string> decode_call(const Entry& command, const std::string& raw_args) {
  Json object = Json::object();
  if (!raw_args.empty()) {
    auto parsed = jsonio::parse(raw_args);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
    if (parsed && command.secret) wipe_strings(*parsed);
  }
  auto args = decode_args(command, object, raw_args);
  if (command.secret) wipe_strings(object);
  return args;
}

// Decodes the arguments and runs only the command's early check: none when the call goes on to
// the pool; the argument error or the check's reply otherwise.
std::optional<Reply> run_check(const Command& command, app::Handle& handle, const std::string& window,
                               const std::string& raw_args) {
  try {
    auto args = decode_call(command.entry, raw_args);
    if (!args) return Reply(std::unexpected(args.error()));
    Ctx ctx{handle, window, *args};
    return command.handler.check(ctx);
  } catch (const std::exception& e) {
    return Reply(std::unexpected("task " + std::string(command.entry.name) + " failed: " + e.what()));
  }
}

// Decodes and runs one command; exceptions of the work become its error text. The arguments of a
// command that carries a secret are wiped once it has run, the raw text included.
Reply run(const Command& command, app::Handle& handle, const std::string& window, std::string& raw_args) {
  std::optional<Args> args;
  auto answer = [&]() -> Reply {
    try {
      auto decoded = decode_call(command.entry, raw_args);
      if (!decoded) return std::unexpected(decoded.error());
      args = std::move(*decoded);
      Ctx ctx{handle, window, *args};
      return command.handler.run(ctx);
    } catch (const std::exception& e) {
      if (!command.handler.on_pool_failure.empty()) return std::string(command.handler.on_pool_failure);
      return std::unexpected("task " + std::string(command.entry.name) + " failed: " + e.what());
    }
  }();
  if (command.entry.secret) {
    if (args) wipe_args(*args);
    secrets::keychain::wipe(raw_args);
  }
  return answer;
}

}  // namespace

bool dispatch(app::Handle& handle, Call call) {
  auto found = lookup(call.name);
  if (!found) return false;
  Command command = *found;
  if (command.entry.runs != Runs::pool) {
    call.respond(run(command, handle, call.window, call.args));
    return true;
  }
  if (command.handler.check != nullptr) {
    if (auto early = run_check(command, handle, call.window, call.args)) {
      call.respond(std::move(*early));
      return true;
    }
  }
  auto respond = call.respond;
  bool started = handle.pool.spawn([&handle, command, call = std::move(call)]() mutable {
    call.respond(run(command, handle, call.window, call.args));
  });
  if (!started) {
    if (!command.handler.on_pool_failure.empty()) respond(std::string(command.handler.on_pool_failure));
    else respond(std::unexpected(std::string("failed to spawn thread")));
  }
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : command_table::commands) names.push_back(c.name);
  return names;
}

std::optional<std::string_view> command_runs(std::string_view name) {
  auto command = lookup(name);
  if (!command) return std::nullopt;
  return command_table::runs_word(command->entry.runs);
}
