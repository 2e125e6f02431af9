// The page-test mode: once the test window's page has loaded, the test file runs there as the
// body of an async function; its value, a throw or the lack of a verdict ends the program. In
// this mode only, the test's page may also call probes ("test:…") that read what the window
// system shows and act as a user would on native parts a page cannot reach (menus).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <sstream>
#include <unistd.h>

#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

using jsonio::Json;

double luminance(const guint8* p) {
  auto lin = [](double c) {
    c /= 255;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(p[0]) + 0.7152 * lin(p[1]) + 0.0722 * lin(p[2]);
}

// What the screen shows of a widget: the background (its most common colour) and the strongest
// contrast of any pixel against it, as the ratio of relative luminances.
std::optional<Json> contrast(GtkWidget* widget) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw == nullptr || !gtk_widget_get_mapped(widget)) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (a.width <= 0 || a.height <= 0) return std::nullopt;
  GdkWindow* top = gdk_window_get_toplevel(gw);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
  g_autoptr(GdkPixbuf) shot = gdk_pixbuf_get_from_window(top, x, y, a.width, a.height);
  if (shot == nullptr) return std::nullopt;
  const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guint8* px = gdk_pixbuf_read_pixels(shot);
  std::map<std::uint32_t, int> counts;
  for (int j = 0; j < a.height; ++j)
    for (int i = 0; i < a.width; ++i) {
      const guint8* p = px + j * stride + i * n;
      ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
    }
  auto mode = std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) { return l.second < r.second; });
  const guint8 bg[3] = {guint8(mode->first >> 16), guint8(mode->first >> 8), guint8(mode->first)};
  const double lb = luminance(bg);
  double best = 1;
  for (int j = 0; j < a.height; ++j)
    for (int i = 0; i < a.width; ++i) {
      const double l = luminance(px + j * stride + i * n);
      best = std::max(best, (std::max(l, lb) + 0.05) / (std::min(l, lb) + 0.05));
    }
  return Json{{"background", Json::array({bg[0], bg[1], bg[2]})}, {"contrast", std::round(best * 10) / 10}};
}

// The text a menu item shows, also when an icon sits beside it in a box.
std::string item_text(GtkWidget* item) {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  if (label != nullptr && *label != '\0') return label;
  std::string text;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (child != nullptr && GTK_IS_BOX(child)) {
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* p = parts; p != nullptr; p = p->next)
      if (GTK_IS_LABEL(p->data)) text = gtk_label_get_text(GTK_LABEL(p->data));
    g_list_free(parts);
  }
  return text;
}

GtkWidget* labelled_item(GtkWidget* shell, const std::string& text) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
    if (GTK_IS_MENU_ITEM(c->data) && !GTK_IS_SEPARATOR_MENU_ITEM(c->data) && item_text(GTK_WIDGET(c->data)) == text)
      found = GTK_WIDGET(c->data);
  g_list_free(children);
  return found;
}

// The item at a path of labels from a menu bar or menu, opening submenus on the way the way a
// user does (so that lists made on opening are there).
GtkWidget* item_at(GtkWidget* shell, const Json& path) {
  GtkWidget* item = nullptr;
  for (const auto& step : path) {
    if (shell == nullptr || !step.is_string()) return nullptr;
    item = labelled_item(shell, step.get<std::string>());
    if (item == nullptr) return nullptr;
    shell = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    if (shell != nullptr) g_signal_emit_by_name(shell, "show");
  }
  return item;
}

Json labels(GtkWidget* shell) {
  Json out = Json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) {
      out.push_back("-");
      continue;
    }
    out.push_back(item_text(GTK_WIDGET(c->data)));
  }
  g_list_free(children);
  return out;
}

std::optional<std::vector<unsigned char>> property(::Display* x, Window w, const char* name, Atom type, int units) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, XInternAtom(x, name, False), 0, units, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      data == nullptr)
    return std::nullopt;
  const size_t size = format == 32 ? count * sizeof(long) : count * (format / 8);
  std::vector<unsigned char> out(data, data + size);
  XFree(data);
  return out;
}

// Ends this program's web processes as a crash would (SIGKILL): the children whose name is
// WebKit's web process's (cut, as the kernel keeps it, to 15 characters).
void kill_web_processes() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent == getpid() && comm == "WebKitWebProces") ::kill(std::stol(stat), SIGKILL);
  }
}

