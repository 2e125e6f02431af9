// Menus drawn with GTK from menu trees: the application menu bar of the main window, the menu
// bars pages give a window, pop-up menus, and the handling of every chosen item (of these menus
// and of the menu-bar icons' menus): the application's own handlers, the item's channel, and the
// standard items' actions.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>

#include "core/jsonio.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_bar.h"

namespace shell {
namespace {

// Shortcuts of the standard items, in the syntax that gtk_accelerator_parse reads. Items without
// one give null, which add_accelerator takes as nothing to add.
const char* predefined_accel(menu::Predefined p) {
  switch (p) {
    case menu::Predefined::undo: return "<Control>z";
    case menu::Predefined::redo: return "<Control><Shift>z";
    case menu::Predefined::cut: return "<Control>x";
    case menu::Predefined::copy: return "<Control>c";
    case menu::Predefined::paste: return "<Control>v";
    case menu::Predefined::select_all: return "<Control>a";
    case menu::Predefined::fullscreen: return "F11";
    case menu::Predefined::minimize: return "<Control>m";
    case menu::Predefined::close_window: return "<Control>w";
    default: return nullptr;
  }
}

// Binds the shortcut to the item's "activate" signal, the same one a click raises, so on_chosen
// handles both. Without a group or a shortcut text the item is left as it is.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const char* gtk_accel) {
  if (group == nullptr || gtk_accel == nullptr) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accel, &key, &mods);
  // The parser reports text it can't read by leaving the key at 0; such an item is drawn without a
  // shortcut.
  if (key != 0) gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
}

// Returns a new reference that the caller must release, scaled to `side` by `side` pixels whatever
// the source's proportions.
GdkPixbuf* pixbuf(const menu::Image& image, int side) {
  // This pixbuf borrows the image's bytes and has no function to free them, so it must not outlive
  // `image`. The scaled result has pixels of its own. A row takes four bytes a pixel: 32 pixels
  // wide makes 128 bytes.
  g_autoptr(GdkPixbuf) full =
      gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                               image.width * 4, nullptr, nullptr);
  return gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_BILINEAR);
}

// What an item widget needs when it is chosen: the node and the window whose menu it is.
struct Chosen {
  // Not owned: the shell must outlive the widgets that carry this.
  Gtk::Impl* impl;
  // Refers to the node in the menu tree itself, so the check state on_chosen writes here is what
  // the next redraw shows.
  menu::NodePtr node;
  std::string window;
};

// Key under which render_item hangs a Chosen on a widget and on_chosen finds it again.
constexpr const char* kChosen = "tamberly-chosen";
// Marks the entries list_windows added, so that its next run removes those and leaves the menu's
// own items alone.
constexpr const char* kWindowEntry = "tamberly-window-entry";

// An item with a label and, before it, an icon image or theme icon.
GtkWidget* icon_item(const menu::Node& node) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* image = nullptr;
  // An image of zero width counts as none, and the theme icon's name is tried instead.
  if (node.icon && node.icon->width > 0) {
    g_autoptr(GdkPixbuf) small = pixbuf(*node.icon, 16);
    // The image widget takes its own reference, so `small` can be released at the end of this
    // block.
    image = gtk_image_new_from_pixbuf(small);
  } else if (node.icon_name) {
    image = gtk_image_new_from_icon_name(node.icon_name->c_str(), GTK_ICON_SIZE_MENU);
  }
  if (image != nullptr) gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  GtkWidget* label = gtk_accel_label_new(node.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // The label sits in a box rather than directly in the item, so it has to be told whose shortcut
  // to display.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// Handler of "activate" for the items render_item connects, whether clicked or reached by
// shortcut. It brings the tree up to date first, then passes the choice on to menu_chosen.
void on_chosen(GtkMenuItem* widget, gpointer) {
  auto* chosen = static_cast<Chosen*>(g_object_get_data(G_OBJECT(widget), kChosen));
  if (chosen == nullptr) return;
  // The check item's own handler has already turned it over.
  if (chosen->node->kind == menu::Kind::check)
    chosen->node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  chosen->impl->menu_chosen(*chosen->node, chosen->window);
}

}  // namespace

