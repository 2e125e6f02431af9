// The GTK 3 + WebKitGTK shell of the desktop application: one web view per window label, each
// with its own user content manager (so a call's window comes from the view, never from the
// message), the application's own secure scheme serving the embedded front end, the menu bar,
// the menu-bar icon with its tray window, the island, desktop notices, window-state persistence
// and the page-test mode. It implements what the commands ask of the window system.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/bridge.h"

struct ApplicationContext;

namespace shell {

struct Options {
  // `--test FILE`: once the page of `test_window` has loaded, the file runs there as the body of
  // an async function; its value is printed as one JSON line and the program exits 0; a throw
  // prints "tamberly: test failed: <text>" and exits 1; no verdict in 60 s exits 2. A file that
  // loads another page calls the probe "test:leaving" first (its value is then lost and the
  // program runs on until the time limit) or "test:again" (it then runs again on the new page).
  std::optional<std::string> test_file;
  std::string test_window = "main";
  unsigned test_deadline_seconds = 60;  // how long the test file may take to give its value
  std::vector<std::string> argv;  // for the relaunch
};

// What the rest of the program does at the shell's moments, all on the event-loop thread.
struct Hooks {
  std::function<void()> setup;           // after the windows, tray and island exist
  std::function<void()> main_page_load;  // the "main" view starts loading a page
  std::function<void()> exit;            // the loop has ended, before the process ends
  // How many terminals are open; a quit asked for by a menu while any is open asks the user
  // first (the main page's question), instead of ending them at once.
  std::function<std::size_t()> live_terminals;
};

class Gtk final : public app::Shell, public app::Emitter, public app::Notifications {
 public:
  Gtk(ApplicationContext& context, Options options);
  ~Gtk() override;

  // The command handle the bridge hands every call; set before `run`.
  void attach(app::Handle& handle);

  // Creates the windows, runs `hooks.setup`, runs the loop; after the exit handling returns the
  // exit code, or replaces the process with a new one after `relaunch`. Without a display it
  // writes "tamberly: cannot open display: <name>" and returns 1 at once; the caller ends the
  // process without tearing down its static objects (other threads may be running).
  int run(const Hooks& hooks);

  // Brings the main window forward: unminimise, show, focus. "no main window" without one.
  // From another thread the request is posted to the event loop without waiting.
  std::expected<void, std::string> show_main();
  // The same, and from another thread it waits for the loop's answer: at most 3 s, then "timed
  // out waiting on channel" (the window still comes forward when the loop gets to it).
  std::expected<void, std::string> show_main_and_wait();

  // app::Shell
  void exit(int code) override;
  void request_quit() override;
  void relaunch() override;
  std::expected<void, std::string> menu_set(const std::vector<commands::menu::Group>& groups) override;
  bool has_tray() override;
  std::expected<void, std::string> tray_set(const app::TrayLook& look) override;
  std::uint32_t mouse_downs() override;
  bool mouse_pressed() override;
  app::Notifications& notifications() override { return *this; }

  // app::Emitter
  void emit(std::string_view event, std::string payload_json, const app::Target& target) override;
  bool channel_send(std::string_view window, std::uint32_t channel, std::string message_json) override;

  // app::Notifications
  bool bundled() override;
  void post(const commands::notice::Notice& n) override;
  void remove(const std::vector<std::string>& ids) override;
  std::expected<void, std::string> show_plain(const std::string& title, const std::string& text,
                                              const std::optional<std::string>& sound) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
