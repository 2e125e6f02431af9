/*
 * Publishes tray icons on the session bus: a D-Bus object answers property reads from the fields
 * of Impl, and a dbusmenu server offers the menu tree. Setters store the new value first and emit
 * the change signal after it, so a host that reads the property again gets the new state. Clicks
 * arrive in on_method and menu choices through each entry's activation signal, and both end in the
 * caller's Handlers. The D-Bus callbacks hold a raw Impl pointer, so the destructor withdraws them
 * before Impl is freed.
 */
#include "desktop/shell/sni.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace sni {
namespace {

// GDBus checks incoming calls against this description, so on_method and on_get see only what is
// declared here. A new property needs an entry here and a branch in on_get.
constexpr const char* kInterface = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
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

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// ARGB32 in network byte order, as the protocol wants.
GVariant* pixmap(const std::vector<std::uint8_t>& rgba, int w, int h) {
  // No pixels give an empty array, which on_get also uses for the tooltip's icon. The result is a
  // floating reference that the enclosing tuple or the property reply takes over.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!rgba.empty()) {
    std::vector<std::uint8_t> argb(rgba.size());
    // Alpha moves to the front and the colours shift by one: 10 20 30 FF becomes FF 10 20 30. The
    // bound `i + 3` leaves out an incomplete last pixel.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
    // Copies the bytes, so `argb` may go out of scope; the builder then takes over the floating
    // variant through `@ay`.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
  }
  return g_variant_builder_end(&list);
}

// Items of this process count from 1; the first keeps the usual object paths.
int next_serial() {
  // Numbers are not reused: once the first item is gone, the next one still gets 2 and keeps clear
  // of the first one's paths. The plain counter relies on the main-thread rule.
  static int serial = 0;
  return ++serial;
}

// Declared ahead because fill and build_entry call each other to descend into submenus.
DbusmenuMenuitem* build_entry(const MenuEntry& entry, const Handlers& handlers);

void fill(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries, const Handlers& handlers) {
  for (const auto& e : entries) {
    DbusmenuMenuitem* item = build_entry(e, handlers);
    dbusmenu_menuitem_child_append(parent, item);
    // The parent took a reference of its own on append, so dropping this one leaves the tree as
    // the owner.
    g_object_unref(item);
  }
}

// The caller owns the returned reference. Separators and submenus return early, so they carry no
// id and report no activation.
DbusmenuMenuitem* build_entry(const MenuEntry& entry, const Handlers& handlers) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.kind == MenuEntry::Kind::separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  // Pixels win over a theme icon name when an entry has both.
  if (!entry.icon_png.empty())
    dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA, entry.icon_png.data(),
                                              entry.icon_png.size());
  else if (!entry.icon_name.empty())
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_ICON_NAME, entry.icon_name.c_str());
  // A click does not flip the mark here: it only reports the id, and a new state comes with the
  // next set_menu.
  if (entry.kind == MenuEntry::Kind::check) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                     : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  if (entry.kind == MenuEntry::Kind::submenu) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    fill(item, entry.children, handlers);
    return item;
  }
  // The item owns this copy of the id, because the MenuEntry it comes from is gone once the
  // constructor or set_menu returns.
  g_object_set_data_full(G_OBJECT(item), "tamberly-id", g_strdup(entry.id.c_str()), g_free);
  // Every activatable entry gets its own heap copy of the menu handler, deleted together with the
  // signal connection. The menu tree therefore holds no pointer into Impl.
  g_signal_connect_data(
      item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem* it, guint, gpointer data) {
        auto* on_menu = static_cast<std::function<void(const std::string&)>*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "tamberly-id"));
        // Calling an empty std::function would throw, so a caller that gave no menu handler is
        // allowed for.
        if (*on_menu && id != nullptr) (*on_menu)(id);
      }),
      new std::function<void(const std::string&)>(handlers.menu),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void(const std::string&)>*>(data); },
      GConnectFlags(0));
  return item;
}

}  // namespace

std::vector<std::uint8_t> png(const std::uint8_t* rgba, int width, int height, int side) {
  std::vector<std::uint8_t> out;
  if (rgba == nullptr || width <= 0 || height <= 0) return out;
  // Wraps the caller's pixels without copying them, so `rgba` must stay valid until the return.
  // Rows have no padding: a width of 22 means 88 bytes a row.
  g_autoptr(GdkPixbuf) full = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                                       nullptr, nullptr);
  // A `side` of 0 keeps the original size, as write_icon_file asks. The extra reference lets both
  // smart pointers release the same pixbuf.
  g_autoptr(GdkPixbuf) scaled = side > 0 && (side != width || side != height)
                                    ? gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_BILINEAR)
                                    : GDK_PIXBUF(g_object_ref(full));
  g_autofree gchar* buf = nullptr;
  gsize len = 0;
  if (gdk_pixbuf_save_to_buffer(scaled, &buf, &len, "png", nullptr, nullptr))
    out.assign(reinterpret_cast<std::uint8_t*>(buf), reinterpret_cast<std::uint8_t*>(buf) + len);
  return out;
}

