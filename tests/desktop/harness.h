// A headless application for the dispatcher tests: a recording shell, emitter and notification
// facility, the real pool and the real shared state objects, and a call that waits for its one
// reply.
#pragma once
#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/commands/assistant_streams.h"
#include "desktop/host/dispatch.h"
#include "desktop/live/mulvo.h"
#include "desktop/commands/menu.h"
#include "desktop/commands/notice.h"
#include "desktop/host/pool.h"
#include "core/secrets/state.h"
#include "desktop/terminal/terms.h"
#include "core/jsonio.h"

namespace harness {

// A reply's error text; "<no error>" for a success or for no reply.
inline std::string err(const std::optional<app::Reply>& r) { return r && !*r ? std::string(r->error()) : "<no error>"; }
// A reply's error code; "<no error>" for a success or for no reply.
inline std::string code(const std::optional<app::Reply>& r) { return r && !*r ? r->error().code : "<no error>"; }
// A reply's result; "<error: ...>" with the error text for a failure.
inline std::string ok(const std::optional<app::Reply>& r) { return r && *r ? **r : "<error: " + err(r) + ">"; }
// An expected value's error text; "<ok>" for a value.
template <class T>
std::string error_of(const std::expected<T, std::string>& e) {
  return e ? std::string("<ok>") : e.error();
}
// `s` as a JSON string literal, for building a command's arguments.
inline std::string js(const std::string& s) { return jsonio::string_literal(s); }

struct FakeNotifications : app::Notifications {
  bool is_bundled = false;
  std::vector<commands::notice::Notice> posted;
  std::vector<std::vector<std::string>> removed;
  std::vector<std::pair<std::string, std::string>> plain;  // title, text
  std::optional<std::string> plain_error;
  bool bundled() override { return is_bundled; }
  void post(const commands::notice::Notice& n) override { posted.push_back(n); }
  void remove(const std::vector<std::string>& ids) override { removed.push_back(ids); }
  std::expected<void, std::string> show_plain(const std::string& title, const std::string& text,
                                              const std::optional<std::string>&) override {
    if (plain_error) return std::unexpected(*plain_error);
    plain.emplace_back(title, text);
    return {};
  }
};

struct FakeShell : app::Shell {
  std::vector<int> exits;
  int relaunches = 0;
  std::vector<std::vector<commands::menu::Group>> menus;
  bool tray = true;
  std::vector<app::TrayLook> looks;
  FakeNotifications notes;
  void exit(int code) override { exits.push_back(code); }
  int quit_requests = 0;
  void request_quit() override { ++quit_requests; }
  void relaunch() override { ++relaunches; }
  std::expected<void, std::string> menu_set(const std::vector<commands::menu::Group>& groups) override {
    menus.push_back(groups);
    return {};
  }
  bool has_tray() override { return tray; }
  std::expected<void, std::string> tray_set(const app::TrayLook& look) override {
    looks.push_back(look);
    return {};
  }
  std::uint32_t mouse_downs() override { return 7; }
  bool mouse_pressed() override { return false; }
  app::Notifications& notifications() override { return notes; }
};

struct FakeEmitter : app::Emitter {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload
  std::vector<bool> to_all;                                 // whether each went to every window
  void emit(std::string_view event, std::string payload, const app::Target& target) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
    to_all.push_back(!target.label);
    cv.notify_all();
  }
  std::vector<std::pair<std::uint32_t, std::string>> channel;  // channel id, message
  bool channel_send(std::string_view, std::uint32_t id, std::string message) override {
    std::lock_guard lock(mutex);
    channel.emplace_back(id, std::move(message));
    return true;
  }
  // Waits until `n` events named `name` have been sent; returns every event so far.
  std::vector<std::pair<std::string, std::string>> wait(const std::string& name, std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] {
      std::size_t seen = 0;
      for (const auto& e : events) seen += e.first == name;
      return seen >= n;
    });
    return events;
  }
};

// Collects replies; `wait` returns once `n` have arrived.
struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<app::Reply> got;
  app::Responder responder() {
    return [this](app::Reply r) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(r));
      cv.notify_all();
    };
  }
  void wait(size_t n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return got.size() >= n; });
  }
};

struct App {
  FakeShell shell;
  FakeEmitter emitter;
  terminal::Terms terms;
  secrets::State secrets{std::vector<secrets::state::Secret>{}};
  live::Mulvo mulvo{live::Endpoint::make(machine::Transport::local(), std::string("quillmore"), std::nullopt)};
  commands::assistant::Streams streams;
  pool::Pool pool;  // destroyed first: its tasks reach everything above
  app::Handle handle{shell, emitter, pool, terms, secrets, mulvo, streams};

  // Dispatches and waits for the one reply; none when the name was not handled.
  std::optional<app::Reply> call(const std::string& name, const std::string& args = "{}",
                                 const std::string& window = "main") {
    Replies replies;
    if (!dispatch(handle, Call{name, args, window, replies.responder()})) return std::nullopt;
    replies.wait(1);
    return replies.got.front();
  }
};

}  // namespace harness