// One probe's call: its name and arguments, the page that made it, the shell, and the X display
// (none under another window system).
struct Probe {
  Gtk::Impl& impl;
  std::string_view name;
  const std::string& caller;
  const Json& args;
  long long call_id;
  ::Display* x;
  View* view() const { return impl.find(args.value("label", std::string("main"))); }
};

// The menus: the menu bar's contrast, a menu's labels, choosing an item.
std::optional<app::Reply> menu_probe(const Probe& p) {
  if (p.name == "test:menubar_contrast") {
    View* v = p.view();
    if (v == nullptr || v->menubar == nullptr) return fail("no menu bar");
    auto c = contrast(v->menubar);
    return c ? json_reply(*c) : null_reply();
  }
  if (p.name == "test:menu_labels" || p.name == "test:menu_activate") {
    View* v = p.view();
    GtkWidget* root = p.args.value("popup", false) ? p.impl.last_popup : v ? v->menubar : nullptr;
    if (root == nullptr) return fail("no menu");
    const Json path = p.args.value("path", Json::array());
    if (p.name == "test:menu_labels" && path.empty()) return json_reply(labels(root));
    GtkWidget* item = item_at(root, path);
    if (item == nullptr) return fail("no such item");
    if (p.name == "test:menu_activate") {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      if (p.args.value("popup", false) && p.impl.last_popup != nullptr)
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(p.impl.last_popup));
      return null_reply();
    }
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    return sub ? json_reply(labels(sub)) : fail("not a submenu");
  }
  return std::nullopt;
}

// What the window manager knows: its clients, and a window's icon.
std::optional<app::Reply> window_probe(const Probe& p) {
  ::Display* x = p.x;
  if (p.name == "test:x_clients" && x != nullptr) {
    Json out = Json::array();
    auto list = property(x, DefaultRootWindow(x), "_NET_CLIENT_LIST", XA_WINDOW, 4096);
    const long pid = getpid();
    for (size_t i = 0; list && i + sizeof(long) <= list->size(); i += sizeof(long)) {
      const Window w = *reinterpret_cast<const unsigned long*>(list->data() + i);
      auto title = property(x, w, "_NET_WM_NAME", XInternAtom(x, "UTF8_STRING", False), 256);
      auto state = property(x, w, "WM_STATE", XInternAtom(x, "WM_STATE", False), 2);
      auto owner = property(x, w, "_NET_WM_PID", XA_CARDINAL, 1);
      const bool iconic = state && state->size() >= sizeof(long) && *reinterpret_cast<const long*>(state->data()) == 3;
      const bool ours = owner && owner->size() >= sizeof(long) && *reinterpret_cast<const long*>(owner->data()) == pid;
      out.push_back(Json{{"title", title ? std::string(title->begin(), title->end()) : std::string()},
                         {"iconic", iconic},
                         {"ours", ours}});
    }
    return json_reply(out);
  }
  if (p.name == "test:window_icon" && x != nullptr) {
    View* v = p.view();
    GdkWindow* gw = v ? gtk_widget_get_window(v->window) : nullptr;
    if (gw == nullptr) return null_reply();
    auto icon = property(x, GDK_WINDOW_XID(gw), "_NET_WM_ICON", XA_CARDINAL, 2);
    if (!icon || icon->size() < 2 * sizeof(long)) return null_reply();
    const auto* dims = reinterpret_cast<const long*>(icon->data());
    return json_reply(Json{{"width", dims[0]}, {"height", dims[1]}});
  }
  return std::nullopt;
}

// The streams a test starts on a channel, and how far one got.
std::optional<app::Reply> stream_probe(const Probe& p) {
  // A stand-in for a command's stream: sends {"from": tag, "n": k} on the channel, as a terminal
  // or event stream does, until a send fails.
  if (p.name == "test:stream") {
    const std::string tag = p.args.value("tag", std::string());
    const auto& ch = p.args.value("channel", Json());
    if (!ch.is_object() || !ch.contains("channel")) return fail("no channel");
    auto state = std::make_shared<Gtk::Impl::TestStream>();
    p.impl.test_streams[tag] = state;
    // Not joined: it ends at its first failed send, or with the process.
    std::thread([self = p.impl.self, caller = p.caller, id = ch["channel"].get<std::uint32_t>(), tag, state] {
      while (self->channel_send(caller, id, jsonio::compact(Json{{"from", tag}, {"n", state->sent.load()}}))) {
        ++state->sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of a stream, nothing waits on it
      }
      state->ended = true;
    }).detach();
    return null_reply();
  }
  if (p.name == "test:stream_state") {
    auto it = p.impl.test_streams.find(p.args.value("tag", std::string()));
    if (it == p.impl.test_streams.end()) return fail("no such stream");
    return json_reply(Json{{"sent", it->second->sent.load()}, {"ended", it->second->ended.load()}});
  }
  return std::nullopt;
}

