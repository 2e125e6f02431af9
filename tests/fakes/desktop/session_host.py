#!/usr/bin/env python3
"""Stand-ins for the desktop session on a private bus: a StatusNotifierWatcher that is also the
tray host, and a notification server.

The host acts on an icon's label (XAyatanaLabel) so that a page test can drive it; each request
acts on the icon whose label changed:
  "activate:X,Y"  calls Activate(X, Y) on the item (a left click released there);
  "middle:X,Y"    calls SecondaryActivate(X, Y) (a middle click);
  "key:KEYS"      presses KEYS (xdotool's key names, blank-separated, one after another) with
                  xdotool in the focused window;
  "click:B"       clicks mouse button B with xdotool where the pointer is;
  "move:X,Y"      moves the pointer to X,Y of the focused window;
  "ctrlclick"     clicks mouse button 1 where the pointer is with Ctrl held;
  "menu:ID"       clicks the icon menu's entry with that id ("open", "quit") or label through
                  dbusmenu (a submenu's entry as "Submenu/Entry");
  "icon:NAME"     reads the pixels of the application's own icon (the first registered) and
                  prints whether they read on a dark and on a light panel: "host: icon NAME reads
                  on dark and light" (or "... lost on dark" etc.), then clicks (Activate 0,0) the
                  icon that asked, so that its page knows the reading is done;
  "run:PROGRAM ARGS"  runs `quillmore` or `tamberly` (beside $TAMBERLY_PROGRAM) and prints
                  "host: exited PROGRAM STATUS" when it ends;
  "window:TITLE"  opens a plain window of another program titled TITLE;
  "clock:skip"    sends SIGUSR2 to the icon's process when it is the test build of the
                  application (tamberly_test_app), whose secrets broker clock then moves 301 s
                  ahead, and prints "host: clock skipped" (any other program is left alone and
                  "host: clock refused" printed).
Anything after a "#" in the label is ignored, so the same request can be repeated. Every status
change of an item prints "host: status STATUS".
The notification server records every Notify call; a notice whose body ends in "[auto:ACTION]"
is answered at once with ActionInvoked(id, ACTION). A notice whose body ends in "[hold]" gets no
answer ("notify held: ID SUMMARY" is printed) until the page asks for one through the label:
  "notify:held"    clicks (Activate 0,0) the icon that asked once a held Notify has arrived (at
                   once when one is held already);
  "notify:answer"  answers every held Notify with its id, then clicks the icon that asked;
  "notify:refuse"  answers every held Notify with the error "no room for the notice", then
                   clicks the icon that asked."""
import os
import re
import signal
import subprocess
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
windows = []


def say(*words):
    print(*words, flush=True)


def icon_reads(owner, path):
    """Whether the icon's pixels stand out on a black and on a white panel."""
    props = bus.get_object(owner, path)
    pixmaps = props.Get("org.kde.StatusNotifierItem", "IconPixmap", dbus_interface="org.freedesktop.DBus.Properties")
    if not pixmaps:
        return False, False
    w, h, data = pixmaps[0]
    data = bytes(data)
    figure = on_dark = on_light = 0
    for i in range(0, len(data), 4):
        a, r, g, b = data[i] / 255, data[i + 1], data[i + 2], data[i + 3]
        figure += a >= 0.5
        lum = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
        # Laid over the panel, the pixel differs from it by a third of the range or more.
        on_dark += lum * a >= 1 / 3
        on_light += 1 - (lum * a + 1 - a) >= 1 / 3
    # The figure shows on both: a good share of its size stands out from each panel.
    return figure > 0 and on_dark >= figure * 0.2, figure > 0 and on_light >= figure * 0.2


def click_entry(owner, menu_path, wanted):
    menu = bus.get_object(owner, menu_path)
    _, layout = menu.GetLayout(0, -1, ["label"], dbus_interface="com.canonical.dbusmenu")
    labels = {"open": "Open Quillmore", "quit": "Quit Quillmore"}
    steps = [labels.get(wanted, wanted)] if "/" not in wanted else wanted.split("/")
    children = layout[2]
    for depth, step in enumerate(steps):
        for child in children:
            cid, props, sub = child
            if str(props.get("label", "")) == step:
                if depth == len(steps) - 1:
                    menu.Event(cid, "clicked", dbus.String("", variant_level=1), 0,
                               dbus_interface="com.canonical.dbusmenu")
                    return
                children = sub
                break


def skip_clock(owner):
    """SIGUSR2 to the process behind `owner`, only when it is the application's test build: the
    program itself has no handler for it, and the signal would end it."""
    bus_object = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    pid = int(bus_object.GetConnectionUnixProcessID(owner, dbus_interface="org.freedesktop.DBus"))
    try:
        program = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        program = ""
    if program != "tamberly_test_app":
        say("host: clock refused")
        return
    os.kill(pid, signal.SIGUSR2)
    say("host: clock skipped")