// Lives on the heap at a fixed address, since the D-Bus registrations keep a pointer to it as
// their user data.
struct Item::Impl {
  std::string id;
  Handlers handlers;
  int serial = 0;
  std::string path, menu_path;
  std::string title;
  std::string tooltip;
  std::vector<std::uint8_t> icon;
  int icon_w = 0, icon_h = 0;
  bool menu_on_primary = false;
  bool visible = true;
  std::optional<std::string> icon_folder;
  std::string icon_file;  // the stem of the PNG written there
  // Goes up with each write, so that every icon gets a new file name.
  int icon_version = 0;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  // 0 while no name is owned; set_visible and the destructor test for that.
  guint name_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // The null destination broadcasts the signal. Without a bus the setters still update their
  // fields and nothing is sent.
  void emit(const char* signal, GVariant* params = nullptr) {
    if (bus == nullptr) return;
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.kde.StatusNotifierItem", signal, params,
                                  nullptr);
  }

  // The first icon registers by its well-known name; later ones by their object path.
  std::string registration() const { return serial == 1 ? bus_name : path; }

  // No reply is awaited: if no watcher is running, the name watch registers the item when one
  // appears. A hidden item is skipped, so a restarted watcher does not bring it back; set_visible
  // makes up for it later.
  void register_with_watcher() {
    if (bus == nullptr || !visible) return;
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", registration().c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }

  void own_name() {
    // Only the first item registers by a well-known name, so only that one needs to own it.
    if (serial != 1 || bus == nullptr) return;
    name_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
  }

  // Builds the path from the current icon_folder, so it must run before the folder changes.
  // Clearing the stem also empties IconName and IconThemePath.
  void remove_icon_file() {
    if (!icon_folder || icon_file.empty()) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*icon_folder) / (icon_file + ".png"), ec);
    icon_file.clear();
  }

  // Writes the icon as a new PNG file in the icon folder, so that hosts caching by name see it.
  void write_icon_file() {
    remove_icon_file();
    if (!icon_folder || icon.empty()) return;
    auto bytes = png(icon.data(), icon_w, icon_h, 0);
    // Process, item and write number keep names apart: the third write of item 2 in process 4242
    // gives "tamberly-tray-4242-2-3".
    const std::string stem = "tamberly-tray-" + std::to_string(getpid()) + "-" + std::to_string(serial) + "-" +
                             std::to_string(++icon_version);
    const auto file = std::filesystem::path(*icon_folder) / (stem + ".png");
    // A new private file, never through a link that is already there.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The stem stays empty here, so hosts are left with IconPixmap.
    if (fd < 0) return;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    // Set only after a complete write, so IconName does not point at a partial file.
    if (written) icon_file = stem;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gint x = 0, y = 0;
    if (g_strcmp0(method, "Activate") == 0 || g_strcmp0(method, "SecondaryActivate") == 0)
      g_variant_get(params, "(ii)", &x, &y);
    // Replying first keeps the host from waiting on the handler. The call also gives up the
    // invocation, so the arguments are read before it.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (g_strcmp0(method, "Activate") == 0 && self->handlers.activate) self->handlers.activate(x, y);
    if (g_strcmp0(method, "SecondaryActivate") == 0 && self->handlers.secondary) self->handlers.secondary(x, y);
    // A context-menu request or a scroll: the host opens the menu itself.
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->serial == 1 ? "dev.oru.tamberly" : self->id.c_str());
    if (p == "Title") return g_variant_new_string("Quillmore");
    if (p == "Status") return g_variant_new_string(self->visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(self->icon_file.c_str());
    // The folder can be dereferenced here because a non-empty icon_file implies that it is set:
    // write_icon_file needs a folder, and set_icon_folder removes the file before changing it.
    if (p == "IconThemePath") return g_variant_new_string(self->icon_file.empty() ? "" : self->icon_folder->c_str());
    if (p == "IconPixmap") return pixmap(self->icon, self->icon_w, self->icon_h);
    // The text goes into the title slot; icon name, pixels and description stay empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmap({}, 0, 0), self->tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_primary);
    if (p == "Menu") return g_variant_new_object_path(self->menu_path.c_str());
    if (p == "XAyatanaLabel") return g_variant_new_string(self->title.c_str());
    if (p == "XAyatanaLabelGuide") return g_variant_new_string("");
    return nullptr;
  }
};

