#!/usr/bin/env python3
"""Stand-ins for the desktop session on a private bus: a StatusNotifierWatcher that is also the
tray host, and a notification server.

The host acts on the icon's label (XAyatanaLabel) so that a page test can drive it:
  "activate:X,Y"  calls Activate(X, Y) on the item (a left click released there);
  "key:KEYS"      presses KEYS with xdotool in the focused window;
  "click:B"       clicks mouse button B with xdotool where the pointer is;
  "menu:ID"       clicks the icon menu's entry with that id through dbusmenu.
Anything after a "#" in the label is ignored, so the same request can be repeated.
The notification server records every Notify call; a notice whose body ends in "[auto:ACTION]"
is answered at once with ActionInvoked(id, ACTION)."""
import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        owner = service if service.startswith(":") else bus.get_name_owner(service)
        path = "/StatusNotifierItem"
        self.items.append((owner, path))
        bus.add_signal_receiver(
            lambda label, guide: self.on_label(owner, path, str(label)),
            signal_name="XAyatanaNewLabel", dbus_interface="org.kde.StatusNotifierItem",
            bus_name=owner, path=path)
        print("host: registered", service, flush=True)

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    def on_label(self, owner, path, label):
        request = label.split("#", 1)[0]
        print("host: label", label, flush=True)
        item = bus.get_object(owner, path)
        if request.startswith("activate:"):
            x, y = request[len("activate:"):].split(",")
            item.Activate(int(x), int(y), dbus_interface="org.kde.StatusNotifierItem",
                          reply_handler=lambda: None, error_handler=print)
        elif request.startswith("key:"):
            subprocess.run(["xdotool", "key", "--clearmodifiers", request[len("key:"):]], check=False)
        elif request.startswith("click:"):
            subprocess.run(["xdotool", "click", request[len("click:"):]], check=False)
        elif request.startswith("menu:"):
            wanted = request[len("menu:"):]
            menu = bus.get_object(owner, "/MenuBar")
            _, layout = menu.GetLayout(0, -1, ["label"], dbus_interface="com.canonical.dbusmenu")
            labels = {"open": "Open Quillmore", "quit": "Quit Quillmore"}
            for child in layout[2]:
                cid, props, _ = child
                if str(props.get("label", "")) == labels.get(wanted, wanted):
                    menu.Event(cid, "clicked", dbus.String("", variant_level=1), 0,
                               dbus_interface="com.canonical.dbusmenu")


class Notifications(dbus.service.Object):
    IFACE = "org.freedesktop.Notifications"

    def __init__(self):
        self.name = dbus.service.BusName(self.IFACE, bus)
        super().__init__(self.name, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "sound"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quillmore", "1", "1.2")

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = self.next_id
        self.next_id += 1
        print("notify:", nid, summary, "|", body, "|", list(actions), flush=True)
        if body.endswith("]") and "[auto:" in body:
            action = body[body.rindex("[auto:") + 6:-1]
            GLib.timeout_add(50, lambda: (self.ActionInvoked(nid, action), False)[1])
        return nid

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, nid):
        print("close:", nid, flush=True)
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
    print("ready", flush=True)
    sys.stdout.flush()
    GLib.MainLoop().run()
