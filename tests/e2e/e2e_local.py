#!/usr/bin/env python3
"""End-to-end scenarios of the program's local connections: the single-instance socket and the
local origin, driven from outside with raw sockets on loopback, on the sessions of e2e.py.

    e2e_local.py <scenario> --binary build/demo/bin/plumora-desktop --origin http://host:port
"""

import os
import resource
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e import MAIN_SIZE, Client, Failure, check, events, run_scenarios, wait_until  # noqa: E402

IDENTIFIER = "com.plumora.desktop"
SPLASH_TEXT = "正在加载".encode()
NOT_ANSWERING = "[single-instance] another instance is running but does not answer on "


def start_client_with_file_limit(s, limit):
    """The program with a low soft limit on open files, as `ulimit -n` in its shell gives."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    proc = subprocess.Popen(
        [str(s.binary)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=s.env, cwd=s.root,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard)))
    s.children.append(proc)
    client = Client(s, proc)
    s.clients.append(client)
    return client


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def local_origin_port(pid):
    """The loopback TCP port the program listens on for its local origin."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            local, state, inode = parts[1], parts[3], parts[9]
            if state == "0A" and inode in inodes and local.startswith("0100007F:"):
                return int(local.split(":")[1], 16)
    return None


def http_exchange(port, host, path="/", timeout=30):
    """Status line and body of one raw HTTP/1.1 request with the given Host header."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        return read_answer(conn)


def read_answer(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode("latin-1"), body


def check_host_rule(port):
    status, body = http_exchange(port, f"plumora-app.localhost:{port}")
    check(status.startswith("HTTP/1.1 200") and SPLASH_TEXT in body,
          f"the local origin did not serve its own host: {status}")
    for host in (f"rebound.example:{port}", f"127.0.0.1:{port}", f"localhost:{port}"):
        status, body = http_exchange(port, host)
        check(not status.startswith("HTTP/1.1 2") and SPLASH_TEXT not in body and
              b"<html" not in body, f"Host {host} was answered: {status}")
    # A request line in absolute form names its own authority, which wins over Host.
    own = f"plumora-app.localhost:{port}"
    for target in ("http://evil.example/error.html", f"http://127.0.0.1:{port}/error.html"):
        status, body = http_exchange(port, own, path=target)
        check(not status.startswith("HTTP/1.1 2") and b"<html" not in body,
              f"the request for {target} was answered: {status}")
    status, body = http_exchange(port, own, path=f"http://{own}/error.html")
    check(status.startswith("HTTP/1.1 200") and b"<html" in body,
          f"the request for its own absolute address was not answered: {status}")


# ---- scenarios ----

def scenario_single_instance(s):
    """The socket taken away: put back and reached; unreachable: the later launch still ends."""
    _, front = s.start_frontend()
    # A panel with a tray: closing "main" hides it instead of ending the program.
    s.start_tray_host()
    client = s.start_client()
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    socket_path = s.runtime / f"{IDENTIFIER}-{os.geteuid()}-sic"
    lock_path = s.runtime / f"{IDENTIFIER}-{os.geteuid()}-sim"
    check(socket_path.exists() and lock_path.exists(), "no lock file or socket")
    s.close_main()

    # A cleaned runtime folder: the first instance puts its socket back, the later launch
    # (retrying meanwhile) reaches it and brings "main" forward.
    socket_path.unlink()
    second = s.start_client()
    code = second.wait_exit()
    check(code == 0, f"the second launch ended with {code}:\n{second.describe()}")
    check(not second.err.texts(), second.describe())
    wait_until(s.main_visible, "main to come back for the second launch")
    check(len(s.visible_windows()) == 1, f"windows: {s.visible_windows()}")

    # Stopped, the first cannot answer: the later launch gives up after its retries, prints
    # one line and ends, without a window or a tray item of its own.
    s.close_main("main to hide again")
    os.kill(client.proc.pid, signal.SIGSTOP)
    try:
        socket_path.unlink()
        third = s.start_client()
        started = time.monotonic()
        code = third.wait_exit()
        waited = time.monotonic() - started
        trays = [n for n in third._bus().list_names()
                 if str(n).startswith("org.kde.StatusNotifierItem-")]
        check(not s.visible_windows(), f"a window showed: {s.visible_windows()}")
    finally:
        os.kill(client.proc.pid, signal.SIGCONT)
    check(code == 0, f"the third launch ended with {code}:\n{third.describe()}")
    check(waited > 2, f"the third launch gave up after {waited:.1f} s")
    third.err.thread.join(10)
    lines = third.err.texts()
    check(lines == [NOT_ANSWERING + str(socket_path)], third.describe())
    check(all(f"-{third.proc.pid}-" not in str(n) for n in trays), f"tray items: {trays}")

    # Running again, the first is reached again.
    fourth = s.start_client()
    check(fourth.wait_exit() == 0, fourth.describe())
    wait_until(s.main_visible, "main to come back for the fourth launch")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_local_connections(s):
    """Idle connections fill the file table: no spinning, and both servers serve again."""
    limit = 256
    _, front = s.start_frontend()
    # A panel with a tray: closing "main" hides it instead of ending the program.
    s.start_tray_host()
    client = start_client_with_file_limit(s, limit)
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    pid = client.proc.pid
    port = wait_until(lambda: local_origin_port(pid), "the local origin's port")
    check_host_rule(port)
    s.close_main()

    # Connections that send part of a message and then nothing, until the table is full;
    # while the listener's queue is full, the next one waits for a turn.
    socket_path = str(s.runtime / f"{IDENTIFIER}-{os.geteuid()}-sic")
    idle = []
    deadline = time.monotonic() + 60
    while open_descriptors(pid) < limit:
        check(time.monotonic() < deadline,
              f"the program's file table never filled: {open_descriptors(pid)}")
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.setblocking(False)
        try:
            conn.connect(socket_path)
        except (BlockingIOError, InterruptedError):
            conn.close()
            time.sleep(0.02)
            continue
        conn.send(IDENTIFIER.encode())
        idle.append(conn)

    # A request to the local origin while nothing can be accepted.
    waiting = socket.create_connection(("127.0.0.1", port), timeout=5)
    waiting.sendall(f"GET /error.html HTTP/1.1\r\nHost: plumora-app.localhost:{port}\r\n"
                    "Connection: close\r\n\r\n".encode())

    # The program drops the idle connections, and waits rather than spins meanwhile.
    started, cpu_before = time.monotonic(), cpu_seconds(pid)
    for conn in idle:
        conn.setblocking(True)
        conn.settimeout(max(1, 60 - (time.monotonic() - started)))
        try:
            check(conn.recv(1) == b"", "an idle connection was answered")
        except ConnectionResetError:
            pass
        except socket.timeout:
            raise Failure(f"an idle connection was kept for {time.monotonic() - started:.0f} s")
        conn.close()
    wall, cpu = time.monotonic() - started, cpu_seconds(pid) - cpu_before
    check(cpu < 0.5 * wall, f"{cpu:.1f} s of CPU in {wall:.1f} s while the table was full")
    print(f"{len(idle)} idle connections filled {limit} descriptors; all dropped after "
          f"{wall:.1f} s with {cpu:.2f} s of CPU")

    waiting.settimeout(30)
    status, body = read_answer(waiting)
    waiting.close()
    check(status.startswith("HTTP/1.1 200") and b"<html" in body,
          f"the local origin did not answer the waiting request: {status}")
    check_host_rule(port)

    later = s.start_client()
    check(later.wait_exit() == 0, later.describe())
    wait_until(s.main_visible, "main to come back for the later launch")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


OTHER_USER = 65534  # nobody


def as_other_user(s, command, env):
    """A process of another user on the same display, with the given environment."""
    proc = subprocess.Popen(["setpriv", f"--reuid={OTHER_USER}", f"--regid={OTHER_USER}",
                             "--clear-groups", "--", *command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            cwd=env["HOME"])
    s.children.append(proc)
    return proc


def start_other_client(s, env):
    client = Client(s, as_other_user(s, [str(s.binary)], env))
    s.clients.append(client)
    return client


def scenario_shared_runtime_folder(s):
    """Two users whose runtime folder is one shared sticky folder (where no runtime folder of
    the user's own exists): each has one instance, and each user's later launch reaches it."""
    if os.geteuid() != 0:
        print("skipped: needs root to run the program as another user")
        return
    shared = s.root / "shared-run"
    shared.mkdir()
    shared.chmod(0o1777)
    s.root.chmod(0o711)  # the other user passes through to the shared folder and its home
    s.env["XDG_RUNTIME_DIR"] = str(shared)
    other_home = s.root / "other-home"
    for folder in ("", ".config", ".local/share", ".cache", "tmp"):
        (other_home / folder).mkdir(parents=True, exist_ok=True)
        os.chown(other_home / folder, OTHER_USER, OTHER_USER)
    os.chown(other_home / ".local", OTHER_USER, OTHER_USER)
    other_env = dict(s.env, HOME=str(other_home), XDG_CONFIG_HOME=str(other_home / ".config"),
                     XDG_DATA_HOME=str(other_home / ".local/share"),
                     XDG_CACHE_HOME=str(other_home / ".cache"), TMPDIR=str(other_home / "tmp"))
    bus = as_other_user(s, ["dbus-daemon", "--session", "--nofork", "--print-address"],
                        other_env)
    other_env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    check(other_env["DBUS_SESSION_BUS_ADDRESS"], "the other user's bus did not start")

    s.start_frontend()
    s.start_tray_host()
    client = s.start_client()
    wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    other = start_other_client(s, other_env)
    wait_until(lambda: len([w for w in s.visible_windows() if w[1:] == MAIN_SIZE]) == 2,
               "the other user's main beside the first user's")
    check(other.alive(), "the other user's first launch ended")

    for round_ in range(2):
        for who, launch in (("the other user", lambda: start_other_client(s, other_env)),
                            ("the first user", s.start_client)):
            later = launch()
            code = later.wait_exit()
            check(code == 0, f"{who}'s later launch {round_ + 1} ended with {code}")
            check(not later.err.texts(), f"{who}'s later launch:\n{later.describe()}")
    check(len([w for w in s.visible_windows() if w[1:] == MAIN_SIZE]) == 2,
          f"windows: {s.visible_windows()}")
    check(client.alive() and other.alive(), "an instance ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


SCENARIOS = {
    "single_instance": scenario_single_instance,
    "shared_runtime_folder": scenario_shared_runtime_folder,
    "local_connections": scenario_local_connections,
}


def main():
    return run_scenarios(SCENARIOS, "PlumoraOrvane local-connection scenarios")


if __name__ == "__main__":
    sys.exit(main())
