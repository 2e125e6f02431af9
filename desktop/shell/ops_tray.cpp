// The menu-bar icon operations pages may call. Icons belong to the application, not to a page:
// they outlive a reload, and the application's own icon "main" is one of them. A page's icon sends
// its clicks over the channel it was made with.
#include <sys/stat.h>

#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_tree_json.h"

namespace shell {
namespace {

using jsonio::Json;

Tray& tray_arg(OpCall& c) {
  const auto rid = c.args.u32("rid");
  auto it = c.impl.trays.find(rid);
  if (it == c.impl.trays.end()) throw ArgError{"no tray icon " + std::to_string(rid)};
  return it->second;
}

// A menu given as [rid, "Menu"] or [rid, "Submenu"]; none for null.
menu::NodePtr menu_arg(OpCall& c, const char* key) {
  const Json& v = c.args.json(key);
  if (v.is_null()) return nullptr;
  auto ref = menu::item_ref(v);
  if (!ref) c.args.fail(key, ref.error());
  if (!menu::is_container(ref->second)) c.args.fail(key, "a menu-bar icon's menu is a menu or a submenu");
  auto node = menu_resource(c.caller, ref->first, ref->second);
  if (!node) throw ArgError{node.error()};
  return *node;
}

void icon_arg(OpCall& c, Tray& tray, const Json& value, std::optional<bool> as_template) {
  if (as_template) tray.template_icon = *as_template;
  if (value.is_null()) {
    tray.icon = menu::Image{};
    tray.item->set_icon(nullptr, 0, 0);
    return;
  }
  auto image = image_from(c.impl, c.caller, value);
  if (!image) c.args.fail("icon", image.error());
  tray.icon = std::move(*image);
  c.impl.show_tray_icon(tray);
}

// A folder for the icon's file: absolute, and a folder that exists.
std::optional<std::string> folder_arg(OpCall& c, const char* key) {
  auto path = c.args.maybe_text(key);
  if (!path) return std::nullopt;
  struct stat st{};
  if (path->empty() || path->front() != '/' || ::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    c.args.fail(key, "not an existing folder given by its absolute path");
  return path;
}

// What a click on a page's icon tells the page.
std::string click_event(const std::string& id, int x, int y, const char* button) {
  return jsonio::compact(Json{{"type", "Click"},
                              {"id", id},
                              {"position", Json{{"x", x}, {"y", y}}},
                              {"rect", Json{{"position", Json{{"Physical", Json{{"x", x}, {"y", y}}}}},
                                            {"size", Json{{"Physical", Json{{"width", 0}, {"height", 0}}}}}}},
                              {"button", button},
                              {"buttonState", "Up"}});
}

const std::vector<OpEntry> kTrayOps = {
    {"new", [](OpCall& c) -> app::Reply {
       const Json& options = c.args.json("options");
       OpArgs o("new", options.is_object() ? options : Json::object());
       std::string id = o.maybe_text("id").value_or("tray-" + std::to_string(c.impl.next_rid));
       if (c.impl.find_tray(id) != nullptr) return fail("a tray icon with id " + id + " exists");
       // The menu and the folder are read before the icon exists, so that bad options make none.
       OpCall inner{c.impl, c.caller, o};
       menu::NodePtr tree = menu_arg(inner, "menu");
       auto folder = folder_arg(inner, "tempDirPath");
       std::optional<std::uint32_t> channel;
       if (c.args.has("handler")) channel = c.args.channel("handler");
       Gtk::Impl* impl = &c.impl;
       auto clicks = [impl, id, channel](const char* button) {
         return [impl, id, channel, button](int x, int y) {
           if (channel && !impl->send_channel(*channel, click_event(id, x, y, button)))
             if (Tray* t = impl->find_tray(id)) t->channel.reset();
         };
       };
       // The other options are read before the icon exists too, and an icon that cannot be taken
       // removes the icon again, so that a refused request leaves no icon behind.
       const bool is_template =
           o.maybe_flag("iconIsTemplate").value_or(false) || o.maybe_flag("iconAsTemplate").value_or(false);
       const auto tooltip = o.maybe_text("tooltip");
       const auto title = o.maybe_text("title");
       auto on_left = o.maybe_flag("showMenuOnLeftClick");
       if (!on_left) on_left = o.maybe_flag("menuOnLeftClick");
       const auto rid = c.impl.make_tray(id, tree, sni::Handlers{clicks("Left"), clicks("Middle"), nullptr});
       Tray& tray = c.impl.trays.at(rid);
       tray.channel = channel;
       if (folder) tray.item->set_icon_folder(folder);
       try {
         if (o.has("icon")) icon_arg(inner, tray, o.json("icon"), is_template);
       } catch (...) {
         c.impl.trays.erase(rid);
         throw;
       }
       if (tooltip) tray.item->set_tooltip(*tooltip);
       if (title) tray.item->set_title(*title);
       tray.item->set_menu_on_primary(on_left.value_or(true));
       return json_reply(Json::array({rid, id}));
     }},
    {"get_by_id", [](OpCall& c) -> app::Reply {
       const std::string id = c.args.text("id");
       for (const auto& [rid, tray] : c.impl.trays)
         if (tray.id == id) return json_reply(Json(rid));
       return null_reply();
     }},
    {"remove_by_id", [](OpCall& c) -> app::Reply {
       const std::string id = c.args.text("id");
       for (auto it = c.impl.trays.begin(); it != c.impl.trays.end(); ++it)
         if (it->second.id == id) {
           c.impl.trays.erase(it);
           return null_reply();
         }
       return fail("no tray icon with id " + id);
     }},
    {"set_icon", [](OpCall& c) -> app::Reply {
       icon_arg(c, tray_arg(c), c.args.json("icon"), std::nullopt);
       return null_reply();
     }},
    {"set_icon_as_template", [](OpCall& c) -> app::Reply {
       Tray& tray = tray_arg(c);
       tray.template_icon = c.args.flag("asTemplate");
       c.impl.show_tray_icon(tray);
       return null_reply();
     }},
    {"set_icon_with_as_template", [](OpCall& c) -> app::Reply {
       Tray& tray = tray_arg(c);
       icon_arg(c, tray, c.args.json("icon"), c.args.flag("asTemplate"));
       return null_reply();
     }},
    {"set_menu", [](OpCall& c) -> app::Reply {
       Tray& tray = tray_arg(c);
       tray.menu = menu_arg(c, "menu");
       c.impl.show_tray_menu(tray);
       return null_reply();
     }},
    {"set_show_menu_on_left_click", [](OpCall& c) -> app::Reply {
       tray_arg(c).item->set_menu_on_primary(c.args.flag("onLeft"));
       return null_reply();
     }},
    {"set_temp_dir_path", [](OpCall& c) -> app::Reply {
       Tray& tray = tray_arg(c);
       tray.item->set_icon_folder(folder_arg(c, "path"));
       return null_reply();
     }},
    {"set_title", [](OpCall& c) -> app::Reply {
       tray_arg(c).item->set_title(c.args.maybe_text("title").value_or(""));
       return null_reply();
     }},
    {"set_tooltip", [](OpCall& c) -> app::Reply {
       tray_arg(c).item->set_tooltip(c.args.maybe_text("tooltip").value_or(""));
       return null_reply();
     }},
    {"set_visible", [](OpCall& c) -> app::Reply {
       tray_arg(c).item->set_visible(c.args.flag("visible"));
       return null_reply();
     }},
};

}  // namespace

const std::vector<OpEntry>& tray_ops() { return kTrayOps; }

}  // namespace shell
