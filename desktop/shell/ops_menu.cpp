// The menu operations pages may call: making menus and items (held by resource id, with a
// channel that hears each choice of the item), changing them, and showing them as a window's
// menu bar or as a pop-up menu. Every menu drawn from a changed tree is drawn again.
#include <algorithm>

#include "desktop/host/decode.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_bar.h"
#include "desktop/shell/menu_tree_json.h"

namespace shell {
namespace {

using jsonio::Json;

// The form in which pages receive nodes: resource id, the node's own id, and kind. A page has to
// send the kind back with the resource id, since `menu_resource` compares both.
Json ref(std::uint32_t rid, const menu::Node& node) {
  return Json::array({rid, node.id, std::string(menu::kind_name(node.kind))});
}

// Gives the node a new resource id in the calling view, even if the view holds it already. Several
// ids can thus lead to one node, and closing one of them leaves the others in place.
std::uint32_t keep(OpCall& c, menu::NodePtr node) {
  const auto rid = c.impl.next_rid++;
  c.caller.resources.emplace(rid, std::move(node));
  return rid;
}

menu::Kind kind_arg(OpCall& c) {
  auto kind = menu::kind_from(c.args.text("kind"));
  if (!kind) c.args.fail("kind", "unknown variant `" + c.args.text("kind") + "`, expected an item kind");
  return *kind;
}

// Finds the node by the `rid` and `kind` arguments together. The refusal is thrown as it stands,
// without the "invalid args" wording that `fail` would put around it.
menu::NodePtr node_arg(OpCall& c) {
  auto node = menu_resource(c.caller, c.args.u32("rid"), kind_arg(c));
  if (!node) throw ArgError{node.error()};
  return *node;
}

// For operations that reach into `items`: a node of a kind that holds no items is refused here,
// before anything is changed.
menu::NodePtr container_arg(OpCall& c) {
  auto node = node_arg(c);
  if (!menu::is_container(node->kind)) throw ArgError{"unexpected menu item kind"};
  return node;
}

// The item descriptions of `items`: an array of them, or one alone.
std::vector<menu::NodePtr> items_arg(OpCall& c) {
  const Json& v = c.args.json("items");
  const auto resolver = menu_resolver(c.impl, c.caller);
  std::vector<menu::NodePtr> out;
  // A bad description throws before the list is returned, so the menu being changed keeps its
  // items as they were, even when earlier descriptions were good.
  auto one = [&](const Json& item) {
    auto node = menu::from_payload(item, resolver);
    if (!node) c.args.fail("items", node.error());
    out.push_back(std::move(*node));
  };
  // A reference to an existing item is itself an array, a number and a string, so `[7, kind]`
  // counts as one item, while `[[7, kind], [8, kind]]` is a list of two.
  if (v.is_array() && !(v.size() == 2 && v[0].is_number_unsigned() && v[1].is_string())) {
    for (const auto& item : v) one(item);
  } else {
    one(v);
  }
  return out;
}

app::Reply changed(OpCall& c) {
  c.impl.redraw_menus();
  return null_reply();
}

// Installs `node` as the menu bar of `window` and answers the menu it replaces, held anew.
app::Reply install(OpCall& c, const std::string& window, const menu::NodePtr& node) {
  View* v = c.impl.find(window);
  if (v == nullptr) return fail("window not found");
  // Taken before the install, which puts `node` in its place; this copy keeps the old menu for the
  // answer.
  menu::NodePtr previous = v->menu;
  // On failure the function leaves before `keep`, so the page gets no resource id for a menu that
  // was not replaced.
  if (auto installed = c.impl.install_menu(node, window); !installed) return fail(installed.error());
  if (!previous) return null_reply();
  return json_reply(Json::array({keep(c, previous), previous->id}));
}

// Operations that work on several kinds read the kind from the page through `node_arg`; those
// meant for one fixed kind call `menu_resource` themselves and answer its error as a failed call.
const std::vector<OpEntry> kMenuOps = {
    {"new", [](OpCall& c) -> app::Reply {
       const menu::Kind kind = kind_arg(c);
       auto node = menu::make(kind, c.args.json("options"), menu_resolver(c.impl, c.caller));
       if (!node) c.args.fail("options", node.error());
       // The channel is filed under the node's id, not its resource id, so a later handler for the
       // same id takes the place of this one.
       if (c.args.has("handler"))
         c.impl.menu_channels[(*node)->id] = {c.caller.label, c.args.channel("handler")};
       const auto rid = keep(c, *node);
       return json_reply(Json::array({rid, (*node)->id}));
     }},
    {"create_default", [](OpCall& c) -> app::Reply {
       auto node = menu::build();
       // Set after the build, so the root carries this fixed id whatever `build` gave it.
       node->id = "default";
       const auto rid = keep(c, node);
       return json_reply(Json::array({rid, node->id}));
     }},
    {"append", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       for (auto& item : items_arg(c)) menu->items.push_back(std::move(item));
       return changed(c);
     }},
    {"prepend", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       auto items = items_arg(c);
       // Inserted as one range to keep the given order: a and b put before c give a, b, c, where
       // inserting them singly at the front would give b, a, c.
       menu->items.insert(menu->items.begin(), items.begin(), items.end());
       return changed(c);
     }},
    {"insert", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       // The range starts at 0, so the cast cannot turn a negative number into a huge position.
       const auto position = static_cast<std::size_t>(c.args.integer("position", 0, 1 << 20));
       // A position equal to the size is accepted and appends: a menu of 3 items takes 0 to 3.
       if (position > menu->items.size())
         c.args.fail("position", "past the end of the menu (" + std::to_string(menu->items.size()) + " items)");
       // Read after the position is accepted, because making items can use up ids and register
       // handlers through the resolver.
       auto items = items_arg(c);
       menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
       return changed(c);
     }},
    {"remove", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       auto item_ref = menu::item_ref(c.args.json("item"));
       if (!item_ref) c.args.fail("item", item_ref.error());
       auto item = menu_resource(c.caller, item_ref->first, item_ref->second);
       if (!item) return fail(item.error());
       // Looks among the direct items, not inside submenus, and takes out the first match alone if
       // the node stands there more than once.
       auto it = std::find(menu->items.begin(), menu->items.end(), *item);
       if (it == menu->items.end()) return fail("the item is not in this menu");
       menu->items.erase(it);
       return changed(c);
     }},
    {"remove_at", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       const auto position = static_cast<std::size_t>(c.args.integer("position", 0, 1 << 20));
       // A position past the end is answered with null, not refused as in `insert`: with 3 items,
       // 3 removes nothing.
       if (position >= menu->items.size()) return null_reply();
       // Copied out before the erase, so the node outlives its place in the menu and can be handed
       // to the page under a new id.
       menu::NodePtr item = menu->items[position];
       menu->items.erase(menu->items.begin() + static_cast<std::ptrdiff_t>(position));
       c.impl.redraw_menus();
       return json_reply(ref(keep(c, item), *item));
     }},
    {"items", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       Json out = Json::array();
       // Every item gets a new resource id on each call, including items the page already holds,
       // and stays held under it until that id is closed.
       for (const auto& item : menu->items) out.push_back(ref(keep(c, item), *item));
       return json_reply(out);
     }},
    {"get", [](OpCall& c) -> app::Reply {
       auto menu = container_arg(c);
       auto item = menu::find(*menu, c.args.text("id"));
       if (!item) return null_reply();
       return json_reply(ref(keep(c, item), *item));
     }},
    {"text", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       // Among the kinds only `menu` is refused here, so the text of predefined items and submenus
       // can be read, and `set_text` can change it. The enabled state is stricter and refuses
       // predefined items too.
       if (node->kind == menu::Kind::menu) return fail("unexpected menu item kind");
       return json_reply(Json(node->text));
     }},
    {"set_text", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       if (node->kind == menu::Kind::menu) return fail("unexpected menu item kind");
       node->text = c.args.text("text");
       return changed(c);
     }},
    {"is_enabled", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       if (node->kind == menu::Kind::predefined || node->kind == menu::Kind::menu)
         return fail("unexpected menu item kind");
       return std::string(node->enabled ? "true" : "false");
     }},
    {"set_enabled", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       if (node->kind == menu::Kind::predefined || node->kind == menu::Kind::menu)
         return fail("unexpected menu item kind");
       node->enabled = c.args.flag("enabled");
       return changed(c);
     }},
    {"set_accelerator", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       if (node->kind == menu::Kind::predefined || menu::is_container(node->kind))
         return fail("unexpected menu item kind");
       // An absent or null accelerator gives an empty optional, which is how a page removes the
       // one that was set.
       node->accelerator = c.args.maybe_text("accelerator");
       return changed(c);
     }},
    {"is_checked", [](OpCall& c) -> app::Reply {
       // The kind is fixed, so no `kind` argument is read, and the id of an item that cannot be
       // checked is refused like an unknown one.
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::check);
       if (!node) return fail(node.error());
       return std::string((*node)->checked ? "true" : "false");
     }},
    {"set_checked", [](OpCall& c) -> app::Reply {
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::check);
       if (!node) return fail(node.error());
       (*node)->checked = c.args.flag("checked");
       return changed(c);
     }},
    {"set_icon", [](OpCall& c) -> app::Reply {
       auto node = node_arg(c);
       if (node->kind != menu::Kind::icon && node->kind != menu::Kind::submenu)
         return fail("unexpected menu item kind");
       if (auto set = menu::set_icon(*node, c.args.json("icon"), menu_resolver(c.impl, c.caller)); !set)
         c.args.fail("icon", set.error());
       return changed(c);
     }},
    {"set_as_app_menu", [](OpCall& c) -> app::Reply {
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::menu);
       if (!node) return fail(node.error());
       // The application's menu goes to the window labelled "main", whichever page asks; the call
       // fails when there is no such window.
       return install(c, "main", *node);
     }},
    {"set_as_window_menu", [](OpCall& c) -> app::Reply {
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::menu);
       if (!node) return fail(node.error());
       // Without a `window` argument the menu goes to the window of the calling page.
       return install(c, c.args.maybe_text("window").value_or(c.caller.label), *node);
     }},
    // The submenu lists the application's windows after its own items.
    {"set_as_windows_menu_for_nsapp", [](OpCall& c) -> app::Reply {
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::submenu);
       if (!node) return fail(node.error());
       (*node)->windows_menu = true;
       return changed(c);
     }},
    // Recorded; a GTK menu bar has no place of its own for the help menu, so it stays where it is.
    {"set_as_help_menu_for_nsapp", [](OpCall& c) -> app::Reply {
       auto node = menu_resource(c.caller, c.args.u32("rid"), menu::Kind::submenu);
       if (!node) return fail(node.error());
       (*node)->help_menu = true;
       return null_reply();
     }},
    {"popup", [](OpCall& c) -> app::Reply {
       auto node = container_arg(c);
       const std::string label = c.args.maybe_text("window").value_or(c.caller.label);
       View* v = c.impl.find(label);
       if (v == nullptr) return fail("window not found");
       GtkWidget* popup = c.impl.render_menu(node, nullptr, label);
       gtk_menu_attach_to_widget(GTK_MENU(popup), v->window, nullptr);
       // The menu goes once it closes, after the chosen item's handler has run.
       g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                          // GTK emits "deactivate" before it activates the chosen item, so
                          // destroying the menu at once would take the item away before its
                          // handler ran. The idle callback runs once the main loop is back, and
                          // removes itself after one run.
                          g_idle_add(+[](gpointer w) -> gboolean {
                            gtk_widget_destroy(GTK_WIDGET(w));
                            return G_SOURCE_REMOVE;
                          }, shell);
                        }),
                        nullptr);
       gtk_widget_show_all(popup);
       GdkWindow* gw = gtk_widget_get_window(v->window);
       // A window that is not realized has no GdkWindow to place the menu against, so the
       // pointer's position serves then, as it does when `at` is absent.
       if (c.args.has("at") && gw != nullptr) {
         // {"Logical": {x, y}} or {"Physical": {x, y}} within the window.
         const Json& at = c.args.json("at");
         const Json* p = &at;
         double divisor = 1;
         // Unwraps an object whose single member is itself an object; a bare `{x, y}` has two
         // members and is read directly. Any wrapper key but "Physical" counts as logical.
         if (at.is_object() && at.size() == 1 && at.begin().value().is_object()) {
           if (at.begin().key() == "Physical") divisor = gtk_widget_get_scale_factor(v->window);
           p = &at.begin().value();
         }
         if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() ||
             !(*p)["y"].is_number())
           c.args.fail("at", "expected a position");
         // GTK takes logical pixels, so physical ones are divided by the scale: at scale 2, x 301
         // and y 100 become 150 and 50, the fraction being cut off. The menu's top left corner is
         // put on this one-pixel rectangle.
         GdkRectangle rect{static_cast<int>((*p)["x"].get<double>() / divisor),
                           static_cast<int>((*p)["y"].get<double>() / divisor), 1, 1};
         gtk_menu_popup_at_rect(GTK_MENU(popup), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
       } else {
         gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
       }
       c.impl.last_popup = popup;
       g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&c.impl.last_popup));
       return null_reply();
     }},
};

}  // namespace

