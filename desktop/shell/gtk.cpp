#include "shell/gtk.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "assets.h"
#include "context.h"
#include "jsonio.h"
#include "menu.h"
#include "notice.h"
#include "shell/bridge_js.h"
#include "shell/menu_bar.h"
#include "shell/notices.h"
#include "shell/sni.h"
#include "shell/window.h"
#include "shell/window_state.h"

namespace shell {
namespace {

constexpr const char* kScheme = "tamberly";
constexpr const char* kOrigin = "tamberly://localhost/";

std::string random_token() {
  unsigned char raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) out += hex[b >> 4], out += hex[b & 15];
  return out;
}

// Runs `fn` on the main loop: at once on the main thread, else posted.
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void make_transparent(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, visual);
  gtk_widget_set_app_paintable(w, TRUE);
}

// The resting face of the menu-bar icon: a woolly head with a face opening, two dash eyes and
// two legs, black with alpha only.
std::vector<std::uint8_t> resting_face() {
  constexpr int W = 44, H = 36;
  std::vector<std::uint8_t> px(W * H * 4, 0);
  auto cover = [](double x, double y) -> double {
    auto in_head = [](double x, double y) {
      const double cx = 21.5, cy = 18;
      double dx = (x - cx) / 20.5, dy = (y - cy) / 14.5;
      double r = std::sqrt(dx * dx + dy * dy);
      double a = std::atan2(dy, dx);
      return r <= 1.0 + 0.06 * std::cos(10 * a) || (x >= 16 && x <= 29.5 && y >= 1 && y <= 5 &&
                                                    std::hypot(x - 22.75, (y - 4) * 2.2) <= 7);
    };
    auto in_face = [](double x, double y) {
      if (x < 10 || x > 34 || y < 13 || y > 28) return false;
      const double rx = std::clamp(x, 13.0, 31.0), ry = std::clamp(y, 16.0, 25.0);
      return std::hypot(x - rx, y - ry) <= 3;
    };
    auto in_eye = [](double x, double y) {
      return y >= 20 && y < 22 && ((x >= 15 && x < 20) || (x >= 24 && x < 29));
    };
    auto in_leg = [](double x, double y) {
      return y >= 28 && y < 35 && ((x >= 13 && x < 17.5) || (x >= 26 && x < 30.5));
    };
    if (in_leg(x, y)) return 1;
    if (!in_head(x, y)) return 0;
    if (in_face(x, y)) return in_eye(x, y) ? 1 : 0;
    return 1;
  };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double sum = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) sum += cover(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
      px[(y * W + x) * 4 + 3] = static_cast<std::uint8_t>(std::lround(sum / 16 * 255));
    }
  return px;
}

// Counts left and right button presses anywhere on the display through XInput2 raw events, on
// a connection and thread of its own.
class MouseCounter {
 public:
  MouseCounter() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      XCloseDisplay(display_);
      display_ = nullptr;
      return;
    }
    opcode_ = opcode;
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
    XISetMask(mask_bits, XI_RawButtonPress);
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XFlush(display_);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~MouseCounter() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  std::uint32_t downs() const { return count_.load(); }

 private:
  void loop(std::stop_token stop) {
    const int fd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type == GenericEvent && cookie->extension == opcode_ &&
            XGetEventData(display_, cookie)) {
          if (cookie->evtype == XI_RawButtonPress) {
            auto* raw = static_cast<XIRawEvent*>(cookie->data);
            if (raw->detail == 1 || raw->detail == 3) count_.fetch_add(1);
          }
          XFreeEventData(display_, cookie);
        }
      }
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 100);
    }
  }
  Display* display_ = nullptr;
  int opcode_ = 0;
  std::atomic<std::uint32_t> count_{0};
  std::jthread thread_;
};

}  // namespace

struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;
  std::string page;
  bool loading = false;  // its page has been asked for
  bool loaded = false;   // its first page has finished loading
};