// Makes the widget for one node, and through render_menu for all below it. The result may be null,
// for a node that isn't drawn, so callers test it before appending. `window` travels down
// unchanged, so that a choice deep in a submenu still knows which window it belongs to.
GtkWidget* Gtk::Impl::render_item(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case menu::Kind::predefined:
      // A separator can't be chosen, so it leaves before the handler and the Chosen are attached.
      if (node->predefined == menu::Predefined::separator) return gtk_separator_menu_item_new();
      // The services menu has no meaning here: it is not drawn at all.
      if (node->predefined == menu::Predefined::services) return nullptr;
      item = gtk_menu_item_new_with_label(node->text.c_str());
      add_accelerator(item, group, predefined_accel(node->predefined));
      break;
    case menu::Kind::check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      // Must come before "activate" is connected below: GTK raises that signal when this call
      // changes the state, and drawing a checked item would otherwise count as the user choosing
      // it.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case menu::Kind::icon:
      item = icon_item(*node);
      break;
    case menu::Kind::submenu:
    case menu::Kind::menu: {
      item = node->icon || node->icon_name ? icon_item(*node) : gtk_menu_item_new_with_label(node->text.c_str());
      // The submenu shares the accelerator group, so shortcuts of nested items work from the
      // window without the menu being open.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), render_menu(node, group, window));
      gtk_widget_set_sensitive(item, node->enabled);
      // Returns before the handler is connected: opening a submenu is not a choice, and an
      // accelerator set on such a node is not used.
      return item;
    }
    case menu::Kind::item:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // Standard items already have their shortcut from predefined_accel, so one given in the node is
  // ignored for them. For the others, text that doesn't translate to GTK's form leaves the item
  // without a shortcut.
  if (node->kind != menu::Kind::predefined && node->accelerator)
    if (auto accel = menu::gtk_accelerator(*node->accelerator)) add_accelerator(item, group, accel->c_str());
  // The widget owns this record and deletes it when it goes. The window's name is copied, since
  // the caller's string need not last as long as the menu.
  g_object_set_data_full(G_OBJECT(item), kChosen, new Chosen{this, node, window},
                         +[](gpointer p) { delete static_cast<Chosen*>(p); });
  g_signal_connect(item, "activate", G_CALLBACK(on_chosen), nullptr);
  return item;
}

// Builds the drop-down for a node's children. The node's own text is not drawn here; render_item
// puts it on the item that opens this menu.
GtkWidget* Gtk::Impl::render_menu(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window) {
  GtkWidget* shell = gtk_menu_new();
  if (group != nullptr) gtk_menu_set_accel_group(GTK_MENU(shell), group);
  for (const auto& child : node->items)
    if (GtkWidget* item = render_item(child, group, window)) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  if (node->windows_menu) {
    // The list of windows is made each time the menu opens, so that it names what is open now.
    g_object_set_data(G_OBJECT(shell), "tamberly-impl", this);
    // list_windows removes its earlier entries before adding new ones, so repeated openings don't
    // pile them up.
    g_signal_connect(shell, "show", G_CALLBACK(+[](GtkWidget* menu_shell, gpointer) {
                       auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(menu_shell), "tamberly-impl"));
                       impl->list_windows(GTK_MENU_SHELL(menu_shell));
                     }),
                     nullptr);
  }
  return shell;
}

// The root node is not drawn: its children become the top-level entries of the bar.
GtkWidget* Gtk::Impl::render_bar(const menu::NodePtr& node, GtkAccelGroup* group, const std::string& window) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& child : node->items)
    if (GtkWidget* item = render_item(child, group, window)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
  return bar;
}

