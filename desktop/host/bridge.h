// The one entry for every call a page makes through `tamberly.invoke(name, args)`: the window
// permission check, then a shell operation ("plugin:<module>|<operation>") or an application
// command. Shell operations that this program answers itself (the application's name, version
// and identifier) are answered here; the GTK shell answers those it builds through
// `PluginHandler`; every other granted operation answers "unsupported on this platform".
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "desktop/host/app.h"
#include "desktop/host/dispatch.h"

class PermissionAuthority;

namespace bridge {

// Where the calling page came from: local when it is a top-level page served on the
// application's own scheme and the call comes from its main frame; otherwise remote with the
// page's address.
struct Origin {
  bool local = false;
  std::string url;
};

// The shell's implementation of the shell operations it builds: returns a reply for the ones
// it handles, none for the others. Called on the event-loop thread.
using PluginHandler = std::function<std::optional<app::Reply>(
    std::string_view module, std::string_view operation, const std::string& args_json,
    const std::string& window)>;

// Checks and runs one call; the reply goes through `call.respond`, exactly once.
void invoke(app::Handle& handle, const PermissionAuthority& authority, const PluginHandler& plugins,
            Call call, const std::string& webview, const Origin& origin);

}  // namespace bridge
