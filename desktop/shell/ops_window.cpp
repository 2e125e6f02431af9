// The window operations pages may call. Every one acts on the window named by the optional
// `label`, else on the calling window. Positions and sizes are in physical pixels (logical ones
// times the scale factor), as {"x","y"} and {"width","height"}; setters take either
// {"Logical": {...}} or {"Physical": {...}} under `value`.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cmath>

#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

using jsonio::Json;

// The check inside GTK_WINDOW relies on View::window being a top-level window widget.
GtkWindow* win(View& v) { return GTK_WINDOW(v.window); }

// A window that has not been realized has no GdkWindow yet, so this gives no flags at all and
// is_maximized, is_minimized and is_fullscreen answer false.
GdkWindowState state(View& v) {
  GdkWindow* gw = gtk_widget_get_window(v.window);
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

// GTK and GDK calls here work in logical pixels. Queries multiply by this whole number and setters
// divide by it, so at a scale of 2 a window of 800x600 is reported as 1600x1200.
int scale(View& v) { return gtk_widget_get_scale_factor(v.window); }

// The overload decides the JSON number type: cursor_position casts to double to get this one,
// while the other callers pass int.
Json point(double x, double y) { return Json{{"x", x}, {"y", y}}; }
Json point(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json size(int w, int h) { return Json{{"width", w}, {"height", h}}; }

// The frame the window system draws around the window, in root coordinates (logical).
GdkRectangle frame(View& v) {
  GdkRectangle r{0, 0, 0, 0};
  // Only a realized window has a frame to measure. Before that, the position and size GTK keeps
  // stand in for it, without decorations, so outer_size then equals inner_size.
  if (GdkWindow* gw = gtk_widget_get_window(v.window)) {
    gdk_window_get_frame_extents(gw, &r);
  } else {
    gtk_window_get_position(win(v), &r.x, &r.y);
    gtk_window_get_size(win(v), &r.width, &r.height);
  }
  return r;
}

Json monitor_json(GdkMonitor* m) {
  // A null value, not an error, tells the page that there is no such monitor.
  if (m == nullptr) return Json();
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  // GDK gives the geometry in logical pixels, so each monitor is multiplied by its own scale and
  // not by that of the calling window.
  const int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json()},
              {"size", size(geo.width * s, geo.height * s)},
              {"position", point(geo.x * s, geo.y * s)},
              {"scaleFactor", static_cast<double>(s)},
              {"workArea", Json{{"position", point(work.x * s, work.y * s)}, {"size", size(work.width * s, work.height * s)}}}};
}

GdkDisplay* display_of(View& v) { return gtk_widget_get_display(v.window); }

// A position or size argument: the plain object, or one tagged "Logical" or "Physical"; the
// values in logical pixels.
std::pair<double, double> logical(OpCall& c, View& v, const char* a, const char* b) {
  // Callers may leave out the `value` wrapper; the fallback is then read as the object itself.
  const Json& value = c.args.has("value") ? c.args.json("value") : c.args.value();
  const Json* obj = &value;
  // An untagged object counts as physical. At a scale of 2, a width of 1600 gives 800, both plain
  // and under "Physical"; under "Logical" it stays 1600.
  double divisor = scale(v);
  // A tag is recognised by shape: exactly one member that is itself an object.
  // {"width":800,"height":600} has two members with plain numbers, so it passes through untouched.
  if (obj->is_object() && obj->size() == 1 && obj->begin().value().is_object()) {
    if (obj->begin().key() == "Logical") divisor = 1;
    else if (obj->begin().key() != "Physical") c.args.fail("value", "unknown variant `" + obj->begin().key() + "`");
    obj = &obj->begin().value();
  }
  // This relies on args.fail not returning, because the iterator is dereferenced right after the
  // check.
  auto num = [&](const char* k) {
    auto it = obj->find(k);
    if (it == obj->end() || !it->is_number()) c.args.fail("value", std::string("missing field `") + k + "`");
    return it->get<double>() / divisor;
  };
  // This has to run before num is called, since num looks up keys and needs an object to search.
  if (!obj->is_object()) c.args.fail("value", "invalid type, expected a position or size");
  return {num(a), num(b)};
}

// The window named by `label`, else the caller.
View& target(OpCall& c) { return c.impl.caller_or(c.args, c.caller); }

// The words true and false are already JSON text, so they need no json_reply. Callers also pass
// flag tests such as state(v) & GDK_WINDOW_STATE_MAXIMIZED, where a nonzero result becomes true.
app::Reply flag(bool b) { return std::string(b ? "true" : "false"); }

