// The setup step's work beyond the windows: the app socket, the secrets broker's socket, the
// device-sync and notification-watcher starter threads and the command-line link. Runs once on
// the event-loop thread, right after the tray and island exist.
#pragma once
#include "app.h"

namespace shell {

void setup(app::Handle& handle);

}  // namespace shell
