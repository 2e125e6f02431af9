#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/idle.h"

namespace platform::idle {

namespace {

std::mutex PROBE_MU;
Probe PROBE;

// The leading members of the screen-saver extension's info record, as its library fills them.
struct SaverInfo {
  unsigned long window;
  int state;
  int kind;
  unsigned long til_or_since;
  unsigned long idle;  // milliseconds since the last input
  unsigned long event_mask;
};

struct Libraries {
  void* x11 = nullptr;
  void* xss = nullptr;
  void* (*open_display)(const char*) = nullptr;
  int (*close_display)(void*) = nullptr;
  unsigned long (*root_window)(void*) = nullptr;
  int (*free)(void*) = nullptr;
  int (*query_extension)(void*, int*, int*) = nullptr;
  SaverInfo* (*alloc_info)() = nullptr;
  int (*query_info)(void*, unsigned long, SaverInfo*) = nullptr;
  bool ok = false;
};

// Loaded once and kept for the life of the process.
const Libraries& libraries() {
  static const Libraries libs = [] {
    Libraries l;
    l.x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    l.xss = dlopen("libXss.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!l.x11 || !l.xss) return l;
    l.open_display = reinterpret_cast<decltype(l.open_display)>(dlsym(l.x11, "XOpenDisplay"));
    l.close_display = reinterpret_cast<decltype(l.close_display)>(dlsym(l.x11, "XCloseDisplay"));
    l.root_window = reinterpret_cast<decltype(l.root_window)>(dlsym(l.x11, "XDefaultRootWindow"));
    l.free = reinterpret_cast<decltype(l.free)>(dlsym(l.x11, "XFree"));
    l.query_extension = reinterpret_cast<decltype(l.query_extension)>(dlsym(l.xss, "XScreenSaverQueryExtension"));
    l.alloc_info = reinterpret_cast<decltype(l.alloc_info)>(dlsym(l.xss, "XScreenSaverAllocInfo"));
    l.query_info = reinterpret_cast<decltype(l.query_info)>(dlsym(l.xss, "XScreenSaverQueryInfo"));
    l.ok = l.open_display && l.close_display && l.root_window && l.free && l.query_extension && l.alloc_info &&
           l.query_info;
    return l;
  }();
  return libs;
}

std::optional<std::uint64_t> x11_idle() {
  const char* display_name = std::getenv("DISPLAY");
  if (display_name == nullptr || *display_name == '\0') return std::nullopt;
  const Libraries& l = libraries();
  if (!l.ok) return std::nullopt;
  void* display = l.open_display(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint64_t> out;
  int event_base = 0, error_base = 0;
  if (l.query_extension(display, &event_base, &error_base)) {
    if (SaverInfo* info = l.alloc_info()) {
      if (l.query_info(display, l.root_window(display), info)) out = std::uint64_t(info->idle) / 1000;
      l.free(info);
    }
  }
  l.close_display(display);
  return out;
}

}  // namespace

std::optional<std::uint64_t> seconds() {
  Probe probe;
  {
    std::lock_guard lock(PROBE_MU);
    probe = PROBE;
  }
  if (probe) return probe();
  return x11_idle();
}

void set_probe(Probe probe) {
  std::lock_guard lock(PROBE_MU);
  PROBE = std::move(probe);
}

}  // namespace platform::idle