struct Gtk::Impl {
  Gtk* self = nullptr;
  ApplicationContext& context;
  Options options;
  app::Handle* handle = nullptr;
  Hooks hooks;
  WebKitWebContext* web = nullptr;
  std::map<std::string, View> views;
  GtkWidget* main_box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::unique_ptr<sni::Item> tray;
  std::shared_ptr<window::PanelRegistry> panels = std::make_shared<window::PanelRegistry>();
  std::unique_ptr<MouseCounter> mouse;
  int exit_code = 0;
  bool quitting = false;
  bool relaunching = false;
  bool test_started = false;
  // The test window began another page load after the test started: the test file's function
  // went with the old page, and its lost answer is not a failure of the test.
  bool test_page_left = false;
  window_state::States states;
  std::map<std::string, NotifyNotification*> notices;
  bool notify_ready = false;

  Impl(ApplicationContext& c, Options o) : context(c), options(std::move(o)) {}

  View* find(std::string_view label) {
    auto it = views.find(std::string(label));
    return it == views.end() ? nullptr : &it->second;
  }

  // --- the embedded front end -------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = assets::serve(impl->context.assets, path ? path : "/", impl->context.config.csp);
    if (!response) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, response->body.size());
    webkit_uri_scheme_response_set_content_type(resp, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (response->csp)
      soup_message_headers_append(headers, "Content-Security-Policy", response->csp->c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // --- calls from pages -------------------------------------------------------------------

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer data) {
    auto* view = static_cast<View*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    Impl* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(view->content), "tamberly-impl"));
    if (impl == nullptr || impl->handle == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto parsed = jsonio::parse(text ? text : "");
    g_free(text);
    if (!parsed || !parsed->is_object()) return;
    const auto& msg = *parsed;
    auto id = msg.find("id");
    auto name = msg.find("name");
    if (id == msg.end() || !id->is_number_integer() || name == msg.end() || !name->is_string())
      return;
    const long long call_id = id->get<long long>();
    auto tok = msg.find("token");
    // Only the script of the top-level page holds the token: anything else is not our main
    // frame, and the page must itself be one of ours.
    const bool main_frame = tok != msg.end() && tok->is_string() && *tok == view->token;
    const char* uri = webkit_web_view_get_uri(view->view);
    const std::string url = uri ? uri : "";
    bridge::Origin origin{main_frame && url.starts_with(kOrigin), url};
    auto args = msg.find("args");
    const std::string args_json =
        args == msg.end() ? std::string("{}") : jsonio::compact(*args);
    const std::string label = view->label;
    Call call{name->get<std::string>(), args_json, label,
              [impl, label, call_id](app::Reply reply) {
                on_main([impl, label, call_id, reply = std::move(reply)] {
                  impl->deliver_reply(label, call_id, reply);
                });
              }};
    bridge::PluginHandler plugins = [impl](std::string_view module, std::string_view op,
                                           const std::string& args, const std::string& window) {
      return impl->plugin(module, op, args, window);
    };
    bridge::invoke(*impl->handle, *impl->context.permissions, plugins, std::move(call), label,
                   origin);
  }

  void run_js(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  std::string hook_ref(const View& v) { return "window.__tamberly_" + v.token; }

  void deliver_reply(const std::string& label, long long id, const app::Reply& reply) {
    View* v = find(label);
    if (v == nullptr) return;
    const std::string value = reply ? *reply : jsonio::string_literal(reply.error());
    run_js(*v, hook_ref(*v) + " && " + hook_ref(*v) + ".reply(" + std::to_string(id) + ", " +
                   (reply ? "true" : "false") + ", " + value + ");");
  }

  // --- shell operations that this shell answers itself ------------------------------------

  std::optional<app::Reply> plugin(std::string_view module, std::string_view op,
                                   const std::string& args_json, const std::string& caller) {
    if (module != "window") return std::nullopt;
    auto args = jsonio::parse(args_json);
    std::string label = caller;
    if (args && args->is_object()) {
      auto it = args->find("label");
      if (it != args->end() && it->is_string()) label = it->get<std::string>();
    }
    View* v = find(label);
    auto need = [&]() -> std::optional<app::Reply> {
      return app::Reply(std::unexpected("window not found"));
    };
    GtkWindow* w = v ? GTK_WINDOW(v->window) : nullptr;
    if (op == "is_visible") {
      if (!w) return need();
      return app::Reply(gtk_widget_get_visible(v->window) ? "true" : "false");
    }
    if (op == "is_focused") {
      if (!w) return need();
      return app::Reply(gtk_window_is_active(w) ? "true" : "false");
    }
    if (op == "show") {
      if (!w) return need();
      gtk_widget_show(v->window);
      return app::Reply("null");
    }
    if (op == "hide") {
      if (!w) return need();
      gtk_widget_hide(v->window);
      return app::Reply("null");
    }
    if (op == "set_focus") {
      if (!w) return need();
      if (gtk_window_get_accept_focus(w)) gtk_window_present(w);
      return app::Reply("null");
    }
    if (op == "unminimize") {
      if (!w) return need();
      gtk_window_deiconify(w);
      return app::Reply("null");
    }
    if (op == "title") {
      if (!w) return need();
      const char* t = gtk_window_get_title(w);
      return app::Reply(jsonio::string_literal(t ? t : ""));
    }
    if (op == "scale_factor") {
      if (!w) return need();
      return app::Reply(std::to_string(gtk_widget_get_scale_factor(v->window)));
    }
    if (op == "inner_size") {
      if (!w) return need();
      int width = 0, height = 0;
      gtk_window_get_size(w, &width, &height);
      const int s = gtk_widget_get_scale_factor(v->window);
      return app::Reply(jsonio::compact(jsonio::Json{{"width", width * s}, {"height", height * s}}));
    }
    if (op == "outer_position" || op == "inner_position") {
      if (!w) return need();
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      const int s = gtk_widget_get_scale_factor(v->window);
      return app::Reply(jsonio::compact(jsonio::Json{{"x", x * s}, {"y", y * s}}));
    }
    if (op == "set_size" || op == "set_position") {
      if (!w) return need();
      if (!args || !args->is_object()) return app::Reply(std::unexpected("invalid args"));
      auto val = args->find("value");
      const jsonio::Json* obj = val != args->end() ? &*val : &*args;
      // Either {"Logical": {...}} / {"Physical": {...}} or the plain object.
      double scale = gtk_widget_get_scale_factor(v->window);
      if (obj->is_object() && obj->size() == 1 && obj->begin().value().is_object()) {
        if (obj->begin().key() == "Logical") scale = 1;
        obj = &obj->begin().value();
      }
      auto num = [&](const char* k) -> std::optional<double> {
        auto it = obj->find(k);
        if (it == obj->end() || !it->is_number()) return std::nullopt;
        return it->get<double>() / scale;
      };
      if (op == "set_size") {
        auto ww = num("width"), hh = num("height");
        if (!ww || !hh) return app::Reply(std::unexpected("invalid args"));
        gtk_window_resize(w, static_cast<int>(*ww), static_cast<int>(*hh));
      } else {
        auto xx = num("x"), yy = num("y");
        if (!xx || !yy) return app::Reply(std::unexpected("invalid args"));
        gtk_window_move(w, static_cast<int>(*xx), static_cast<int>(*yy));
      }
      return app::Reply("null");
    }
    if (op == "start_dragging") {
      if (!w) return need();
      GdkDisplay* display = gtk_widget_get_display(v->window);
      GdkSeat* seat = gdk_display_get_default_seat(display);
      GdkDevice* pointer = gdk_seat_get_pointer(seat);
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
      return app::Reply("null");
    }
    return std::nullopt;
  }

  // --- windows ----------------------------------------------------------------------------

  View& create_view(const std::string& label, const std::string& page) {
    View& v = views[label];
    v.label = label;
    v.token = random_token();
    v.content = webkit_user_content_manager_new();
    g_object_set_data(G_OBJECT(v.content), "tamberly-impl", this);
    std::string script(kBridgeScript);
    script.replace(script.find("@TOKEN@"), 7, v.token);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  nullptr, nullptr);
    webkit_user_content_manager_add_script(v.content, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler(v.content, "tamberly");
    g_signal_connect(v.content, "script-message-received::tamberly", G_CALLBACK(on_message), &v);
    // The tray and the island share the main view's web process (one process instead of
    // three) while keeping user content managers of their own.
    View* main = label == "main" ? nullptr : find("main");
    if (main != nullptr)
      v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                            "user-content-manager", v.content, nullptr));
    else
      v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", v.content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(v.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v.view, &clear);
    g_object_set_data(G_OBJECT(v.view), "tamberly-view", &v);
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(on_policy), nullptr);
    g_signal_connect(v.view, "load-changed", G_CALLBACK(on_load), this);
    g_signal_connect(v.view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }),
                     nullptr);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    v.page = std::string(kOrigin) + page;
    // The tray and the island load once the main page has, so that the page the user sees
    // first does not wait for them.
    View* first = find("main");
    if (label == "main" || first == nullptr || first->loaded) {
      v.loading = true;
      webkit_web_view_load_uri(v.view, v.page.c_str());
    }
    return v;
  }

  // Navigation stays on our scheme (and about: frames); nothing opens new windows; the
  // development server is never loaded.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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

  static void on_load(WebKitWebView* wv, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(wv), "tamberly-view"));
    if (v == nullptr) return;
    if (event == WEBKIT_LOAD_COMMITTED && v->label == "main" && impl->hooks.main_page_load)
      impl->hooks.main_page_load();
    if (event == WEBKIT_LOAD_FINISHED && !v->loaded) {
      v->loaded = true;
      if (v->label == "main")
        for (auto& [label, other] : impl->views)
          if (!other.loading) {
            other.loading = true;
            webkit_web_view_load_uri(other.view, other.page.c_str());
          }
    }
    if (event == WEBKIT_LOAD_STARTED && impl->test_started && v->label == impl->options.test_window)
      impl->test_page_left = true;
    if (event == WEBKIT_LOAD_FINISHED && impl->options.test_file && !impl->test_started &&
        v->label == impl->options.test_window)
      impl->start_test(*v);
  }

  GtkWidget* make_window(const std::string& label, const std::string& title, int w, int h) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
    gtk_window_set_role(GTK_WINDOW(win), label.c_str());
    g_object_set_data_full(G_OBJECT(win), "tamberly-label", g_strdup(label.c_str()), g_free);
    return win;
  }

  void create_main() {
    WindowSettings s;
    for (const auto& ws : context.config.windows)
      if (ws.label == "main") s = ws;
    GtkWidget* win = make_window("main", s.title, s.width, s.height);
    GdkGeometry hints{};
    hints.min_width = s.min_width;
    hints.min_height = s.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (s.transparent) make_transparent(win);
    auto it = states.find("main");
    if (it != states.end()) {
      gtk_window_set_default_size(GTK_WINDOW(win), it->second.width, it->second.height);
      gtk_window_move(GTK_WINDOW(win), it->second.x, it->second.y);
      if (it->second.maximized) gtk_window_maximize(GTK_WINDOW(win));
    }
    View& v = create_view("main", s.url);
    v.window = win;
    main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(win), main_box);
    gtk_box_pack_end(GTK_BOX(main_box), GTK_WIDGET(v.view), TRUE, TRUE, 0);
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
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       impl->save_states();
                       impl->views.erase("main");
                       impl->main_box = nullptr;
                       impl->menubar = nullptr;
                     }),
                     this);
    if (s.visible) gtk_widget_show_all(win);
  }

  void remember(GtkWidget* w) {
    if (!gtk_widget_get_realized(w)) return;
    auto& st = states["main"];
    GdkWindow* gw = gtk_widget_get_window(w);
    st.maximized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED);
    if (!st.maximized) {
      gtk_window_get_size(GTK_WINDOW(w), &st.width, &st.height);
      gtk_window_get_position(GTK_WINDOW(w), &st.x, &st.y);
    }
  }

  void save_states() {
    if (states.empty()) return;
    window_state::save(window_state::file(), states);
  }

  void create_tray_window() {
    GtkWidget* win = make_window("tray", "Quillmore", 320, 380);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    gtk_widget_set_size_request(win, 320, 380);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    make_transparent(win);
    View& v = create_view("tray", "index.html?tray");
    v.window = win;
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v.view));
    gtk_widget_show(GTK_WIDGET(v.view));
    // The tray window hides as soon as it loses focus.
    g_signal_connect(win, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

    std::vector<sni::MenuEntry> entries;
    for (auto [id, label] : {std::pair{"open", "Open Quillmore"}, {"quit", "Quit Quillmore"}})
      entries.push_back({id, label, menu::glyph_pixels(menu::glyph_for(id)), menu::kGlyphSize});
    tray = std::make_unique<sni::Item>(
        "main", std::move(entries),
        sni::Handlers{[this](int x, int y) { tray_click(x, y); },
                      [this](const std::string& id) { menu_event(id); }});
    static const std::vector<std::uint8_t> face = resting_face();
    tray->set_icon(face.data(), 44, 36);
    tray->set_tooltip("Quillmore");
  }

  // A left click released on the icon at (x, y): toggles the tray window under it.
  void tray_click(int x, int y) {
    View* v = find("tray");
    if (v == nullptr) return;
    GtkWindow* w = GTK_WINDOW(v->window);
    if (gtk_widget_get_visible(v->window)) {
      gtk_widget_hide(v->window);
      return;
    }
    const double s = gtk_widget_get_scale_factor(v->window);
    const auto p = window::tray_position({double(x), double(y), 0, 0, false}, s);
    gtk_window_move(w, static_cast<int>(p.x / s), static_cast<int>(p.y / s));
    gtk_widget_show(v->window);
    gtk_window_present(w);
  }

  void create_island() {
    GtkWidget* win = make_window("island", "Quillmore pet", 160, 160);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    gtk_widget_set_size_request(win, 160, 160);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    gtk_window_stick(GTK_WINDOW(win));
    // The island never takes focus: clicks reach its page, the keyboard stays where it was.
    gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
    make_transparent(win);
    View& v = create_view("island", "index.html?island");
    v.window = win;
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(v.view));
    gtk_widget_show(GTK_WIDGET(v.view));
    g_signal_connect(win, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    panels->add(std::make_shared<window::IslandPanel>("island", std::nullopt));
  }

  // --- menus ------------------------------------------------------------------------------

  // Every chosen item of any menu reaches both handlers: the application menu's, then the
  // icon menu's.
  void menu_event(const std::string& id) {
    switch (menu::route(id)) {
      case menu::Route::quit: self->exit(0); break;
      case menu::Route::forward:
        self->emit("tray-action", menu::tray_action_payload(id), app::Target::window("main"));
        break;
      case menu::Route::none: break;
    }
    if (id == "open") self->show_main();
    if (id == "quit") self->exit(0);
  }

  void predefined(menu::Predefined p) {
    View* v = find("main");
    if (v == nullptr) return;
    GtkWindow* w = GTK_WINDOW(v->window);
    auto edit = [&](const char* cmd) { webkit_web_view_execute_editing_command(v->view, cmd); };
    switch (p) {
      case menu::Predefined::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case menu::Predefined::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case menu::Predefined::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case menu::Predefined::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case menu::Predefined::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case menu::Predefined::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case menu::Predefined::fullscreen: {
        GdkWindow* gw = gtk_widget_get_window(v->window);
        if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(w);
        else
          gtk_window_fullscreen(w);
        break;
      }
      case menu::Predefined::minimize: gtk_window_iconify(w); break;
      case menu::Predefined::maximize:
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
        break;
      case menu::Predefined::hide: gtk_widget_hide(v->window); break;
      case menu::Predefined::show_all:
      case menu::Predefined::bring_all_to_front: gtk_window_present(w); break;
      case menu::Predefined::services:
      case menu::Predefined::hide_others: break;
    }
  }

  static const char* predefined_label(menu::Predefined p) {
    switch (p) {
      case menu::Predefined::services: return "Services";
      case menu::Predefined::hide: return "Hide Quillmore";
      case menu::Predefined::hide_others: return "Hide Others";
      case menu::Predefined::show_all: return "Show All";
      case menu::Predefined::undo: return "Undo";
      case menu::Predefined::redo: return "Redo";
      case menu::Predefined::cut: return "Cut";
      case menu::Predefined::copy: return "Copy";
      case menu::Predefined::paste: return "Paste";
      case menu::Predefined::select_all: return "Select All";
      case menu::Predefined::fullscreen: return "Toggle Full Screen";
      case menu::Predefined::minimize: return "Minimize";
      case menu::Predefined::maximize: return "Zoom";
      case menu::Predefined::bring_all_to_front: return "Bring All to Front";
    }
    return "";
  }

  static const char* predefined_accel(menu::Predefined p) {
    switch (p) {
      case menu::Predefined::undo: return "<Control>z";
      case menu::Predefined::redo: return "<Control><Shift>z";
      case menu::Predefined::cut: return "<Control>x";
      case menu::Predefined::copy: return "<Control>c";
      case menu::Predefined::paste: return "<Control>v";
      case menu::Predefined::select_all: return "<Control>a";
      case menu::Predefined::fullscreen: return "F11";
      case menu::Predefined::minimize: return "<Control>m";
      default: return nullptr;
    }
  }

  GtkWidget* build_menubar(const std::vector<menu::Submenu>& model, GtkAccelGroup* group) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : model) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* menu_widget = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu_widget), group);
      for (const auto& e : sub.entries) {
        GtkWidget* item = nullptr;
        switch (e.kind) {
          case menu::Entry::Kind::separator: item = gtk_separator_menu_item_new(); break;
          case menu::Entry::Kind::predefined: {
            item = gtk_menu_item_new_with_label(predefined_label(e.predefined));
            if (e.predefined == menu::Predefined::services) {
              gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), gtk_menu_new());
            } else {
              g_object_set_data(G_OBJECT(item), "tamberly-predefined",
                                GINT_TO_POINTER(static_cast<int>(e.predefined) + 1));
              g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                                 auto p = GPOINTER_TO_INT(
                                     g_object_get_data(G_OBJECT(it), "tamberly-predefined"));
                                 static_cast<Impl*>(data)->predefined(
                                     static_cast<menu::Predefined>(p - 1));
                               }),
                               this);
              if (const char* a = predefined_accel(e.predefined)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(a, &key, &mods);
                if (key != 0)
                  gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
              }
            }
            break;
          }
          case menu::Entry::Kind::item:
          case menu::Entry::Kind::glyph_item: {
            if (e.kind == menu::Entry::Kind::glyph_item) {
              item = gtk_menu_item_new();
              GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
              const auto& px = menu::glyph_pixels(e.glyph);
              GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                       menu::kGlyphSize, menu::kGlyphSize,
                                                       menu::kGlyphSize * 4, nullptr, nullptr);
              GdkPixbuf* small = gdk_pixbuf_scale_simple(pb, 16, 16, GDK_INTERP_BILINEAR);
              gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
              g_object_unref(small);
              g_object_unref(pb);
              GtkWidget* label = gtk_accel_label_new(e.label.c_str());
              gtk_label_set_xalign(GTK_LABEL(label), 0);
              gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
              gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
              gtk_container_add(GTK_CONTAINER(item), box);
            } else {
              item = gtk_menu_item_new_with_label(e.label.c_str());
            }
            gtk_widget_set_sensitive(item, e.enabled);
            g_object_set_data_full(G_OBJECT(item), "tamberly-id", g_strdup(e.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                               const char* id = static_cast<const char*>(
                                   g_object_get_data(G_OBJECT(it), "tamberly-id"));
                               if (id) static_cast<Impl*>(data)->menu_event(id);
                             }),
                             this);
            if (e.accel) {
              if (auto gtk_accel = menu::gtk_accelerator(*e.accel)) {
                guint key = 0;
                GdkModifierType mods{};
                gtk_accelerator_parse(gtk_accel->c_str(), &key, &mods);
                if (key != 0)
                  gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
              }
            }
            break;
          }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), item);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu_widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  std::expected<void, std::string> install_menu(const std::vector<menu::Submenu>& model) {
    View* v = find("main");
    if (v == nullptr || main_box == nullptr) return std::unexpected("no main window");
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* bar = build_menubar(model, group);
    if (menubar != nullptr) gtk_widget_destroy(menubar);
    if (accel != nullptr) {
      gtk_window_remove_accel_group(GTK_WINDOW(v->window), accel);
      g_object_unref(accel);
    }
    accel = group;
    gtk_window_add_accel_group(GTK_WINDOW(v->window), accel);
    menubar = bar;
    gtk_widget_set_name(bar, "tamberly-menubar");
    gtk_box_pack_start(GTK_BOX(main_box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    return {};
  }

  // --- page tests -------------------------------------------------------------------------

  void start_test(View& v) {
    test_started = true;
    std::ifstream in(*options.test_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tamberly: test failed: cannot read %s\n", options.test_file->c_str());
      std::fflush(stderr);
      self->exit(1);
      return;
    }
    std::ostringstream body;
    body << in.rdbuf();
    // The page's own JSON.stringify keeps the members in the order the page wrote them.
    const std::string wrapped = "const value = await (async () => {\n" + body.str() +
                                "\n})();\nreturn JSON.stringify(value === undefined ? null : value);";
    webkit_web_view_call_async_javascript_function(
        v.view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* obj, GAsyncResult* result, gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(obj), result, &error);
          if (value == nullptr && impl->test_page_left) {
            // The page the function ran in was left; the program runs on until the time limit.
            if (error) g_error_free(error);
            return;
          }
          if (value == nullptr) {
            std::fprintf(stderr, "tamberly: test failed: %s\n",
                         error ? error->message : "unknown error");
            std::fflush(stderr);
            if (error) g_error_free(error);
            impl->self->exit(1);
            return;
          }
          char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          std::printf("%s\n", json ? json : "null");
          std::fflush(stdout);
          g_free(json);
          g_object_unref(value);
          impl->self->exit(0);
        },
        this);
  }
};