// The windows a user switches between: those that show in the task switcher.
void Gtk::Impl::list_windows(GtkMenuShell* shell) {
  // GTK returns a new list, so destroying a child in the loop doesn't change the list being
  // walked. Freeing it afterwards frees the list alone, not the widgets.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* c = children; c != nullptr; c = c->next)
    if (g_object_get_data(G_OBJECT(c->data), kWindowEntry) != nullptr) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  bool first = true;
  for (auto& [label, v] : views) {
    GtkWindow* w = GTK_WINDOW(v.window);
    if (gtk_window_get_skip_taskbar_hint(w)) continue;
    // The separator is added with the first listed window, so a menu with no window to list
    // doesn't end in a stray line. Two listed windows give three entries: the separator and two
    // items.
    if (first) {
      GtkWidget* sep = gtk_separator_menu_item_new();
      g_object_set_data(G_OBJECT(sep), kWindowEntry, GINT_TO_POINTER(1));
      gtk_menu_shell_append(shell, sep);
      gtk_widget_show(sep);
      first = false;
    }
    const char* title = gtk_window_get_title(w);
    // A window without a title is listed by its label.
    GtkWidget* item = gtk_check_menu_item_new_with_label(title ? title : label.c_str());
    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
    // Set before the handler below is connected, for the same reason as in render_item: marking
    // the active window must not bring it forward.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), gtk_window_is_active(w));
    g_object_set_data(G_OBJECT(item), kWindowEntry, GINT_TO_POINTER(1));
    // The entry keeps a copy of the label, not a pointer to the view; the handler looks the view
    // up when chosen.
    g_object_set_data_full(G_OBJECT(item), "tamberly-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "tamberly-label"));
                       if (View* target = impl->find(l ? l : "")) impl->bring_forward(*target);
                     }),
                     this);
    gtk_menu_shell_append(shell, item);
    gtk_widget_show(item);
  }
}

// Handles a window that is minimised, hidden or merely behind others: the first two calls undo the
// first two states, and presenting it raises it and asks for the focus.
void Gtk::Impl::bring_forward(View& v) {
  GtkWindow* w = GTK_WINDOW(v.window);
  gtk_window_deiconify(w);
  gtk_widget_show(v.window);
  gtk_window_present(w);
}

// Replaces the window's menu bar and its shortcuts together. A null model removes the bar and
// leaves an empty accelerator group. It fails, changing nothing, when the window is unknown or has
// no menu slot.
std::expected<void, std::string> Gtk::Impl::install_menu(const menu::NodePtr& model, const std::string& window) {
  View* v = find(window);
  if (v == nullptr || v->menu_slot == nullptr) return std::unexpected(window == "main" ? "no main window" : "window not found");
  // Each bar gets a fresh group, so shortcuts of items that are no longer in the menu can't
  // linger.
  GObjectPtr<GtkAccelGroup> group(gtk_accel_group_new());
  GtkWidget* bar = model ? render_bar(model, group.get(), window) : nullptr;
  if (v->menubar != nullptr) gtk_widget_destroy(v->menubar);
  // The old group has to leave the window before the next line replaces `accel`, which gives up
  // this reference to it and the pointer needed to remove it.
  if (v->accel) gtk_window_remove_accel_group(GTK_WINDOW(v->window), v->accel.get());
  v->accel = std::move(group);
  gtk_window_add_accel_group(GTK_WINDOW(v->window), v->accel.get());
  v->menubar = bar;
  // Kept for redraw_menus, which passes this same pointer back in; a null one makes it skip the
  // view.
  v->menu = model;
  if (bar == nullptr) return {};
  gtk_widget_set_name(bar, "tamberly-menubar");
  gtk_box_pack_start(GTK_BOX(v->menu_slot), bar, FALSE, FALSE, 0);
  // The render functions don't show the widgets they make, so the whole bar is shown here at once.
  gtk_widget_show_all(bar);
  return {};
}

// Menu trees change in place; every menu bar and icon menu drawn from them is drawn again. An
// open pop-up menu keeps what it showed.
void Gtk::Impl::redraw_menus() {
  // Rebuilds whole bars rather than patching single items. Views that have no menu are passed
  // over.
  for (auto& [label, v] : views)
    if (v.menu) (void)install_menu(v.menu, label);
  for (auto& [rid, tray] : trays) show_tray_menu(tray);
}

void Gtk::Impl::send_menu_channel(const std::string& id) {
  auto it = menu_channels.find(id);
  if (it == menu_channels.end()) return;
  // A channel that can't be reached is forgotten, so later choices of the item don't try it again.
  if (!send_channel(it->second.second, jsonio::string_literal(id))) menu_channels.erase(it);
}

// Every chosen item of any menu reaches both handlers: the application menu's, then the
// icon menu's.
void Gtk::Impl::menu_event(const std::string& id) {
  // A quit ends here. The other routes go on to the test for "open" below, so that id can both be
  // forwarded to the main page and show the main window.
  switch (menu::route(id)) {
    case menu::Route::quit: request_quit(); return;
    case menu::Route::forward:
      self->emit("tray-action", menu::tray_action_payload(id), app::Target::window("main"));
      break;
    case menu::Route::none: break;
  }
  if (id == "open") self->show_main();
}

