// The listeners pages register for events, and which of them an event reaches. An event goes to
// every target, to the application, or to the windows and views of one label; a listener names
// the targets it listens to (any, the application, or one label). Pure bookkeeping, used on the
// event-loop thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace events {

struct Target {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;  // the labelled kinds only
};

// Event names hold letters, digits, "-", "/", ":" and "_", at least one of them.
bool valid_name(std::string_view name);

// A target by its page name ("Any", "AnyLabel", "App", "Window", "Webview", "WebviewWindow").
std::optional<Target::Kind> kind_from(std::string_view name);

struct Listener {
  std::uint32_t id = 0;
  std::string event;
  Target filter;
  std::string view;        // the label of the view whose page listens
  std::uint32_t channel = 0;
};

class Registry {
 public:
  // A new listener; its id, unique for the process.
  std::uint32_t add(std::string event, Target filter, std::string view, std::uint32_t channel);
  // Removes the listener with this id and event name; false when there is none.
  bool remove(std::string_view event, std::uint32_t id);
  // Forgets every listener of a view (its page has gone).
  void drop_view(std::string_view view);
  // Forgets the listener that sends on this channel (a send failed).
  void drop_channel(std::uint32_t channel);
  // The listeners an event named `event` reaches when sent to `to` (none: every target).
  std::vector<Listener> reached(std::string_view event, const std::optional<Target>& to) const;
  std::size_t size() const { return listeners_.size(); }

 private:
  std::uint32_t next_ = 1;
  std::vector<Listener> listeners_;
};

// Whether an event sent to `to` (none: every target) reaches the page of `view` itself.
bool reaches_view(const std::optional<Target>& to, std::string_view view);

// Whether an event sent to `to` reaches the application's own listeners.
bool reaches_app(const std::optional<Target>& to);

}  // namespace events
