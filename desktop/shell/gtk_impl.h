// The GTK shell's private state, shared by its parts: the embedded front end's scheme
// (gtk_scheme.cpp), calls, replies, events and channels between pages and the program
// (gtk_bridge.cpp), the windows and their views (gtk_windows.cpp), the menu-bar icons with the
// tray window (gtk_tray.cpp), menus (gtk_menu_bar.cpp), desktop notices (gtk_notices.cpp), the
// mouse counter (gtk_mouse.cpp), the page-test mode (gtk_test.cpp), and the shell operations
// pages call, one file per module (ops_*.cpp). Everything here runs on the event-loop thread
// unless a member says otherwise.
#pragma once
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "desktop/host/app.h"
#include "core/jsonio.h"
#include "desktop/shell/events.h"
#include "desktop/shell/gtk.h"
#include "desktop/shell/main_loop.h"
#include "desktop/shell/menu_tree.h"
#include "desktop/shell/menu_tree_json.h"
#include "desktop/shell/notice_worker.h"
#include "desktop/shell/op_args_json.h"
#include "desktop/shell/sni.h"
#include "desktop/shell/window_state.h"

struct ApplicationContext;

namespace shell {

// How long after the main page's first load the other views load even if the main page has not
// reported its first screen.
inline constexpr guint kFloatingFallbackMs = 2000;

// The application's own scheme and the origin of every page it serves.
inline constexpr const char* kScheme = "tamberly";
inline constexpr const char* kOrigin = "tamberly://localhost/";

// Owners of GLib references kept beyond one scope; within one scope the parts use g_autoptr and
// g_autofree.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Counts left and right button presses anywhere on the display, on a connection and thread of its
// own; without a display it counts nothing.
class MouseCounter {
 public:
  MouseCounter();
  ~MouseCounter();
  MouseCounter(const MouseCounter&) = delete;
  MouseCounter& operator=(const MouseCounter&) = delete;
  std::uint32_t downs() const { return count_.load(); }
  // Asks the thread to end without waiting for it; the destructor joins it.
  void request_stop() { thread_.request_stop(); }

 private:
  void loop(std::stop_token stop);
  struct _XDisplay* display_ = nullptr;
  int opcode_ = 0;
  std::atomic<std::uint32_t> count_{0};
  std::jthread thread_;
};

// What a page holds by number: menus and their items, and images.
using Resource = std::variant<menu::NodePtr, std::shared_ptr<const menu::Image>>;

// The scripts the program runs in one view's page, in the order they were asked for, a few
// batches at most waiting in the page at once. What comes while the page is that far behind
// waits here and goes as one script, so a stream of messages costs the page few evaluations and
// the program never queues more work in the page than the page has shown it can take.
struct ScriptQueue {
  explicit ScriptQueue(WebKitWebView* v);
  ~ScriptQueue();
  ScriptQueue(const ScriptQueue&) = delete;
  ScriptQueue& operator=(const ScriptQueue&) = delete;
  // Runs `script` after everything asked for before it.
  static void run(const std::shared_ptr<ScriptQueue>& queue, std::string script);
  // Forgets the scripts not yet sent: their page has gone, and so has any batch it was running.
  void drop() {
    waiting.clear();
    running = 0;
  }

