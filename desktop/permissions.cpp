/*
 * Decides whether a page may run a command. The constructor turns the table of modules and
 * operations into grants, each stored under a key that joins both names; check asks lookup for the
 * grants that fit the calling window, web view and origin, and words the refusal when there are
 * none. Mind the opposite meanings of an empty result: from check it is permission, from lookup it
 * is the lack of a grant. The readers share the grants under mutex_, and each takes it for itself.
 */
#include "permissions.h"

#include <vector>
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

// Permission names carry hyphens where the operation has underscores: "emit_to" becomes "emit-to".
// It works on a copy, because the grant's key keeps the underscores.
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
      // The window module's "set_size" is stored under "plugin:window|set_size" with the
      // permission "allow-set-size". Callers must use the key's form, since lookup searches for
      // the name as it comes.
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
    // The origin must agree both ways: a grant for local pages does not serve a remote one, nor
    // the reverse.
    if (g.local != local_origin) continue;
    bool match = false;
    // One hit among the windows or the web views is enough; a grant that names neither matches
    // nobody.
    for (const auto& w : g.windows) match = match || w == window;
    for (const auto& w : g.webviews) match = match || w == webview;
    if (match) out.push_back(g);
  }
  // A known command without a fitting grant gives the same answer as an unknown one; check tells
  // them apart.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> PermissionAuthority::check(std::string_view name, std::string_view window,
                                                      std::string_view webview, bool local_origin,
                                                      std::string_view url) const {
  bool plugin = name.starts_with("plugin:");
  // Names without the "plugin:" prefix pass from local pages unless application commands are
  // governed too; from another origin they need a grant like the rest.
  if (!plugin && !governs_application_commands() && local_origin) return std::nullopt;
  if (lookup(name, window, webview, local_origin)) return std::nullopt;
  std::string op(name);
  {
    // The refusal is already settled; the lock, which lookup has released by now, is taken again
    // only to choose the wording.
    std::lock_guard lock(mutex_);
    if (!allowed_.contains(name)) return op + " not allowed. Command not found";
  }
  if (!local_origin) return op + " not allowed on window \"" + std::string(window) + "\", webview \"" +
                             std::string(webview) + "\", URL: " + std::string(url);
  // The window names are fixed text, not read from the grants.
  return op + " not allowed on window \"" + std::string(window) + "\", webview \"" + std::string(webview) +
         "\", allowed windows: island, main, tray";
}

std::vector<std::string> PermissionAuthority::allowed_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : allowed_) out.push_back(k);
  return out;
}
