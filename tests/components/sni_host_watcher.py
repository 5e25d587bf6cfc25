"""A StatusNotifierWatcher whose panel comes and goes: it accepts items, answers
IsStatusNotifierHostRegistered and, for each line "host" or "no-host" on standard input, changes
that answer and sends the matching signal. Prints "registered <service>" for each item, and
"ok" after each line it has acted on."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
host = sys.argv[1] == "host"


class Watcher(dbus.service.Object):
    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        print("registered", service, flush=True)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(host),
                "ProtocolVersion": dbus.Int32(0)}[prop]

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostUnregistered(self):
        pass


def on_line(source, condition):
    global host
    line = sys.stdin.readline().strip()
    if not line:
        loop.quit()
        return False
    host = line == "host"
    if host:
        watcher.StatusNotifierHostRegistered()
    else:
        watcher.StatusNotifierHostUnregistered()
    print("ok", flush=True)
    return True


name = dbus.service.BusName(NAME, bus, do_not_queue=True)
watcher = Watcher(bus, "/StatusNotifierWatcher")
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
print("watching", flush=True)
loop.run()
