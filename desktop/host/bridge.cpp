#include "desktop/host/bridge.h"

#include "desktop/host/context.h"
#include "core/jsonio.h"
#include "desktop/host/permissions.h"
#include "desktop/host/prefetch.h"

namespace bridge {

void invoke(app::Handle& handle, const PermissionAuthority& authority, const PluginHandler& plugins, Call call,
            const std::string& webview, const Origin& origin) {
  if (auto refused = authority.check(call.name, call.window, webview, origin.local, origin.url)) {
    call.respond(std::unexpected(*refused));
    return;
  }
  std::string_view name = call.name;
  if (name.starts_with("plugin:")) {
    name.remove_prefix(7);
    auto bar = name.find('|');
    std::string_view module = name.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
    if (module == "app" && (op == "name" || op == "version" || op == "identifier")) {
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
    call.respond(std::unexpected(std::string("unsupported on this platform")));
    return;
  }
  if (prefetch::answer(call)) return;
  auto respond = call.respond;
  std::string called = call.name;
  if (!dispatch(handle, std::move(call))) respond(std::unexpected("Command " + called + " not found"));
}

}  // namespace bridge
