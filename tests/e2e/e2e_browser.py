#!/usr/bin/env python3
"""End-to-end scenarios of what the main window gives the service as a browser tab would: the
browser keys typed through xdotool, the find bar (its count after a navigation), an inline PDF
left with Alt+Left, course media made by a real encoder at test time, the location, clipboard
and microphone prompts answered both ways, prompts that end with their page or are dismissed
again and again, and the spelling marks, on the sessions of e2e.py.

    e2e_browser.py <scenario> --binary build/demo/bin/plumora-desktop --origin http://host:port
"""

import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e import MAIN_SIZE, SPLASH_SIZE, check, events, run_scenarios, wait_until  # noqa: E402

QUIET = 2  # seconds in which something that must not happen would have shown


def xdo(s, *args):
    subprocess.run(["xdotool", *map(str, args)], check=True, env=s.env, capture_output=True)


def point_at(s, wid, x, y):
    """The pointer over the window; with no window manager the keyboard follows it."""
    xdo(s, "mousemove", "--window", wid, x, y)


def click_at(s, wid, x, y):
    point_at(s, wid, x, y)
    xdo(s, "click", "1")


def press(s, *keys):
    xdo(s, "key", "--delay", "80", *keys)


def reported(front, prefix):
    """The values of the page's reports that start with the prefix, in order."""
    return [e[len(prefix):] for e in events(front) if e.startswith(prefix)]


def wait_report(front, prefix, what, after=0):
    """The first report with the prefix after the first `after` ones."""
    return wait_until(lambda: reported(front, prefix)[after:], what)[0]


def place(front, name):
    x, y = wait_report(front, f"{name}-at:", f"where the page shows {name}").split(":")
    return int(x), int(y)


def extra_windows(s):
    """The program's visible windows other than main and the splash: dialogs."""
    return [w for w in s.visible_windows() if (w[1], w[2]) not in (MAIN_SIZE, SPLASH_SIZE)]


def windows_named(s, name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           capture_output=True, text=True, env=s.env)
    return found.stdout.split()


