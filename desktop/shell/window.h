// Window geometry that the shell applies: where the tray window opens under the menu-bar icon,
// where the main window's three buttons sit, and the island's panel record. Pure arithmetic and
// bookkeeping; the shell does the drawing.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace window {

// The tray window's logical width; placement uses it, never the window's current size.
inline constexpr double kTrayWidth = 320;

struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool logical = false;  // position and size in logical units rather than physical pixels
};

struct Point {
  std::int32_t x = 0, y = 0;
};

// The tray window's top-left corner in physical pixels: centred under the icon, its top edge on
// the icon's bottom edge. An unknown scale factor counts as 2.
Point tray_position(const IconRect& icon, std::optional<double> scale);

// The main window's standard buttons, in window coordinates with the origin at the bottom-left.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

inline constexpr double kLightsLeft = 26;
inline constexpr double kLightsTop = 29;

// New origins of close, minimise and zoom for a window whose frame is `height` tall. The spacing
// is the distance AppKit put between minimise and close; without a close or minimise button
// nothing moves (no result), a missing zoom button keeps its place (no entry).
struct Lights {
  std::optional<Frame> close, minimise, zoom;
};
std::optional<Lights> place_lights(double height, const Lights& current);

// The island's panel record: the label it is registered under and the delegate bookkeeping of
// its event handler. A handler is any opaque object id.
class IslandPanel {
 public:
  explicit IslandPanel(std::string label, std::optional<int> delegate)
      : label_(std::move(label)), delegate_(delegate) {}
  const std::string& label() const { return label_; }
  // Installs a handler (remembering the window's own delegate the first time) or, with nothing,
  // puts the saved delegate back; with nothing and no saved delegate it changes nothing.
  void set_event_handler(std::optional<int> handler);
  std::optional<int> delegate() const { return delegate_; }
  // The panel never becomes key or main, yet answers that it is key.
  static constexpr bool can_become_key_window() { return false; }
  static constexpr bool can_become_main_window() { return false; }
  static constexpr bool is_key_window() { return true; }

 private:
  std::string label_;
  std::optional<int> delegate_;
  std::optional<int> saved_delegate_;
  std::optional<int> handler_;
};

// Panels by window label.
class PanelRegistry {
 public:
  void add(std::shared_ptr<IslandPanel> panel);
  std::shared_ptr<IslandPanel> get(const std::string& label) const;
  // Removes the entry and restores the saved delegate; nothing when the label is not registered.
  std::shared_ptr<IslandPanel> to_window(const std::string& label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<IslandPanel>> panels_;
};

}  // namespace window
