#!/usr/bin/python3
"""A StatusNotifierItem watcher and host on the session bus, as desktop trays use it (the
panels that host icons over D-Bus instead of XEmbed), for tests of tray icons.

It owns org.kde.StatusNotifierWatcher, says a host is registered, records the items that
register, and calls them as a host does when the user clicks. Run it on the test's own
session bus (DBUS_SESSION_BUS_ADDRESS) before the application makes its icon. It prints one
JSON object per line on standard output:
    {"event": "ready"}                               it owns the watcher's name
    {"event": "item", "service": S, "path": P, "pid": N}
                                                     an item registered (N: its process)
    {"event": "tooltip", "service": S, "pid": N, "title": T}
                                                     an item's tooltip title, read when it
                                                     registers and at each NewToolTip signal,
                                                     reported when it differs from the last
and answers each command read from standard input with one line {"ok": true, ...} or
{"ok": false, "error": TEXT}:
    activate                a left click (Activate)
    context                 a right click (ContextMenu)
    props                   {"props": the item's properties}
    menu                    {"items": [[id, label, enabled], ...]}: the exported menu's top level
    click LABEL             chooses the menu item with that label, as a host does
It ends at the end of its input. Every call to the item is bounded in time.
"""
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"
CALL_TIMEOUT = 20.0

# Toolkits read the watcher's properties through an introspected proxy, so the description
# lists them; dbus-python describes methods and signals only.
INTROSPECTION = f"""<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="{WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="{PROPERTIES}">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/>
      <arg type="a{{sv}}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""


def say(**fields):
    print(json.dumps(fields), flush=True)


def plain(value):
    """D-Bus values as JSON-able Python values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        if isinstance(value, dbus.Array) and value.signature == "y":
            return len(value)  # image bytes: their count is enough
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def process_id(bus, service):
    return int(bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                 (service,), timeout=CALL_TIMEOUT))


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []  # (service, path)
        self.tooltips = []  # one follower per item, kept alive with the watcher

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The argument is a bus name (the item at the usual path) or a path on the sender.
        if service.startswith("/"):
            item = (str(sender), str(service))
        else:
            item = (str(service), "/StatusNotifierItem")
        if item in self.items:
            return
        self.items.append(item)
        self.StatusNotifierItemRegistered(f"{item[0]}{item[1]}")
        pid = process_id(self.bus, item[0])
        say(event="item", service=item[0], path=item[1], pid=pid)
        self.tooltips.append(Tooltips(self.bus, *item, pid))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems":
                dbus.Array([f"{s}{p}" for s, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties() if interface in ("", WATCHER) else {}

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION


class Tooltips:
    """Follows one item's tooltip title as a host does: on its NewToolTip signal."""

    def __init__(self, bus, service, path, pid):
        self.bus, self.service, self.path, self.pid = bus, service, path, pid
        self.title = None
        bus.add_signal_receiver(self.read, signal_name="NewToolTip", dbus_interface=ITEM,
                                bus_name=service, path=path)
        # Read once the registration has been answered: the item may wait for the answer.
        GLib.idle_add(self.read)

    def read(self, *_):
        try:
            value = self.bus.get_object(self.service, self.path, introspect=False).Get(
                ITEM, "ToolTip", dbus_interface=PROPERTIES, timeout=CALL_TIMEOUT)
        except dbus.DBusException:
            return False  # the item has gone or has no tooltip: nothing to report
        title = str(value[2])  # (icon name, icon images, title, text)
        if title != self.title:
            self.title = title
            say(event="tooltip", service=self.service, pid=self.pid, title=title)
        return False


class Host:
    def __init__(self, bus, watcher):
        self.bus = bus
        self.watcher = watcher

    def item(self):
        if not self.watcher.items:
            raise RuntimeError("no item has registered")
        service, path = self.watcher.items[-1]
        return self.bus.get_object(service, path, introspect=False)

    def menu(self):
        item = self.item()
        path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES, timeout=CALL_TIMEOUT)
        return self.bus.get_object(item.bus_name, path, introspect=False)

    def entries(self):
        menu = self.menu()
        menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU, timeout=CALL_TIMEOUT)
        _, (_, _, children) = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1),
                                             dbus.Array([], signature="s"),
                                             dbus_interface=MENU, timeout=CALL_TIMEOUT)
        out = []
        for child_id, props, _ in children:
            if props.get("type") == "separator" or not props.get("visible", True):
                continue
            # Labels mark a mnemonic with "_" (the toolkit's "&"); none is set here.
            out.append([int(child_id), str(props.get("label", "")),
                        bool(props.get("enabled", True))])
        return out

    def run(self, line):
        command, _, arg = line.partition(" ")
        if command == "activate":
            self.item().Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM,
                                 timeout=CALL_TIMEOUT)
            return {}
        if command == "context":
            self.item().ContextMenu(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM,
                                    timeout=CALL_TIMEOUT)
            return {}
        if command == "props":
            return {"props": plain(self.item().GetAll(ITEM, dbus_interface=PROPERTIES,
                                                      timeout=CALL_TIMEOUT))}
        if command == "menu":
            return {"items": self.entries()}
        if command == "click":
            matches = [e for e in self.entries() if e[1] == arg]
            if len(matches) != 1:
                raise RuntimeError(f"{len(matches)} menu items are labelled {arg!r}")
            self.menu().Event(dbus.Int32(matches[0][0]), "clicked",
                              dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                              dbus_interface=MENU, timeout=CALL_TIMEOUT)
            return {}
        raise RuntimeError(f"unknown command {command!r}")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    host = Host(bus, watcher)
    loop = GLib.MainLoop()
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("another watcher owns the name", file=sys.stderr)
        return 1
    say(event="ready")

    pending = bytearray()

    # Read from the descriptor itself: a buffered reader would keep lines the watch never
    # reports again.
    def on_input(fd, _condition):
        chunk = os.read(fd, 4096)
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            try:
                say(ok=True, **host.run(line.decode().strip()))
            except (dbus.DBusException, RuntimeError, KeyError, ValueError) as e:
                say(ok=False, error=str(e))
        if not chunk:
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
