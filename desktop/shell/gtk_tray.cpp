// Menu-bar icons (StatusNotifierItems): the application's own icon "main" with its two-item menu,
// whose left click toggles the tray window under it, and the icons pages make. Template images
// show in their template form, which reads on light and dark panels.
#include "desktop/commands/app.h"
#include "core/jsonio.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/menu_bar.h"
#include "desktop/shell/tray_icon.h"
#include "desktop/shell/window.h"

namespace shell {
namespace {

// Copies the menu tree into the tray item's own entries, calling itself for submenus. The result
// is a snapshot: a later change to a node reaches the icon only when show_tray_menu builds the
// entries again.
std::vector<sni::MenuEntry> entries(const menu::Node& menu) {
  std::vector<sni::MenuEntry> out;
  for (const auto& node : menu.items) {
    sni::MenuEntry e;
    e.id = node->id;
    e.label = node->text;
    e.enabled = node->enabled;
    switch (node->kind) {
      case menu::Kind::predefined:
        // This continue belongs to the loop, not the switch, so a services node gets no entry at
        // all. Predefined nodes other than separators stay ordinary entries with their text.
        if (node->predefined == menu::Predefined::services) continue;
        if (node->predefined == menu::Predefined::separator) e.kind = sni::MenuEntry::Kind::separator;
        break;
      case menu::Kind::check:
        e.kind = sni::MenuEntry::Kind::check;
        e.checked = node->checked;
        break;
      case menu::Kind::menu:
      case menu::Kind::submenu:
        e.kind = sni::MenuEntry::Kind::submenu;
        e.children = entries(*node);
        break;
      case menu::Kind::icon:
      case menu::Kind::item: break;
    }
    // Pixels win over a named icon; an image of width 0 falls through to the name.
    if (node->icon && node->icon->width > 0)
      e.icon_png = sni::png(node->icon->rgba.data(), node->icon->width, node->icon->height, 16);
    else if (node->icon_name)
      e.icon_name = *node->icon_name;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// A chosen entry of any icon's menu is a chosen menu item like any other.
Tray* Gtk::Impl::find_tray(std::string_view id) {
  for (auto& [rid, tray] : trays)
    if (tray.id == id) return &tray;
  return nullptr;
}

std::uint32_t Gtk::Impl::make_tray(std::string id, menu::NodePtr tree, sni::Handlers clicks) {
  const std::uint32_t rid = next_rid++;
  Tray& tray = trays[rid];
  tray.id = std::move(id);
  tray.menu = std::move(tree);
  // Replaces any menu handler the caller passed. It captures the rid rather than the Tray, so a
  // choice arriving after the tray is gone finds nothing and is dropped.
  clicks.menu = [this, rid](const std::string& chosen) { tray_menu_chosen(rid, chosen); };
  // Reads the id and tree from tray, since both parameters have been moved from by now.
  tray.item = std::make_unique<sni::Item>(tray.id, tray.menu ? entries(*tray.menu) : std::vector<sni::MenuEntry>{},
                                          std::move(clicks));
  return rid;
}

void Gtk::Impl::tray_menu_chosen(std::uint32_t rid, const std::string& id) {
  auto it = trays.find(rid);
  if (it == trays.end()) return;
  menu::NodePtr node = it->second.menu ? menu::find(*it->second.menu, id) : nullptr;
  if (node == nullptr) {
    // An id that is not in this icon's tree, or an icon without a tree, is still reported, by id
    // alone.
    menu_event(id);
    return;
  }
  if (node->kind == menu::Kind::check) {
    // The mark flips before the menus are redrawn and the choice is handled, so both see the new
    // state.
    node->checked = !node->checked;
    redraw_menus();
  }
  menu_chosen(*node, "main");
}

void Gtk::Impl::show_tray_icon(Tray& tray) {
  if (tray.icon.width <= 0) return;
  if (!tray.template_icon) {
    tray.item->set_icon(tray.icon.rgba.data(), tray.icon.width, tray.icon.height);
    return;
  }
  // The outlined form goes to the item only; tray.icon keeps the original pixels, so a later
  // change of template_icon can redraw from them.
  const auto form = tray_icon::outlined(tray.icon.rgba.data(), tray.icon.width, tray.icon.height);
  tray.item->set_icon(form.data(), tray.icon.width, tray.icon.height);
}

void Gtk::Impl::show_tray_menu(Tray& tray) {
  tray.item->set_menu(tray.menu ? entries(*tray.menu) : std::vector<sni::MenuEntry>{});
}

void Gtk::Impl::create_tray_window() {
  View& v = create_floating("tray", "Quillmore", 320, 380, "index.html?tray");
  GtkWidget* win = v.window;
  // The tray window hides as soon as it loses focus.
  g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     // FALSE lets GTK's own focus-out handling run as well.
                     return FALSE;
                   }),
                   nullptr);

  const std::uint32_t rid = make_tray("main", menu::icon_menu(), sni::Handlers{[this](int x, int y) { tray_click(x, y); }, nullptr, nullptr});
  Tray& tray = trays.at(rid);
  const std::uint8_t* face = commands::face_image(app::Face::rest);
  // Copies 44 * 36 * 4 = 6336 bytes, four per pixel. The image and the template flag must both be
  // set before show_tray_icon reads them.
  tray.icon = menu::Image{std::vector<std::uint8_t>(face, face + 44 * 36 * 4), 44, 36};
  tray.template_icon = true;
  show_tray_icon(tray);
  tray.item->set_tooltip("Quillmore");
}

// A left click released on the icon at (x, y): toggles the tray window under it.
void Gtk::Impl::tray_click(int x, int y) {
  View* v = find("tray");
  if (v == nullptr) return;
  GtkWindow* w = GTK_WINDOW(v->window);
  if (gtk_widget_get_visible(v->window)) {
    gtk_widget_hide(v->window);
    return;
  }
  const double s = gtk_widget_get_scale_factor(v->window);
  const auto p = window::tray_position({double(x), double(y), 0, 0, false}, s);
  // The position is divided by the scale because GTK moves windows in scaled units: at scale 2,
  // 1001 becomes 500, the fraction dropped. Moving before showing lets the window open in place.
  gtk_window_move(w, static_cast<int>(p.x / s), static_cast<int>(p.y / s));
  gtk_widget_show(v->window);
  gtk_window_present(w);
}

bool Gtk::has_tray() { return impl_->find_tray("main") != nullptr; }

std::expected<void, std::string> Gtk::tray_set(const app::TrayLook& look) {
  Tray* tray = impl_->find_tray("main");
  if (tray == nullptr) return std::unexpected("no tray");
  // Null pixels keep the current image, which is still drawn again below because the template flag
  // may have changed.
  if (look.rgba != nullptr)
    tray->icon = menu::Image{std::vector<std::uint8_t>(look.rgba, look.rgba + look.width * look.height * 4),
                             look.width, look.height};
  tray->template_icon = look.template_image;
  impl_->show_tray_icon(*tray);
  // A look without a title clears the previous one.
  tray->item->set_title(look.title.value_or(""));
  tray->item->set_tooltip(look.tooltip);
  return {};
}

}  // namespace shell