void Gtk::Impl::request_quit() {
  // Without the hook the count is 0, and the quit goes ahead unasked.
  const std::size_t open = hooks.live_terminals ? hooks.live_terminals() : 0;
  View* main = find("main");
  // The question needs a page to ask it. With no main window, or one whose first page hasn't
  // finished loading, waiting for an answer could leave the user unable to quit, so the program
  // exits even with terminals open.
  if (open == 0 || main == nullptr || !main->loaded) {
    self->exit(0);
    return;
  }
  bring_forward(*main);
  // With two terminals open the page receives {"terminals":2}. Nothing exits here; that is left to
  // what follows from the page's question.
  self->emit("quit-asked", jsonio::compact(jsonio::Json{{"terminals", open}}), app::Target::window("main"));
}

// Standard items go to their built-in action alone, with no event and no channel message. Other
// items go by id to the application's handler and then to the channel registered for that id, if
// there is one.
void Gtk::Impl::menu_chosen(const menu::Node& node, const std::string& window) {
  if (node.kind == menu::Kind::predefined) {
    predefined(node, window);
    return;
  }
  menu_event(node.id);
  send_menu_channel(node.id);
}

void Gtk::Impl::predefined(const menu::Node& node, const std::string& window) {
  View* v = find(window);
  // A window name that matches no view falls back to the main window, so the action still has a
  // target.
  if (v == nullptr) v = find("main");
  if (v == nullptr) return;
  GtkWindow* w = GTK_WINDOW(v->window);
  // Editing commands go to the web view, which applies them to the page's own focus and selection.
  auto edit = [&](const char* cmd) { webkit_web_view_execute_editing_command(v->view, cmd); };
  using P = menu::Predefined;
  switch (node.predefined) {
    case P::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case P::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case P::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case P::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case P::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case P::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case P::fullscreen: {
      // The state is read from GDK, not from a flag kept here, so a change made through the window
      // manager is noticed. A window not yet realised has no GDK window and is taken as not
      // fullscreen.
      GdkWindow* gw = gtk_widget_get_window(v->window);
      if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
      else
        gtk_window_fullscreen(w);
      break;
    }
    case P::minimize: gtk_window_iconify(w); break;
    case P::maximize:
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w); else gtk_window_maximize(w);
      break;
    // Asks for the close as the window's close button does, so the window's own close handling
    // still decides what happens.
    case P::close_window: gtk_window_close(w); break;
    case P::quit: request_quit(); break;
    case P::hide: hide_application(); break;
    case P::hide_others: hide_others(); break;
    case P::show_all: show_all(); break;
    case P::bring_all_to_front:
      for (auto& [label, other] : views)
        if (gtk_widget_get_visible(other.window)) gtk_window_present(GTK_WINDOW(other.window));
      // Presented last, so that the window the menu belongs to ends up in front of the others.
      gtk_window_present(w);
      break;
    case P::about: show_about(node, w); break;
    case P::separator:
    case P::services: break;
  }
}