def find_bar_width(s, wid):
    """How wide the find bar over the page's top right corner is: the pixels of its row, in
    the window's right half, that are not the page header's blue. Its count's text widens it."""
    width, _ = MAIN_SIZE
    rgb = subprocess.run(f"import -window {wid} png:- | convert png:- -depth 8 rgb:-",
                         shell=True, capture_output=True, env=s.env, check=True).stdout
    row = rgb[30 * width * 3:31 * width * 3]
    blue = (0x2f, 0x6f, 0xed)
    return sum(1 for x in range(width // 2, width)
               if any(abs(row[3 * x + i] - blue[i]) > 24 for i in range(3)))


def start_on(s, page, *frontend_args):
    _, front = s.start_frontend("--auto", f"browser:{page}", *frontend_args)
    client = s.start_client()
    main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    wait_until(lambda: not s.splash_visible(), "the splash to go")
    return front, client, main


def quit_program(client):
    client.tray_menu_click("退出")
    check(client.wait_exit() == 0, "退出 did not end with code 0")


def scenario_browser_keys(s):
    """F5 and Ctrl+R reload, Ctrl+plus/minus/0 and Ctrl+wheel zoom for the window's run, Ctrl+P
    prints, Ctrl+F finds; a key the page handles itself stays the page's."""
    front, client, main = start_on(s, "keys")
    wait_report(front, "keys-page:", "the keys page")
    check(wait_report(front, "width:", "the page's width") == "1280", "the page starts zoomed")
    own = place(front, "own")
    click_at(s, main, 640, 700)

    for n, key in ((2, "F5"), (3, "ctrl+r")):
        press(s, key)
        wait_until(lambda: f"keys-page:{n}" in events(front), f"{key} to reload the page")

    def width_after(*keys):
        seen = len(reported(front, "width:"))
        for key in keys:
            press(s, key)
        wait_report(front, "width:", f"the zoom of {keys}", after=seen)
        time.sleep(1)  # the page reports each step; the last one counts
        return int(reported(front, "width:")[-1])

    zoomed_in = width_after("ctrl+plus")
    check(zoomed_in < 1280, f"Ctrl+plus left the page {zoomed_in} wide")
    # The zoom is the window's: the reloaded page keeps it.
    press(s, "F5")
    wait_until(lambda: "keys-page:4" in events(front), "the reload while zoomed")
    time.sleep(1)
    check(reported(front, "width:")[-1] == str(zoomed_in),
          f"the reload lost the zoom: {reported(front, 'width:')}")
    check(width_after("ctrl+minus", "ctrl+minus") > 1280, "Ctrl+minus did not zoom out")
    check(width_after("ctrl+0") == 1280, "Ctrl+0 did not reset the zoom")
    seen = len(reported(front, "width:"))
    xdo(s, "keydown", "ctrl")
    xdo(s, "click", "4")
    xdo(s, "keyup", "ctrl")
    wait_report(front, "width:", "the Ctrl+wheel zoom", after=seen)
    time.sleep(1)
    wheel = int(reported(front, "width:")[-1])
    check(wheel < 1280, f"Ctrl+wheel up left the page {wheel} wide")
    check(width_after("ctrl+0") == 1280, "Ctrl+0 did not reset the wheel's zoom")

    # The page's own field takes F5 and Alt+Left: no reload, no navigation.
    click_at(s, main, *own)
    loads, left = len(reported(front, "keys-page:")), len(reported(front, "hidden"))
    press(s, "F5", "alt+Left")
    wait_until(lambda: reported(front, "own-key:") == ["F5", "ArrowLeft"], "the page's own keys")
    time.sleep(QUIET)
    check(len(reported(front, "keys-page:")) == loads and len(reported(front, "hidden")) == left,
          f"a key the page handled reloaded or left it: {events(front)}")

    # Find: the bar takes the typing; Enter and Shift+Enter step through the matches; Escape
    # gives the keyboard back to the page.
    click_at(s, main, 640, 700)
    keys_before = len(reported(front, "key:"))
    press(s, "ctrl+f")
    xdo(s, "type", "--delay", "80", "banana")
    wait_until(lambda: "match-1:banana" in reported(front, "selected:"), "the first match")
    check(sorted(reported(front, "key:")[keys_before:]) == ["Control", "f"],
          f"the find bar's typing reached the page: {reported(front, 'key:')}")
    press(s, "Return")
    wait_until(lambda: reported(front, "selected:")[-1:] == ["match-2:banana"], "the next match")
    press(s, "shift+Return")
    wait_until(lambda: reported(front, "selected:")[-1:] == ["match-1:banana"],
               "the previous match")
    press(s, "Escape", "x")
    wait_until(lambda: "x" in reported(front, "key:"), "the page to get the keys after Escape")

    # Print: the print dialog, closed again with Escape; the window goes on.
    click_at(s, main, 640, 700)
    press(s, "ctrl+p")
    dialog = wait_until(lambda: windows_named(s, "^Print$"), "the print dialog")[0]
    point_at(s, dialog, 20, 20)
    press(s, "Escape")
    wait_until(lambda: not windows_named(s, "^Print$"), "the print dialog to close")
    click_at(s, main, 640, 700)
    loads = len(reported(front, "keys-page:"))
    press(s, "F5")
    wait_until(lambda: len(reported(front, "keys-page:")) > loads, "a reload after printing")
    check(client.alive(), "the program ended")

    # The find bar's count is the page's: another page clears it, and Enter counts again there.
    other = place(front, "other")
    click_at(s, main, 640, 700)
    press(s, "ctrl+f")
    xdo(s, "type", "--delay", "80", "banana")
    time.sleep(1)  # the count follows the search
    counted = find_bar_width(s, main)
    click_at(s, main, *other)
    wait_until(lambda: "find-other-page" in events(front), "the other page")
    time.sleep(1)
    cleared = find_bar_width(s, main)
    check(0 < cleared < counted,
          f"the bar is {cleared} wide on the other page, {counted} with the keys page's count")
    press(s, "ctrl+f", "Return")
    wait_until(lambda: "other-match:banana" in reported(front, "selected:"),
               "Enter to search the other page")
    time.sleep(1)
    recounted = find_bar_width(s, main)
    print(f"find bar: {counted} px wide with the count, {cleared} on the other page, "
          f"{recounted} after Enter there")
    check(recounted > cleared, "Enter on the other page showed no count")
    press(s, "Escape")
    quit_program(client)


def scenario_back_forward(s):
    """An inline PDF is left with Alt+Left and gone back to with Alt+Right."""
    front, client, main = start_on(s, "keys")
    pdf = place(front, "pdf")
    click_at(s, main, *pdf)
    wait_until(lambda: "hidden" in events(front), "the keys page to give way to the PDF")
    wait_until(lambda: any(t.startswith("request GET /new-web/browser/doc.pdf")
                           for t in front.texts()), "the PDF")
    time.sleep(2)  # the engine's PDF viewer builds its page
    click_at(s, main, 640, 400)
    press(s, "alt+Left")
    wait_until(lambda: reported(front, "shown:")[1:], "Alt+Left back to the keys page")
    click_at(s, main, 640, 700)
    press(s, "alt+Right")
    wait_until(lambda: len(reported(front, "hidden")) >= 2, "Alt+Right forward to the PDF")
    check(client.alive(), "the program ended")
    quit_program(client)


def encode(s, name, *muxer):
    """An H.264/AAC MP4 of two seconds made by x264 and the AAC encoder."""
    out = s.root / name
    subprocess.run(
        ["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=60", "!",
         "video/x-raw,width=320,height=240,framerate=30/1", "!", "x264enc", "!", "h264parse",
         "!", "queue", "!", "mp4mux", "name=mux", *muxer, "!", "filesink", f"location={out}",
         "audiotestsrc", "num-buffers=90", "!", "audioconvert", "!", "avenc_aac", "!",
         "aacparse", "!", "queue", "!", "mux."],
        check=True, capture_output=True, timeout=120)
    check(out.stat().st_size > 10_000, f"the encoder made {out.stat().st_size} bytes")
    return out


def scenario_course_media(s):
    """An H.264/AAC MP4 plays; Media Source Extensions take avc1 and play the same streams."""
    encode(s, "course.mp4")
    encode(s, "course-fragmented.mp4", "fragment-duration=500")
    query = "media?file=course.mp4&fragmented=course-fragmented.mp4&codecs=avc1.64000d,mp4a.40.2"
    front, client, _ = start_on(s, query, "--media-dir", str(s.root))
    check(wait_report(front, "can-play:", "canPlayType") == "probably",
          f"canPlayType: {reported(front, 'can-play:')}")
    check(wait_report(front, "mse-accepts:", "isTypeSupported") == "true",
          "Media Source Extensions refuse avc1")
    check(wait_report(front, "capture:", "getUserMedia") == "function", "no media capture")
    for name in ("file", "stream"):
        outcome = wait_until(lambda: [e for e in events(front) if e.startswith(f"{name}:")],
                             f"the {name} video to play")[0]
        check(outcome == f"{name}:playing:4:320", f"the {name} video: {outcome}")
    print(f"WebRTC in this engine: RTCPeerConnection is {wait_report(front, 'webrtc:', 'webrtc')}")
    quit_program(client)


def dialog_answer(s, answer):
    """Clicks "拒绝" (left) or "允许" (right) in the one open dialog of the program."""
    wid, width, height = wait_until(lambda: extra_windows(s), "the permission dialog")[0]
    x = width * 3 // 4 if answer == "允许" else width // 4
    click_at(s, wid, x, height - 18)
    wait_until(lambda: not extra_windows(s), "the dialog to close")


def scenario_location_prompt(s):
    """The service's page asks for the location, then the clipboard: a dialog each; the answer
    holds for the run, both ways. A frame of another origin is refused without a dialog."""
    other = f"http://127.0.0.1:{s.port}"
    for answer, outcome, state in (("允许", "allowed", "granted"), ("拒绝", "denied", "denied")):
        frontend, front = s.start_frontend("--auto", f"browser:location?other={other}")
        client = s.start_client()
        main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
        wait_until(lambda: not s.splash_visible(), "the splash to go")
        check(wait_report(front, "location-state:", "the first state") == "prompt",
              f"states: {reported(front, 'location-state:')}")
        check(wait_report(front, "frame-location:", "the frame's request") == "denied",
              "the frame of another origin got the location")
        check(not extra_windows(s), "the frame of another origin was asked about")
        ask = place(front, "ask")
        click_at(s, main, *ask)
        dialog_answer(s, answer)
        check(wait_report(front, "location:1:", "the first answer") == outcome,
              f"answered {answer}: {events(front)}")
        click_at(s, main, *ask)
        check(wait_report(front, "location:2:", "the second answer") == outcome,
              f"asked again after {answer}: {events(front)}")
        time.sleep(QUIET)
        check(not extra_windows(s), f"asked a second time after {answer}")
        check(reported(front, "location-state:")[-1] == state,
              f"the state after {answer}: {reported(front, 'location-state:')}")
        # The clipboard is asked about on its own, and its answer kept the same way.
        paste = place(front, "paste")
        click_at(s, main, *paste)
        dialog_answer(s, answer)
        check(wait_report(front, "clipboard:1:", "the clipboard's answer") == outcome,
              f"clipboard answered {answer}: {events(front)}")
        click_at(s, main, *paste)
        check(wait_report(front, "clipboard:2:", "the clipboard again") == outcome,
              f"clipboard asked again after {answer}: {events(front)}")
        check(not extra_windows(s), f"the clipboard was asked about twice after {answer}")
        quit_program(client)
        s.stop(frontend)


def scenario_prompt_lifetime(s):
    """A question ends with the page that asked: eight pages that ask for the location and go
    on to the next page, or reload, before an answer leave no dialog behind (one at a time at
    most), keep no refusal, and the page after them takes clicks and is asked anew. A page
    that asks again after each Escape gets three dialogs, then refusals without one."""
    for how in ("navigate", "reload"):
        frontend, front = s.start_frontend("--auto", f"browser:ask-and-leave?how={how}&asks=8")
        client = s.start_client()
        main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
        most = [0]

        def after_the_asks():
            most[0] = max(most[0], len(extra_windows(s)))
            return "ask-and-leave:9" in events(front)

        wait_until(after_the_asks, f"the page after eight that ask ({how})", timeout=180)
        check(most[0] == 1, f"{how}: at most {most[0]} dialogs open at once, not one")
        wait_until(lambda: not extra_windows(s), f"the dialogs of the pages gone ({how})")
        check(wait_report(front, "left-state:", "the state after them") == "prompt",
              f"{how}: a page gone left an answer: {reported(front, 'left-state:')}")
        click_at(s, main, *place(front, "probe"))
        dialog_answer(s, "允许")
        check(wait_report(front, "probe:", "the answer on the page after them") == "allowed",
              f"{how}: {events(front)}")
        quit_program(client)
        s.stop(frontend)

    frontend, front = s.start_frontend("--auto", "browser:ask-again")
    client = s.start_client()
    wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
    dialogs = [0]

    def six_answers():
        found = extra_windows(s)
        if found:
            dialogs[0] += 1
            wid = found[0][0]
            point_at(s, wid, 20, 20)
            press(s, "Escape")
            wait_until(lambda: wid not in [w[0] for w in extra_windows(s)],
                       "the dialog to close on Escape")
        return len(reported(front, "again:")) >= 6

    wait_until(six_answers, "six answers to a page that asks again", timeout=180)
    check(dialogs[0] == 3, f"{dialogs[0]} dialogs for six questions dismissed with Escape")
    check(reported(front, "again:") == [f"{n}:denied" for n in range(1, 7)],
          f"the answers: {reported(front, 'again:')}")
    check(wait_report(front, "again-state:", "the state after six") == "denied",
          f"the state: {reported(front, 'again-state:')}")
    time.sleep(QUIET)
    check(not extra_windows(s), "a dialog after the third dismissal")
    quit_program(client)
    s.stop(frontend)


def start_sound_server(s):
    """A sound server for the session with one microphone that records silence."""
    proc = subprocess.Popen(
        ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
         "--load=module-native-protocol-unix", "--load=module-null-source source_name=class-mic"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=s.env)
    s.children.append(proc)
    wait_until(lambda: subprocess.run(["pactl", "info"], env=s.env,
                                      capture_output=True).returncode == 0,
               "the sound server", timeout=30)


def scenario_microphone_prompt(s):
    """The service's page asks for the microphone: a dialog; its answer holds for the run."""
    start_sound_server(s)
    for answer, outcome in (("允许", "allowed"), ("拒绝", "denied")):
        frontend, front = s.start_frontend("--auto", "browser:microphone")
        client = s.start_client()
        main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
        wait_until(lambda: not s.splash_visible(), "the splash to go")
        speak = place(front, "speak")
        click_at(s, main, *speak)
        dialog_answer(s, answer)
        check(wait_report(front, "microphone:1:", "the first answer") == outcome,
              f"answered {answer}: {events(front)}")
        click_at(s, main, *speak)
        check(wait_report(front, "microphone:2:", "the second answer") == outcome,
              f"asked again after {answer}: {events(front)}")
        check(not extra_windows(s), f"asked a second time after {answer}")
        quit_program(client)
        s.stop(frontend)


def red_pixels(s, wid):
    """How many pixels of the window are the red of the spelling marks."""
    rgb = subprocess.run(f"import -window {wid} png:- | convert png:- -depth 8 rgb:-",
                         shell=True, capture_output=True, env=s.env, check=True).stdout
    return sum(1 for i in range(0, len(rgb) - 2, 3)
               if rgb[i] > 170 and rgb[i + 1] < 110 and rgb[i + 2] < 110)


def scenario_spell_checking(s):
    """Misspelt words in a text field are marked in a desktop language with a dictionary
    (en_US, hunspell-en-us), and nothing is marked where the desktop's languages have none."""
    typed = "Thiss sentense has mistaks "
    for language, marked in (("en_US", True), ("zh_CN", False)):
        s.env["LANGUAGE"] = language
        frontend, front = s.start_frontend("--auto", "browser:spelling")
        client = s.start_client()
        main = wait_until(lambda: s.window_of_size(MAIN_SIZE), "main")
        wait_until(lambda: not s.splash_visible(), "the splash to go")
        wait_until(lambda: "spelling-page" in events(front), "the spelling page")
        point_at(s, main, 300, 300)
        xdo(s, "type", "--delay", "60", typed)
        wait_until(lambda: f"typed:{typed}" in events(front), "the typed text")
        if marked:
            wait_until(lambda: red_pixels(s, main) > 10, f"the spelling marks in {language}")
        else:
            time.sleep(QUIET)
            check(red_pixels(s, main) == 0, f"words marked without a {language} dictionary")
        quit_program(client)
        s.stop(frontend)


SCENARIOS = {
    "spell_checking": scenario_spell_checking,
    "browser_keys": scenario_browser_keys,
    "back_forward": scenario_back_forward,
    "course_media": scenario_course_media,
    "location_prompt": scenario_location_prompt,
    "microphone_prompt": scenario_microphone_prompt,
    "prompt_lifetime": scenario_prompt_lifetime,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, "PlumoraOrvane browser-tab scenarios"))
