#!/usr/bin/env python3
"""End-to-end tests of the self-updater: the real client binary on a virtual display with a
private session bus, the update server on loopback, dialogs answered with key presses and the
tray driven over D-Bus like a tray host would.

run.sh starts each case in network and mount namespaces of its own, so the fixed update port
of the test build and the read-only mount belong to this case alone.

Usage: e2e_update.py CASE   (see the test_* methods)
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

SOURCE_DIR = os.environ["PLUMORA_SOURCE_DIR"]
BIN_DIR = os.environ["PLUMORA_BIN_DIR"]
UPDATE_PORT = int(os.environ.get("PLUMORA_UPDATE_PORT", "18780"))
KEYS = os.path.join(SOURCE_DIR, "tests", "fixtures", "keys")
SERVER = os.path.join(SOURCE_DIR, "tests", "fixtures", "update_server", "server.py")
WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")
PYTHON = sys.executable
BASE = "http://127.0.0.1:%d" % UPDATE_PORT
PORTABLE_MANIFEST = "/PlumoraAPP/portable-latest.json"
INSTALLER_MANIFEST = "/PlumoraAPP/latest.json"
# Generous limits: a busy machine must not fail these tests.
LONG = 90


def wait_for(what, predicate, timeout=LONG, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


def windows_named(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           capture_output=True, text=True)
    return [w for w in found.stdout.split() if w]


def window_position(window):
    found = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                           capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in found.split() if "=" in line)
    return int(values.get("X", -1)), int(values.get("Y", -1))


def window_geometry(window):
    found = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                           capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in found.split() if "=" in line)
    return tuple(int(values.get(key, -1)) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def click(x, y):
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                   capture_output=True)


def press(window, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", key], capture_output=True)


class UpdateCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="plumora-e2e-update-")
        self.client = None
        self.helpers = []
        self.routes_file = os.path.join(self.tmp, "routes.json")
        self.routes = {}
        self.write_routes()
        self.requests_log = os.path.join(self.tmp, "requests.log")
        server = subprocess.Popen([PYTHON, "-I", SERVER, self.routes_file, "--port",
                                   str(UPDATE_PORT), "--log", self.requests_log],
                                  stdout=subprocess.PIPE, text=True)
        self.helpers.append(server)
        self.assertTrue(server.stdout.readline().startswith("PORT "))
        self.items_file = os.path.join(self.tmp, "items.txt")
        watcher = subprocess.Popen([PYTHON, WATCHER, self.items_file], stdout=subprocess.PIPE,
                                   text=True)
        self.helpers.append(watcher)
        self.assertEqual(watcher.stdout.readline().strip(), "READY")
        self.marker = os.path.join(self.tmp, "new-version-ran.txt")
        self.app_dir = os.path.join(self.tmp, "app")
        shutil.copytree(BIN_DIR, self.app_dir)
        self.exe = os.path.join(self.app_dir, "plumora-desktop")
        self.original = open(self.exe, "rb").read()

    def tearDown(self):
        if self.client and self.client.poll() is None:
            self.client.kill()
            self.client.wait()
        for helper in self.helpers:
            helper.kill()
            helper.wait()
        subprocess.run(["umount", self.app_dir], capture_output=True)
        if os.environ.get("PLUMORA_KEEP_E2E") is None:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the update server ----
    def write_routes(self):
        with open(self.routes_file + ".tmp", "w") as f:
            json.dump(self.routes, f)
        os.replace(self.routes_file + ".tmp", self.routes_file)

    def route(self, path, **answer):
        self.routes[path] = answer
        self.write_routes()

    def requests(self):
        try:
            return open(self.requests_log).read().split()
        except FileNotFoundError:
            return []

    def new_program(self, padding=0):
        """A small program standing in for the new version: it records that it ran."""
        return ("#!/bin/sh\necho \"ran $0 $*\" >> '%s'\nexit 0\n" % self.marker).encode() + \
            os.urandom(padding)

    def ran_lines(self):
        """The marker's whole lines: the shell makes the file before its line is written."""
        try:
            text = open(self.marker).read()
        except FileNotFoundError:
            return ""
        return text[:text.rfind("\n") + 1]

    def sign(self, data, key="test.key"):
        path = os.path.join(self.tmp, "signed.bin")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, key), "-m", path, "-x",
                        path + ".minisig"], check=True, capture_output=True)
        return base64.b64encode(open(path + ".minisig", "rb").read()).decode()

    def package(self, program):
        stage = os.path.join(self.tmp, "stage")
        os.makedirs(stage, exist_ok=True)
        with open(os.path.join(stage, "readme.txt"), "w") as f:
            f.write("PlumoraOrvane 9.9.9\n")
        with open(os.path.join(stage, "PlumoraOrvane.exe"), "wb") as f:
            f.write(program)
        zip_path = os.path.join(self.tmp, "package.zip")
        subprocess.run(["zip", "-q", "-X", zip_path, "readme.txt", "PlumoraOrvane.exe"],
                       cwd=stage, check=True)
        return open(zip_path, "rb").read()

    def serve(self, manifest_path, platform, body, signature, version="9.9.9", **download):
        package_file = os.path.join(self.tmp, "served-package.bin")
        with open(package_file, "wb") as f:
            f.write(body)
        self.route("/pkg/update.bin", body_file=package_file, **download)
        manifest = {"version": version, "notes": "端到端测试", "pub_date": "2025-01-01T00:00:00Z",
                    "platforms": {platform: {"url": BASE + "/pkg/update.bin",
                                             "signature": signature}}}
        self.route(manifest_path, body=json.dumps(manifest, ensure_ascii=False))

    # ---- the client ----
    def start_client(self, **env_extra):
        home = os.path.join(self.tmp, "home")
        run = os.path.join(self.tmp, "run")
        temp = os.path.join(self.tmp, "tmp")
        for d in (home, run, temp):
            os.makedirs(d, exist_ok=True)
        os.chmod(run, 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, TMPDIR=temp,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), NO_AT_BRIDGE="1")
        env.pop("PLUMORA_UPDATE_ENDPOINT", None)
        env.pop("PLUMORA_AUTO_INSTALL", None)
        env.update(env_extra)
        self.stdout_path = os.path.join(self.tmp, "client.out")
        self.stderr_path = os.path.join(self.tmp, "client.err")
        self.client = subprocess.Popen([self.exe], cwd=self.tmp, env=env,
                                       stdout=open(self.stdout_path, "wb"),
                                       stderr=open(self.stderr_path, "wb"))

    def out(self):
        return open(self.stdout_path, "rb").read().decode("utf-8", "replace")

    def err(self):
        return open(self.stderr_path, "rb").read().decode("utf-8", "replace")

    def wait_line(self, text, timeout=LONG):
        return wait_for("console line " + repr(text), lambda: text in self.out(), timeout)

    def answer(self, title, key):
        window = wait_for("a dialog titled " + title, lambda: windows_named(title))[0]
        press(window, key)
        wait_for("the dialog to close", lambda: window not in windows_named(title), timeout=20)

    def tray_items(self):
        return open(self.items_file).read().split() if os.path.exists(self.items_file) else []

    def tray_check(self, earlier_items=0):
        """Clicks 检查更新 in the tray item registered after the first earlier_items."""
        service = wait_for("the tray item", lambda: len(self.tray_items()) > earlier_items and
                           self.tray_items())[-1]
        bus = dbus.SessionBus()
        item = bus.get_object(service, "/StatusNotifierItem")
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface=dbus.PROPERTIES_IFACE)
        menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        ids = [int(child[0]) for child in layout[2] if child[1].get("label") == "检查更新"]
        self.assertEqual(len(ids), 1, "one 检查更新 item in the tray menu")
        menu.Event(ids[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))

    def wait_exit(self, timeout=LONG):
        deadline = time.monotonic() + timeout
        while self.client.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIsNotNone(self.client.poll(), "the client did not end")
        return self.client.returncode

    # ---- cases ----
    def test_portable_update(self):
        program = self.new_program()
        body = self.package(program)
        self.serve(PORTABLE_MANIFEST, "windows-x86_64", body, self.sign(body))
        # Staging files that earlier updates left when they were cut off, as large as the
        # program: this update removes them.
        an_hour_ago = time.time() - 3600
        left = [os.path.join(self.app_dir, name)
                for name in (".plumora_update_new.exe.Ab12Cd", ".plumora_update.cmd.Qw3rTy")]
        for path in left:
            with open(path, "wb") as f:
                f.write(self.original)
            os.utime(path, (an_hour_ago, an_hour_ago))
        self.start_client()
        # The start-up check is silent but still offers the update.
        self.answer("软件更新", "Return")
        self.assertEqual(self.wait_exit(), 0)
        self.assertIn("[updater] 便携版升级完成，即将重启…\n", self.out())
        for path in left:
            self.assertFalse(os.path.exists(path), path)
        wait_for("the new version to run", self.ran_lines)
        self.assertIn("ran " + self.exe, self.ran_lines())
        self.assertEqual(open(self.exe, "rb").read(), program)
        wait_for("the batch file to delete itself", lambda: not os.path.exists(
            os.path.join(self.app_dir, "plumora_update.cmd")))
        self.assertFalse(os.path.exists(os.path.join(self.app_dir, "plumora_update_new.exe")))

    def test_tampered_package(self):
        body = self.package(self.new_program())
        signature = self.sign(body)
        tampered = bytearray(body)
        tampered[len(tampered) // 2] ^= 0x01
        self.serve(PORTABLE_MANIFEST, "windows-x86_64", bytes(tampered), signature)
        self.start_client()
        self.answer("软件更新", "Escape")  # the start-up offer, declined
        self.tray_check()
        self.answer("软件更新", "Return")  # the tray's offer, accepted
        self.wait_line("[updater] 便携版更新失败: 更新包签名校验失败: ")
        self.answer("软件更新", "Return")  # the failure message
        self.assertIn("/pkg/update.bin", self.requests())
        self.assertEqual(open(self.exe, "rb").read(), self.original)
        for name in ("plumora_update_new.exe", "plumora_update.cmd"):
            self.assertFalse(os.path.exists(os.path.join(self.app_dir, name)), name)
        self.assertIsNone(self.client.poll(), "the client keeps running")

    def test_stalled_manifest(self):
        self.route(PORTABLE_MANIFEST, body="{}", delay=3600)
        self.start_client()
        # Start-up: silent, so only the console line after the 20 s timeout.
        self.wait_line("[updater] 便携版更新失败: ")
        self.assertIn("timed out", self.out())
        self.assertEqual(windows_named("软件更新"), [])
        self.tray_check()
        wait_for("a second failure line", lambda: self.out().count("便携版更新失败") == 2)
        self.answer("软件更新", "Return")  # the failure message for the tray check
        self.assertNotIn("[updater]", self.err())

    def test_installer_mode_from_read_only_folder(self):
        subprocess.run(["mount", "--bind", self.app_dir, self.app_dir], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", self.app_dir], check=True)
        with self.assertRaises(OSError):
            open(os.path.join(self.app_dir, "probe"), "w")
        installer = self.new_program()
        self.serve(INSTALLER_MANIFEST, "linux-x86_64", installer, self.sign(installer))
        self.start_client(PLUMORA_AUTO_INSTALL="1")
        self.assertEqual(self.wait_exit(), 0)
        out = self.out()
        self.assertIn("[updater] 检查完成：0.2.15 → 9.9.9（min_version=None，强制=false）\n", out)
        self.assertIn("[updater] 下载进度 %d/%d\n" % (len(installer), len(installer)), out)
        self.assertIn("[updater] 下载完成，开始安装…\n", out)
        wait_for("the installer to run", self.ran_lines)
        self.assertIn("plumora_update_installer", self.ran_lines())
        self.assertEqual(open(self.exe, "rb").read(), self.original)

    def test_two_checks_at_once(self):
        program = self.new_program(padding=160 * 1024)
        body = self.package(program)
        # About ten seconds of download, well inside the 20 s limit, so that the second check
        # opens its progress window while the first one is still downloading.
        self.serve(PORTABLE_MANIFEST, "windows-x86_64", body, self.sign(body),
                   chunk_size=4096, chunk_delay=0.25)
        self.start_client()
        first = wait_for("the start-up offer", lambda: windows_named("软件更新"))[0]
        self.tray_check()
        wait_for("the tray's offer", lambda: len(windows_named("软件更新")) == 2)
        press(first, "Return")
        wait_for("the first progress window", lambda: windows_named("正在下载更新 9.9.9"))
        second = windows_named("软件更新")[0]
        press(second, "Return")
        # The second opening closes the first window: never two at once.
        seen_two = False
        deadline = time.monotonic() + LONG
        while self.client.poll() is None and time.monotonic() < deadline:
            seen_two = seen_two or len(windows_named("正在下载更新 9.9.9")) > 1
            time.sleep(0.1)
        self.assertFalse(seen_two)
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.requests().count("/pkg/update.bin"), 2)
        wait_for("the new version to run", self.ran_lines)

    def test_two_checks_released_together(self):
        # Two accepted checks of two different packages whose last bytes arrive at the same
        # moment: the first to finish ends the program while the other may still be writing.
        # Whatever the timing, the program afterwards is one of the two whole programs.
        programs = [self.new_program(padding=48 * 1024 * 1024) for _ in range(2)]
        release = os.path.join(self.tmp, "release")
        for i, program in enumerate(programs):
            body = self.package(program)
            package_file = os.path.join(self.tmp, "package-%d.bin" % i)
            with open(package_file, "wb") as f:
                f.write(body)
            self.route("/pkg/%d.bin" % i, body_file=package_file, chunk_size=1 << 20,
                       hold_file=release)
            manifest = {"version": "9.9.9", "notes": "两个更新包", "platforms": {
                "windows-x86_64": {"url": BASE + "/pkg/%d.bin" % i, "signature": self.sign(body)}}}
            with open(os.path.join(self.tmp, "manifest-%d.json" % i), "w") as f:
                json.dump(manifest, f, ensure_ascii=False)

        def serve_manifest(i):
            with open(os.path.join(self.tmp, "manifest-%d.json" % i)) as f:
                self.route(PORTABLE_MANIFEST, body=f.read())

        for round_ in range(3):
            with self.subTest(round=round_):
                if os.path.exists(release):
                    os.remove(release)
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                with open(self.exe, "wb") as f:
                    f.write(self.original)
                os.chmod(self.exe, 0o755)
                holds = len(self.held())
                items = len(self.tray_items())
                serve_manifest(0)
                self.start_client()
                first = wait_for("the start-up offer", lambda: windows_named("软件更新"))[0]
                serve_manifest(1)
                self.tray_check(items)
                wait_for("the tray's offer", lambda: len(windows_named("软件更新")) == 2)
                press(first, "Return")
                progress = wait_for("the first progress window",
                                    lambda: windows_named("正在下载更新 9.9.9"))[0]
                # Shown only once placed: centred on the 1920 x 1080 screen.
                self.assertEqual(window_position(progress), (730, 410))
                press(windows_named("软件更新")[0], "Return")
                wait_for("both downloads held before their last byte",
                         lambda: len(self.held()) == holds + 2)
                open(release, "w").close()
                self.assertEqual(self.wait_exit(), 0)
                wait_for("the new version to run", self.ran_lines)
                # Both batch files wait about a second before they move; let them end.
                time.sleep(5)
                program = open(self.exe, "rb").read()
                self.assertTrue(program in programs,
                                "the program is one of the two, whole (%d bytes)" % len(program))
                for name in os.listdir(self.app_dir):
                    if name.startswith(".plumora_update"):
                        os.remove(os.path.join(self.app_dir, name))  # a write the exit cut off

    def test_long_release_notes(self):
        # Notes as long as the offers show them, on the 1920 x 1080 screen: each offer stays on
        # the screen, and its OK button (the last along the bottom edge) takes a click. The
        # package is not served, so an accepted offer shows as its download request.
        signature = self.sign(b"not served")
        cases = [("short lines", "修复\n" * 1000, None),
                 ("wide characters", "新" * 2000, "9.0.0"),
                 ("one long word", "x" * 2000, "9.0.0")]
        for i, (name, notes, minimum) in enumerate(cases):
            with self.subTest(name):
                package = "/pkg/missing-%d.bin" % i
                manifest = {"version": "9.9.9", "notes": notes, "platforms": {
                    "windows-x86_64": {"url": BASE + package, "signature": signature}}}
                if minimum:
                    manifest["min_version"] = minimum
                self.route(PORTABLE_MANIFEST, body=json.dumps(manifest, ensure_ascii=False))
                if self.client and self.client.poll() is None:  # left by a failed case
                    self.client.kill()
                    self.client.wait()
                self.start_client()
                title = "必须更新" if minimum else "软件更新"
                window = wait_for("the offer", lambda: windows_named(title))[0]
                # Placed once mapped at its final size.
                time.sleep(1)
                x, y, width, height = window_geometry(window)
                self.assertTrue(x >= 0 and y >= 0 and x + width <= 1920 and y + height <= 1080,
                                "the offer at %d,%d is %d x %d" % (x, y, width, height))
                ok_x = x + (width * 3 // 4 if minimum is None else width // 2)
                click(ok_x, y + height - 12)
                wait_for("the download " + package, lambda: package in self.requests())
                self.wait_line("[updater] 便携版更新失败: ")
                self.client.kill()
                self.client.wait()

    def held(self):
        return [line for line in open(self.requests_log).read().splitlines()
                if line.startswith("HOLD ")] if os.path.exists(self.requests_log) else []


if __name__ == "__main__":
    case = sys.argv[1]
    suite = unittest.TestSuite([UpdateCase("test_" + case)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
