/*
 * Decides whether a window may call one of the shell's plugin operations, and words the refusal
 * when it may not. The constructor expands kGranted into a map from "plugin:module|operation" to
 * grants, and no method changes that map afterwards. check asks lookup for a grant that fits the
 * window, webview and origin, and works out a refusal text only when there is none. Absence from
 * kGranted is what refuses an operation; kRefused merely lets the text name the permission that
 * would allow it. The mutex is not recursive, so no method may call another while holding it.
 */
#include "desktop/host/permissions.h"

#include <vector>
#include <algorithm>
#include <utility>

namespace {

// The granted operations of each module, granted to the three windows from local pages.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kGranted = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
             "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "remove_listener",
                      "request_permission", "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
              "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
              "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "hide",
                "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_focus",
                "set_position", "set_size", "show", "start_dragging", "theme", "title", "unminimize"}},
};

// Operations the modules offer that no window is granted.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kRefused = {
    {"app", {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
             "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"webview", {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                 "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                 "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                 "webview_show"}},
    {"window", {"center", "close", "create", "destroy", "maximize", "minimize", "request_user_attention",
                "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
                "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
                "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
                "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
                "set_overlay_icon", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
                "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
                "set_visible_on_all_workspaces", "start_resize_dragging", "toggle_maximize", "unmaximize"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"window-state", {"filename", "restore_state", "save_window_state"}},
};

// The window operations granted on top of the window module's default set.
const std::vector<std::string_view> kWindowExtras = {"show", "hide", "set_focus", "set_position", "set_size",
                                                     "start_dragging", "unminimize"};

// The catalog key of a module: the shell's built-in modules live under "core:".
std::string catalog_key(std::string_view module) {
  // "window" becomes "core:window", while "updater" stays as it is. A new module that is not built
  // in must be added to this test, or refusals would name it with the wrong prefix.
  if (module == "notification" || module == "updater" || module == "window-state") return std::string(module);
  return "core:" + std::string(module);
}

// Whether the module's default set enables the operation.
bool in_default_set(std::string_view module, std::string_view op) {
  // The window row is found by position, not by name, so it must stay the last row of kGranted. An
  // operation counts as default when that row has it and kWindowExtras does not: "title" is in the
  // default set, "show" is granted but not in it.
  if (module == "window")
    return std::find(kWindowExtras.begin(), kWindowExtras.end(), op) == kWindowExtras.end() &&
           std::find(kGranted.back().second.begin(), kGranted.back().second.end(), op) != kGranted.back().second.end();
  // These two modules have no row in kGranted, so the loop below would give false for them. The
  // operation name is not looked at here; check has already confirmed it through offered.
  if (module == "updater" || module == "window-state") return true;
  for (const auto& [m, ops] : kGranted)
    if (m == module) return std::find(ops.begin(), ops.end(), op) != ops.end();
  return false;
}

// Searches both tables, so false means that neither lists the operation, not that it is refused.
// check then answers "Command not found" instead of suggesting a permission.
bool offered(std::string_view module, std::string_view op) {
  for (const auto* table : {&kGranted, &kRefused})
    for (const auto& [m, ops] : *table)
      if (m == module && std::find(ops.begin(), ops.end(), op) != ops.end()) return true;
  return false;
}

// "set_focus" becomes "set-focus". Permission names take this spelling, while the map keys keep
// the underscores.
std::string hyphenated(std::string_view op) {
  std::string out(op);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

}  // namespace

PermissionAuthority::PermissionAuthority() {
  for (const auto& [module, ops] : kGranted) {
    for (auto op : ops) {
      std::string name(op);
      CommandGrant g;
      g.permission = "allow-" + hyphenated(name);
      // "plugin:window|set_focus" receives a grant with the permission "allow-set-focus". Its
      // origin, windows and webviews are the defaults of CommandGrant, so changing those defaults
      // changes every operation granted here.
      allowed_["plugin:" + std::string(module) + "|" + name].push_back(std::move(g));
    }
  }
}

std::optional<std::vector<CommandGrant>> PermissionAuthority::lookup(std::string_view key, std::string_view window,
                                                                     std::string_view webview, bool local_origin) const {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> out;
  for (const auto& g : it->second) {
    // The constructor makes local grants only, so a call from another origin matches none of them.
    if (g.local != local_origin) continue;
    bool match = false;
    // Either a matching window label or a matching webview label is enough. The webviews list is
    // empty by default, so the window label decides.
    for (const auto& w : g.windows) match = match || w == window;
    for (const auto& w : g.webviews) match = match || w == webview;
    if (match) out.push_back(g);
  }
  // A known key without a fitting grant gives the same result as an unknown key; check tells the
  // two apart afterwards.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> PermissionAuthority::check(std::string_view name, std::string_view window,
                                                      std::string_view webview, bool local_origin,
                                                      std::string_view url) const {
  bool plugin = name.starts_with("plugin:");
  // Application commands from local pages pass here without a lookup. From another origin they go
  // on, find no grant because the keys start with "plugin:", and get the origin refusal.
  if (!plugin && !governs_application_commands() && local_origin) return std::nullopt;
  if (lookup(name, window, webview, local_origin)) return std::nullopt;
  std::string op(name);
  if (!local_origin) return op + " not allowed: the origin of " + std::string(url) + " is not allowed";
  bool granted_somewhere;
  {
    // lookup has released the mutex by now, so it can be taken again.
    std::lock_guard lock(mutex_);
    granted_somewhere = allowed_.contains(name);
  }
  if (!granted_somewhere) {
    // Name the permissions that would allow it, when a module offers it at all.
    std::string_view rest = name.substr(plugin ? 7 : 0);
    // "window|close" splits into "window" and "close". Without a bar the module is the whole rest
    // and the operation is empty, which the test below turns into "Command not found".
    auto bar = rest.find('|');
    std::string_view module = rest.substr(0, bar);
    std::string_view operation = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (!plugin || bar == std::string_view::npos || !offered(module, operation))
      return op + " not allowed. Command not found";
    std::string key = catalog_key(module);
    std::string list;
    // "plugin:updater|check" lists "updater:default, updater:allow-check", while
    // "plugin:window|close" lists only "core:window:allow-close".
    if (in_default_set(module, operation)) list = key + ":default, ";
    list += key + ":allow-" + hyphenated(operation);
    return op + " not allowed. Permissions associated with this command: " + list;
  }
  // Reached when the key exists but the calling window holds no grant for it. The window names are
  // fixed text repeating the default of CommandGrant::windows, so both must change together.
  return op + " not allowed on window \"" + std::string(window) + "\", webview \"" + std::string(webview) +
         "\", allowed windows: island, main, tray";
}

std::vector<std::string> PermissionAuthority::allowed_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : allowed_) out.push_back(k);
  return out;
}