Item::Item(std::string id, std::vector<MenuEntry> menu, Handlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(id);
  impl_->handlers = std::move(handlers);
  impl_->serial = next_serial();
  // The first item gets "/StatusNotifierItem" and "/MenuBar", the third "/StatusNotifierItem/3"
  // and "/MenuBar/3".
  const std::string suffix = impl_->serial == 1 ? "" : "/" + std::to_string(impl_->serial);
  impl_->path = "/StatusNotifierItem" + suffix;
  impl_->menu_path = "/MenuBar" + suffix;
  // GLib hands out one shared session connection per process, which is why each item needs object
  // paths of its own.
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  impl_->menu_root = dbusmenu_menuitem_new();
  fill(impl_->menu_root, menu, impl_->handlers);
  if (impl_->bus == nullptr) return;  // no session bus: the icon exists but nobody sees it
  impl_->menu_server = dbusmenu_server_new(impl_->menu_path.c_str());
  dbusmenu_server_set_root(impl_->menu_server, impl_->menu_root);

  impl_->node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_get, nullptr, {}};
  // Exported before the name is taken and the watcher is told, so a host that hears of the item
  // can already read it.
  impl_->object_id = g_dbus_connection_register_object(impl_->bus, impl_->path.c_str(), impl_->node->interfaces[0],
                                                       &vtable, impl_.get(), nullptr, nullptr);
  impl_->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(impl_->serial);
  impl_->own_name();
  // Register now and again whenever a watcher (re)appears.
  impl_->watch_id = g_bus_watch_name_on_connection(
      impl_->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        // Called from the main loop, also when the watcher is already running, so the first
        // registration happens here too.
        static_cast<Impl*>(data)->register_with_watcher();
      },
      nullptr, impl_.get(), nullptr);
}

Item::~Item() {
  // Zero ids and null pointers are skipped, which covers the constructor's early return without a
  // bus. The connection is released last because the steps before it still use it.
  impl_->remove_icon_file();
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
  // Copies width * height * 4 bytes, so the caller must supply that many: 22 by 22 reads 1936. The
  // cast makes the product a size_t.
  impl_->icon.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
  impl_->icon_w = width;
  impl_->icon_h = height;
  // The file comes before the signal, so a host that reacts at once reads the new IconName.
  impl_->write_icon_file();
  impl_->emit("NewIcon");
}

void Item::set_title(const std::string& title) {
  impl_->title = title;
  // The text travels as the label and is sent in the signal itself; the Title property stays
  // constant.
  impl_->emit("XAyatanaNewLabel", g_variant_new("(ss)", title.c_str(), ""));
  impl_->emit("NewTitle");
}

void Item::set_tooltip(const std::string& tooltip) {
  impl_->tooltip = tooltip;
  impl_->emit("NewToolTip");
}

void Item::set_menu(std::vector<MenuEntry> menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  fill(root, menu, impl_->handlers);
  // The server gets the new tree before the old root is released. Without a bus there is no server
  // and the tree is merely kept.
  if (impl_->menu_server) dbusmenu_server_set_root(impl_->menu_server, root);
  if (impl_->menu_root) g_object_unref(impl_->menu_root);
  impl_->menu_root = root;
}

void Item::set_menu_on_primary(bool on) { impl_->menu_on_primary = on; }

void Item::set_icon_folder(std::optional<std::string> folder) {
  // The old file is removed while icon_folder still names its place, then the current icon is
  // written to the new folder. With no folder, only the removal takes effect.
  impl_->remove_icon_file();
  impl_->icon_folder = std::move(folder);
  impl_->write_icon_file();
  impl_->emit("NewIcon");
}

void Item::set_visible(bool visible) {
  if (impl_->visible == visible) return;
  impl_->visible = visible;
  impl_->emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  if (!visible) {
    if (impl_->name_id) g_bus_unown_name(impl_->name_id);
    // Reset so that the destructor does not release the name a second time.
    impl_->name_id = 0;
  } else {
    // The name is requested before registering, because the first item registers by that name.
    impl_->own_name();
    impl_->register_with_watcher();
  }
}

bool Item::visible() const { return impl_->visible; }

}  // namespace sni
