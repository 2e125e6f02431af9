#include "dispatch.h"

#include <any>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include "commands.h"
#include "commands/sound.h"
#include "decode.h"
#include "jsonio.h"
#include "menu.h"
#include "notice.h"
#include "paths.h"
#include "pool.h"
#include "secrets/state.h"
#include "terminal/terms.h"

namespace {

using jsonio::Json;
using app::Reply;

enum class Runs { dispatcher, loop, pool };

// How an argument is read from its JSON value.
enum class Type {
  text,        // a string
  flag,        // a boolean
  u16, u32,    // integers of that range
  count,       // an unsigned 64-bit integer
  texts,       // an array of strings
  json,        // any value, passed on
  channel,     // a per-call channel: {"channel": <u32>}
  provider,    // a secrets provider name
  operations,  // a list of "github_user" / "stripe_balance"
  groups,      // a list of menu groups
  notice,      // a notice record
  range,       // an insights range record, tagged on "kind"
  verified,    // a verified native profile {alias, email, generation, acct}
  term_msg,    // a terminal command record, tagged on "type"
};

struct ArgSpec {
  std::string_view key;
  Type type;
  bool optional = false;
};
constexpr bool opt = true;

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

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> spec;
  Run run = nullptr;  // none: the command's owner has not landed yet
};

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
      auto r = decode::variant(v, {"github", "stripe", "generic", "claude", "codex", "cursor"}, "a provider name");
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
      if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum Range"));
      auto it = v.find("kind");
      if (it == v.end()) return std::unexpected("missing field `kind`");
      auto r = decode::variant(*it, {"all", "days", "custom"}, "a range kind");
      if (!r) return std::unexpected(r.error());
      return std::any(v);
    }
    case Type::verified: {
      auto r = require_strings(v, {"alias", "email", "generation", "acct"});
      if (!r) return std::unexpected(r.error());
      return std::any(v);
    }
    case Type::term_msg: {
      if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum TermMsg"));
      auto it = v.find("type");
      if (it == v.end()) return std::unexpected("missing field `type`");
      if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
      return std::any(v);
    }
  }
  return std::unexpected("unsupported argument");
}

std::expected<Args, std::string> decode(const Command& command, const Json& object, std::string_view raw_args) {
  Args args;
  for (const auto& spec : command.spec) {
    auto fail = [&](const std::string& reason) {
      return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                             std::string(command.name) + "`: " + reason);
    };
    const Json* value = nullptr;
    if (object.is_object()) {
      auto it = object.find(std::string(spec.key));
      if (it != object.end()) value = &*it;
    }
    if (value == nullptr || (spec.optional && value->is_null())) {
      if (spec.optional) continue;
      if (value == nullptr)
        return fail("command " + std::string(command.name) + " missing required key " + std::string(spec.key));
    }
    auto read = read_value(*value, spec.type, raw_args);
    if (!read) return fail(read.error());
    args.values_.emplace(spec.key, std::move(*read));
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
  Json out = Json::array();
  for (const auto& s : *list) {
    Json row = Json::object();
    row["id"] = s.id;
    row["name"] = s.name;
    row["provider"] = s.provider ? Json(*s.provider) : Json(nullptr);
    row["project"] = s.project ? Json(*s.project) : Json(nullptr);
    out.push_back(std::move(row));
  }
  return json_reply(out);
}

Reply secrets_request(Ctx& c) {
  auto& emitter = c.handle.emitter;
  auto id = secrets::secrets_request(c.window, c.handle.secrets, c.args.get<std::string>("name"),
                                     c.args.get<secrets::Provider>("provider"), c.args.maybe<std::string>("project"),
                                     [&] { emitter.emit("secrets-changed", "null", app::Target::all()); });
  if (!id) return std::unexpected(id.error());
  return text_reply(*id);
}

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

// ---- the table ----