const std::vector<OpEntry>& menu_ops() { return kMenuOps; }

// The one place where a resource id becomes a menu node. An unknown id, an id that holds an image
// and a node of another kind give the same error, so callers can rely on the kind of what they
// get.
std::expected<menu::NodePtr, std::string> menu_resource(View& caller, std::uint32_t rid, menu::Kind kind) {
  auto it = caller.resources.find(rid);
  if (it != caller.resources.end())
    if (auto* node = std::get_if<menu::NodePtr>(&it->second); node && (*node)->kind == kind) return *node;
  return std::unexpected("no " + std::string(menu::kind_name(kind)) + " " + std::to_string(rid));
}

// Supplies what building a tree from JSON needs from the shell: existing nodes, images, handler
// channels and new ids. The functions hold references to `impl` and `caller`, so a resolver must
// not outlive either; the operations above use theirs within one call.
menu::Resolver menu_resolver(Gtk::Impl& impl, View& caller) {
  menu::Resolver r;
  r.existing = [&caller](std::uint32_t rid, menu::Kind kind) { return menu_resource(caller, rid, kind); };
  r.image = [&impl, &caller](const Json& value) { return image_from(impl, caller, value); };
  // The label is stored next to the channel, so that the entry tells which view the channel
  // belongs to.
  r.handler = [&impl, &caller](const std::string& id, std::uint32_t channel) {
    impl.menu_channels[id] = {caller.label, channel};
  };
  // One counter serves all views, so generated ids differ between pages: after "menu-item-7" comes
  // "menu-item-8", whoever asks. This matters because `menu_channels` is keyed by the id alone.
  r.next_id = [&impl] { return "menu-item-" + std::to_string(impl.next_item_id++); };
  return r;
}

}  // namespace shell