  WebKitWebView* view;  // cleared by GLib when the view goes
  std::vector<std::string> waiting;
  int running = 0;  // batches sent and not yet reported done
};

// One window and the web view it shows.
struct View {
  std::string label;
  GtkWidget* window = nullptr;     // owned by GTK's list of toplevels
  GtkWidget* menu_slot = nullptr;  // the box above the web view that holds the window's menu bar
  GtkWidget* menubar = nullptr;
  GObjectPtr<GtkAccelGroup> accel;
  menu::NodePtr menu;  // the menu its menu bar shows
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> content;
  std::string token;  // the bridge's per-view secret
  // Counts the pages the view has shown: an answer is for the page that made the call, and the
  // next page numbers its calls from 1 again.
  std::uint64_t page_serial = 0;
  std::string page;
  bool loading = false;     // its page has been asked for
  bool loaded = false;      // its first page has finished loading
  bool keep_above = false;  // asked to stay above other windows
  // Its web process ended and its page was asked for again, which has not finished loading
  // yet: a page that ends its process again before then is not asked for once more.
  bool reloading = false;
  // A terminal of its page has the keyboard: every key goes to the page, none to a shortcut.
  bool terminal_keys = false;
  std::map<std::uint32_t, Resource> resources;  // released when its page goes
  std::shared_ptr<ScriptQueue> scripts;         // made with the view
};

// A menu-bar icon: the application's own ("main") or one a page made.
struct Tray {
  std::string id;
  std::unique_ptr<sni::Item> item;
  menu::NodePtr menu;
  menu::Image icon;              // as given, before its template form
  bool template_icon = false;
  std::optional<std::uint32_t> channel;  // where a page's icon sends its clicks
};

// A channel a page made, as the program knows it: its page-wide id is replaced in the call by an
// id that no other channel of this process ever had.
struct PageChannel {
  std::string label;
  std::uint32_t page_id = 0;
};

// A page's listener of a module's own events ("app", "notification").
struct PluginListener {
  std::string module;
  std::string event;
  std::string label;  // the view whose page listens
  std::uint32_t channel = 0;
};

// The notifications of the notification operations (ops_notification.cpp): the ones showing, the
// ones waiting for their time, and the channels and action types pages registered.
struct NoticeCenter {
  struct Shown {
    GObjectPtr<NotifyNotification> note;
    jsonio::Json data;
  };
  struct Pending {
    jsonio::Json data;
    guint source = 0;  // the timer that shows it
    bool repeats = false;
  };
  std::map<std::int32_t, Shown> active;
  std::map<std::int32_t, Pending> pending;
  std::map<std::string, jsonio::Json> channels;
  std::map<std::string, jsonio::Json> action_types;
  ~NoticeCenter();
};

struct Gtk::Impl {
  Gtk* self = nullptr;
  ApplicationContext& context;
  Options options;
  app::Handle* handle = nullptr;
  Hooks hooks;
  WebKitWebContext* web = nullptr;  // the default context, owned by WebKit
  std::map<std::string, View> views;  // made before the loop runs, never changed after
  // The views other than "main" have been asked to load; until then the timer that asks for
  // them should the main page never report its first screen.
  bool floating_released = false;
  guint floating_fallback = 0;
  // Views whose web process ended, reloaded together from one idle turn of the loop (the views
  // share one process, whose end each of them reports), and the notice that says so: shown
  // again in place for a later end, so that the user has one notice of it.
  std::set<std::string> ended_views;
  guint reload_source = 0;
  GObjectPtr<NotifyNotification> reload_notice;
  // The default settings' font handler (follow_desktop_font), let go when the shell ends: the
  // settings outlive it.
  GtkSettings* font_settings = nullptr;
  gulong font_handler = 0;
  std::map<std::uint32_t, Tray> trays;
  std::uint32_t next_rid = 1;
  std::uint32_t next_item_id = 1;  // ids of menu items made without one
  GtkWidget* last_popup = nullptr;  // the pop-up menu shown last, while it exists
  std::map<std::string, std::pair<std::string, std::uint32_t>> menu_channels;  // item id -> view, channel
  events::Registry listeners;
  std::vector<PluginListener> plugin_listeners;
  std::map<std::string, std::function<void(const std::string& payload)>> native_listeners;
  std::unique_ptr<MouseCounter> mouse;
  std::unique_ptr<NoticeCenter> center;
  std::set<std::string> hidden_by_menu;   // windows "Hide" put away
  std::vector<unsigned long> others_hidden;  // other applications' windows "Hide Others" minimised
  int exit_code = 0;
  bool quitting = false;
  bool relaunching = false;
  std::string executable;  // the program's path, for the relaunch
  bool test_started = false;
  // The test window began another page load after the test started: the test file's function
  // went with the old page, and its lost answer is not a failure of the test.
  bool test_page_left = false;
  int test_runs = 0;         // how often the test file has started
  bool test_rerun = false;   // the test asked to run again on its page's next load
  struct TestStream {
    std::atomic<int> sent{0};
    std::atomic<bool> ended{false};
  };
  std::map<std::string, std::shared_ptr<TestStream>> test_streams;
  // Calls whose answer the test holds back until it releases them, by tag: the call's id and
  // where its answer goes.
  std::map<std::string, std::pair<long long, app::Responder>> test_held;
  window_state::States states;
  std::map<std::string, GObjectPtr<NotifyNotification>> notices;
  bool notify_ready = false;
  // Where every call to the notification server goes (made with notify_ready).
  std::unique_ptr<NoticeWorker> notice_worker;
  // Shows `note` on the worker, then `done(shown, error text)` on the loop; the worker keeps the
  // note while it is shown.
  void show_notice(NotifyNotification* note, std::function<void(bool, std::string)> done = {});
  // Withdraws `note` on the worker, after its show.
  void close_notice(NotifyNotification* note);

