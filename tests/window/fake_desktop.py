#!/usr/bin/env python3
"""The desktop's services on a private session bus, as a window test needs them: a notification
service (org.freedesktop.Notifications) and a session manager (org.gnome.SessionManager) that
record each call as one JSON line in RECORD ({interface, method, args, sender, reply}) and answer
as the real ones do. Notification ids and inhibit cookies count from 1 each.

Prints "ready" once it owns its names. A line "invoke ID ACTION" on standard input makes the
notification service say that the user chose ACTION ("default" for a click on the notification
itself) of notification ID.

Usage: fake_desktop.py RECORD SERVICE... (SERVICE: notifications, session-manager)
"""

import collections
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications", """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>""")

SESSION_MANAGER = ("org.gnome.SessionManager", "/org/gnome/SessionManager", """
<node><interface name="org.gnome.SessionManager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method>
  <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  <method name="RegisterClient">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
  </method>
</interface></node>""")

SERVICES = {"notifications": NOTIFICATIONS, "session-manager": SESSION_MANAGER}


class FakeDesktop:
    def __init__(self, record_path, services):
        self.record = open(record_path, "a", encoding="utf-8")
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.counters = collections.Counter()
        self.inhibitors = {}  # cookie -> flags
        for name in services:
            bus_name, path, xml = SERVICES[name]
            interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
            self.bus.register_object(path, interface, self.call, None, None)
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (bus_name, 4)), None,
                                       Gio.DBusCallFlags.NONE, -1, None)
            if reply.unpack()[0] != 1:
                raise SystemExit(f"could not own {bus_name}")

    def note(self, **fields):
        self.record.write(json.dumps(fields, ensure_ascii=False) + "\n")
        self.record.flush()

    def new_id(self, kind):
        self.counters[kind] += 1
        return self.counters[kind]

    def call(self, _bus, sender, _path, interface, method, parameters, invocation):
        args = parameters.unpack()
        reply = None
        if method == "Notify":
            reply = GLib.Variant("(u)", (self.new_id("notification"),))
        elif method == "GetCapabilities":
            reply = GLib.Variant("(as)", (["actions", "body"],))
        elif method == "GetServerInformation":
            reply = GLib.Variant("(ssss)", ("fake", "kalvoro tests", "1", "1.2"))
        elif method == "Inhibit":
            cookie = self.new_id("cookie")
            self.inhibitors[cookie] = args[3]
            reply = GLib.Variant("(u)", (cookie,))
        elif method == "Uninhibit":
            self.inhibitors.pop(args[0], None)
        elif method == "IsInhibited":
            reply = GLib.Variant("(b)", (any(f & args[0] for f in self.inhibitors.values()),))
        elif method == "RegisterClient":
            reply = GLib.Variant("(o)", (f"/org/gnome/SessionManager/Client{self.new_id('client')}",))
        self.note(interface=interface, method=method, args=args, sender=sender,
                  reply=reply.unpack()[0] if reply is not None else None)
        invocation.return_value(reply)

    def command(self, line):
        words = line.rstrip("\n").split(" ", 2)
        if len(words) == 3 and words[0] == "invoke":
            self.bus.emit_signal(None, NOTIFICATIONS[1], NOTIFICATIONS[0], "ActionInvoked",
                                 GLib.Variant("(us)", (int(words[1]), words[2])))
            self.bus.flush_sync(None)
            print("invoked", flush=True)


def main():
    desktop = FakeDesktop(sys.argv[1], sys.argv[2:])
    loop = GLib.MainLoop()

    def on_input(stream, _condition):
        line = stream.readline()
        if not line:
            loop.quit()
            return False
        desktop.command(line)
        return True
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