// Each entry pairs the name a page calls with a handler that captures nothing and works only from
// its OpCall. Apart from get_all_windows, every handler starts by resolving its window through
// target().
const std::vector<OpEntry> kWindowOps = {
    // Queries.
    {"is_visible", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_widget_get_visible(v.window)); }},
    {"is_focused", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_window_is_active(win(v))); }},
    {"is_enabled", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_widget_get_sensitive(v.window)); }},
    {"is_closable", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_window_get_deletable(win(v))); }},
    {"is_decorated", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_window_get_decorated(win(v))); }},
    {"is_resizable", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(gtk_window_get_resizable(win(v))); }},
    // The window system offers maximising and minimising for decorated, ordinary windows; a
    // fixed-size window cannot be maximised.
    {"is_maximizable", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       return flag(gtk_window_get_resizable(win(v)) && gtk_window_get_decorated(win(v)));
     }},
    {"is_minimizable", [](OpCall& c) -> app::Reply {
       // Decoration alone is not enough: a decorated window with a dialog or utility type hint
       // answers false.
       View& v = target(c);
       return flag(gtk_window_get_decorated(win(v)) &&
                   gtk_window_get_type_hint(win(v)) == GDK_WINDOW_TYPE_HINT_NORMAL);
     }},
    {"is_maximized", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(state(v) & GDK_WINDOW_STATE_MAXIMIZED); }},
    {"is_minimized", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(state(v) & GDK_WINDOW_STATE_ICONIFIED); }},
    {"is_fullscreen", [](OpCall& c) -> app::Reply { View& v = target(c); return flag(state(v) & GDK_WINDOW_STATE_FULLSCREEN); }},
    {"is_always_on_top", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // The window system's word once the window is shown, else what the window asked for.
       if (gtk_widget_get_realized(v.window) && gtk_widget_get_visible(v.window))
         return flag((state(v) & GDK_WINDOW_STATE_ABOVE) || v.keep_above);
       // Without a shown window there is no current state to ask for, so only the stored wish
       // counts. In the branch above either source is enough, so a wish the window manager has not
       // reported yet still answers true.
       return flag(v.keep_above);
     }},
    {"title", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // GTK returns null for a window that was never given a title; the page gets an empty
       // string.
       const char* t = gtk_window_get_title(win(v));
       return json_reply(Json(t ? t : ""));
     }},
    {"theme", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // The palette the window shows: dark when its theme background is darker than mid-grey.
       GdkRGBA bg{1, 1, 1, 1};
       GtkStyleContext* style = gtk_widget_get_style_context(v.window);
       // A theme need not define this colour. White is then set again, so the answer falls back to
       // "light" whatever the failed lookup left in bg.
       if (!gtk_style_context_lookup_color(style, "theme_bg_color", &bg)) bg = GdkRGBA{1, 1, 1, 1};
       // The weights add up to 1 and follow how bright each primary looks: pure green gives 0.7152
       // and counts as light, pure blue gives 0.0722 and counts as dark.
       const double luminance = 0.2126 * bg.red + 0.7152 * bg.green + 0.0722 * bg.blue;
       return json_reply(Json(luminance < 0.5 ? "dark" : "light"));
     }},
    {"scale_factor", [](OpCall& c) -> app::Reply { View& v = target(c); return json_reply(Json(static_cast<double>(scale(v)))); }},
    {"inner_size", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       int w = 0, h = 0;
       // This size leaves out the frame drawn by the window manager; outer_size includes it.
       gtk_window_get_size(win(v), &w, &h);
       return json_reply(size(w * scale(v), h * scale(v)));
     }},
    {"outer_size", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       const auto r = frame(v);
       return json_reply(size(r.width * scale(v), r.height * scale(v)));
     }},
    {"outer_position", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       const auto r = frame(v);
       return json_reply(point(r.x * scale(v), r.y * scale(v)));
     }},
    {"inner_position", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       int x = 0, y = 0;
       // The origin is the top left corner of the content in root coordinates, inside any frame.
       // It means something only while the window is shown, so a hidden one reports the position
       // GTK remembers.
       if (GdkWindow* gw = gtk_widget_get_window(v.window); gw && gtk_widget_get_visible(v.window))
         gdk_window_get_origin(gw, &x, &y);
       else
         gtk_window_get_position(win(v), &x, &y);
       return json_reply(point(x * scale(v), y * scale(v)));
     }},
    {"cursor_position", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(v)));
       int x = 0, y = 0;
       gdk_device_get_position(pointer, nullptr, &x, &y);
       // The pointer position is scaled by the target window's factor, whichever monitor the
       // pointer is on. The casts select the double overload of point.
       return json_reply(point(static_cast<double>(x * scale(v)), static_cast<double>(y * scale(v))));
     }},
    {"current_monitor", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GdkWindow* gw = gtk_widget_get_window(v.window);
       GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display_of(v), gw) : nullptr;
       // With no GdkWindow to ask about, the centre of the frame decides: a window of 800x600 at
       // 100,100 is looked up at 500,400.
       if (m == nullptr) {
         const auto r = frame(v);
         m = gdk_display_get_monitor_at_point(display_of(v), r.x + r.width / 2, r.y + r.height / 2);
       }
       return json_reply(monitor_json(m));
     }},
    {"primary_monitor", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GdkMonitor* m = gdk_display_get_primary_monitor(display_of(v));
       // A display may name no primary monitor. The first one then stands in, and the reply is
       // null only when there is no monitor at all.
       if (m == nullptr && gdk_display_get_n_monitors(display_of(v)) > 0) m = gdk_display_get_monitor(display_of(v), 0);
       return json_reply(monitor_json(m));
     }},
    {"available_monitors", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       Json out = Json::array();
       for (int i = 0; i < gdk_display_get_n_monitors(display_of(v)); ++i)
         out.push_back(monitor_json(gdk_display_get_monitor(display_of(v), i)));
       return json_reply(out);
     }},
    {"monitor_from_point", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       const double x = c.args.number("x"), y = c.args.number("y");
       // The point is in physical pixels; none when no monitor holds it.
       for (int i = 0; i < gdk_display_get_n_monitors(display_of(v)); ++i) {
         GdkMonitor* m = gdk_display_get_monitor(display_of(v), i);
         GdkRectangle g;
         gdk_monitor_get_geometry(m, &g);
         const int s = gdk_monitor_get_scale_factor(m);
         // The right and bottom edges are exclusive, so neighbours never both claim a point: a
         // monitor 1920 wide at x 0 with scale 1 holds 1919, and 1920 belongs to the next one.
         if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s)
           return json_reply(monitor_json(m));
       }
       return null_reply();
     }},
    {"get_all_windows", [](OpCall& c) -> app::Reply {
       Json out = Json::array();
       // This lists the labels of all views the shell holds, hidden windows included, and ignores
       // `label`.
       for (const auto& [label, v] : c.impl.views) out.push_back(label);
       return json_reply(out);
     }},
    // What the window system knows the window's program as (its class), and the identifier it
    // knows the window itself by.
    {"activity_name", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       (void)v;
       // The class belongs to the process, so the answer is the same for every window. The program
       // name covers a class that was never set.
       const char* cls = gdk_get_program_class();
       return json_reply(Json(cls ? cls : g_get_prgname()));
     }},
    {"scene_identifier", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GdkWindow* gw = gtk_widget_get_window(v.window);
       // GDK_WINDOW_XID is valid only for an X11 window, so both checks must come first. Under
       // Wayland, or before the window is realized, there is no identifier to give.
       if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return fail("the window is not shown");
       return json_reply(Json(std::to_string(GDK_WINDOW_XID(gw))));
     }},
    // Changes.
    {"show", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       gtk_widget_show(v.window);
       return null_reply();
     }},
    {"hide", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // Hiding keeps the widget and its View alive, so `show` can bring the same window back.
       gtk_widget_hide(v.window);
       return null_reply();
     }},
    {"set_focus", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // Presenting also shows a hidden window and restores a minimized one. A window that refuses
       // focus is left as it is.
       if (gtk_window_get_accept_focus(win(v))) gtk_window_present(win(v));
       return null_reply();
     }},
    {"unminimize", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       gtk_window_deiconify(win(v));
       return null_reply();
     }},
    {"internal_toggle_maximize", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // Maximizing needs the same two properties that is_maximizable reports. Restoring needs
       // only a resizable window, so one that lost its decorations while maximized can still be
       // restored.
       if (!gtk_window_get_resizable(win(v))) return null_reply();
       if (state(v) & GDK_WINDOW_STATE_MAXIMIZED)
         gtk_window_unmaximize(win(v));
       else if (gtk_window_get_decorated(win(v)))
         gtk_window_maximize(win(v));
       return null_reply();
     }},
    {"set_size", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       auto [w, h] = logical(c, v, "width", "height");
       // The limit applies to logical pixels, after the division: at a scale of 2 a physical width
       // of 1 becomes 0.5 and is refused. GTK accepts only positive sizes.
       if (w < 1 || h < 1) c.args.fail("value", "a size needs a width and a height of at least 1");
       // Halves round away from zero: a physical width of 1601 at a scale of 2 is 800.5 and
       // becomes 801.
       gtk_window_resize(win(v), static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
       return null_reply();
     }},
    {"set_position", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       // There is no lower limit as in set_size, because a monitor left of or above the origin has
       // negative coordinates.
       auto [x, y] = logical(c, v, "x", "y");
       gtk_window_move(win(v), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
       return null_reply();
     }},
    {"start_dragging", [](OpCall& c) -> app::Reply {
       View& v = target(c);
       GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(v)));
       int x = 0, y = 0;
       gdk_device_get_position(pointer, nullptr, &x, &y);
       // The drag wants root coordinates in logical pixels, so x and y are not scaled here. Button
       // 1 is the primary button, whose release ends the move. The request comes from a page and
       // carries no GDK event, hence the current time.
       gtk_window_begin_move_drag(win(v), 1, x, y, GDK_CURRENT_TIME);
       return null_reply();
     }},
};

}  // namespace

// The table is filled during static initialisation, so another file's static initialiser must not
// call this.
const std::vector<OpEntry>& window_ops() { return kWindowOps; }

}  // namespace shell