const std::vector<Command>& table() {
  using enum Type;
  using R = Runs;
  static const std::vector<Command> commands = {
      // answered by the dispatcher itself
      {"app_quit", R::dispatcher, {}, app_quit},
      {"term_close", R::dispatcher, {{"id", u32}}, term_close},
      {"terminal_clipboard_content", R::dispatcher, {}, terminal_clipboard_content},
      {"secrets_list", R::dispatcher, {{"project", text, opt}, {"limit", count, opt}, {"offset", count, opt}}, secrets_list},
      {"secrets_request", R::dispatcher, {{"name", text}, {"provider", provider}, {"project", text, opt}}, secrets_request},
      {"secrets_ui_ready", R::dispatcher, {}, secrets_ui_ready},
      {"secrets_backend_status", R::dispatcher, {}, secrets_backend_status},
      // application commands
      {"app_relaunch", R::loop, {}, app_relaunch},
      {"menu_set", R::loop, {{"groups", groups}}, menu_set},
      {"tray_set", R::loop, {{"face", text}, {"title", text}, {"tooltip", text}}, tray_set},
      {"play_sound", R::loop, {{"name", text}}, play_sound},
      {"sound_preview", R::loop, {{"name", text}}, sound_preview},
      {"sound_stop", R::loop, {}, sound_stop},
      {"save_download", R::loop, {{"name", text}, {"text", text}}, save_download},
      {"idle_seconds", R::pool, {}, idle_seconds},
      {"mouse_downs", R::loop, {}, mouse_downs},
      {"mouse_pressed", R::loop, {}, mouse_pressed},
      // terminal and workspace
      {"term_open", R::pool, {{"machine", text, opt}, {"target", text, opt}, {"cols", u16}, {"rows", u16},
                              {"observe", flag, opt}, {"takeover", flag, opt}, {"onFrame", channel}}},
      {"term_send", R::pool, {{"id", u32}, {"msg", term_msg}}},
      {"mulvo_call", R::pool, {{"machine", text, opt}, {"method", text}, {"params", json}}},
      {"mulvo_close", R::pool, {{"machine", text, opt}, {"kind", text}, {"id", text}, {"terminalId", text}}},
      {"mulvo_subscribe", R::pool, {{"machine", text, opt}, {"onEvent", channel}}},
      {"pane_answer", R::pool, {{"machine", text, opt}, {"paneId", text}, {"allow", flag}, {"expect", text}}},
      {"terminal_stage_paths", R::pool, {{"machine", text, opt}, {"paths", texts}}},
      {"terminal_stage_image", R::pool, {{"machine", text, opt}, {"data", text}, {"mime", text}}},
      {"terminal_clipboard_copy", R::pool, {{"text", text}}},
      {"titles_shorten", R::pool, {{"titles", texts}}},
      {"machine_forget", R::loop, {{"id", text}}},
      {"local_label", R::pool, {}},
      {"agents_list", R::pool, {}},
      {"agents_install", R::pool, {{"id", text}}},
      {"cli_install", R::pool, {}},
      // secrets
      {"secrets_info", R::pool, {{"secretId", text}}},
      {"secrets_submit", R::pool, {{"requestId", text}, {"value", text}, {"allowedOperations", operations}}},
      {"secrets_permissions", R::pool, {{"secretId", text}, {"allowedOperations", operations}}},
      {"secrets_delete", R::pool, {{"secretId", text}}},
      {"secrets_deny", R::loop, {{"requestId", text}}},
      {"secrets_pending", R::loop, {}},
      // accounts, devices, insights, notifications
      {"quota_get", R::pool, {{"refresh", flag}}},
      {"quota_fleet", R::pool, {{"refresh", flag}}},
      {"usage_refresh", R::pool, {{"provider", text, opt}, {"account", text, opt}}},
      {"accounts_list", R::pool, {}},
      {"account_add", R::pool, {{"provider", text}, {"alias", text}}},
      {"account_use", R::pool, {{"provider", text}, {"alias", text}}},
      {"account_remove", R::pool, {{"provider", text}, {"alias", text}}},
      {"account_live", R::pool, {{"provider", text}}},
      {"statusline_status", R::pool, {}},
      {"statusline_install", R::pool, {}},
      {"claude_profile_prepare", R::pool, {{"alias", text}}},
      {"claude_profile_poll", R::pool, {{"alias", text}, {"generation", text}}},
      {"claude_profile_finish", R::pool, {{"verified", verified}}},
      {"claude_profile_cancel", R::pool, {{"alias", text}, {"generation", text}}},
      {"claude_profile_selected", R::pool, {}},
      {"pair_start", R::pool, {}},
      {"pair_poll", R::loop, {}},
      {"pair_decide", R::pool, {{"allow", flag}, {"machines", texts}}},
      {"pair_cancel", R::pool, {}},
      {"devices_list", R::pool, {}},
      {"device_defer", R::pool, {{"fp", text}, {"machine", text}}},
      {"device_remove", R::pool, {{"fp", text}}},
      {"device_authorize", R::pool, {{"fp", text}, {"machine", text}}},
      {"open_network_settings", R::pool, {}},
      {"machines_list", R::pool, {}},
      {"machine_add", R::pool, {{"label", text}, {"target", text}, {"session", text, opt}}},
      {"machine_remove", R::pool, {{"id", text}}},
      {"machine_rename", R::pool, {{"id", text}, {"label", text}}},
      {"insights_report", R::pool, {{"range", range}, {"tz", text, opt}, {"cursor", flag, opt}, {"fleet", text, opt},
                                    {"exclude", texts, opt}}},
      {"activity_load", R::pool, {}},
      {"activity_save", R::pool, {{"json", text}}},
      {"agy_titles", R::pool, {{"ids", texts}}},
      {"phones_list", R::pool, {}},
      {"phone_test_push", R::pool, {{"id", text}}},
      {"notice_post", R::loop, {{"n", notice}}, notice_post},
      {"notice_remove", R::loop, {{"ids", texts}}, notice_remove},
      // assistant
      {"assistant_history_get", R::pool, {}},
      {"assistant_history_set", R::pool, {{"json", json}}},
      {"assistant_history_clear", R::pool, {}},
      {"assistant_stream", R::loop, {{"provider", text}, {"body", json}, {"requestId", text}}},
      {"assistant_cancel", R::loop, {{"requestId", text}}},
      {"assistant_models", R::pool, {{"provider", text}}},
      {"assistant_keys", R::pool, {}},
      {"assistant_key_set", R::pool, {{"provider", text}, {"key", text}}},
      {"assistant_key_remove", R::pool, {{"provider", text}}},
      {"open_url", R::pool, {{"url", text}}},
      {"open_notices", R::pool, {}},
      {"file_text", R::pool, {{"machine", text, opt}, {"path", text}}},
      {"image_read", R::pool, {{"machine", text, opt}, {"path", text}}},
      {"reveal_path", R::pool, {{"machine", text, opt}, {"path", text}, {"show", flag, opt}}},
      // git changes and editor links
      {"changes_status", R::pool, {{"machine", text, opt}, {"cwd", text}}},
      {"changes_diff", R::pool, {{"machine", text, opt}, {"cwd", text}, {"path", text}, {"staged", flag}}},
      {"changes_stage", R::pool, {{"machine", text, opt}, {"cwd", text}, {"paths", texts}, {"stage", flag}}},
      {"changes_discard", R::pool, {{"machine", text, opt}, {"cwd", text}, {"paths", texts}}},
      {"changes_commit", R::pool, {{"machine", text, opt}, {"cwd", text}, {"message", text}}},
      {"git_commit", R::pool, {{"cwd", text}, {"hash", text}}},
      {"open_in_editor", R::pool, {{"path", text}, {"line", u32, opt}, {"col", u32, opt}, {"editor", text},
                                   {"command", text, opt}}},
      {"editor_name", R::pool, {{"editor", text}, {"command", text, opt}, {"path", text, opt}, {"line", u32, opt}}},
      {"path_kinds", R::pool, {{"paths", texts}}},
  };
  return commands;
}

