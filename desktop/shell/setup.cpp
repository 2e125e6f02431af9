/*
 * Starts the services that run behind the windows: a control socket answered on a detached thread,
 * then the secrets socket, the link migration, the device sync and the notification starter.
 * Socket requests come back into the application through callbacks that hold references into
 * `handle`, so it must outlive the threads, which end only with the process. A failed app socket
 * or notification starter is reported on stderr and the remaining steps still run.
 */
#include "desktop/shell/setup.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/accounts/store.h"
#include "core/accounts/switching.h"
#include "desktop/commands/app.h"
#include "desktop/shell/gtk.h"
#include "desktop/commands/devices.h"
#include "desktop/commands/notify.h"
#include "core/paths.h"
#include "core/secrets/state.h"
#include "desktop/shell/lifecycle.h"
#include "desktop/shell/sockets.h"

namespace shell {
namespace {

// Starts a thread that ends with the process (nothing joins it); a thread that cannot be made
// stops the application.
template <class F>
void spawn_detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (...) {
    std::fprintf(stderr, "tamberly: failed to spawn thread\n");
    // _Exit runs no destructors or exit handlers and need not flush stdio, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(101);
  }
}

}  // namespace

void setup(app::Handle& handle,
           std::function<std::expected<std::string, std::string>(secrets::Operation, std::string_view)> execute) {
  const auto app_sock = paths::data_dir() / "app.sock";
  if (auto listener = shell::app_socket::bind(app_sock); !listener) {
    std::fprintf(stderr, "tamberly: app socket %s: %s\n", app_sock.c_str(), listener.error().c_str());
  } else {
    // Set only once the bind has succeeded; a thread that reads true with acquire order also sees
    // the work done before it.
    lifecycle::BOUND.store(true, std::memory_order_release);
    auto ops = std::make_shared<control::app_socket::Operations>();
    ops->switch_to = [](std::string_view provider, std::string_view alias,
                        std::string_view by) -> std::expected<bool, std::string> {
      auto p = accounts::agent_from_str(provider);
      if (!p) return std::unexpected(p.error().message());
      auto changed = accounts::switching::switch_as(*p, alias, by, "app");
      if (!changed) return std::unexpected(changed.error().message());
      return *changed;
    };
    app::Shell& shell = handle.shell;
    app::Emitter& events = handle.emitter;
    // Runs on a connection's thread, not on the event loop's, which is why the focus request waits
    // for the loop to act.
    ops->request = [&shell, &events](std::string_view cmd) -> std::expected<void, std::string> {
      if (cmd == "reload") {
        events.emit("app-reload", "null", app::Target::all());
        return {};
      }
      // Open and focus alike: answered once the event loop has brought the window forward.
      if (auto* gtk = dynamic_cast<Gtk*>(&shell)) return gtk->show_main_and_wait();
      return std::unexpected(std::string("no main window"));
    };
    // The lambda is mutable because accept_loop takes the descriptor by move.
    spawn_detached(
        [fd = std::move(*listener), ops = std::shared_ptr<const control::app_socket::Operations>(ops)]() mutable {
          shell::app_socket::accept_loop(std::move(fd), ops);
        });
  }
  auto hooks = std::make_shared<secrets::server::Hooks>();
  hooks->execute = std::move(execute);
  app::Emitter& emitter = handle.emitter;
  hooks->changed = [&emitter] { emitter.emit("secrets-changed", "null", app::Target::all()); };
  // A new request brings the main window forward so that the user sees it.
  if (auto* gtk = dynamic_cast<Gtk*>(&handle.shell)) hooks->show_main = [gtk] { (void)gtk->show_main(); };
  // The hooks are filled in before this call, as the broker's thread may use them from here on.
  start_secrets_socket(handle.secrets, std::move(hooks));
  commands::migrate_link();
  commands::devices::sync_lines_on_launch();
  if (auto started = commands::notify::start([](std::stop_token stop) { commands::notify::starter_loop(stop); });
      !started)
    std::fprintf(stderr, "tamberly: notification starter: %s\n", started.error().c_str());
}

}  // namespace shell