  // The update in progress, shared with its detached thread: the thread reports through it
  // only while the shell is there; the exit closes it and asks the thread to stop.
  struct UpdateRun {
    std::mutex mutex;
    bool closed = false;  // the shell is ending: nothing more is reported
    bool running = false;
    std::stop_source stop;
  };
  std::shared_ptr<UpdateRun> update = std::make_shared<UpdateRun>();

  // Channels: callable from any thread.
  std::mutex channel_mutex;
  std::map<std::uint32_t, PageChannel> channels;
  std::uint32_t next_channel = 1;

  Impl(ApplicationContext& c, Options o);
  ~Impl();

  View* find(std::string_view label);
  View& caller_or(const OpArgs& args, View& caller);  // the view named by "label", else the caller

  // gtk.cpp: an update of the installed copy, asked for by the event "update-check"; its steps
  // and outcome go to every page as "update-status".
  void start_update();
  // The exit's step: no later status is reported and the update stops before its next step.
  void close_update();

  // gtk_scheme.cpp
  void register_scheme();

  // gtk_bridge.cpp
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  void run_js(View& v, const std::string& script);
  std::string hook_ref(const View& v) const;
  void deliver_reply(const std::string& label, std::uint64_t page_serial, long long id, const app::Reply& reply);
  // Gives the page's channels in a call's arguments process-wide ids.
  void adopt_channels(const std::string& label, jsonio::Json& value);
  bool send_channel(std::uint32_t id, std::string message_json);  // any thread
  // The page's own number of a channel; none once its page has gone.
  std::optional<std::uint32_t> page_channel_id(std::uint32_t id);
  // Sends a module's event to the pages listening to it.
  void send_plugin_event(std::string_view module, std::string_view event, const std::string& payload);
  void page_gone(View& v);  // the view's page is being replaced
  void emit_event(const std::string& event, const std::string& payload, const std::optional<events::Target>& to);
  std::optional<app::Reply> plugin(std::string_view module, std::string_view op, const std::string& args_json,
                                   const std::string& caller);

  // gtk_windows.cpp
  View& create_view(const std::string& label, const std::string& page);
  // Loads the pages of the views other than "main": when the main page reports that its first
  // screen has been drawn (the event "first-screen-drawn", sent to the application), else
  // kFloatingFallbackMs after the main page's first load finished. Once only.
  void load_floating();
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
  static void on_load(WebKitWebView* wv, WebKitLoadEvent event, gpointer data);
  // A view's web process ended (a crash, the system's memory limit): its page is loaded anew
  // and the user is told once, instead of a window that no longer answers.
  static void on_process_ended(WebKitWebView* wv, WebKitWebProcessTerminationReason reason, gpointer data);
  void reload_ended_views();
  static gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer view);
  GtkWidget* make_window(const std::string& label, const std::string& title, int w, int h);
  void place_view(View& v);  // the menu slot and the web view in the window
  void create_main();
  // A fixed-size, undecorated, transparent window that stays above the others and hides when
  // closed: the tray window and the island.
  View& create_floating(const std::string& label, const std::string& title, int w, int h, const std::string& page);
  void create_island();
  // Gives every view's pages the desktop's UI font as --desktop-font (desktop/shell/desktop_font.h),
  // now and whenever GTK's font setting changes; made after the views, well before the web process
  // that lays out their pages has started.
  void follow_desktop_font();
  void apply_desktop_font();
  void remember(GtkWidget* w);
  void save_states();
  void set_icons();