void Gtk::Impl::show_about(const menu::Node& node, GtkWindow* parent) {
  // A copy, empty when the node has no details, so the fallbacks below work without testing for
  // that each time.
  const menu::About about = node.about.value_or(menu::About{});
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(d, about.name.value_or("Quillmore").c_str());
  // With no version but a short version of 1.4 the dialog shows 1.4; with neither, the text is
  // empty.
  gtk_about_dialog_set_version(d, about.version.value_or(about.short_version.value_or("")).c_str());
  if (about.comments) gtk_about_dialog_set_comments(d, about.comments->c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(d, about.copyright->c_str());
  if (about.license) gtk_about_dialog_set_license(d, about.license->c_str());
  if (about.website) gtk_about_dialog_set_website(d, about.website->c_str());
  if (about.website_label) gtk_about_dialog_set_website_label(d, about.website_label->c_str());
  // GTK copies the null-terminated list during the call, so the temporary vector may end with the
  // statement.
  if (about.credits) gtk_about_dialog_add_credit_section(d, "Credits", std::vector<const char*>{about.credits->c_str(), nullptr}.data());
  std::vector<const char*> authors;
  for (const auto& a : about.authors) authors.push_back(a.c_str());
  authors.push_back(nullptr);
  // Tests the source list, because `authors` holds at least the closing null and is never empty.
  if (!about.authors.empty()) gtk_about_dialog_set_authors(d, authors.data());
  if (about.icon && about.icon->width > 0) {
    g_autoptr(GdkPixbuf) logo = pixbuf(*about.icon, 64);
    gtk_about_dialog_set_logo(d, logo);
  } else {
    gtk_about_dialog_set_logo_icon_name(d, "dev.oru.tamberly");
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // The dialog doesn't block: the function returns once it is shown, and the dialog destroys
  // itself on its response.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// Hides every window of the application, remembering which showed, for "Show All".
void Gtk::Impl::hide_application() {
  // Windows already hidden are not recorded, so "Show All" doesn't open one the user had closed
  // before. Hiding twice adds to the same set and keeps the first record.
  for (auto& [label, v] : views)
    if (gtk_widget_get_visible(v.window)) {
      hidden_by_menu.insert(label);
      gtk_widget_hide(v.window);
    }
}

namespace {

// The windows the window manager lists on the root window. The result is empty when the property
// is missing or of another type.
std::vector<Window> client_windows(::Display* x) {
  std::vector<Window> out;
  Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so up to 4096 windows are read. Xlib hands out 32-bit items as
  // an array of longs, which is why the data can be read as Window values, eight bytes each on
  // 64-bit Linux.
  if (XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    auto* ids = reinterpret_cast<Window*>(data);
    out.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Reads a single number from a window's property. A missing property, another type or an empty
// value gives no value rather than 0.
std::optional<long> cardinal(::Display* x, Window w, const char* name) {
  Atom atom = XInternAtom(x, name, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> value;
  if (XGetWindowProperty(x, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1)
    value = *reinterpret_cast<long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

// Whether the window is a panel, a desktop or a notification: nothing a user hides.
bool furniture(::Display* x, Window w) {
  Atom atom = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool out = false;
  // A window may list several types; up to 16 are read, and one match among them is enough. A
  // window without the property is not furniture.
  if (XGetWindowProperty(x, w, atom, 0, 16, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    auto* types = reinterpret_cast<Atom*>(data);
    for (const char* name : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION"})
      for (unsigned long i = 0; i < count; ++i) out = out || types[i] == XInternAtom(x, name, False);
  }
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

// Minimises the windows of every other application on this display, remembering them for
// "Show All".
void Gtk::Impl::hide_others() {
  GdkDisplay* display = gdk_display_get_default();
  // Another application's windows are reachable here through X11 alone; on another display, such
  // as Wayland, the call does nothing.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  ::Display* x = GDK_DISPLAY_XDISPLAY(display);
  const long pid = getpid();
  for (Window w : client_windows(x)) {
    // A window that names no process compares unequal to this one's id, so it is treated as
    // another application's.
    if (cardinal(x, w, "_NET_WM_PID") == pid || furniture(x, w)) continue;
    // Remembered only when the request could be sent, since show_all acts on this list.
    if (XIconifyWindow(x, w, DefaultScreen(x))) others_hidden.push_back(w);
  }
  // Xlib buffers requests; this sends them now rather than at some later call.
  XFlush(x);
}

// Brings back what "Hide" and "Hide Others" put away.
void Gtk::Impl::show_all() {
  for (const auto& label : hidden_by_menu)
    if (View* v = find(label)) gtk_widget_show(v->window);
  hidden_by_menu.clear();
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    ::Display* x = GDK_DISPLAY_XDISPLAY(display);
    // Read afresh, because windows minimised earlier may have been closed since; those are left
    // out below.
    const auto open = client_windows(x);
    // A window can still close between the listing and the mapping. The X error that follows would
    // by default end the program, so errors in this stretch are ignored.
    gdk_x11_display_error_trap_push(display);
    for (Window w : others_hidden)
      if (std::find(open.begin(), open.end(), w) != open.end()) XMapWindow(x, w);
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  // Cleared on every kind of display, so the next "Hide Others" starts from an empty list.
  others_hidden.clear();
}

}  // namespace shell