Gtk::Gtk(ApplicationContext& context, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
  impl_->self = this;
}

Gtk::~Gtk() {
  for (auto& [id, n] : impl_->notices) g_object_unref(n);
  impl_->notices.clear();
}

void Gtk::attach(app::Handle& handle) { impl_->handle = &handle; }

int Gtk::run(const Hooks& hooks) {
  auto& impl = *impl_;
  impl.hooks = hooks;
  gtk_init(nullptr, nullptr);
  impl.notify_ready = notify_init("Quillmore");
  impl.mouse = std::make_unique<MouseCounter>();
  impl.states = window_state::load(window_state::file());

  impl.web = webkit_web_context_get_default();
  // Every file comes from memory: the web process needs no large caches of its own.
  webkit_web_context_set_cache_model(impl.web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl.web, kScheme, Impl::serve, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  impl.create_main();
  impl.create_tray_window();
  impl.create_island();
  if (hooks.setup) hooks.setup();
  if (impl.options.test_file) {
    g_timeout_add_seconds(
        impl.options.test_deadline_seconds,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Gtk*>(data);
          std::fprintf(stderr, "tamberly: test failed: no verdict in %u s\n", self->impl_->options.test_deadline_seconds);
          std::fflush(stderr);
          self->exit(2);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_main();

  impl.save_states();
  if (hooks.exit) hooks.exit();
  impl.mouse.reset();
  if (impl.relaunching) {
    std::vector<char*> args;
    for (auto& a : impl.options.argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    std::perror("tamberly: relaunch");
    return 1;
  }
  return impl.exit_code;
}

std::expected<void, std::string> Gtk::show_main() {
  auto bring = [this]() -> std::expected<void, std::string> {
    View* v = impl_->find("main");
    if (v == nullptr) return std::unexpected("no main window");
    gtk_window_deiconify(GTK_WINDOW(v->window));
    gtk_widget_show(v->window);
    gtk_window_present(GTK_WINDOW(v->window));
    return {};
  };
  if (g_main_context_is_owner(g_main_context_default())) return bring();
  // From another thread the request is posted to the loop, which carries it out.
  on_main([bring] { (void)bring(); });
  return {};
}

std::expected<void, std::string> Gtk::show_main_and_wait() {
  auto bring = [this]() -> std::expected<void, std::string> { return show_main(); };
  if (g_main_context_is_owner(g_main_context_default())) return bring();
  using Result = std::expected<void, std::string>;
  auto channel = std::make_shared<std::promise<Result>>();
  auto answer = channel->get_future();
  // The closure owns its end of the channel: a closure destroyed unrun breaks the promise.
  on_main([bring, channel] { channel->set_value(bring()); });
  if (answer.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    return std::unexpected(std::string("timed out waiting on channel"));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("channel is empty and sending half is closed"));
  }
}

void Gtk::exit(int code) {
  if (impl_->quitting) return;  // a second request has no further effect
  impl_->quitting = true;
  impl_->exit_code = code;
  // The loop ends after the current call has returned.
  g_idle_add(+[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void Gtk::relaunch() {
  impl_->relaunching = !impl_->quitting;
  exit(2147483647);
}

std::expected<void, std::string> Gtk::menu_set(const std::vector<menu::Group>& groups) {
  return impl_->install_menu(menu::build_with(groups));
}

bool Gtk::has_tray() { return impl_->tray != nullptr; }

std::expected<void, std::string> Gtk::tray_set(const app::TrayLook& look) {
  if (!impl_->tray) return std::unexpected("no tray");
  if (look.rgba != nullptr) impl_->tray->set_icon(look.rgba, look.width, look.height);
  impl_->tray->set_title(look.title.value_or(""));
  impl_->tray->set_tooltip(look.tooltip);
  return {};
}

std::uint32_t Gtk::mouse_downs() { return impl_->mouse ? impl_->mouse->downs() : 0; }

bool Gtk::mouse_pressed() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(x), child = 0, root_ret = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(x, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  return (mask & Button1Mask) != 0;
}

void Gtk::emit(std::string_view event, std::string payload_json, const app::Target& target) {
  on_main([this, event = std::string(event), payload = std::move(payload_json), target] {
    for (auto& [label, v] : impl_->views) {
      if (target.label && *target.label != label) continue;
      impl_->run_js(v, impl_->hook_ref(v) + " && " + impl_->hook_ref(v) + ".event(" +
                           jsonio::string_literal(event) + ", " + payload + ");");
    }
  });
}

void Gtk::channel_send(std::string_view window, std::uint32_t channel, std::string message_json) {
  on_main([this, label = std::string(window), channel, msg = std::move(message_json)] {
    View* v = impl_->find(label);
    if (v == nullptr) return;
    impl_->run_js(*v, impl_->hook_ref(*v) + " && " + impl_->hook_ref(*v) + ".channel(" +
                          std::to_string(channel) + ", " + msg + ");");
  });
}

bool Gtk::bundled() { return notice::bundled(); }

void Gtk::post(const notice::Notice& n) {
  if (!impl_->notify_ready) return;
  NotifyNotification* note =
      notify_notification_new(n.title.c_str(), notice::plain_text(n).c_str(), nullptr);
  if (n.sound) notify_notification_set_hint_string(note, "sound-name", n.sound->c_str());
  notify_notification_set_hint_string(note, "x-tamberly-thread", n.thread.c_str());
  g_object_set_data_full(G_OBJECT(note), "tamberly-id", g_strdup(n.id.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(note), "tamberly-route",
                         g_strdup(notice::route_json(n.route).c_str()), g_free);
  auto on_action = +[](NotifyNotification* note, char* action, gpointer data) {
    auto* self = static_cast<Gtk*>(data);
    auto mapped = notice::action_for(action ? action : "");
    if (!mapped) return;
    const char* route_text =
        static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-route"));
    if (route_text == nullptr) return;
    auto route = notice::parse_route(route_text);
    if (!route) return;
    if (notice::shows_main(*mapped)) (void)self->show_main();
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-id"));
    self->emit("notice-action", notice::action_json(id ? id : "", *mapped, *route),
               app::Target::window("main"));
  };
  notify_notification_add_action(note, "default", "Open", on_action, this, nullptr);
  for (const auto& [id, title] : notice::actions(n.kind))
    notify_notification_add_action(note, id.c_str(), title.c_str(), on_action, this, nullptr);
  g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* note, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     const char* id =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-id"));
                     auto it = impl->notices.find(id ? id : "");
                     if (it != impl->notices.end() && it->second == note) {
                       impl->notices.erase(it);
                       g_object_unref(note);
                     }
                   }),
                   impl_.get());
  if (!notify_notification_show(note, nullptr)) {
    g_object_unref(note);
    return;  // delivery is never reported
  }
  auto it = impl_->notices.find(n.id);
  if (it != impl_->notices.end()) g_object_unref(it->second);
  impl_->notices[n.id] = note;
}

void Gtk::remove(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = impl_->notices.find(id);
    if (it == impl_->notices.end()) continue;
    NotifyNotification* note = it->second;
    impl_->notices.erase(it);
    notify_notification_close(note, nullptr);
    g_object_unref(note);
  }
}

std::expected<void, std::string> Gtk::show_plain(const std::string& title, const std::string& text,
                                                 const std::optional<std::string>& sound) {
  if (!impl_->notify_ready) return std::unexpected("notifications unavailable");
  NotifyNotification* note = notify_notification_new(title.c_str(), text.c_str(), nullptr);
  if (sound) notify_notification_set_hint_string(note, "sound-name", sound->c_str());
  GError* error = nullptr;
  const bool ok = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!ok) {
    std::string message = error ? error->message : "notification failed";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

}  // namespace shell