  // gtk_tray.cpp
  void create_tray_window();
  void tray_click(int x, int y);
  Tray* find_tray(std::string_view id);
  // A new icon with its menu; its resource id. Its menu's choices are handled here, `clicks` get
  // the clicks on the icon itself.
  std::uint32_t make_tray(std::string id, menu::NodePtr tree, sni::Handlers clicks);
  void tray_menu_chosen(std::uint32_t rid, const std::string& id);
  void show_tray_icon(Tray& tray);
  void show_tray_menu(Tray& tray);

  // gtk_menu_bar.cpp
  GtkWidget* render_item(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window);
  GtkWidget* render_menu(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window);
  GtkWidget* render_bar(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window);
  void list_windows(GtkMenuShell* shell);
  void bring_forward(View& v);
  std::expected<void, std::string> install_menu(const menu::NodePtr& model, const std::string& window = "main");
  void redraw_menus();  // after a change to any menu tree
  void menu_event(const std::string& id);
  // A quit chosen from a menu, by its shortcut or by a page's Quit button: at once, or, while
  // terminals are open, the main window comes forward and its page asks the user ("quit-asked",
  // {"terminals": n}).
  void request_quit();
  void menu_chosen(const menu::Node& node, const std::string& window);
  void send_menu_channel(const std::string& id);
  void predefined(const menu::Node& node, const std::string& window);
  void show_about(const menu::Node& node, GtkWindow* parent);
  void hide_application();
  void hide_others();
  void show_all();

  // ops_notification.cpp: the notices of the notification operations.
  void start_notice_center();

  // gtk_test.cpp
  void arm_test_deadline();
  void start_test(View& v);
  std::optional<app::Reply> test_probe(std::string_view name, const std::string& caller, const jsonio::Json& args,
                                       long long call_id);
  // Keeps the answer of a "test:hold" call for a later "test:release"; whether the call was one.
  bool test_hold(std::string_view name, const jsonio::Json& args, long long call_id, const app::Responder& respond);
};

// One shell operation: the call's arguments, the calling view, the shell.
struct OpCall {
  Gtk::Impl& impl;
  View& caller;
  OpArgs& args;
};
using Op = app::Reply (*)(OpCall&);
struct OpEntry {
  std::string_view name;
  Op run;
};

// The operations of each module, by name (ops_*.cpp).
const std::vector<OpEntry>& app_ops();
const std::vector<OpEntry>& event_ops();
const std::vector<OpEntry>& image_ops();
const std::vector<OpEntry>& menu_ops();
const std::vector<OpEntry>& notification_ops();
const std::vector<OpEntry>& path_ops();
const std::vector<OpEntry>& resources_ops();
const std::vector<OpEntry>& tray_ops();
const std::vector<OpEntry>& webview_ops();
const std::vector<OpEntry>& window_ops();

// A reference of its own to `note`, for a call of the notice worker (gtk_notices.cpp).
std::shared_ptr<NotifyNotification> note_ref(NotifyNotification* note);

// A module's "register_listener" and "remove_listener" operations (ops_app.cpp).
app::Reply plugin_register_listener(OpCall& c, std::string_view module);
app::Reply plugin_remove_listener(OpCall& c, std::string_view module);

// Replies of the operations.
inline app::Reply null_reply() { return std::string("null"); }
inline app::Reply json_reply(const jsonio::Json& v) { return jsonio::compact(v); }
// A failed operation. The page calls the operations with `invoke`, which passes a failure on as
// its text alone, so an operation's failure carries no kind of its own.
inline app::Reply fail(std::string text) { return app::fail(std::move(text), fault::Kind::other); }

// An image in any form a page gives one (ops_image.cpp): a resource id of the caller's view, a
// file path, PNG or ICO bytes, or {"rgba","width","height"}.
std::expected<menu::Image, std::string> image_from(Gtk::Impl& impl, View& caller, const jsonio::Json& value);

// The menu tree a resource id of the caller's view names, when it is of `kind` (ops_menu.cpp).
std::expected<menu::NodePtr, std::string> menu_resource(View& caller, std::uint32_t rid, menu::Kind kind);

// The resolver that menu descriptions of a call of the caller's view use (ops_menu.cpp).
menu::Resolver menu_resolver(Gtk::Impl& impl, View& caller);

}  // namespace shell
