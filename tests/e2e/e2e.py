#!/usr/bin/env python3
"""End-to-end scenarios: the real plumora-desktop against the fake front-end, each on a virtual
display and a session bus of its own, with its own home folder.

    e2e.py <scenario> --binary build/demo/bin/plumora-desktop --origin http://host:port

The program is driven only from outside: X11 (which windows are mapped, a close request), the
session bus (the tray item and its menu), files in the temporary home, its console lines and
what the fake front-end was asked for.
"""

import argparse
import contextlib
import ctypes
import functools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

HERE = Path(__file__).resolve().parent
FRONTEND = HERE.parent / "fixtures" / "frontend" / "server.py"
# A tray host: a StatusNotifierWatcher that writes each item registered with it to a file.
WATCHER = HERE.parent / "e2e_update" / "sni_watcher.py"
# A notification service that writes what it is asked to show, and sends actions on request.
NOTIFICATION_SERVER = HERE.parent / "unit" / "platform_gtk" / "fake_notification_server.py"
APP_ID = "com.plumora.desktop"
ICON_SIZES = (16, 24, 32, 48, 64, 256)
SPLASH_SIZE = (500, 384)
MAIN_SIZE = (1280, 800)
PATIENCE = 60  # seconds for anything that should happen "soon"


@functools.lru_cache(maxsize=None)
def xlib():
    """libX11, with the prototypes of the calls made here."""
    lib = ctypes.cdll.LoadLibrary("libX11.so.6")
    display, window = ctypes.c_void_p, ctypes.c_ulong
    lib.XOpenDisplay.restype = display
    lib.XCloseDisplay.argtypes = [display]
    lib.XFlush.argtypes = [display]
    lib.XDefaultRootWindow.restype = window
    lib.XDefaultRootWindow.argtypes = [display]
    lib.XCreateSimpleWindow.restype = window
    lib.XCreateSimpleWindow.argtypes = [display, window] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    lib.XDestroyWindow.argtypes = [display, window]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [display, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [display, window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    lib.XGetWindowProperty.argtypes = [
        display, window, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_void_p)]
    lib.XFree.argtypes = [ctypes.c_void_p]
    return lib


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, what, timeout=PATIENCE, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(interval)


class Lines:
    """A child process's output, collected line by line with the time each line came."""

    def __init__(self, stream, label):
        self.lines = []
        self.lock = threading.Lock()
        self.label = label
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def texts(self):
        with self.lock:
            return [text for _, text in self.lines]

    def timed(self, predicate):
        with self.lock:
            return [(at, text) for at, text in self.lines if predicate(text)]

    def text(self):
        return "".join(line + "\n" for line in self.texts())


class Session:
    """A temporary home, a virtual display and a private session bus."""

    def __init__(self, name, binary, origin):
        self.binary = binary
        self.origin = origin
        self.port = urlsplit(origin).port or 80
        self.root = Path(tempfile.mkdtemp(prefix=f"plumora-e2e-{name}-"))
        self.home = self.root / "home"
        self.config = self.home / ".config"
        self.data = self.home / ".local" / "share"
        self.cache = self.home / ".cache"
        self.runtime = self.root / "run"
        self.desktop_dir = self.home / "Desktop"
        for folder in (self.config, self.data, self.cache, self.desktop_dir):
            folder.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        self.children = []
        self.clients = []
        self.frontends = []
        self.keep = False
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "XDG_DATA_HOME": str(self.data),
            "XDG_CACHE_HOME": str(self.cache),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_DIRS": "/usr/local/share:/usr/share",
            "TMPDIR": str(self.root),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        self._start_display()
        self._start_bus()
        self._register_browser()

    # ---- display, bus and browser ----
    def _start_display(self):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten",
             "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.children.append(xvfb)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        check(number, "Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"

    def _start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.children.append(bus)
        address = bus.stdout.readline().decode().strip()
        check(address, "dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _register_browser(self):
        """A stand-in "system browser" that records every address it is asked to open."""
        self.opened_file = self.root / "opened.txt"
        recorder = self.root / "record-open.sh"
        recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        recorder.chmod(0o755)
        apps = self.data / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        schemes = ["http", "https", "mailto", "tel"]
        (apps / "plumora-test-browser.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Test browser\n"
            f"Exec={recorder} %u\nNoDisplay=true\n"
            "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n" +
            "".join(f"x-scheme-handler/{s}=plumora-test-browser.desktop\n" for s in schemes))

    def opened(self):
        if not self.opened_file.exists():
            return []
        return self.opened_file.read_text().splitlines()

    # ---- processes ----
    def start_frontend(self, *args):
        # The port is the build's; another run on this machine may hold it for a while.
        deadline = time.monotonic() + 3 * PATIENCE
        while True:
            proc = subprocess.Popen(
                [sys.executable, str(FRONTEND), "--port", str(self.port), *args],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
            lines = Lines(proc.stdout, "frontend")
            wait_until(lambda: any(t.startswith("listening") for t in lines.texts()) or
                       proc.poll() is not None, "the fake front-end to listen", timeout=30)
            if proc.poll() is None:
                break
            lines.thread.join(5)
            in_use = "Address already in use" in lines.text()
            check(in_use and time.monotonic() < deadline,
                  f"the fake front-end did not start on port {self.port}:\n{lines.text()}")
            time.sleep(2)
        self.children.append(proc)
        self.frontends.append(lines)
        return proc, lines

    def stop(self, proc, timeout=10):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def start_client(self, read_only_home=False):
        command = [str(self.binary)]
        if read_only_home:
            # The home as a read-only bind mount, in a mount namespace of the client's own; the
            # temporary and runtime folders stay writable.
            command = ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                       'mount --bind -o ro "$HOME" "$HOME" && exec "$0"', str(self.binary)]
        proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env, cwd=self.root)
        self.children.append(proc)
        client = Client(self, proc)
        self.clients.append(client)
        return client

    def start_tray_host(self):
        """A panel that shows tray icons; the items registered with it go to the file."""
        self.registered_file = self.root / "registered-items.txt"
        proc = subprocess.Popen([sys.executable, str(WATCHER), str(self.registered_file)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.children.append(proc)
        check(proc.stdout.readline().strip() == b"READY", "the tray host did not start")
        return proc

    def start_notification_server(self):
        """The desktop's notification service; what it shows goes to the file."""
        self.notifications_file = self.root / "notifications.log"
        proc = subprocess.Popen(["/usr/bin/python3", str(NOTIFICATION_SERVER),
                                 str(self.notifications_file)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.children.append(proc)
        check(proc.stdout.readline().strip() == b"ready", "the notification service did not start")
        return proc

    def shown_notifications(self):
        """(id, summary, body, actions) of each notification shown so far."""
        path = getattr(self, "notifications_file", None)
        if not path or not path.exists():
            return []
        shown = []
        for line in path.read_text().splitlines():
            if line.startswith("shown|"):
                _, number, summary, body, actions = line.split("|", 4)
                shown.append((int(number), summary, body, actions.split(",") if actions else []))
        return shown

    def invoke_notification_action(self, number, key):
        import dbus
        bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        server = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        dbus.Interface(server, "org.plumora.FakeNotifications").Invoke(dbus.UInt32(number), key)

    def open_files_with_recorder(self, *mime_types):
        """The stand-in browser opens files of these types too."""
        lines = "".join(f"{kind}=plumora-test-browser.desktop\n" for kind in mime_types)
        mimeapps = self.config / "mimeapps.list"
        mimeapps.write_text(mimeapps.read_text() + lines)
        entry = self.data / "applications" / "plumora-test-browser.desktop"
        entry.write_text(entry.read_text().replace(
            "MimeType=", "MimeType=" + "".join(f"{kind};" for kind in mime_types)))

    def registered_items(self):
        path = getattr(self, "registered_file", None)
        if not path or not path.exists():
            return []
        return path.read_text().splitlines()

    def close(self):
        for proc in reversed(self.children):
            self.stop(proc, timeout=5)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def describe(self):
        parts = [f"=== program run {i + 1}\n{c.describe()}" for i, c in enumerate(self.clients)]
        parts += [f"=== front-end {i + 1}\n{f.text()}" for i, f in enumerate(self.frontends)]
        return "\n".join(parts)

    # ---- X11 ----
    def visible_windows(self):
        """(id, width, height) of every mapped window titled with the product name."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^PlumoraOrvane$"],
                               capture_output=True, text=True, env=self.env)
        windows = []
        for wid in found.stdout.split():
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                                      capture_output=True, text=True, env=self.env).stdout
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if "WIDTH" in values:
                windows.append((wid, int(values["WIDTH"]), int(values["HEIGHT"])))
        return windows

    def record_x_events(self):
        """From now on, the windows the screen's root gets, moves, maps and unmaps, each with
        the time it came. Only listened to, so it does not slow the programs it watches."""
        proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.children.append(proc)
        self.x_lines = Lines(proc.stdout, "xev")
        # Recording once xev reports a window made after it started.
        def heard_probe():
            probe = self._make_window()
            time.sleep(0.05)
            return any(e[2] == probe for e in self.x_events())
        wait_until(heard_probe, "xev to listen", timeout=10)

    @contextlib.contextmanager
    def _x_display(self):
        display = xlib().XOpenDisplay(self.env["DISPLAY"].encode())
        check(display, "cannot open the virtual display")
        try:
            yield display
        finally:
            xlib().XCloseDisplay(display)

    def _make_window(self):
        with self._x_display() as display:
            window = xlib().XCreateSimpleWindow(display, xlib().XDefaultRootWindow(display), 0, 0,
                                                1, 1, 0, 0, 0)
            xlib().XDestroyWindow(display, window)
        return window

    def x_events(self):
        """(time, kind, window, position or None, size or None) of each recorded event. xev
        gives each event as a paragraph whose second line names the window it is about."""
        subject = re.compile(r"\bwindow (0x[0-9a-f]+)")
        place = re.compile(r"\((-?\d+),(-?\d+)\)")
        size = re.compile(r"width (\d+), height (\d+)")
        found, head = [], None
        for at, line in self.x_lines.timed(lambda _: True):
            if not line.startswith(" "):
                head = line.split(" ", 1)[0] if line else None
                continue
            named = subject.search(line)
            if head and named:
                pos, extent = place.search(line), size.search(line)
                found.append((at, head, int(named.group(1), 16),
                              (int(pos.group(1)), int(pos.group(2))) if pos else None,
                              (int(extent.group(1)), int(extent.group(2))) if extent else None))
            head = None
        return found

    def first_mapped_at(self, wid):
        """Where the window was when it was first mapped; None when it was not mapped."""
        at = None
        for _, kind, window, position, _ in self.x_events():
            if window != int(wid):
                continue
            if kind in ("CreateNotify", "ConfigureNotify") and position:
                at = position
            elif kind == "MapNotify":
                return at
        return None

    def window_position(self, wid):
        """(x, y) of the window on the screen."""
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(wid)],
                                  capture_output=True, text=True, env=self.env).stdout
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def window_property_32(self, wid, name):
        """The values of a window property of format 32 (each a C long), or None."""
        with self._x_display() as display:
            actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
            count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            atom = xlib().XInternAtom(display, name.encode(), 0)
            status = xlib().XGetWindowProperty(
                display, int(wid), atom, 0, 1 << 24, 0, 0, ctypes.byref(actual_type),
                ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(left),
                ctypes.byref(data))
            if status != 0 or not data.value:
                return None
            try:
                if actual_format.value != 32:
                    return None
                return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
            finally:
                xlib().XFree(data)

    def window_icon_sizes(self, wid):
        """The (width, height) of each image in the window's _NET_WM_ICON."""
        values, sizes = self.window_property_32(wid, "_NET_WM_ICON") or [], []
        while len(values) >= 2:
            width, height = values[0], values[1]
            sizes.append((width, height))
            values = values[2 + width * height:]
        return sizes

    def window_class(self, wid):
        """The (instance, class) pair of the window's WM_CLASS."""
        out = subprocess.run(["xprop", "-id", str(wid), "WM_CLASS"], capture_output=True,
                             text=True, env=self.env).stdout
        # WM_CLASS(STRING) = "instance", "class"
        values = [part.strip().strip('"') for part in out.split("=", 1)[-1].split(",")]
        return tuple(values) if len(values) == 2 else None

    def window_of_size(self, size):
        for wid, width, height in self.visible_windows():
            if (width, height) == size:
                return wid
        return None

    def splash_visible(self):
        return self.window_of_size(SPLASH_SIZE) is not None

    def main_visible(self):
        return self.window_of_size(MAIN_SIZE) is not None

    def request_close(self, wid):
        """What a window manager sends for the close button: WM_DELETE_WINDOW."""

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        with self._x_display() as display:
            event = Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = int(wid)
            event.xclient.message_type = xlib().XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = xlib().XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            xlib().XSendEvent(display, int(wid), 0, 0, ctypes.byref(event))
            xlib().XFlush(display)

    def close_main(self, hidden="main to hide on close"):
        """Closes "main" by its close button and waits until it is hidden. Closed only once the
        program has taken in its first finished page (the splash goes then): a page that
        finishes loading shows "main" again, also after a close."""
        main = wait_until(lambda: self.window_of_size(MAIN_SIZE), "main")
        wait_until(lambda: not self.splash_visible(), "the splash to go")
        self.request_close(main)
        wait_until(lambda: not self.main_visible(), hidden)


class HangUp:
    """Listens on the front-end's port and notes when each connection came. It hangs up on every
    connection at once, so that each load fails; or, with hold, keeps each one open and never
    answers, as a service in trouble does, and notes when the client gives it up."""

    def __init__(self, port, hold=False):
        import socket
        self.hold = hold
        # [accepted at, closed by the client at or None, request line and Host or None,
        #  request came at or None]
        self.connections = []
        self.lock = threading.Lock()
        self.sockets = []
        self.held = []
        self.closing = False
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            try:
                sock = socket.socket(family, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((host, port))
                sock.listen(16)
            except OSError:
                continue
            self.sockets.append(sock)
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()
        check(self.sockets, f"cannot listen on port {port}")

    def _serve(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            record = [time.monotonic(), None, None, None]
            with self.lock:
                self.connections.append(record)
                if self.hold:
                    self.held.append(conn)
            if self.hold:
                threading.Thread(target=self._hold, args=(conn, record), daemon=True).start()
            else:
                conn.close()

    def _hold(self, conn, record):
        """Reads what the client sends and answers nothing, until the client hangs up. Notes the
        request's line and Host header: the engine also opens connections it sends nothing on
        (ahead of a load), and may send a load's request on another connection than it opened."""
        head = b""
        try:
            while chunk := conn.recv(4096):
                if record[2] is None:
                    head += chunk
                    if b"\r\n\r\n" in head:
                        lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
                        host = next((line.split(":", 1)[1].strip() for line in lines[1:]
                                     if line.lower().startswith("host:")), None)
                        with self.lock:
                            record[2] = (" ".join(lines[0].split(" ")[:2]), host)
                            record[3] = time.monotonic()
        except OSError:
            pass
        with self.lock:
            if record[1] is None and not self.closing:
                record[1] = time.monotonic()

    def accepted(self):
        with self.lock:
            return [record[0] for record in self.connections]

    def since(self, start):
        """The connections since then, as seconds after it: (accepted, closed or None, request
        line and Host or None)."""
        with self.lock:
            return [(round(at - start, 1), closed and round(closed - start, 1), request)
                    for at, closed, request, _ in self.connections if at >= start]

    def closed_since(self, since):
        """When the client gave up each held connection it made since then (None: still open)."""
        with self.lock:
            return [closed for at, closed, _, _ in self.connections if at >= since]

    def requests(self, line=None):
        """When each request came (all, or those with this request line): (time, line, Host)."""
        with self.lock:
            found = [(at, *request) for _, _, request, at in self.connections if request]
        return sorted(r for r in found if line is None or r[1] == line)

    def bursts(self, gap=2.0, line=None):
        """When each group of connections began: the engine may connect more than once a load.
        With a request line: when each group of those requests began."""
        starts = []
        times = self.accepted() if line is None else [r[0] for r in self.requests(line)]
        for at in times:
            if not starts or at - last > gap:
                starts.append(at)
            last = at
        return starts

    def close(self):
        """Stops listening and hangs up on the connections it holds."""
        import socket
        for sock in self.sockets:
            # A close alone leaves the port listening while a thread waits in accept().
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        with self.lock:
            self.closing = True
            held, self.held = self.held, []
        for conn in held:
            try:
                conn.shutdown(socket.SHUT_RDWR)  # wakes the reader and tells the client
                conn.close()
            except OSError:
                pass


class Client:
    def __init__(self, session, proc):
        self.session = session
        self.proc = proc
        self.out = Lines(proc.stdout, "stdout")
        self.err = Lines(proc.stderr, "stderr")

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end")

    def describe(self):
        return f"--- stdout\n{self.out.text()}--- stderr\n{self.err.text()}"

    # ---- the tray, on the session bus ----
    def _bus(self):
        import dbus
        return dbus.bus.BusConnection(self.session.env["DBUS_SESSION_BUS_ADDRESS"])

    def tray_name(self):
        bus = self._bus()
        prefix = f"org.kde.StatusNotifierItem-{self.proc.pid}-"
        names = [str(n) for n in bus.list_names() if str(n).startswith(prefix)]
        return names[0] if names else None

    def tray_activate(self):
        import dbus
        name = wait_until(self.tray_name, "the tray item on the bus")
        item = self._bus().get_object(name, "/StatusNotifierItem")
        dbus.Interface(item, "org.kde.StatusNotifierItem").Activate(dbus.Int32(0), dbus.Int32(0))

    def tray_menu_click(self, label):
        import dbus
        name = wait_until(self.tray_name, "the tray item on the bus")
        bus = self._bus()
        item = bus.get_object(name, "/StatusNotifierItem")
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface="org.freedesktop.DBus.Properties")
        menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"))

        def find(node):
            item_id, props, children = node
            if str(props.get("label", "")).replace("_", "") == label:
                return int(item_id)
            for child in children:
                found = find(child)
                if found is not None:
                    return found
            return None

        item_id = find(layout)
        check(item_id is not None, f"no tray menu item {label!r}")
        menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(0))


def events(frontend_lines):
    return [t[len("event "):] for t in frontend_lines.texts() if t.startswith("event ")]


START_REQUEST = "GET /new-web/userlogin"


def start_page_requests(frontend_lines):
    return frontend_lines.timed(lambda t: t.startswith("request GET /new-web/userlogin"))


# ---- scenarios ----

def scenario_first_start(s):
    """Splash first, "main" once the login page finished; links leave for the system browser."""
    _, front = s.start_frontend("--auto", "external,mailto,window-open", "--start-delay", "10")
    s.record_x_events()
    client = s.start_client()
    splash = wait_until(lambda: s.window_of_size(SPLASH_SIZE), "the splash window")
    check(not events(front), "the login page had already loaded while the splash first showed")
    # Centred on the 1920 x 1080 screen from its first appearance, never at a corner first.
    first_at = s.first_mapped_at(splash)
    check(first_at == (710, 348), f"the splash was first mapped at {first_at}")
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    wait_until(lambda: not s.splash_visible(), "the splash window to go")
    check(s.main_visible(), "main is not shown after the login page finished")

    for step in ("external", "mailto", "window-open"):
        wait_until(lambda: f"links-still-here:{step}" in events(front),
                   f"the links page to stay after {step}")
    wait_until(lambda: len(s.opened()) >= 2, "two addresses opened in the system browser")
    time.sleep(1)
    check(s.opened() == ["https://www.example.com/plumora-course",
                         "https://www.example.org/plumora-popup"],
          f"system browser got {s.opened()}")
    check(s.main_visible(), "main went away")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_watchdog(s):
    """A front-end that takes every connection and never answers: reloads at 15 s and 30 s, the
    error page at 45 s. The error page counts down 30 s and asks for the start page once; that
    load is the watchdog's again, so the splash returns and the same cycle runs: reloads 15 s
    and 30 s after it, the error page at 45 s. The service sees the watchdog's pace of
    requests for the start page, never one a second. (The engine may also open a connection and
    send nothing on it, ahead of a load: loads are counted in requests.)"""
    hang = HangUp(s.port, hold=True)
    try:
        client = s.start_client()
        wait_until(s.splash_visible, "the splash window")
        first = wait_until(lambda: hang.bursts(line=START_REQUEST),
                           "the first request of the start page")[0]
        gave_up = watch_until_give_up(s, hang, first, "first")
        returned = wait_for_return(s, hang, gave_up, "the second cycle")
        gave_up = watch_until_give_up(s, hang, returned, "second")
        wait_for_return(s, hang, gave_up, "the third cycle")
        time.sleep(3)  # the return's own connections
        accepted, loads = hang.accepted(), hang.bursts(line=START_REQUEST)
        asked = hang.requests(START_REQUEST)
        span = accepted[-1] - first
        print(f"watchdog: {len(accepted)} connections, {len(asked)} requests of the start page in "
              f"{len(loads)} loads over {span:.0f} s")
        seen = hang.since(first - 5)
        print(f"watchdog: connections (accepted, closed, request), in seconds after 5 s before "
              f"the first request: {seen}")
        # Seven loads: the start page and two reloads in each of two cycles, and the third
        # cycle's return, each one request of the start page at the front-end's own address
        # and nothing else. A load may take a connection or two (both loopback addresses, a
        # connection opened ahead).
        check(len(loads) == 7, f"{len(loads)} loads: {[round(at - first) for at in loads]}")
        check(len(asked) == len(loads), f"{len(asked)} requests of the start page for "
              f"{len(loads)} loads: {seen}")
        host = urlsplit(s.origin).netloc
        others = [r for r in hang.requests() if r[1:] != (START_REQUEST, host)]
        check(not others, f"requests other than the start page's: {others}")
        check(len(accepted) <= 2 * len(loads), f"{len(accepted)} connections for {len(loads)} "
              f"loads: {seen}")
        check(client.alive(), "the program ended")
        client.tray_menu_click("退出")
        check(client.wait_exit() == 0, "退出 did not end with code 0")
    finally:
        hang.close()


def scenario_named_targets(s):
    """Links and window.open calls that name a window: service pages load in "main", other
    sites go to the system browser, and no window opens."""
    _, front = s.start_frontend("--auto", "named")
    client = s.start_client()
    for step in ("1", "2", "3"):
        wait_until(lambda: f"named:{step}" in events(front), f"step {step} of the named targets")
    wait_until(lambda: "named-still-here" in events(front), "the page to stay for other sites")
    wait_until(lambda: "named:4" in events(front), "a frame's window.open to load in main")
    wait_until(lambda: len(s.opened()) >= 2, "two addresses opened in the system browser")
    time.sleep(1)
    check(s.opened() == ["https://www.example.com/plumora-named-link",
                         "https://www.example.org/plumora-named-open"],
          f"system browser got {s.opened()}")
    check(len(s.visible_windows()) == 1 and s.main_visible(),
          f"windows shown: {s.visible_windows()}")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_calls_between_pages(s):
    """A plain-http service page keeps calling commands while "main" goes to the local error
    page: its calls are judged as its own, never as the error page's."""
    _, front = s.start_frontend("--start-never-ends")
    client = s.start_client()
    wait_until(lambda: "refused:plugin:app|name" in events(front), "the page's first refusal")
    # The start page never finishes: reloads at 15 s and 30 s, the error page at 45 s.
    wait_until(s.splash_visible, "the splash window")
    wait_until(lambda: not s.splash_visible(), "the error page (splash hidden)", timeout=120)
    time.sleep(3)
    let_through = [e for e in events(front) if e.startswith(("granted:", "answered:"))]
    check(not let_through, f"calls of the http page were let through: {let_through}")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def watch_until_give_up(s, hang, since, cycle):
    """One watchdog cycle that began with a load at `since`: reloads 15 s and 30 s after it,
    the splash shown meanwhile, and the error page (splash hidden) 45 s after it. Gives the
    time of the give-up."""
    gave_up = wait_until(lambda: not s.splash_visible() and time.monotonic(),
                         f"the {cycle} give-up (splash hidden)", timeout=100)
    check(36 < gave_up - since < 75, f"the {cycle} cycle gave up after {gave_up - since:.1f} s")
    check(s.main_visible(), f"main is not shown with the error page ({cycle} cycle)")
    loads = [round(at - since, 1) for at in hang.bursts(line=START_REQUEST)
             if at > since - 1 and at < gave_up]
    check(len(loads) == 3 and 10 < loads[1] < 25 and 10 < loads[2] - loads[1] < 25,
          f"the {cycle} cycle loaded at {loads} s (start page, reloads at 15 s and 30 s); "
          f"connections (accepted, closed, request): {hang.since(since - 1)}")
    return gave_up


def wait_for_return(s, hang, gave_up, cycle):
    """The error page's return to the start page after its 30 s countdown, and the splash with
    it; nothing asked for the start page while it counted down. Gives the time of the return."""
    returned = wait_until(lambda: [at for at in hang.bursts(line=START_REQUEST)
                                   if at > gave_up + 0.5],
                          f"the error page's return for {cycle}", timeout=70)[0]
    check(returned - gave_up > 25,
          f"the start page was asked for {returned - gave_up:.1f} s after the give-up, while the "
          f"error page counted down ({cycle}); connections (accepted, closed) since 60 s before "
          f"the give-up: {hang.since(gave_up - 60)}")
    wait_until(s.splash_visible, f"the splash again for {cycle}")
    return returned


def files_in(folder, hidden=False):
    if not folder.is_dir():
        return []
    return sorted(p.name for p in folder.iterdir() if hidden or not p.name.startswith("."))


def gated_clicks(front, gate, outcomes):
    """Until the page of downloads has clicked its last link: passes the count of downloads that
    have ended to the page, which clicks the next one only when the last has ended."""
    def clicked():
        gate.write_text(str(outcomes()))
        return "downloads-clicked" in events(front)
    return clicked


def scenario_downloads(s):
    """Downloads land in the download folder under free names, beside the user's files, which
    stay as they were; script-made and unnamed files are saved too; each finished or failed
    download is a notification, and activating a finished one opens the file. Without a
    notification service, console lines instead; a download folder of user-dirs.dirs that is
    missing is made. One still under way when the program ends leaves nothing behind."""
    downloads = s.home / "Downloads"
    downloads.mkdir()
    (downloads / "report.pdf").write_bytes(b"the student's own report")
    (downloads / "notes.txt").write_text("the student's own notes")
    s.open_files_with_recorder("application/pdf")
    notification_server = s.start_notification_server()
    gate = s.root / "downloads-gate"
    frontend, front = s.start_frontend("--auto", "downloads", "--gate-file", str(gate))
    client = s.start_client()

    def download_notifications():
        return len([n for n in s.shown_notifications() if n[1].startswith("下载")])

    wait_until(gated_clicks(front, gate, download_notifications), "the download clicks")
    expected = {
        "report.pdf": b"the student's own report",
        "notes.txt": b"the student's own notes",
        "report (1).pdf": b"%PDF-1.4 report\n",
        "report (2).pdf": b"%PDF-1.4 report\n",
        "report (3).pdf": b"%PDF-1.4 report\n",
        "notes (1).txt": "课堂笔记\n".encode(),
        "lesson-data": bytes(range(256)),
        "profile": b"not hidden\n",
        "课堂笔记.txt": "blob note 课堂笔记.txt".encode(),
        "download": b"blob note ",
        "data-note.txt": b"data note",
    }
    try:
        wait_until(lambda: download_notifications() >= 10, "a notification per download")
    except Failure as failure:
        raise Failure(f"{failure}; shown: {s.shown_notifications()}; the download folder holds "
                      f"{files_in(downloads, hidden=True)}") from None
    time.sleep(1)
    check(files_in(downloads) == sorted(expected),
          f"the download folder holds {files_in(downloads)}")
    for name, content in expected.items():
        check((downloads / name).read_bytes() == content, f"{name} holds the wrong bytes")

    shown = s.shown_notifications()
    finished = sorted(body for _, summary, body, _ in shown if summary == "下载完成")
    check(finished == sorted(set(expected) - {"report.pdf", "notes.txt"}),
          f"finished notifications: {shown}")
    failed = [body for _, summary, body, _ in shown if summary == "下载失败"]
    check(len(failed) == 1 and failed[0].startswith("broken.zip: "), f"failures: {shown}")
    check(all("default" in actions for _, summary, _, actions in shown if summary == "下载完成"),
          f"a finished notification cannot be activated: {shown}")
    # Activating one opens its file in the desktop's application for it.
    (number,) = [n for n, summary, body, _ in shown if body == "report (2).pdf"]
    s.invoke_notification_action(number, "default")
    wait_until(lambda: s.opened(), "the file to open")
    check(len(s.opened()) == 1 and s.opened()[0].endswith(("report%20(2).pdf", "report (2).pdf")),
          f"opened {s.opened()}")
    check(not client.out.timed(lambda t: t.startswith("[download]")),
          f"console lines beside the notifications:\n{client.describe()}")
    check(any(name.startswith(".") for name in files_in(downloads, hidden=True)),
          "the endless download has no temporary file")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")
    check(files_in(downloads, hidden=True) == sorted(expected),
          f"the end left {files_in(downloads, hidden=True)}")
    s.stop(frontend)

    # No notification service now, and a download folder of the user's settings not yet made.
    s.stop(notification_server)
    (s.config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/下载"\n')
    elsewhere = s.home / "下载"
    gate.write_text("0")
    _, front = s.start_frontend("--auto", "downloads", "--gate-file", str(gate))
    again = s.start_client()

    def download_lines():
        return len([t for t in again.out.texts() + again.err.texts() if t.startswith("[download]")])

    wait_until(gated_clicks(front, gate, download_lines), "the download clicks")
    wait_until(lambda: download_lines() >= 10, "a console line per download")
    saved = {"report.pdf", "report (1).pdf", "report (2).pdf", "notes.txt", "lesson-data",
             "profile", "课堂笔记.txt", "download", "data-note.txt"}
    wait_until(lambda: files_in(elsewhere) == sorted(saved),
               f"the downloads in the new folder (it holds {files_in(elsewhere)})", timeout=10)
    done = [t for t in again.out.texts() if t.startswith("[download] 下载完成: ")]
    check(f"[download] 下载完成: {elsewhere / 'report.pdf'}" in done, again.describe())
    check(f"[download] 下载完成: {elsewhere / 'report (1).pdf'}" in done, again.describe())
    broken = [t for t in again.err.texts() if t.startswith("[download] 下载失败: broken.zip: ")]
    check(len(broken) == 1, again.describe())
    check(files_in(downloads, hidden=True) == sorted(expected), "the old download folder changed")
    again.tray_menu_click("退出")
    check(again.wait_exit() == 0, "退出 did not end with code 0")
    check(files_in(elsewhere, hidden=True) == sorted(saved),
          f"the end left {files_in(elsewhere, hidden=True)}")


def scenario_downloads_together(s):
    """Every download a page starts arrives: five links with `download` clicked in one script
    tick, and ten clicked 300 ms apart, each saved and told. A chunked answer that breaks off
    inside a chunk is a failure told by name with nothing left; a download link that leads to another host goes
    to the system browser without a failure notice; the engine writes in a folder of the
    program's own, so a link planted in it leads nowhere."""
    downloads = s.home / "Downloads"
    downloads.mkdir()
    s.start_notification_server()
    gate = s.root / "held-gate"
    gate.write_text("wait")

    def download_notices():
        return [n for n in s.shown_notifications() if n[1].startswith("下载")]

    def notifications(summary):
        return sorted(body for _, shown, body, _ in s.shown_notifications() if shown == summary)

    def run(auto, expect_shown):
        frontend, front = s.start_frontend("--auto", auto, "--gate-file", str(gate))
        client = s.start_client()
        wait_until(lambda: "dl-clicked" in events(front), f"the clicks of {auto}")
        wait_until(lambda: len(download_notices()) >= expect_shown,
                   f"{expect_shown} download notifications for {auto}: "
                   f"{s.shown_notifications()}; the folder holds {files_in(downloads, True)}")
        return frontend, front, client

    def end(frontend, client):
        client.tray_menu_click("退出")
        check(client.wait_exit() == 0, "退出 did not end with code 0")
        s.stop(frontend)

    together = [f"together-{i}.txt" for i in range(1, 6)]
    spaced = [f"spaced-{i}.txt" for i in range(1, 11)]
    frontend, _, client = run("dl:clicks?n=5&gap=0&prefix=together&auto=1", 5)
    end(frontend, client)
    frontend, _, client = run("dl:clicks?n=10&gap=300&prefix=spaced&auto=1", 15)
    end(frontend, client)
    check(notifications("下载完成") == sorted(together + spaced),
          f"finished: {s.shown_notifications()}")
    check(files_in(downloads, hidden=True) == sorted(together + spaced),
          f"the download folder holds {files_in(downloads, hidden=True)}")
    for name in together + spaced:
        check((downloads / name).read_text() == f"file {name}\n", f"{name} holds the wrong bytes")

    # A chunked answer cut inside a chunk after 3 MiB.
    before = len(download_notices())
    frontend, _, client = run("dl:elsewhere?auto=cut", before + 1)
    failed = [body for _, summary, body, _ in download_notices()[before:] if summary == "下载失败"]
    check(len(failed) == 1 and failed[0].startswith("cut.bin: "),
          f"the cut download: {download_notices()[before:]}")
    check(files_in(downloads, hidden=True) == sorted(together + spaced),
          f"the cut download left {files_in(downloads, hidden=True)}")
    end(frontend, client)

    # To another host: the system browser, and no notice.
    before = len(download_notices())
    frontend, front, client = run("dl:elsewhere?auto=away", before)
    wait_until(lambda: s.opened(), "the system browser")
    check(s.opened() == [f"http://files.elsewhere.localhost:{s.port}/lesson.zip"],
          f"opened {s.opened()}")
    time.sleep(2)
    check(download_notices()[before:] == [], f"notices: {download_notices()[before:]}")
    end(frontend, client)

    # A link planted in the engine's folder while it writes: nothing it points to changes.
    victim = s.root / "victim.txt"
    victim.write_text("the student's own file")
    before = len(download_notices())
    frontend, front, client = run("dl:elsewhere?auto=held", before)
    (folder,) = wait_until(lambda: [p for p in downloads.iterdir() if p.name.startswith(".")],
                           "the engine's folder")
    check(folder.is_dir() and (folder.lstat().st_mode & 0o777) == 0o700,
          f"{folder.name}: {oct(folder.lstat().st_mode)}")
    written = wait_until(lambda: list(folder.iterdir()), "the file the engine writes")
    planted = {entry.name for entry in written} | {"file", "file.wkdownload"}
    for name in planted:
        (folder / name).unlink(missing_ok=True)
        (folder / name).symlink_to(victim)
    gate.write_text("go")
    wait_until(lambda: len(download_notices()) > before, "the held download's notice")
    check(victim.read_text() == "the student's own file", "the planted link was followed")
    check([(summary, body.split(": ")[0]) for _, summary, body, _ in download_notices()[before:]]
          == [("下载失败", "held.bin")], f"the held download: {download_notices()[before:]}")
    end(frontend, client)
    check(files_in(downloads, hidden=True) == sorted(together + spaced),
          f"the end left {files_in(downloads, hidden=True)}")


# Where the failure page's button is, from the centre of "main" (its card is centred): inside
# it whether the reason takes one line or two.
FAILURE_BUTTON_BELOW_CENTRE = 90


def click_failure_button(s):
    x, y = MAIN_SIZE[0] // 2, MAIN_SIZE[1] // 2 + FAILURE_BUTTON_BELOW_CENTRE
    subprocess.run(["xdotool", "mousemove", "--window", str(s.window_of_size(MAIN_SIZE)), str(x),
                    str(y)], env=s.env, check=True)
    # A click of its own: one sent to the window would be a synthetic event, which GTK ignores.
    subprocess.run(["xdotool", "click", "1"], env=s.env, check=True)


def scenario_failure_page(s):
    """A start page that cannot be reached at all counts as finished: the splash goes and "main"
    shows the failure page. It retries by itself after 5 s, then 15 s, then 30 s, then every
    60 s. A retry that meets a front-end that takes the connection and never answers is stopped
    after 30 s and counts as a failure, and the next one comes on the schedule; the student's
    own retry (the button) is never cut off. F5 retries at once; once the front-end is back, the
    next retry loads the start page and the retries end."""
    client = s.start_client()
    wait_until(lambda: s.main_visible() and not s.splash_visible(), "main with the failure page")
    failed_at = time.monotonic()
    hang = HangUp(s.port, hold=True)
    try:
        first = wait_until(hang.bursts, "the first retry", timeout=60)[0]
        check(2 < first - failed_at < 15, f"the first retry came {first - failed_at:.1f} s after")
        stopped = wait_until(lambda: all(hang.closed_since(first)) and max(hang.closed_since(first)),
                             "the hanging retry to be stopped", timeout=90)
        check(25 < stopped - first < 45,
              f"the hanging retry was stopped {stopped - first:.1f} s after it began")
        # Stopped, it is the second failure in a row: the next retry 15 s later.
        second = wait_until(lambda: [at for at in hang.bursts() if at > stopped], "the second retry",
                            timeout=60)[0]
        check(10 < second - stopped < 30, f"the second retry came {second - stopped:.1f} s after")
        # The student presses the button while that retry hangs: the button's load is the
        # student's own and is never cut off, and no retry comes while it is under way.
        time.sleep(3)
        pressed = time.monotonic()  # the click's own steps take a while on a busy machine
        click_failure_button(s)
        own = wait_until(lambda: [at for at in hang.accepted() if at > pressed],
                         "the button's load", timeout=15)[0]
        check(own - pressed < 10, f"the button's load came {own - pressed:.1f} s after the press")
        time.sleep(45)
        check(None in hang.closed_since(own), "the button's load was cut off")
        later = [at for at in hang.accepted() if at > own + 2]
        check(not later, f"connections came while the button's load was under way: {later}")
        print(f"failure_page: {len(hang.accepted())} connections while the front-end hung")
    finally:
        hang.close()  # the button's load fails: the third failure in a row
    time.sleep(2)  # (an attempt of the engine's own after the hang-up meets a closed port)
    closer = HangUp(s.port)
    try:
        # F5 on the failure page retries the address that failed, as the button does.
        time.sleep(2)
        subprocess.run(["xdotool", "key", "F5"], env=s.env, check=True)
        pressed = time.monotonic()
        wait_until(closer.bursts, "F5's retry", timeout=15)
        check(closer.bursts()[0] - pressed < 10,
              f"F5's retry came {closer.bursts()[0] - pressed:.1f} s after the key")
        f5_failed = closer.bursts()[0]
    finally:
        closer.close()
    check(s.main_visible() and not s.splash_visible(), "the failure page went")

    # The fourth failure in a row: the next retry is 60 s later, and finds the front-end back.
    _, front = s.start_frontend()
    wait_until(lambda: "login-page:no-token" in events(front), "the retry to load the start page",
               timeout=120)
    loaded = start_page_requests(front)[0][0]
    check(loaded - f5_failed > 45,
          f"the start page was asked for {loaded - f5_failed:.1f} s after the last failure")
    check(s.main_visible() and not s.splash_visible(), "main does not show the start page")
    # Loaded: no more retries.
    time.sleep(20)
    later = [at for at, _ in start_page_requests(front) if at - loaded > 3]
    check(not later, "the start page was asked for again after it loaded")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_windows_and_tray(s):
    """Closing hides "main"; a second launch and the tray bring it back; 退出 ends with 0."""
    s.start_tray_host()
    _, front = s.start_frontend()
    client = s.start_client()
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    wait_until(lambda: client.tray_name() in s.registered_items(), "the tray item registered")

    s.close_main()
    time.sleep(1)
    check(client.alive(), "closing main ended the program")

    second = s.start_client()
    code = second.wait_exit()
    check(code == 0, f"the second launch ended with {code}:\n{second.describe()}")
    check(len(s.visible_windows()) <= 1, "the second launch opened a window")
    wait_until(s.main_visible, "main to come back for the second launch")

    s.close_main("main to hide again")
    client.tray_activate()
    wait_until(s.main_visible, "main to come back from the tray")

    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_first_run(s):
    """First run: autostart, shortcut through the stand-in, marker, lines; the second run: none."""
    autostart = s.config / "autostart" / "com.plumora.desktop.desktop"
    shortcut = s.desktop_dir / "PlumoraOrvane.desktop"
    marker = s.data / "com.plumora.desktop" / "first-run-done"

    _, front = s.start_frontend()
    client = s.start_client()
    wait_until(lambda: "[setup] 桌面快捷方式已创建" in client.out.texts(),
               "the first-run lines")
    check(client.out.texts()[:2] == ["[setup] 开机启动已默认开启", "[setup] 桌面快捷方式已创建"],
          client.describe())
    check(autostart.is_file(), "no autostart entry")
    check(shortcut.is_file(), "no desktop shortcut")
    check(f"Exec={s.binary}" in shortcut.read_text() or str(s.binary) in shortcut.read_text(),
          f"the shortcut does not start the program:\n{shortcut.read_text()}")
    wait_until(marker.is_file, "the first-run marker")
    check(marker.read_text() == "1", "the marker does not hold 1")
    check(not any("[setup]" in line for line in client.err.texts()), client.describe())
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")

    autostart.unlink()
    shortcut.unlink()
    again = s.start_client()
    wait_until(lambda: again.tray_name(), "the second run's tray")
    time.sleep(2)
    check(not any(line.startswith("[setup]") for line in again.out.texts() + again.err.texts()),
          again.describe())
    check(not autostart.exists() and not shortcut.exists(), "the second run did first-run work")
    again.tray_menu_click("退出")
    check(again.wait_exit() == 0, "退出 did not end with code 0")


def scenario_session_restart(s):
    """A login (token and "isLogin") survives a restart and skips the login page."""
    frontend, front = s.start_frontend("--auto", "login")
    client = s.start_client()
    wait_until(lambda: "home:logged-in" in events(front), "the home page after the login")
    # The mirror is written 3 s after the page started; give it a few periods.
    time.sleep(7)
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")
    s.stop(frontend)

    _, front = s.start_frontend()
    again = s.start_client()
    wait_until(lambda: "home:logged-in" in events(front),
               "the home page, logged in, after the restart")
    check(events(front)[0] in ("login-page:token", "home:logged-in"), f"events: {events(front)}")
    wait_until(lambda: not s.splash_visible(), "the splash to go")
    again.tray_menu_click("退出")
    check(again.wait_exit() == 0, "退出 did not end with code 0")


def last_active_stamp(s):
    """The session mirror's activity stamp as the web engine stored it, or None."""
    import sqlite3
    stamps = []
    for db in (s.data / APP_ID).rglob("*.localstorage"):
        try:
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as conn:
                rows = conn.execute("SELECT value FROM ItemTable WHERE key = ?",
                                    ("__qzLastActive",)).fetchall()
        except sqlite3.Error:
            continue
        for (value,) in rows:
            text = value.decode("utf-16-le") if isinstance(value, bytes) else str(value)
            stamps.append(int(text))
    return max(stamps) if stamps else None


def scenario_no_tray_host(s):
    """No tray host: closing "main" ends the program, after the hidden page wrote its stamp. A
    host that appears later gets the item, and closing then only hides "main"."""
    frontend, front = s.start_frontend("--auto", "login")
    client = s.start_client()
    wait_until(lambda: "home:logged-in" in events(front), "the home page after the login")
    main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    # Past the login page's own stamp, and early enough that the program has ended before the
    # home page's first periodic one (3 s after it started): the stamp is the hidden page's.
    time.sleep(0.5)
    closed_at = time.time() * 1000
    s.request_close(main)
    code = client.wait_exit()
    check(code == 0, f"the close ended the program with {code}")
    check(not client.err.texts(), f"the close wrote errors:\n{client.describe()}")
    stamp = last_active_stamp(s)
    check(stamp is not None and stamp >= closed_at - 50,
          f"the activity stamp {stamp} is older than the close at {closed_at:.0f}")
    s.stop(frontend)

    # A panel that starts after the program.
    _, front = s.start_frontend()
    again = s.start_client()
    wait_until(lambda: "home:logged-in" in events(front), "the home page after the restart")
    name = wait_until(again.tray_name, "the tray item on the bus")
    s.start_tray_host()
    wait_until(lambda: name in s.registered_items(), "the item registered with the late host")
    s.close_main()
    time.sleep(3)
    check(again.alive(), "closing main with a tray host ended the program")
    again.tray_activate()
    wait_until(s.main_visible, "main to come back from the tray")
    again.tray_menu_click("退出")
    check(again.wait_exit() == 0, "退出 did not end with code 0")


def png_size(path):
    """(width, height) of a PNG file whose chunks check out and whose pixels inflate whole."""
    import struct
    import zlib
    data = path.read_bytes()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file")
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        check(zlib.crc32(kind + body) == crc, f"{path}: bad {kind!r} chunk")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
        if kind == b"IEND":
            break
    check(header is not None, f"{path} has no header")
    width, height, depth, colour = header[:4]
    channels = {6: 4, 2: 3}.get(colour)
    check(depth == 8 and channels, f"{path}: colour type {colour}, depth {depth}")
    check(len(zlib.decompress(idat)) == height * (1 + width * channels),
          f"{path}: the pixels do not inflate to the image")
    return width, height


def entry_values(path):
    values = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            values.setdefault(key, value)
    return values


def scenario_icons(s):
    """The icon in the user's icon theme; every entry names it and the windows' class."""
    _, front = s.start_frontend("--start-delay", "3")
    client = s.start_client()
    splash = wait_until(lambda: s.window_of_size(SPLASH_SIZE), "the splash window")
    wait_until(lambda: "[setup] 桌面快捷方式已创建" in client.out.texts(), "the first-run lines")
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")

    for size in ICON_SIZES:
        icon = s.data / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png"
        check(icon.is_file(), f"no {icon}")
        check(png_size(icon) == (size, size), f"{icon} is {png_size(icon)}")

    # The group leader GDK made before the class was set is named like the windows.
    leaders = {tuple(s.window_property_32(wid, "WM_CLIENT_LEADER") or ()) for wid in (splash, main)}
    check(len(leaders) == 1 and len(next(iter(leaders))) == 1, f"the leaders: {leaders}")
    ((leader,),) = leaders
    classes = {s.window_class(wid) for wid in (splash, main, leader)}
    check(len(classes) == 1, f"the windows and their leader differ in class: {classes}")
    (window_class,) = classes
    check(window_class is not None, "the windows have no WM_CLASS")

    # The window icon and the tray's at every size built, so that a HiDPI desktop shows a sharp
    # one; the tray also names the icon of the icon theme.
    expected_sizes = [(size, size) for size in ICON_SIZES]
    for wid in (splash, main):
        sizes = sorted(s.window_icon_sizes(wid))
        check(sizes == expected_sizes, f"window {wid} has icons of {sizes}")
    import dbus
    bus = dbus.bus.BusConnection(s.env["DBUS_SESSION_BUS_ADDRESS"])
    item = bus.get_object(wait_until(client.tray_name, "the tray item"), "/StatusNotifierItem")
    properties = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    pixmaps = properties.Get("org.kde.StatusNotifierItem", "IconPixmap")
    sizes = sorted((int(w), int(h)) for w, h, _ in pixmaps)
    check(sizes == expected_sizes, f"the tray's pixmaps are {sizes}")
    check(all(len(data) == 4 * w * h for w, h, data in pixmaps), "a pixmap of the wrong length")
    icon_name = properties.Get("org.kde.StatusNotifierItem", "IconName")
    check(icon_name == APP_ID, f"the tray's icon name is {icon_name!r}")
    entries = [s.config / "autostart" / f"{APP_ID}.desktop",
               s.data / "applications" / f"{APP_ID}.plumora-handler.desktop",
               s.desktop_dir / "PlumoraOrvane.desktop"]
    for entry in entries:
        check(entry.is_file(), f"no {entry}")
        values = entry_values(entry)
        check(values.get("Icon") == APP_ID, f"{entry} has Icon={values.get('Icon')}")
        check(values.get("StartupWMClass") == window_class[1],
              f"{entry} has StartupWMClass={values.get('StartupWMClass')}, the windows "
              f"{window_class}")
        valid = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True,
                               text=True)
        check(valid.returncode == 0 and not valid.stdout, f"{entry}: {valid.stdout}")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")

    # The next start finds the icon in place and writes none of it again.
    icon = s.data / "icons" / "hicolor" / "256x256" / "apps" / f"{APP_ID}.png"
    before = icon.stat()
    again = s.start_client()
    wait_until(again.tray_name, "the second run's tray")
    after = icon.stat()
    check((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns),
          "the second start wrote the icon again")
    again.tray_menu_click("退出")
    check(again.wait_exit() == 0, "退出 did not end with code 0")


def scenario_restored_place(s):
    """A saved place of "main" that leaves too little of it on the screen is not restored: the
    window comes up in the middle of the screen at its saved size. A place within reach is."""
    state_file = s.config / APP_ID / ".window-state.json"
    centre = ((1920 - MAIN_SIZE[0]) // 2, (1080 - MAIN_SIZE[1]) // 2)
    cases = [((1915, 1075), centre),   # 5 x 5 pixels on the screen
             ((100, -795), centre),    # the title bar above the screen
             ((-1275, 100), centre),   # 5 pixels wide at the left edge
             ((130, 90), (130, 90))]
    s.start_tray_host()
    s.start_frontend()
    for saved, expected in cases:
        state_file.parent.mkdir(parents=True, exist_ok=True)
        state_file.write_text(
            '{"main": {"width": %d, "height": %d, "x": %d, "y": %d, "maximized": false, '
            '"visible": true, "decorated": true, "fullscreen": false}}'
            % (MAIN_SIZE + saved))
        client = s.start_client()
        main = wait_until(lambda: s.window_of_size(MAIN_SIZE), f"main saved at {saved}")
        # Where the window system put it, once it has settled.
        place = wait_until(lambda: s.window_position(main) == expected and expected,
                           f"main at {expected} for the saved {saved} (it is at "
                           f"{s.window_position(main)})", timeout=10)
        check(place == expected, f"main at {s.window_position(main)} for {saved}")
        client.tray_menu_click("退出")
        check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_read_only_home(s):
    """A home that cannot be written: the program starts and shows its windows all the same."""
    s.start_tray_host()

    def run_once(expect_scheme_error, read_only=True):
        frontend, front = s.start_frontend()
        client = s.start_client(read_only_home=read_only)
        wait_until(s.splash_visible, "the splash window")
        wait_until(lambda: "login-page:no-token" in events(front), "the login page")
        wait_until(lambda: not s.splash_visible(), "the splash window to go")
        check(s.main_visible(), "main is not shown")
        failures = [line for line in client.err.texts()
                    if line.startswith("[setup] URL 协议注册失败: ")]
        if expect_scheme_error:
            check(len(failures) == 1 and "Read-only file system" in failures[0],
                  f"no line for the failed registration:\n{client.describe()}")
        else:
            check(not failures, f"the registration failed:\n{client.describe()}")
        client.tray_menu_click("退出")
        check(client.wait_exit() == 0, f"退出 did not end with code 0:\n{client.describe()}")
        s.stop(frontend)

    # Nothing in place yet: the registration cannot be written; the program still runs.
    run_once(expect_scheme_error=True)
    # Once written, a read-only home needs no write at all.
    run_once(expect_scheme_error=False, read_only=False)
    run_once(expect_scheme_error=False)


SCENARIOS = {
    "first_start": scenario_first_start,
    "watchdog": scenario_watchdog,
    "windows_and_tray": scenario_windows_and_tray,
    "first_run": scenario_first_run,
    "session_restart": scenario_session_restart,
    "named_targets": scenario_named_targets,
    "calls_between_pages": scenario_calls_between_pages,
    "no_tray_host": scenario_no_tray_host,
    "icons": scenario_icons,
    "read_only_home": scenario_read_only_home,
    "restored_place": scenario_restored_place,
    "downloads": scenario_downloads,
    "downloads_together": scenario_downloads_together,
    "failure_page": scenario_failure_page,
}


def run_scenarios(scenarios, description):
    """The command line of a scenario script: one scenario against the given binary."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("scenario", choices=sorted(scenarios))
    parser.add_argument("--binary", required=True, type=Path)
    parser.add_argument("--origin", required=True, help="the build's front-end origin")
    parser.add_argument("--keep", action="store_true", help="keep the temporary home")
    options = parser.parse_args()

    session = Session(options.scenario, options.binary.resolve(), options.origin)
    session.keep = options.keep
    try:
        scenarios[options.scenario](session)
    except Failure as failure:
        print(f"FAIL {options.scenario}: {failure}\n{session.describe()}", file=sys.stderr)
        return 1
    finally:
        if options.keep:
            print(f"kept {session.root}", file=sys.stderr)
        session.close()
    print(f"ok {options.scenario}")
    return 0


def main():
    return run_scenarios(SCENARIOS, "PlumoraOrvane end-to-end scenarios")


if __name__ == "__main__":
    sys.exit(main())
