// The windows and their views: the main window with its menu bar, the island, the web views with
// the bridge script and the desktop's UI font, navigation rules, page loads, the saved window
// state and the windows' icons. Closing a window hides it: the window and its page are kept, and
// everything that brings a window forward shows it again; the program ends only through its exit.
#include <fontconfig/fontconfig.h>
#include <sys/random.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "desktop/host/context.h"
#include "core/codec.h"
#include "core/jsonio.h"
#include "desktop/commands/menu.h"
#include "desktop/shell/bridge_js.h"
#include "desktop/shell/desktop_font.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_bar.h"

namespace shell {
namespace {

std::string random_token() {
  unsigned char raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
  }
  return codec::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The installed family that fontconfig gives for the families of GTK's font setting (a Pango
// description such as "Cantarell 11" or "Sans 10", whose family may be a comma-separated list);
// empty when there is no setting or no match.
std::string desktop_family() {
  g_autofree char* name = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-font-name", &name, nullptr);
  if (name == nullptr) return {};
  g_autoptr(PangoFontDescription) description = pango_font_description_from_string(name);
  const char* families = pango_font_description_get_family(description);
  if (families == nullptr) return {};
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
  g_auto(GStrv) list = g_strsplit(families, ",", -1);
  for (char** family = list; *family != nullptr; ++family) {
    g_strstrip(*family);
    if (**family != '\0') FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(*family));
  }
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(nullptr, pattern.get(), &result),
                                                                FcPatternDestroy);
  FcChar8* found = nullptr;
  if (match == nullptr || FcPatternGetString(match.get(), FC_FAMILY, 0, &found) != FcResultMatch || found == nullptr)
    return {};
  return reinterpret_cast<const char*>(found);
}

// Gives the window an alpha-capable visual and leaves its background to the page.
void make_transparent(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, visual);
  gtk_widget_set_app_paintable(w, TRUE);
}

// Keeps a page at full rate while its window is hidden, minimised or covered: WebKit otherwise
// spaces a hidden page's timers a second or more apart and stops its CSS animations.
void keep_full_rate_hidden(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageDOMTimerThrottlingAutoIncreases" ||
        id == "HiddenPageCSSAnimationSuspension" || id == "PageVisibilityBasedProcessSuppression")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

View& Gtk::Impl::create_view(const std::string& label, const std::string& page) {
  View& v = views[label];
  v.label = label;
  v.token = random_token();
  v.content.reset(webkit_user_content_manager_new());
  g_object_set_data(G_OBJECT(v.content.get()), "tamberly-impl", this);
  std::string script(kBridgeScript);
  script.replace(script.find("@TOKEN@"), 7, v.token);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr);
  webkit_user_content_manager_add_script(v.content.get(), us);
  webkit_user_script_unref(us);
  webkit_user_content_manager_register_script_message_handler(v.content.get(), "tamberly");
  g_signal_connect(v.content.get(), "script-message-received::tamberly", G_CALLBACK(on_message), &v);
  // The tray and the island share the main view's web process (one process instead of
  // three) while keeping user content managers of their own.
  View* main = label == "main" ? nullptr : find("main");
  if (main != nullptr)
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                          "user-content-manager", v.content.get(), nullptr));
  else
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                          "user-content-manager", v.content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(v.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(v.view, &clear);
  g_object_set_data(G_OBJECT(v.view), "tamberly-view", &v);
  g_signal_connect(v.view, "decide-policy", G_CALLBACK(on_policy), nullptr);
  g_signal_connect(v.view, "load-changed", G_CALLBACK(on_load), this);
  g_signal_connect(v.view, "web-process-terminated", G_CALLBACK(on_process_ended), this);
  g_signal_connect(v.view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }),
                   nullptr);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  v.page = std::string(kOrigin) + page;
  // The tray and the island share the main page's web process: they load once the main page
  // has drawn its first screen (load_floating), so that the page the user sees first does not
  // wait for theirs.
  if (label == "main" || floating_released) {
    v.loading = true;
    webkit_web_view_load_uri(v.view, v.page.c_str());
  }
  return v;
}

