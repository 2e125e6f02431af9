/*
 * Routes one page call: the permission check comes first, then plugin calls are answered here or
 * by the plugin handler, and other names go to the prefetch step and finally to the dispatcher.
 */
#include "desktop/host/bridge.h"

#include "desktop/host/context.h"
#include "core/jsonio.h"
#include "desktop/host/permissions.h"
#include "desktop/host/prefetch.h"

namespace bridge {

void invoke(app::Handle& handle, const PermissionAuthority& authority, const PluginHandler& plugins, Call call,
            const std::string& webview, const Origin& origin) {
  if (auto refused = authority.check(call.name, call.window, webview, origin.local, origin.url)) {
    call.respond(app::fail(std::move(*refused), fault::Kind::refused));
    return;
  }
  std::string_view name = call.name;
  if (name.starts_with("plugin:")) {
    name.remove_prefix(7);
    // "plugin:app|version" gives module "app" and op "version"; without a bar the whole rest is
    // the module and op is empty.
    auto bar = name.find('|');
    std::string_view module = name.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
    if (module == "app" && (op == "name" || op == "version" || op == "identifier")) {
      // Built on the first such call and reused after that.
      static const ApplicationConfig config = application_config();
      const std::string& value = op == "name" ? config.product_name : op == "version" ? config.version : config.identifier;
      call.respond(jsonio::string_literal(value));
      return;
    }
    if (plugins) {
      if (auto reply = plugins(module, op, call.args, call.window)) {
        call.respond(std::move(*reply));
        return;
      }
    }
    call.respond(app::fail("unsupported on this platform", fault::Kind::unsupported));
    return;
  }
  if (prefetch::answer(call)) return;
  // Copied first because `call` is moved into `dispatch`, and the not-found reply still needs both
  // the responder and the name.
  auto respond = call.respond;
  std::string called = call.name;
  // A page asking for a command this build lacks is a fault of ours, not the user's to act on.
  if (!dispatch(handle, std::move(call))) respond(app::internal("Command " + called + " not found"));
}

}  // namespace bridge
