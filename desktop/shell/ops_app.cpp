// The application, resources and web view operations pages may call. (The application's name,
// version and identifier are answered before the shell sees the call, in bridge.cpp.)
#include <algorithm>

#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

using jsonio::Json;

// Listeners of a module's own events ("app", "notification"): the event name and the channel.
app::Reply register_listener(OpCall& c, std::string_view module) {
  c.impl.plugin_listeners.push_back(
      PluginListener{std::string(module), c.args.text("event"), c.caller.label, c.args.channel("handler")});
  return null_reply();
}

// The page names the listener by its own number for the channel.
app::Reply remove_listener(OpCall& c, std::string_view module) {
  const std::string event = c.args.text("event");
  const auto page_id = c.args.u32("channelId");
  std::erase_if(c.impl.plugin_listeners, [&](const PluginListener& l) {
    return l.module == module && l.event == event && l.label == c.caller.label &&
           c.impl.page_channel_id(l.channel) == page_id;
  });
  return null_reply();
}

const std::vector<OpEntry> kApp = {
    // The program is installed from its build, not as a package of any format.
    {"bundle_type", [](OpCall&) -> app::Reply { return null_reply(); }},
    {"supports_multiple_windows", [](OpCall&) -> app::Reply { return std::string("true"); }},
    // The version of the web engine that runs the pages.
    {"shell_version", [](OpCall&) -> app::Reply {
       return json_reply(Json(std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version())));
     }},
    {"register_listener", [](OpCall& c) -> app::Reply { return register_listener(c, "app"); }},
    {"remove_listener", [](OpCall& c) -> app::Reply { return remove_listener(c, "app"); }},
};

const std::vector<OpEntry> kResources = {
    {"close", [](OpCall& c) -> app::Reply {
       const auto rid = c.args.u32("rid");
       if (c.caller.resources.erase(rid) > 0) return null_reply();
       if (c.impl.trays.erase(rid) > 0) return null_reply();
       return fail("no resource " + std::to_string(rid));
     }},
};

View& target(OpCall& c) { return c.impl.caller_or(c.args, c.caller); }

const std::vector<OpEntry> kWebview = {
    {"get_all_webviews", [](OpCall& c) -> app::Reply {
       Json out = Json::array();
       for (const auto& [label, v] : c.impl.views) out.push_back(Json{{"windowLabel", label}, {"label", label}});
       return json_reply(out);
     }},
    {"webview_position", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       int x = 0, y = 0;
       gtk_widget_translate_coordinates(GTK_WIDGET(v.view), v.window, 0, 0, &x, &y);
       const int s = gtk_widget_get_scale_factor(v.window);
       return json_reply(Json{{"x", x * s}, {"y", y * s}});
     }},
    {"webview_size", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(v.view), &a);
       const int s = gtk_widget_get_scale_factor(v.window);
       return json_reply(Json{{"width", std::max(a.width, 0) * s}, {"height", std::max(a.height, 0) * s}});
     }},
    // Opens the web inspector of the view, or closes it when it is open.
    {"internal_toggle_devtools", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(v.view), TRUE);
       WebKitWebInspector* inspector = webkit_web_view_get_inspector(v.view);
       if (webkit_web_inspector_get_web_view(inspector) != nullptr)
         webkit_web_inspector_close(inspector);
       else
         webkit_web_inspector_show(inspector);
       return null_reply();
     }},
};

}  // namespace

const std::vector<OpEntry>& app_ops() { return kApp; }
const std::vector<OpEntry>& resources_ops() { return kResources; }
const std::vector<OpEntry>& webview_ops() { return kWebview; }

app::Reply plugin_register_listener(OpCall& c, std::string_view module) { return register_listener(c, module); }
app::Reply plugin_remove_listener(OpCall& c, std::string_view module) { return remove_listener(c, module); }

}  // namespace shell