void Gtk::Impl::load_floating() {
  if (floating_released) return;
  floating_released = true;
  if (floating_fallback != 0) g_source_remove(floating_fallback);
  floating_fallback = 0;
  for (auto& [label, v] : views)
    if (!v.loading) {
      v.loading = true;
      webkit_web_view_load_uri(v.view, v.page.c_str());
    }
}

void Gtk::Impl::apply_desktop_font() {
  const std::string sheet = desktop_font::style_sheet(desktop_family());
  for (auto& [label, v] : views) {
    webkit_user_content_manager_remove_all_style_sheets(v.content.get());
    if (sheet.empty()) continue;
    g_autoptr(WebKitUserStyleSheet) style = webkit_user_style_sheet_new(
        sheet.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(v.content.get(), style);
  }
}

void Gtk::Impl::follow_desktop_font() {
  apply_desktop_font();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    font_settings = settings;
    font_handler = g_signal_connect(
        settings, "notify::gtk-font-name",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->apply_desktop_font(); }),
        this);
  }
}

// Navigation stays on our scheme (and about: frames); nothing opens new windows; the
// development server is never loaded.
gboolean Gtk::Impl::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri == nullptr || (!g_str_has_prefix(uri, kOrigin) && !g_str_has_prefix(uri, "about:"))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void Gtk::Impl::on_load(WebKitWebView* wv, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(wv), "tamberly-view"));
  if (v == nullptr) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->page_gone(*v);
    if (v->label == "main" && impl->hooks.main_page_load) impl->hooks.main_page_load();
  }
  if (event == WEBKIT_LOAD_FINISHED) v->reloading = false;
  if (event == WEBKIT_LOAD_FINISHED && !v->loaded) {
    v->loaded = true;
    // A main page that never reports its first screen (one that failed to start) does not keep
    // the tray and the island from loading.
    if (v->label == "main" && !impl->floating_released && impl->floating_fallback == 0)
      impl->floating_fallback = g_timeout_add(
          kFloatingFallbackMs,
          +[](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            impl->floating_fallback = 0;
            impl->load_floating();
            return G_SOURCE_REMOVE;
          },
          impl);
  }
  if (event == WEBKIT_LOAD_STARTED && impl->test_started && v->label == impl->options.test_window)
    impl->test_page_left = true;
  if (event == WEBKIT_LOAD_FINISHED && impl->options.test_file && (!impl->test_started || impl->test_rerun) &&
      v->label == impl->options.test_window)
    impl->start_test(*v);
}

void Gtk::Impl::on_process_ended(WebKitWebView* wv, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(wv), "tamberly-view"));
  if (v == nullptr || impl->quitting) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "it was ended"
                                                                      : "it crashed";
  std::fprintf(stderr, "tamberly: the web process of window %s ended (%s)\n", v->label.c_str(), why);
  impl->ended_views.insert(v->label);
  if (impl->reload_source == 0)
    impl->reload_source = g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->reload_source = 0;
          impl->reload_ended_views();
          return G_SOURCE_REMOVE;
        },
        impl);
}

void Gtk::Impl::reload_ended_views() {
  bool reloaded = false;
  for (const auto& label : ended_views) {
    View* v = find(label);
    // A page not yet asked for loads when its time comes, as ever.
    if (v == nullptr || !v->loading) continue;
    if (v->reloading) {
      std::fprintf(stderr, "tamberly: window %s: its page ends its web process as it loads; not loaded again\n",
                   label.c_str());
      continue;
    }
    v->reloading = true;
    webkit_web_view_load_uri(v->view, v->page.c_str());
    std::fprintf(stderr, "tamberly: window %s: page loaded again\n", label.c_str());
    reloaded = true;
  }
  ended_views.clear();
  if (!reloaded || !notify_ready) return;
  if (!reload_notice)
    reload_notice.reset(notify_notification_new(
        "Quillmore reloaded its window", "A page stopped working and was loaded again.", nullptr));
  show_notice(reload_notice.get());
}

GtkWidget* Gtk::Impl::make_window(const std::string& label, const std::string& title, int w, int h) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  gtk_window_set_role(GTK_WINDOW(win), label.c_str());
  g_object_set_data_full(G_OBJECT(win), "tamberly-label", g_strdup(label.c_str()), g_free);
  return win;
}

