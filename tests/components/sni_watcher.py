"""A scripted StatusNotifierWatcher: waits for an item to register, reads it the way a tray host
does, left- and right-clicks it, reads its menu, chooses the entry labelled argv[1] and reports
everything as one JSON line. Then it reports the first menu property change and ends."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
loop = GLib.MainLoop()
choice = sys.argv[1]


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Struct):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte)):
        return int(value)
    return str(value)


def drive(service):
    item_object = bus.get_object(service, "/StatusNotifierItem")
    props = item_object.GetAll(ITEM, dbus_interface="org.freedesktop.DBus.Properties")
    pixmaps = [[int(w), int(h), [int(b) for b in data[:4]], len(data)]
               for (w, h, data) in props["IconPixmap"]]
    report = {
        "service": str(service),
        "id": str(props["Id"]),
        "category": str(props["Category"]),
        "status": str(props["Status"]),
        "tooltip": str(props["ToolTip"][2]),
        "item_is_menu": bool(props["ItemIsMenu"]),
        "menu_path": str(props["Menu"]),
        "pixmaps": pixmaps,
        "icon_name": str(props["IconName"]),
    }
    item = dbus.Interface(item_object, ITEM)
    item.Activate(10, 20)
    item.ContextMenu(10, 20)
    menu = dbus.Interface(bus.get_object(service, props["Menu"]), MENU)
    menu.AboutToShow(0)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = []
    for child in layout[2]:
        child_id, child_props, _ = child
        entry = {"id": int(child_id)}
        entry.update(plain(child_props))
        entries.append(entry)
    report["entries"] = entries
    target = next(e for e in entries if e.get("label") == choice)

    def updated(changed, removed):
        print(json.dumps({"updated": plain(changed)}), flush=True)
        loop.quit()

    bus.add_signal_receiver(updated, "ItemsPropertiesUpdated", MENU, service, props["Menu"])
    menu.Event(target["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    print(json.dumps(report), flush=True)
    return False


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierItem(self, service):
        GLib.idle_add(drive, service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass


name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
watcher = Watcher(bus, "/StatusNotifierWatcher")
print("watching", flush=True)
GLib.timeout_add_seconds(60, loop.quit)
loop.run()
