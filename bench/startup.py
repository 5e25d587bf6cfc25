#!/usr/bin/env python3
"""Start-up benchmark of plumora-desktop against its floor, a bare WebKitGTK window.

Over several runs of each, on one virtual display and session bus, against the fake front-end
on loopback, it measures:
  - process start to the splash window being mapped (the client only, from the X events);
  - process start to the start page's load event in the main window (the client's first
    finished service page; the floor's only page), as the front-end receives the page's report;
  - process start to the splash window being hidden (the client only);
  - memory: the summed PSS of the process and every process below it (the web engine's), a few
    seconds after the page loaded.
Targets: first finished page within 1.15 x the floor's, memory within 1.25 x the floor's.

    bench/startup.py --binary build/demo/bin/plumora-desktop --origin http://www.plumora.localhost:18080
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import e2e  # noqa: E402  (the end-to-end session: display, bus, home, front-end)

SETTLE_S = 3.0


def build_floor(out_dir):
    floor = Path(out_dir) / "startup_floor"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(floor), str(ROOT / "bench" / "startup_floor.c"), *flags],
                   check=True)
    return floor


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_kib(pid):
    total = 0
    for proc in descendants(pid):
        try:
            for line in Path(f"/proc/{proc}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def load_events(front, start_path):
    return front.timed(lambda t: t == f"event load:{start_path}")


def splash_times(session, since):
    """When the splash window built after since was mapped and then unmapped, from the X events
    (watched, not polled: asking the X server many times a second slows the client)."""
    splash, shown = None, None
    for at, kind, window, _, size in session.x_events():
        if at < since:
            continue
        if kind == "CreateNotify" and size == e2e.SPLASH_SIZE and splash is None:
            splash = window
        elif window == splash and kind == "MapNotify" and shown is None:
            shown = at
        elif window == splash and kind == "UnmapNotify" and shown is not None:
            return shown, at
    return None


def run_once(session, front, command, start_path, is_client):
    seen_before = len(load_events(front, start_path))
    started = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=session.env, cwd=session.root)
    result = {}
    try:
        e2e.wait_until(lambda: len(load_events(front, start_path)) > seen_before,
                       "the start page's load event", interval=0.01)
        result["page_loaded"] = load_events(front, start_path)[seen_before][0] - started
        if is_client:
            shown, hidden = e2e.wait_until(lambda: splash_times(session, started),
                                           "the splash to be shown and hidden", interval=0.05)
            result["splash_shown"] = shown - started
            result["splash_hidden"] = hidden - started
        time.sleep(SETTLE_S)
        result["pss_mib"] = pss_kib(proc.pid) / 1024
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    time.sleep(0.5)
    return result


def summary(values):
    return f"median {statistics.median(values):8.3f}  min {min(values):8.3f}  max {max(values):8.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", type=Path, default=ROOT / "build/demo/bin/plumora-desktop")
    parser.add_argument("--origin", default="http://www.plumora.localhost:18080")
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()

    session = e2e.Session("bench", options.binary.resolve(), options.origin)
    try:
        floor = build_floor(session.root)
        _, front = session.start_frontend()
        session.record_x_events()
        start_url = options.origin + "/new-web/userlogin"
        client_cmd = [str(options.binary.resolve())]
        floor_cmd = [str(floor), start_url]
        # The first start does the first-run work; the runs measure ordinary starts.
        run_once(session, front, client_cmd, "/new-web/userlogin", True)
        run_once(session, front, floor_cmd, "/new-web/userlogin", False)
        client_runs, floor_runs = [], []
        for _ in range(options.runs):
            client_runs.append(run_once(session, front, client_cmd, "/new-web/userlogin", True))
            floor_runs.append(run_once(session, front, floor_cmd, "/new-web/userlogin", False))
    finally:
        session.close()

    print(f"runs: {options.runs} of each, seconds from process start; memory in MiB (PSS)")
    for key in ("splash_shown", "page_loaded", "splash_hidden", "pss_mib"):
        print(f"client {key:14s} {summary([r[key] for r in client_runs])}")
    for key in ("page_loaded", "pss_mib"):
        print(f"floor  {key:14s} {summary([r[key] for r in floor_runs])}")
    page_ratio = (statistics.median(r["page_loaded"] for r in client_runs) /
                  statistics.median(r["page_loaded"] for r in floor_runs))
    memory_ratio = (statistics.median(r["pss_mib"] for r in client_runs) /
                    statistics.median(r["pss_mib"] for r in floor_runs))
    print(f"first finished page: {page_ratio:.3f} x the floor (target 1.15)"
          f" {'met' if page_ratio <= 1.15 else 'NOT met'}")
    print(f"memory:              {memory_ratio:.3f} x the floor (target 1.25)"
          f" {'met' if memory_ratio <= 1.25 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
