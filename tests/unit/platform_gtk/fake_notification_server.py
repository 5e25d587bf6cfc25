#!/usr/bin/python3
# A stand-in for the desktop's notification service on the test's session bus: it owns
# org.freedesktop.Notifications, answers like a real server and writes one line per call
# to the file named on its command line, and one "shown|id|summary|body|actions" line per shown
# notification. With --markup it says it reads markup in bodies, as many servers do. "ready" on
# standard output once the name is owned. A test activates a
# notification's action through TEST_INTERFACE's Invoke, which sends ActionInvoked.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST_INTERFACE = "org.plumora.FakeNotifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log, markup):
        super().__init__(bus, PATH)
        self.log = log
        self.markup = markup
        self.next_id = 1

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.log.write("notify|%s|%s|%s\n" % (app, summary, body))
        self.next_id += 1
        self.log.write("shown|%d|%s|%s|%s\n" % (self.next_id - 1, summary, body, ",".join(actions)))
        return self.next_id - 1

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(TEST_INTERFACE, in_signature="us", out_signature="")
    def Invoke(self, notification_id, action_key):
        self.ActionInvoked(notification_id, action_key)

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.log.write("close|%d\n" % notification_id)

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"] + (["body-markup"] if self.markup else [])

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "plumora-tests", "1", "1.2")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    log = open(sys.argv[1], "a", buffering=1)
    markup = "--markup" in sys.argv[2:]
    bus = dbus.SessionBus()
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    server = Server(bus, log, markup)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
