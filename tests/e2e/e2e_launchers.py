#!/usr/bin/env python3
"""End-to-end scenario of the program's URL scheme as the desktop's launchers use it: the entry
the real program writes at start, opened with xdg-open (in its generic way, with no desktop of
its own) and with gio open, on the sessions of e2e.py.

    e2e_launchers.py <scenario> --binary build/demo/bin/plumora-desktop --origin http://host:port
"""

import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e import PATIENCE, check, events, run_scenarios, wait_until  # noqa: E402

ENTRY = "com.plumora.desktop.plumora-handler.desktop"
LINK = "plumora://open?course=1"
# What the Desktop Entry rules make an Exec argument quote.
RESERVED = " \t\n\"'\\><~|&;$*?#()`%"


def exec_line(path):
    for line in path.read_text().splitlines():
        if line.startswith("Exec="):
            return line[len("Exec="):]
    return None


def scenario_url_scheme_launchers(s):
    """Each launcher starts the registered program with the link; being a later launch, it
    brings the hidden "main" of the running one back and ends."""
    _, front = s.start_frontend()
    # A panel with a tray: closing "main" hides it instead of ending the program.
    s.start_tray_host()
    client = s.start_client()
    wait_until(lambda: "login-page:no-token" in events(front), "the login page")
    entry = s.data / "applications" / ENTRY
    wait_until(entry.exists, "the URL scheme's desktop entry")
    launchers = [["gio", "open", LINK]]
    if not any(c in RESERVED for c in str(s.binary)):
        # A path that needs no quoting stands bare as the first word, where xdg-open without a
        # desktop of its own takes the program from.
        check(exec_line(entry) == f"{s.binary} %u",
              f"the entry's Exec line: {exec_line(entry)!r}")
        launchers.insert(0, ["xdg-open", LINK])

    for launcher in launchers:
        s.close_main()
        run = subprocess.run(launcher, capture_output=True, text=True, env=s.env,
                             timeout=PATIENCE, cwd=s.root)
        check(run.returncode == 0,
              f"{' '.join(launcher)} ended with {run.returncode}: {run.stdout}{run.stderr}")
        wait_until(s.main_visible, f"main to come back for {launcher[0]}")
    check(client.alive(), "the program ended")
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


SCENARIOS = {
    "url_scheme_launchers": scenario_url_scheme_launchers,
}


def main():
    return run_scenarios(SCENARIOS, "PlumoraOrvane URL-scheme launcher scenarios")


if __name__ == "__main__":
    sys.exit(main())
