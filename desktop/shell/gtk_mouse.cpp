// Left and right button presses anywhere on the display, counted through XInput2 raw events on a
// display connection and thread of their own.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/fsutil/fd.h"
#include "desktop/shell/gtk_impl.h"

namespace shell {

// When the display cannot be opened or lacks XInput2, display_ ends up null and no thread starts,
// so the count never moves.
MouseCounter::MouseCounter() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return;
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 0;
  if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display_, &major, &minor) != Success) {
    XCloseDisplay(display_);
    display_ = nullptr;
    return;
  }
  opcode_ = opcode;
  // One bit per event type: XI_RawButtonPress is 15, so XISetMask sets bit 7 of byte 1.
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISetMask(mask_bits, XI_RawButtonPress);
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  XFlush(display_);
  // Started last, because loop() reads display_ and opcode_ without a lock.
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

MouseCounter::~MouseCounter() {
  // The thread must be joined before the display closes, since loop() still uses the connection.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (display_ != nullptr) XCloseDisplay(display_);
}

void MouseCounter::loop(std::stop_token stop) {
  const int fd = ConnectionNumber(display_);
  // A stop request wakes the wait below at once.
  fsutil::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Declared after wake, so it is destroyed first and never writes to a closed descriptor.
  std::stop_callback on_stop(stop, [&wake] {
    const std::uint64_t one = 1;
    if (wake.get() >= 0) (void)::write(wake.get(), &one, sizeof one);
  });
  while (!stop.stop_requested()) {
    // Drained before polling: events Xlib has already queued no longer make the socket readable.
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type == GenericEvent && cookie->extension == opcode_ && XGetEventData(display_, cookie)) {
        if (cookie->evtype == XI_RawButtonPress) {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          // Buttons 2 (middle) and 4 and 5 (wheel) are not counted.
          if (raw->detail == 1 || raw->detail == 3) count_.fetch_add(1);
        }
        XFreeEventData(display_, cookie);
      }
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // Without an eventfd only the X socket is polled, and the 100 ms timeout bounds how late a
    // stop is noticed.
    poll(p, wake.get() >= 0 ? 2 : 1, 100);
  }
}

}  // namespace shell
