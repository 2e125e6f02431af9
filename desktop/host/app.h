// What the headless heart of the desktop application needs from the window system, and the
// shared objects every front-end command reaches. The GTK shell implements `app::Shell`,
// `app::Emitter` and `app::Notifications`; the dispatcher (dispatch.h) and the commands only call
// them. Nothing here includes a GUI header, so every command runs in tests with fakes.
#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/secrets/state.h"

namespace commands::menu {
struct Group;
}
namespace commands::notice {
struct Notice;
}
namespace terminal {
class Terms;
}
namespace live { class Mulvo; }
namespace commands::assistant {
class Streams;
}
namespace pool { class Pool; }

namespace app {

// An error of the core that carries its kind: its sentence and its snake_case code
// (`fault::Error`, `mulvo::Error`, `accounts::Error`).
template <class E>
concept CodedError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.code() } -> std::convertible_to<std::string_view>;
};

// A command's failure as the page receives it: the sentence the user reads (the string itself)
// and `code`, the snake_case kind a screen branches on. Every failure is given its kind where it
// arises: a plain text does not become a failure by itself. An error of the core converts with
// its own code, so a command passes its core failure up as it is and the page gets the kind.
struct Failure : std::string {
  std::string code;
  // The JSON text of what the command could still read despite the failure, for the page to show
  // beside it; empty for none.
  std::string partial;
  Failure(std::string text, std::string kind, std::string partial_json = {})
      : std::string(std::move(text)), code(std::move(kind)), partial(std::move(partial_json)) {}
  Failure(std::string text, fault::Kind kind, std::string partial_json = {})
      : Failure(std::move(text), std::string(fault::code(kind)), std::move(partial_json)) {}
  template <CodedError E>
  Failure(const E& error) : std::string(error.message()), code(error.code()) {}
};

// One reply to a front-end call: the JSON text of the result ("null" for none), or one failure
// that the page receives as the rejection of its call.
using Reply = std::expected<std::string, Failure>;

// A failed reply of a known kind, with what could still be read (JSON text) when there is some.
inline std::unexpected<Failure> fail(std::string text, std::string code, std::string partial_json = {}) {
  return std::unexpected(Failure(std::move(text), std::move(code), std::move(partial_json)));
}
inline std::unexpected<Failure> fail(std::string text, fault::Kind kind, std::string partial_json = {}) {
  return std::unexpected(Failure(std::move(text), kind, std::move(partial_json)));
}

// A failed reply that is a fault of ours, of no kind the user can act on (a thread that cannot
// start, a command that threw): code "error", which every screen words by the text alone.
inline std::unexpected<Failure> internal(std::string text) {
  return std::unexpected(Failure(std::move(text), fault::Kind::other));
}

// Delivers exactly one reply to the calling page. May be called from any thread; the shell
// moves the delivery onto its own loop.
using Responder = std::function<void(Reply)>;

// Where an event goes: every window, or only the windows (and web views) with one label.
struct Target {
  std::optional<std::string> label;  // none: every window
  static Target all() { return {}; }
  static Target window(std::string label) { return {std::move(label)}; }
};

// Sends events to the pages: the commands' ("secrets-changed", "insights-progress",
// "assistant-chunk", "assistant-done") and the shell's ("tray-action", "notice-action",
// "quit-asked", "update-status", "app-reload"). Callable from any thread; a failure to deliver is
// ignored.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, std::string payload_json, const Target& target) = 0;
  // One message on a per-call channel that a page handed to a command (`onFrame`, `onEvent`),
  // delivered to the page of `window` that created it. Callable from any thread. A channel
  // argument reaches the command as the JSON object {"channel": <u32 id>}; no two channels of a
  // process share an id. False when the page that made the channel has gone (reloaded or
  // closed): nothing more can reach it, and the sender stops.
  virtual bool channel_send(std::string_view window, std::uint32_t channel, std::string message_json) = 0;
};

// The five looks of the menu-bar icon.
enum class Face { rest, working, needs, done, offline };

// The look `tray_set` puts on the menu-bar icon "main": RGBA pixels rows from the top, 44 x 36,
// shown as a template (drawn in the panel's own colour from alpha) or in their own colours.
struct TrayLook {
  Face face = Face::rest;
  const std::uint8_t* rgba = nullptr;  // 44 * 36 * 4 bytes, static storage
  int width = 44, height = 36;
  bool template_image = true;
  std::optional<std::string> title;  // none removes the title beside the icon
  std::string tooltip;
};

// Desktop notifications. "Bundled" means the program runs from an installed prefix that holds
// its desktop entry: only then do notices carry actions and come back as "notice-action".
// `bundled`, `post` and `show_plain` are called from the posting command's pool thread, `remove`
// on the event-loop thread.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual bool bundled() = 0;
  // Posts a notice with its route and, for a kind, its actions; delivery happens later and is
  // never reported.
  virtual void post(const commands::notice::Notice& n) = 0;
  // Withdraws notices by identifier; identifiers that match nothing are ignored.
  virtual void remove(const std::vector<std::string>& ids) = 0;
  // A plain notice (title, text, sound name or none), answered once the facility has answered;
  // the error is the facility's own text.
  virtual std::expected<void, std::string> show_plain(const std::string& title, const std::string& text,
                                                      const std::optional<std::string>& sound) = 0;
};

// What the commands ask of the window system. Every member is called on the event-loop thread
// (the notifications' members as their class says).
class Shell {
 public:
  virtual ~Shell() = default;
  // Ends the event loop with this exit code once the current call has returned; the exit
  // handling runs, then the process ends.
  virtual void exit(int code) = 0;
  // A quit the user asked for: `exit(0)` while no terminal is open (or the main page cannot
  // ask); otherwise the main window comes forward and its page asks first ("quit-asked").
  virtual void request_quit() = 0;
  // Ends the event loop as `exit` does, then starts the program again.
  virtual void relaunch() = 0;
  // Builds the whole menu bar from the front end's groups and installs it in place of the
  // current one; on failure the old menu stays and the error is the shell's text.
  virtual std::expected<void, std::string> menu_set(const std::vector<commands::menu::Group>& groups) = 0;
  // Whether the menu-bar icon "main" exists.
  virtual bool has_tray() = 0;
  // Makes the four changes of `look` on the icon "main", all of them, in the order image,
  // template mode, title, tooltip; the error is the text of the first change that failed.
  virtual std::expected<void, std::string> tray_set(const TrayLook& look) = 0;
  // Mouse-down count (left plus right, wrapping modulo 2^32) since some fixed start, and whether
  // the primary button is held now. Without a display: 0 and false.
  virtual std::uint32_t mouse_downs() = 0;
  virtual bool mouse_pressed() = 0;
  virtual Notifications& notifications() = 0;
};

// Everything a command can reach: the shell and the shared state objects made at start-up.
// All references outlive the event loop.
struct Handle {
  Shell& shell;
  Emitter& emitter;
  pool::Pool& pool;
  terminal::Terms& terms;
  secrets::State& secrets;
  live::Mulvo& mulvo;
  commands::assistant::Streams& streams;
};

}  // namespace app