// The answers a test holds back: a call's own id, the ids of the held calls, releasing one.
std::optional<app::Reply> held_probe(const Probe& p) {
  if (p.name == "test:call_id") return json_reply(Json(p.call_id));
  if (p.name == "test:held") {
    Json out = Json::object();
    for (const auto& [tag, held] : p.impl.test_held) out[tag] = held.first;
    return json_reply(out);
  }
  if (p.name == "test:release") {
    auto it = p.impl.test_held.find(p.args.value("tag", std::string()));
    if (it == p.impl.test_held.end()) return fail("no such held call");
    const app::Responder respond = std::move(it->second.second);
    p.impl.test_held.erase(it);
    respond(json_reply(p.args.value("value", Json())));
    return null_reply();
  }
  return std::nullopt;
}

// The runs of the test file: which one this is, another run, leaving the page.
std::optional<app::Reply> run_probe(const Probe& p) {
  // A test that reloads its page asks to run again there; each run asks which one it is. A test
  // about to leave its page says so first: WebKit may drop the run's answer ("no longer
  // reachable") before it tells of the new load, and a run whose page is being left has no say.
  if (p.name == "test:run") return json_reply(Json(p.impl.test_runs));
  if (p.name == "test:again") {
    p.impl.test_rerun = true;
    p.impl.test_page_left = true;
    return null_reply();
  }
  if (p.name == "test:leaving") {
    p.impl.test_page_left = true;
    return null_reply();
  }
  return std::nullopt;
}

// The web views' side: their processes and inspector.
std::optional<app::Reply> web_probe(const Probe& p) {
  // The web processes end once this answer has gone.
  if (p.name == "test:kill_web_process") {
    g_idle_add(
        +[](gpointer) -> gboolean {
          kill_web_processes();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return null_reply();
  }
  if (p.name == "test:inspector") {
    View* v = p.view();
    if (v == nullptr) return fail("window not found");
    return std::string(webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(v->view)) ? "true" : "false");
  }
  return std::nullopt;
}

}  // namespace

bool Gtk::Impl::test_hold(std::string_view name, const Json& args, long long call_id, const app::Responder& respond) {
  if (name != "test:hold") return false;
  test_held[args.value("tag", std::string())] = {call_id, respond};
  return true;
}

std::optional<app::Reply> Gtk::Impl::test_probe(std::string_view name, const std::string& caller, const Json& args,
                                                long long call_id) {
  GdkDisplay* display = gdk_display_get_default();
  ::Display* x = GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
  const Probe probe{*this, name, caller, args, call_id, x};
  for (auto* stage : {menu_probe, window_probe, stream_probe, held_probe, run_probe, web_probe})
    if (auto reply = stage(probe)) return reply;
  return std::nullopt;
}

void Gtk::Impl::arm_test_deadline() {
  g_timeout_add_seconds(
      options.test_deadline_seconds,
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        std::fprintf(stderr, "tamberly: test failed: no verdict in %u s\n", impl->options.test_deadline_seconds);
        std::fflush(stderr);
        impl->self->exit(2);
        return G_SOURCE_REMOVE;
      },
      this);
}

void Gtk::Impl::start_test(View& v) {
  test_started = true;
  test_rerun = false;
  test_page_left = false;
  ++test_runs;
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
  // The answer of one run; a run whose page was left since has no say.
  struct Run {
    Impl* impl;
    int number;
  };
  webkit_web_view_call_async_javascript_function(
      v.view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* obj, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Run> run(static_cast<Run*>(data));
        Impl* impl = run->impl;
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), result, &error);
        if (run->number != impl->test_runs) return;
        if (value == nullptr && impl->test_page_left) return;  // the program runs on until the time limit
        if (value == nullptr) {
          std::fprintf(stderr, "tamberly: test failed: %s\n", error ? error->message : "unknown error");
          std::fflush(stderr);
          impl->self->exit(1);
          return;
        }
        g_autofree char* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        std::printf("%s\n", json ? json : "null");
        std::fflush(stdout);
        impl->self->exit(0);
      },
      new Run{this, test_runs});
}

}  // namespace shell
