// The setup step's work beyond the windows: the app socket, the secrets broker's socket, the
// device-sync and notification-watcher starter threads and the command-line link. Runs once on
// the event-loop thread, right after the tray and island exist.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "core/secrets/state.h"

namespace shell {

// `execute` replaces the broker's provider operations (test builds only); none: the public
// endpoints.
void setup(app::Handle& handle,
           std::function<std::expected<std::string, std::string>(secrets::Operation, std::string_view)> execute = {});

}  // namespace shell
