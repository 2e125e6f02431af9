#include "platform/idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace platform::idle {

std::optional<std::uint64_t> seconds() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint64_t> result;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) result = info->idle / 1000;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace platform::idle
