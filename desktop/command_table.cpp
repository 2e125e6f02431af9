/*
 * Holds the command list as rows of data and gives it out through `specs`, with `runs_word` to put
 * a row's running place into words. A row names a command, says whether it runs in the dispatcher,
 * on the event loop or on the pool, and lists its arguments by key and type. Nothing is run or
 * parsed here; the rows only describe the calls. The table is built on first use and does not
 * change afterwards, so it can be read from several threads.
 */
#include "command_table.h"

namespace command_table {

namespace {
// Stands in the third place of an argument so that a row reads in words: `{"project", text, opt}`
// may be left out by the caller, while `{"name", text}` has no third value and is required.
constexpr bool opt = true;
}  // namespace

// Gives the same table on each call, by reference and without copying. `using enum Type` lets the
// rows write bare type names, so in `{"text", text}` the quoted word is the argument's key and the
// bare one its type; the two are unrelated. `R` merely shortens `Runs`.
const std::vector<Spec>& specs() {
  using enum Type;
  using R = Runs;
  // A function-local static is built once, on the first call, and the language makes that safe
  // when several threads arrive together. Arguments stand in call order. Take `reveal_path`: it
  // runs on the pool and takes an optional text `machine`, a required text `path` and an optional
  // flag `show`. Keys are matched by spelling with what the front end sends, so `paneId` and
  // `pane_id` would be different arguments. The extra `true` that ends the `secrets_submit` row
  // fills the field after the arguments; rows that stop earlier keep that field's default. Empty
  // braces mean a command without arguments.
  static const std::vector<Spec> table = {
      // answered by the dispatcher itself
      {"app_quit", R::dispatcher, {}},
      {"term_close", R::dispatcher, {{"id", u32}}},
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
      {"open_in_editor", R::pool, {{"path", text}, {"line", u32, opt}, {"col", u32, opt}, {"editor", text}, {"command", text, opt}}},
      {"editor_name", R::pool, {{"editor", text}, {"command", text, opt}, {"path", text, opt}, {"line", u32, opt}}},
      {"path_kinds", R::pool, {{"paths", texts}}},
  };
  // The reference stays valid until the program's statics are destroyed, so callers may keep it,
  // or pointers to rows, without copying; the vector is const and never grows, so rows do not
  // move.
  return table;
}

// The words are for people to read and differ from the enumerator's name in one case: `Runs::loop`
// becomes `event loop`. The views point at string literals, so they never dangle.
std::string_view runs_word(Runs runs) {
  // There is no `default` label, which lets compilers that check switches over enums warn when a
  // new `Runs` value is added without a word for it.
  switch (runs) {
    case Runs::dispatcher: return "dispatcher";
    case Runs::loop: return "event loop";
    case Runs::pool: return "pool";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  // Without this return, such a value would run off the end of a function that must give a result,
  // which is undefined behaviour.
  return "pool";
}

}  // namespace command_table