const std::map<std::string_view, const Command*, std::less<>>& index() {
  static const auto map = [] {
    std::map<std::string_view, const Command*, std::less<>> m;
    for (const auto& c : table()) m.emplace(c.name, &c);
    return m;
  }();
  return map;
}

// Decodes and runs one command; exceptions of the work become its error text.
Reply run(const Command& command, app::Handle& handle, const std::string& window, const std::string& raw_args) {
  try {
    Json object = Json::object();
    if (!raw_args.empty()) {
      auto parsed = jsonio::parse(raw_args);
      if (parsed && parsed->is_object()) object = std::move(*parsed);
    }
    auto args = decode(command, object, raw_args);
    if (!args) return std::unexpected(args.error());
    if (command.run == nullptr) return std::unexpected(std::string(command.name) + " is not available yet");
    Ctx ctx{handle, window, *args};
    return command.run(ctx);
  } catch (const std::exception& e) {
    return std::unexpected("task " + std::string(command.name) + " failed: " + e.what());
  }
}

}  // namespace

bool dispatch(app::Handle& handle, Call call) {
  auto it = index().find(call.name);
  if (it == index().end()) return false;
  const Command& command = *it->second;
  if (command.runs != Runs::pool) {
    call.respond(run(command, handle, call.window, call.args));
    return true;
  }
  auto respond = call.respond;
  bool started = handle.pool.spawn([&handle, &command, call = std::move(call)]() mutable {
    call.respond(run(command, handle, call.window, call.args));
  });
  if (!started) respond(std::unexpected(std::string("failed to spawn thread")));
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : table()) names.push_back(c.name);
  return names;
}

std::optional<std::string_view> command_runs(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) return std::nullopt;
  switch (it->second->runs) {
    case Runs::dispatcher: return "dispatcher";
    case Runs::loop: return "event loop";
    case Runs::pool: return "pool";
  }
  return std::nullopt;
}
