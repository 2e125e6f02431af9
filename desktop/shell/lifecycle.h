// What happens when the main page loads and when the event loop ends. A load of the "main" page
// forgets what the old page held: its terminals are released, the machine catalogue is dropped,
// the secrets UI-ready flag is cleared and every pending secret request is denied, silently. The
// exit asks the paired machines' sync loop to stop (without waiting for it), kills every attach
// child, removes app.sock when this process bound it and stops the notification watcher and its
// starter.
#pragma once
#include <atomic>

#include "desktop/host/app.h"

namespace lifecycle {

// Set once this process has bound app.sock; only then does the exit remove it.
extern std::atomic<bool> BOUND;

void on_main_page_load(app::Handle& handle);

void on_exit(app::Handle& handle);

}  // namespace lifecycle