void Gtk::Impl::place_view(View& v) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  v.menu_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), v.menu_slot, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(v.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(v.window), box);
  gtk_widget_show_all(box);
}

void Gtk::Impl::create_main() {
  WindowSettings s;
  for (const auto& ws : context.config.windows)
    if (ws.label == "main") s = ws;
  GtkWidget* win = make_window("main", s.title, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window keeps the theme's background, which the menu bar needs to be read; the web view
  // paints none of its own, so the page's backgrounds show over it.
  auto it = states.find("main");
  if (it != states.end()) {
    gtk_window_set_default_size(GTK_WINDOW(win), it->second.width, it->second.height);
    gtk_window_move(GTK_WINDOW(win), it->second.x, it->second.y);
    if (it->second.maximized) gtk_window_maximize(GTK_WINDOW(win));
  }
  View& v = create_view("main", s.url);
  if (!s.background_throttling) keep_full_rate_hidden(v.view);
  v.window = win;
  place_view(v);
  install_menu(menu::build());
  g_signal_connect(win, "configure-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->remember(w);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "window-state-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->remember(w);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key), &v);
  if (s.visible) gtk_widget_show_all(win);
}

// Ahead of the window's own handling (shortcuts, F10 for the menu bar, then the focused widget).
// While a terminal of the page has the keyboard the key goes to the page and nowhere else: the
// program in the terminal has Ctrl+C, Ctrl+Q, F10 and the rest, and the menus stay reachable by
// mouse. Elsewhere Ctrl+W closes the window (hides it, as closing does) when no shortcut of the
// menu bar has it.
gboolean Gtk::Impl::on_key(GtkWidget* window, GdkEventKey* event, gpointer view) {
  const auto* v = static_cast<const View*>(view);
  if (v->terminal_keys) {
    gtk_window_propagate_key_event(GTK_WINDOW(window), event);
    return TRUE;
  }
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods == GDK_CONTROL_MASK && gdk_keyval_to_lower(event->keyval) == GDK_KEY_w &&
      !gtk_window_activate_key(GTK_WINDOW(window), event)) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
  }
  return FALSE;
}

void Gtk::Impl::remember(GtkWidget* w) {
  if (!gtk_widget_get_realized(w)) return;
  auto& st = states["main"];
  GdkWindow* gw = gtk_widget_get_window(w);
  st.maximized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED);
  if (!st.maximized) {
    gtk_window_get_size(GTK_WINDOW(w), &st.width, &st.height);
    gtk_window_get_position(GTK_WINDOW(w), &st.x, &st.y);
  }
}

void Gtk::Impl::save_states() {
  if (states.empty()) return;
  window_state::save(window_state::file(), states);
}

View& Gtk::Impl::create_floating(const std::string& label, const std::string& title, int w, int h,
                                 const std::string& page) {
  GtkWidget* win = make_window(label, title, w, h);
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  gtk_widget_set_size_request(win, w, h);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  // Part of the application, not a window of its own in the task switcher.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
  make_transparent(win);
  View& v = create_view(label, page);
  v.window = win;
  v.keep_above = true;
  place_view(v);
  g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return v;
}

void Gtk::Impl::create_island() {
  GtkWindow* win = GTK_WINDOW(create_floating("island", "Quillmore pet", 160, 160, "index.html?island").window);
  gtk_window_stick(win);
  // The island never takes focus: clicks reach its page, the keyboard stays where it was.
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
}

// The application's icon on every window: from the icon theme when the program is installed,
// else the 32 x 32 icon the program carries.
void Gtk::Impl::set_icons() {
  GList* icons = nullptr;
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (gtk_icon_theme_has_icon(theme, "dev.oru.tamberly")) {
    for (int side : {16, 32, 48, 128})
      if (GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, "dev.oru.tamberly", side, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
        icons = g_list_append(icons, icon);
  }
  if (icons == nullptr && context.default_icon != nullptr) {
    const auto& px = *context.default_icon;
    g_autoptr(GdkPixbuf) small = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                          nullptr, nullptr);
    icons = g_list_append(icons, gdk_pixbuf_copy(small));
  }
  gtk_window_set_default_icon_list(icons);
  for (auto& [label, v] : views) gtk_window_set_icon_list(GTK_WINDOW(v.window), icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace shell