def run_program(words):
    here = os.path.dirname(os.environ.get("TAMBERLY_PROGRAM", ""))
    program = os.path.join(here, words[0])
    try:
        code = subprocess.run([program] + words[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=120).returncode
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        code = str(e)
    say("host: exited", words[0], code)


def open_window(title):
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk
    window = Gtk.Window(title=title)
    window.set_default_size(200, 120)
    window.show_all()
    windows.append(window)


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")
        self.items = []
        self.acted = {}

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item registers by its bus name (at the usual path) or by its object path.
        if service.startswith("/"):
            owner, path = sender, service
        else:
            owner = service if service.startswith(":") else bus.get_name_owner(service)
            path = "/StatusNotifierItem"
        if (owner, path) in self.items:
            return
        self.items.append((owner, path))
        bus.add_signal_receiver(
            lambda label, guide: self.on_label(owner, path, str(label)),
            signal_name="XAyatanaNewLabel", dbus_interface="org.kde.StatusNotifierItem",
            bus_name=owner, path=path)
        bus.add_signal_receiver(
            lambda status: say("host: status", str(status)),
            signal_name="NewStatus", dbus_interface="org.kde.StatusNotifierItem",
            bus_name=owner, path=path)
        say("host: registered", service)
        # A label given before the item registered is acted on now.
        try:
            label = bus.get_object(owner, path).Get("org.kde.StatusNotifierItem", "XAyatanaLabel",
                                                    dbus_interface="org.freedesktop.DBus.Properties")
            if str(label):
                self.on_label(owner, path, str(label))
        except dbus.DBusException:
            pass

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    def on_label(self, owner, path, label):
        # Each request once, however it arrived.
        if self.acted.get((owner, path)) == label:
            return
        self.acted[(owner, path)] = label
        request = label.split("#", 1)[0]
        say("host: label", label)
        item = bus.get_object(owner, path)
        if request.startswith("activate:") or request.startswith("middle:"):
            x, y = request.split(":", 1)[1].split(",")
            method = item.Activate if request.startswith("activate:") else item.SecondaryActivate
            method(int(x), int(y), dbus_interface="org.kde.StatusNotifierItem",
                   reply_handler=lambda: None, error_handler=print)
        elif request.startswith("key:"):
            subprocess.run(["xdotool", "key", "--clearmodifiers", *request[len("key:"):].split()], check=False)
        elif request.startswith("move:"):
            active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
            subprocess.run(["xdotool", "mousemove", "--window", active, *request[len("move:"):].split(",")], check=False)
        elif request == "ctrlclick":
            subprocess.run(["xdotool", "keydown", "ctrl", "click", "1", "keyup", "ctrl"], check=False)
        elif request.startswith("click:"):
            subprocess.run(["xdotool", "click", request[len("click:"):]], check=False)
        elif request.startswith("menu:"):
            menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                                 dbus_interface="org.freedesktop.DBus.Properties")
            click_entry(owner, str(menu_path), request[len("menu:"):])
        elif request.startswith("icon:"):
            dark, light = icon_reads(*self.items[0])
            name = request[len("icon:"):]
            if dark and light:
                say("host: icon", name, "reads on dark and light")
            else:
                say("host: icon", name, "lost on", "dark" if not dark else "light")
            item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem",
                          reply_handler=lambda: None, error_handler=print)
        elif request.startswith("run:"):
            threading.Thread(target=run_program, args=(request[len("run:"):].split(),), daemon=True).start()
        elif request == "clock:skip":
            skip_clock(owner)
        elif request in ("notify:held", "notify:answer", "notify:refuse"):
            click = lambda: item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem",
                                          reply_handler=lambda: None, error_handler=print)
            if request == "notify:held":
                notifications.when_held(click)
            else:
                notifications.release(request == "notify:answer")
                click()
        elif request.startswith("window:"):
            open_window(request[len("window:"):])
        elif request.startswith("minimize:"):
            # The window whose title is exactly the rest, minimised as the window manager would.
            title = "^" + re.escape(request[len("minimize:"):]) + "$"
            subprocess.run(["xdotool", "search", "--name", title, "windowminimize", "%@"], check=False)


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(self.name, "/org/freedesktop/Notifications")
        self.next_id = 1
        self.held = []  # (id, reply, error) of the Notify calls not answered yet
        self.held_waiters = []

    def when_held(self, then):
        if self.held:
            then()
        else:
            self.held_waiters.append(then)

    def release(self, answer):
        held, self.held = self.held, []
        for nid, reply, error in held:
            if answer:
                reply(dbus.UInt32(nid))
            else:
                error(dbus.DBusException("no room for the notice",
                                         name="org.freedesktop.Notifications.Error.NoRoom"))

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "sound"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quillmore", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout, reply, error):
        nid = self.next_id
        self.next_id += 1
        say("notify:", nid, summary, "|", body, "|", [str(a) for a in actions])
        if "sound-name" in hints:
            say("notify sound:", nid, str(hints["sound-name"]))
        if body.endswith("[hold]"):
            say("notify held:", nid, summary)
            self.held.append((nid, reply, error))
            waiters, self.held_waiters = self.held_waiters, []
            for then in waiters:
                then()
            return
        if body.endswith("]") and "[auto:" in body:
            action = body[body.rindex("[auto:") + 6:-1]
            GLib.timeout_add(50, lambda: (self.ActionInvoked(nid, action), False)[1])
        reply(dbus.UInt32(nid))

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, nid):
        say("close:", nid)
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


if __name__ == "__main__":
    watcher = Watcher()
    notifications = Notifications()
    say("ready")
    GLib.MainLoop().run()
