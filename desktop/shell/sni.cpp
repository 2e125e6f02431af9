#include "shell/sni.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

namespace sni {
namespace {

constexpr const char* kInterface = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)XML";

constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// ARGB32 in network byte order, as the protocol wants.
GVariant* pixmap(const std::vector<std::uint8_t>& rgba, int w, int h) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!rgba.empty()) {
    std::vector<std::uint8_t> argb(rgba.size());
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&list);
}

std::vector<std::uint8_t> png(const std::vector<std::uint8_t>& rgba, int side) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side,
                                           side * 4, nullptr, nullptr);
  gchar* buf = nullptr;
  gsize len = 0;
  std::vector<std::uint8_t> out;
  if (gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr))
    out.assign(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

}  // namespace

struct Item::Impl {
  std::string id;
  Handlers handlers;
  std::string title;
  std::string tooltip;
  std::vector<std::uint8_t> icon;
  int icon_w = 0, icon_h = 0;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  void emit(const char* signal, GVariant* params = nullptr) {
    if (bus == nullptr) return;
    g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.kde.StatusNotifierItem", signal,
                                  params, nullptr);
  }

  void register_with_watcher() {
    if (bus == nullptr) return;
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") == 0) {
      gint x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      g_dbus_method_invocation_return_value(inv, nullptr);
      if (self->handlers.activate) self->handlers.activate(x, y);
      return;
    }
    // A secondary click, a context-menu request or a scroll: the host opens the menu itself.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* prop, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string("dev.oru.tamberly");
    if (p == "Title") return g_variant_new_string("Quillmore");
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmap(self->icon, self->icon_w, self->icon_h);
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmap({}, 0, 0), self->tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "XAyatanaLabel") return g_variant_new_string(self->title.c_str());
    if (p == "XAyatanaLabelGuide") return g_variant_new_string("");
    return nullptr;
  }
};

Item::Item(std::string id, std::vector<MenuEntry> menu, Handlers handlers)
    : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  impl_->handlers = std::move(handlers);
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  impl_->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
    if (!entry.icon_rgba.empty()) {
      auto bytes = png(entry.icon_rgba, entry.icon_size);
      dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                bytes.data(), bytes.size());
    }
    g_object_set_data_full(G_OBJECT(item), "tamberly-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* it, guint, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(it), "tamberly-id"));
                       if (self->handlers.menu && id != nullptr) self->handlers.menu(id);
                     }),
                     impl_.get());
    dbusmenu_menuitem_child_append(impl_->menu_root, item);
    g_object_unref(item);
  }
  if (impl_->bus == nullptr) return;  // no session bus: the icon exists but nobody sees it
  impl_->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(impl_->menu_server, impl_->menu_root);

  impl_->node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_get, nullptr, {}};
  impl_->object_id = g_dbus_connection_register_object(
      impl_->bus, kPath, impl_->node->interfaces[0], &vtable, impl_.get(), nullptr, nullptr);
  impl_->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  impl_->name_id = g_bus_own_name_on_connection(impl_->bus, impl_->bus_name.c_str(),
                                                G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                nullptr, nullptr);
  // Register now and again whenever a watcher (re)appears.
  impl_->watch_id = g_bus_watch_name_on_connection(
      impl_->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      nullptr, impl_.get(), nullptr);
}

Item::~Item() {
  if (impl_->watch_id) g_bus_unwatch_name(impl_->watch_id);
  if (impl_->name_id) g_bus_unown_name(impl_->name_id);
  if (impl_->object_id) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
  if (impl_->menu_server) g_object_unref(impl_->menu_server);
  if (impl_->menu_root) g_object_unref(impl_->menu_root);
  if (impl_->bus) g_object_unref(impl_->bus);
}

const std::string& Item::id() const { return impl_->id; }

void Item::set_icon(const std::uint8_t* rgba, int width, int height) {
  impl_->icon.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
  impl_->icon_w = width;
  impl_->icon_h = height;
  impl_->emit("NewIcon");
}

void Item::set_title(const std::string& title) {
  impl_->title = title;
  impl_->emit("XAyatanaNewLabel", g_variant_new("(ss)", title.c_str(), ""));
  impl_->emit("NewTitle");
}

void Item::set_tooltip(const std::string& tooltip) {
  impl_->tooltip = tooltip;
  impl_->emit("NewToolTip");
}

}  // namespace sni
