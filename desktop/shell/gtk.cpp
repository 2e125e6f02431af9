// The shell's life: start-up of GTK and WebKit, the windows, the loop, the exit and the relaunch,
// and the requests of `app::Shell` that belong to no single part.
#include "desktop/shell/gtk.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "desktop/host/assets.h"
#include "desktop/host/context.h"
#include "core/jsonio.h"
#include "desktop/commands/menu.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_bar.h"
#include "desktop/shell/notices.h"
#include "desktop/shell/updater.h"

namespace shell {

Gtk::Impl::Impl(ApplicationContext& c, Options o) : context(c), options(std::move(o)) {
  // The relaunch starts the program file as it is then: after an update that is the new one,
  // which the running process's own image no longer is.
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  executable = ec ? std::string("/proc/self/exe") : exe.string();
}

Gtk::Impl::~Impl() {
  if (font_handler != 0) g_signal_handler_disconnect(font_settings, font_handler);
}

View* Gtk::Impl::find(std::string_view label) {
  auto it = views.find(std::string(label));
  return it == views.end() ? nullptr : &it->second;
}

View& Gtk::Impl::caller_or(const OpArgs& args, View& caller) {
  auto label = args.maybe_text("label");
  if (!label || label->empty()) return caller;
  View* v = find(*label);
  if (v == nullptr) throw ArgError{"window not found"};
  return *v;
}

Gtk::Gtk(ApplicationContext& context, Options options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
  impl_->self = this;
  own_main_context();
}

Gtk::~Gtk() = default;

void Gtk::attach(app::Handle& handle) { impl_->handle = &handle; }

int Gtk::run(const Hooks& hooks) {
  auto& impl = *impl_;
  impl.hooks = hooks;
  // Without a display GTK's own gtk_init would end the process with exit(), whose teardown of
  // static objects races the pool's threads that are already building the first screen's
  // answers: the caller ends the process without that teardown.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (name == nullptr) name = std::getenv("DISPLAY");
    std::fprintf(stderr, "tamberly: cannot open display: %s\n", name != nullptr ? name : "");
    return 1;
  }
  impl.notify_ready = notify_init("Quillmore");
  if (impl.notify_ready) {
    impl.notice_worker = std::make_unique<NoticeWorker>();
    // The capabilities are asked once, ahead of the first notice and of a page's permission check.
    impl.notice_worker->run([](NoticeServer& server) { (void)server.capabilities(); });
  }
  impl.mouse = std::make_unique<MouseCounter>();
  impl.states = window_state::load(window_state::file());

  impl.register_scheme();
  impl.create_main();
  impl.create_tray_window();
  impl.create_island();
  impl.follow_desktop_font();
  impl.set_icons();
  impl.start_notice_center();
  impl.native_listeners["update-check"] = [&impl](const std::string&) { impl.start_update(); };
  impl.native_listeners["first-screen-drawn"] = [&impl](const std::string&) { impl.load_floating(); };
  // The main page tells when a terminal gains the keyboard (true) and loses it (false).
  impl.native_listeners["terminal-keys"] = [&impl](const std::string& payload) {
    if (View* main = impl.find("main")) main->terminal_keys = payload == "true";
  };
  if (hooks.setup) hooks.setup();
  if (impl.options.test_file) impl.arm_test_deadline();
  gtk_main();

  // What other threads post from here on waits unrun (this thread still holds the loop's
  // context) while the shell ends.
  impl.close_update();
  impl.save_states();
  // Every thread of the exit is asked to stop before any is waited for.
  impl.mouse->request_stop();
  updater::close_installs();
  if (hooks.exit) hooks.exit();
  impl.mouse.reset();
  if (impl.relaunching) {
    std::vector<char*> args;
    for (auto& a : impl.options.argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(impl.executable.c_str(), args.data());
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

void Gtk::request_quit() { impl_->request_quit(); }

void Gtk::relaunch() {
  impl_->relaunching = !impl_->quitting;
  exit(2147483647);
}

std::expected<void, std::string> Gtk::menu_set(const std::vector<commands::menu::Group>& groups) {
  return impl_->install_menu(menu::build_with(groups));
}

std::uint32_t Gtk::mouse_downs() { return impl_->mouse ? impl_->mouse->downs() : 0; }

bool Gtk::mouse_pressed() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(x), child = 0, root_ret = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(x, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return false;
  return (mask & Button1Mask) != 0;
}

bool Gtk::bundled() { return notice::bundled(); }

void Gtk::Impl::start_update() {
  // The status goes to every page while the shell is there; after the exit has closed the run,
  // a late report of the detached thread is dropped instead of reaching a shell that is gone.
  auto status = [run = update, self = self](jsonio::Json payload) {
    std::lock_guard lock(run->mutex);
    if (!run->closed) self->emit("update-status", jsonio::compact(payload), app::Target::all());
  };
  auto finished = [run = update] {
    std::lock_guard lock(run->mutex);
    run->running = false;
  };
  {
    std::lock_guard lock(update->mutex);
    if (update->running || update->closed) return;  // one update at a time; its status reaches every page
    update->running = true;
  }
  const std::filesystem::path exe(executable);
  auto settings = notice::installed(exe)
                      ? updater::settings(context.config.updater_json, exe.parent_path().parent_path())
                      : std::expected<updater::Settings, std::string>(
                            std::unexpected(std::string("updates apply to an installed copy only")));
  if (!settings) {
    finished();
    status({{"state", "failed"}, {"error", settings.error()}});
    return;
  }
  updater::Target target;
  target.version = context.config.version;
  struct utsname machine{};
  if (uname(&machine) == 0) target.arch = machine.machine;
  try {
    // Not joined: a download may still run when the program ends, and the exit must not wait for
    // it. The thread holds only the shared run, never the shell; it changes the installed files
    // only inside an install, which the exit lets end.
    std::thread([status, finished, stop = update->stop.get_token(), settings = std::move(*settings), target,
                 bin = exe.parent_path()] {
      auto progress = [status](std::string_view step, std::string_view version) {
        status({{"state", std::string(step)}, {"version", std::string(version)}});
      };
      auto outcome = updater::run(settings, target, bin, stop, progress);
      finished();
      if (!outcome)
        status({{"state", "failed"}, {"error", outcome.error()}});
      else
        status({{"state", outcome->installed ? "installed" : "none"}, {"version", outcome->version}});
    }).detach();
  } catch (const std::system_error&) {
    finished();
    status({{"state", "failed"}, {"error", "failed to spawn thread"}});
  }
}

void Gtk::Impl::close_update() {
  std::lock_guard lock(update->mutex);
  update->closed = true;
  update->stop.request_stop();
}

}  // namespace shell
