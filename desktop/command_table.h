// The front end's command table as data: every command's name, where it runs and its arguments
// (camelCase key, JSON type, optional or not). It is a constant expression, so the dispatcher
// checks at compile time that its handlers pair with these entries one for one and that each
// handler's argument struct holds these arguments' C++ types in this order; the front-end
// build compiles the table alone into the client's argument types, so renaming an argument here
// fails that build until the front end follows.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace command_table {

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

struct Param {
  std::string_view key;
  Type type = Type::text;
  bool optional = false;
};

// A command's arguments in call order, held in place so that the table stays a constant.
class Params {
 public:
  static constexpr std::size_t capacity = 7;

  constexpr Params() = default;
  constexpr Params(std::initializer_list<Param> list) : size_(list.size()) {
    // Evaluated while the table is compiled: a longer list stops the build here.
    if (list.size() > capacity) throw "a command has more arguments than Params::capacity";
    std::copy(list.begin(), list.end(), items_.begin());
  }

  constexpr const Param* begin() const { return items_.data(); }
  constexpr const Param* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<Param, capacity> items_{};
  std::size_t size_ = 0;
};

struct Entry {
  std::string_view name;
  Runs runs;
  Params params;
  // The arguments carry a secret value: the dispatcher wipes every copy it made of them.
  bool secret = false;
};

// The 99 commands in table order.
inline constexpr auto commands = [] {
  using enum Type;
  using R = Runs;
  constexpr bool opt = true;
  return std::to_array<Entry>({
      // answered by the dispatcher itself
      {"app_quit", R::dispatcher, {{"ask", flag, opt}}},
      {"term_close", R::dispatcher, {{"id", u32}}},
      {"term_parsed", R::dispatcher, {{"id", u32}, {"parsed", count}}},
      {"terminal_clipboard_content", R::dispatcher, {}},
      {"secrets_list", R::dispatcher, {{"project", text, opt}, {"limit", count, opt}, {"offset", count, opt}}},
      {"secrets_request", R::dispatcher, {{"name", text}, {"provider", provider}, {"project", text, opt}}},
      {"secrets_ui_ready", R::dispatcher, {}},
      {"secrets_backend_status", R::dispatcher, {}},
      // application commands
      {"app_relaunch", R::loop, {}},
      {"menu_set", R::loop, {{"groups", groups}}},
      {"tray_set", R::loop, {{"face", text}, {"title", text}, {"tooltip", text}}},
      {"play_sound", R::loop, {{"name", text}}},
      {"sound_preview", R::loop, {{"name", text}}},
      {"sound_stop", R::loop, {}},
      {"save_download", R::loop, {{"name", text}, {"text", text}}},
      {"idle_seconds", R::pool, {}},
      {"mouse_downs", R::loop, {}},
      {"mouse_pressed", R::loop, {}},
      // terminal and workspace
      {"term_open", R::pool, {{"machine", text, opt}, {"target", text, opt}, {"cols", u16}, {"rows", u16}, {"observe", flag, opt}, {"takeover", flag, opt}, {"onFrame", channel}}},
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
      {"secrets_submit", R::pool, {{"requestId", text}, {"value", text}, {"allowedOperations", operations}}, true},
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
      {"pair_decide", R::pool, {{"allow", flag}, {"machines", texts}, {"fp", text, opt}}},
      {"pair_cancel", R::pool, {}},
      {"devices_list", R::pool, {}},
      {"device_defer", R::pool, {{"fp", text}, {"machine", text}}},
      {"device_remove", R::pool, {{"fp", text}}},
      {"device_authorize", R::pool, {{"fp", text}, {"machine", text}}},
      {"open_network_settings", R::pool, {}},
      {"machines_list", R::pool, {}},
      {"machine_check", R::pool, {{"target", text}, {"session", text, opt}}},
      {"machine_add", R::pool, {{"label", text}, {"target", text}, {"session", text, opt}}},
      {"machine_remove", R::pool, {{"id", text}}},
      {"machine_rename", R::pool, {{"id", text}, {"label", text}}},
      {"insights_report", R::pool, {{"range", range}, {"tz", text, opt}, {"cursor", flag, opt}, {"fleet", text, opt}, {"exclude", texts, opt}}},
      {"activity_load", R::pool, {}},
      {"activity_save", R::pool, {{"json", text}}},
      {"agy_titles", R::pool, {{"ids", texts}}},
      {"phones_list", R::pool, {}},
      {"phone_test_push", R::pool, {{"id", text}}},
      {"notice_post", R::loop, {{"n", notice}}},
      {"notice_remove", R::loop, {{"ids", texts}}},
      // assistant
      {"assistant_history_get", R::pool, {}},
      {"assistant_history_set", R::pool, {{"json", json}}},
      {"assistant_history_clear", R::pool, {}},
      {"assistant_stream", R::loop, {{"provider", text}, {"body", json}, {"requestId", text}}},
      {"assistant_cancel", R::loop, {{"requestId", text}}},
      {"assistant_models", R::pool, {{"provider", text}}},
      {"assistant_keys", R::pool, {}},
      {"assistant_key_set", R::pool, {{"provider", text}, {"key", text}}, true},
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
      {"open_in_editor", R::pool, {{"path", text}, {"line", u32, opt}, {"col", u32, opt}, {"editor", text}, {"command", text, opt}}},
      {"editor_name", R::pool, {{"editor", text}, {"command", text, opt}, {"path", text, opt}, {"line", u32, opt}}},
      {"path_kinds", R::pool, {{"paths", texts}}},
  });
}();

static_assert([] {
  for (std::size_t i = 0; i < commands.size(); ++i)
    for (std::size_t j = i + 1; j < commands.size(); ++j)
      if (commands[i].name == commands[j].name) return false;
  return true;
}(), "two commands share a name");

// A command that takes a secret value or an API key has its arguments wiped after the call.
static_assert([] {
  for (const Entry& entry : commands)
    for (const Param& param : entry.params)
      if ((param.key == "value" || param.key == "key") && !entry.secret) return false;
  return true;
}(), "a command taking a secret value is not marked secret");

// "dispatcher", "event loop" or "pool".
constexpr std::string_view runs_word(Runs runs) {
  switch (runs) {
    case Runs::dispatcher: return "dispatcher";
    case Runs::loop: return "event loop";
    case Runs::pool: return "pool";
  }
  return "pool";
}

}  // namespace command_table
