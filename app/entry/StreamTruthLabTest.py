#!/usr/bin/env python3
"""What the real program shows and tells the machine during a stream is true, checked against the
lab machine on a desktop (Xvfb and openbox, no GPU, no compositor):
- the hello claims no hardware decoding this computer does not have: without a DRM render node
  neither the 4:4:4 nor the 10-bit bit (0x4000, 0x8000) is set;
- the in-stream settings panel draws its controls from the state they control: its test-page box
  clicked twice switches the machine's test page on, then off; a mode picked in its list still
  shows once the page has the answer, before the machine has reported it;
- the developer HUD's host-statistics age (copied with Super+F3) is under 2 s while the machine
  sends its statistics every second, and its "Requested" size is the one the program last sent;
- a new window's view below its menu bar is 1280 x 720, the size the program announces and the
  layout the machine records: the picture is shown 1:1, not scaled into a shorter view;
- in full screen (F11 typed into the stream, which the program acts on itself), revealing the
  menus from the menu tab and hiding them again leaves the machine's layout as it was;
- leaving full screen (F11 again) brings the window back at its size, the view, the announced size
  and the machine's layout all 1280 x 720 again;
- once the machine stops (the lab killed), the statistics the program logs go to zero rather than
  repeating the last rates.
The evidence is the lab machine's record, the program's log, the panel's answers and the
clipboard."""

import glob
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
from desktop_run import WAIT, Failure, checks, main_window, wait_for  # noqa: E402

TEST_PAGE = 31
HEVC444_DECODE, TEN_BIT_DECODE = 0x4000, 0x8000
SCREEN = (1600, 1000)  # desktop_run's Xvfb
PLAIN_WINDOW = []  # the new window's outer size, read once its view was checked
# The page draws its controls once it has the state: the first click waits for the box.
CALLS = [["waitUntil", 30000, {"checked": False}], ["value", "#test-page"],
         ["click", "#test-page"], ["wait", 2500], ["click", "#test-page"], ["wait", 1500],
         ["choose", "select[name=mode]", "responsive"], ["wait", 1500],
         ["value", "select[name=mode]"], ["value", "#test-page"], ["stay"]]


def answers(run, method):
    """The answers the panel's page got for `method`, in order (parsed)."""
    found = []
    for line in run.app_log().splitlines():
        at = line.find("[PanelCalls] %s " % method)
        if at >= 0 and " -> " in line:
            try:
                found.append(json.loads(line.split(" -> ", 1)[1]))
            except ValueError:
                found.append(None)
    return found


def check_hello(run):
    hellos = wait_for("the program's hello at the machine", lambda: run.records_of("hello"))
    caps = hellos[0].get("caps", 0)
    if glob.glob("/dev/dri/renderD*"):
        print("note: this computer has a render node; the hello's decode bits are not checked")
        return []
    claimed = caps & (HEVC444_DECODE | TEN_BIT_DECODE)
    if claimed:
        return ["without a GPU the hello claims hardware decoding: caps 0x%04X" % caps]
    return []


def check_panel(run):
    wait_for("the panel's calls", lambda: "[PanelCalls] done, staying" in run.app_log(),
             timeout=WAIT * 3)
    failures = []

    def test_page_commands():
        return [c.get("p1") for c in run.records_of("command") if c.get("command") == TEST_PAGE]
    # The page is done when it has sent its clicks; the machine records what reaches it in its
    # own time after that.
    try:
        wait_for("the machine's record of both clicks", lambda: len(test_page_commands()) >= 2)
    except Failure:
        pass
    told = test_page_commands()
    if told != [1, 0]:
        failures.append("the test-page box clicked twice told the machine %s, not [1, 0]" % told)
    values = answers(run, "value")[1:]  # after the wait for the box
    if len(values) != 2:
        return failures + ["the page read %d controls back, not 2" % len(values)]
    if (values[0] or {}).get("value") != "responsive":
        failures.append("the mode list shows %s after responsive was picked" % values[0])
    if (values[1] or {}).get("checked") is not False:
        failures.append("the test-page box shows %s after it was switched off" % values[1])
    return failures


def focus_stream(run):
    wid = main_window(run)
    gained = run.app_log().count("[InputHandler] Focus GAINED")
    run.tool("xdotool", "windowactivate", "--sync", wid)

    def focused():
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=run.env,
                       capture_output=True, timeout=WAIT)
        return (run.app_log().count("[InputHandler] Focus GAINED") > gained
                or run.tool("xdotool", "getwindowfocus").strip() == wid or None)
    wait_for("the stream window's focus", focused)
    return wid


def clipboard(run):
    return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=run.env,
                          capture_output=True, text=True, timeout=WAIT).stdout


def copied_hud(run):
    """The developer HUD's text as Super+F3 copies it to the clipboard. The program copies in its
    own time after the key, so a look straight after it may still find the copy before; the
    clipboard is therefore first held with a text of the test's own, and the copy is what
    replaces it. The key is pressed again every two seconds while nothing has: one that comes
    before the program counts the HUD as up reaches the machine instead."""
    mark = "held by the test %d" % time.monotonic_ns()
    holder = run.start(["xclip", "-quiet", "-selection", "clipboard", "-i"], "xclip-mark",
                       stdin=subprocess.PIPE)
    holder.stdin.write(mark.encode())
    holder.stdin.close()
    wait_for("the clipboard held by the test", lambda: clipboard(run) == mark)
    pressed = [None]

    def copied():
        if pressed[0] is None or time.monotonic() >= pressed[0] + 2:
            pressed[0] = time.monotonic()
            run.drive("xdotool", "key", "super+F3")
        text = clipboard(run)
        return text if text != mark else None
    return wait_for("the HUD's copy on the clipboard", copied)


def check_hud_age(run):
    # The panel the page's calls opened is still up: the stream takes the keys back, and F2
    # typed there closes the panel.
    focus_stream(run)
    if "[StreamSettings] panel closed" not in run.app_log():
        run.drive("xdotool", "key", "F2")
        wait_for("the panel to close", lambda: "[StreamSettings] panel closed" in run.app_log())
        focus_stream(run)
    run.drive("xdotool", "keydown", "ctrl", "alt")
    run.drive("xdotool", "key", "--delay", "150", "h", "u", "d")
    run.drive("xdotool", "keyup", "alt", "ctrl")
    wait_for("the developer HUD", lambda: "[StreamManager] developer HUD shown" in run.app_log())

    def copied_age():
        text = copied_hud(run)
        found = re.search(r"Host stats age[^\d\n]*([\d.]+) s", text)
        return (float(found.group(1)), text) if found else None
    age, text = wait_for("the HUD's text on the clipboard", copied_age)
    # The machine sends its statistics every second: a fresh copy is at most a second and a bit
    # old. Two tries, so a copy made just before the next statistics arrive does not count.
    if age >= 2:
        age, text = wait_for("the HUD's text on the clipboard", copied_age)
    if age >= 2:
        return ["the HUD's host statistics are %.1f s old while the machine sends them:\n%s"
                % (age, text)]
    return []


def check_hud_requested(run):
    """The HUD (still up from the age check) says the program requested the size it last sent
    the machine, not the window's or a size of its own."""
    def requested_and_sent():
        found = re.search(r"Requested\s+(\d+) \u00d7 (\d+)", copied_hud(run))
        sent = re.findall(r"\[StreamManager\] Sent CLIENT_MONITORS \[1\]: (\S+)", run.app_log())
        return (tuple(int(v) for v in found.groups()) if found else None,
                first_monitor(sent[-1]) if sent else None)
    seen = []

    def agree():
        seen.append(requested_and_sent())
        return seen[-1][1] is not None and seen[-1][0] == seen[-1][1]
    try:
        wait_for("the HUD's requested size equal to the size sent", agree)
    except Failure:
        return ["the HUD says Requested %s while the program sent %s" % seen[-1]]
    return []


def layouts(run):
    return [r.get("layout") for r in run.records_of("layout")]


def first_monitor(text):
    """(width, height) of monitor 0 in a layout's signature ("0:1280x720@(0,0) ...")."""
    found = re.match(r"0:(\d+)x(\d+)@", text or "")
    return (int(found.group(1)), int(found.group(2))) if found else None


def window_size(run):
    shell = run.tool("xdotool", "getwindowgeometry", "--shell", main_window(run))
    found = dict(re.findall(r"(\w+)=(\d+)", shell))
    return int(found["WIDTH"]), int(found["HEIGHT"])


def plain_sizes(run, since=(0, 0)):
    """The plain window's view, the monitor the program last announced and the machine's last
    layout, each (width, height) or None, from what was logged and recorded after `since` (a
    (log length, layout count) pair)."""
    log = run.app_log()[since[0]:]
    views = re.findall(r"\[Renderer\] videoRect view=\(([\d.]+), ([\d.]+)\) .* fs=false", log)
    sent = re.findall(r"\[StreamManager\] Sent CLIENT_MONITORS \[1\]: (\S+)", log)
    received = layouts(run)[since[1]:]
    return (tuple(int(float(v)) for v in views[-1]) if views else None,
            first_monitor(sent[-1]) if sent else None,
            first_monitor(received[-1]) if received else None)


def wait_for_picture_size(what, run, since=(0, 0)):
    """[] once the view, the announcement and the machine's layout are all 1280 x 720, else the
    failure naming what each was."""
    try:
        wait_for(what, lambda: plain_sizes(run, since) == ((1280, 720),) * 3)
    except Failure:
        return ["%s: the view is %s, the program announced %s and the machine has %s, not "
                "1280 x 720" % ((what,) + plain_sizes(run, since))]
    return []


def check_window_size(run):
    failures = wait_for_picture_size("a new window", run)
    PLAIN_WINDOW.append(window_size(run))
    return failures


def check_menu_reveal(run):
    focus_stream(run)
    run.drive("xdotool", "key", "F11")
    full = "0:%dx%d" % SCREEN
    wait_for("a full-screen layout at the machine",
             lambda: layouts(run) and layouts(run)[-1].startswith(full))
    before = layouts(run)
    shown = run.app_log().count("[KioskMenuReveal] menus shown")
    hidden = run.app_log().count("[KioskMenuReveal] menus hidden")
    # The menu tab hangs from the top centre of the screen.
    run.drive("xdotool", "mousemove", str(SCREEN[0] // 2), "3")

    def revealed():
        run.drive("xdotool", "mousemove", str(SCREEN[0] // 2), "3", "click", "1")
        return run.app_log().count("[KioskMenuReveal] menus shown") > shown
    wait_for("the menus revealed from the menu tab", revealed)
    frames = len(run.records_of("frameAck"))
    # Long enough for the view's new size to reach the machine, had it changed.
    wait_for("two seconds of pictures with the menus shown",
             lambda: len(run.records_of("frameAck")) >= frames + 120)
    run.drive("xdotool", "mousemove", str(SCREEN[0] // 2), str(SCREEN[1] // 2))
    wait_for("the menus hidden again",
             lambda: run.app_log().count("[KioskMenuReveal] menus hidden") > hidden)
    frames = len(run.records_of("frameAck"))
    wait_for("two seconds of pictures after the menus went",
             lambda: len(run.records_of("frameAck")) >= frames + 120)
    after = layouts(run)
    if after != before:
        return ["revealing the menus in full screen changed the machine's layout: %s"
                % after[len(before):]]
    return []


def check_leave_full_screen(run):
    """F11 again: the window comes back at the size it had before full screen, its view at the
    picture's size once more, announced so and at the machine."""
    if not PLAIN_WINDOW:
        return ["the plain window's size was never read"]
    focus_stream(run)
    since = (len(run.app_log()), len(layouts(run)))
    run.drive("xdotool", "key", "F11")
    failures = wait_for_picture_size("after leaving full screen", run, since)
    try:
        wait_for("the window back at its size", lambda: window_size(run) == PLAIN_WINDOW[0])
    except Failure:
        failures.append("after leaving full screen the window is %s, not %s as before" % (
            window_size(run), PLAIN_WINDOW[0]))
    return failures


def stats_lines(run):
    return [l for l in run.app_log().splitlines() if "[Stats] all " in l]


def check_stale_after_stop(run, lab):
    before = len(stats_lines(run))
    os.killpg(lab.pid, signal.SIGKILL)
    lab.wait()
    # A line logged just after the kill may still be fresh; the one after it is 10 s later.
    lines = wait_for("two statistics lines after the machine stopped",
                     lambda: stats_lines(run)[before + 1:] or None, timeout=WAIT)
    line = lines[0]
    rates = dict(re.findall(r"(render|decode|server)=([\d.]+)fps", line))
    if any(float(v) != 0 for v in rates.values()):
        return ["ten seconds after the machine stopped the statistics read: " + line]
    return []


def main():
    def body(run):
        with open(os.path.join(run.out, "calls.json"), "w") as f:
            json.dump(CALLS, f)
        run.stream_program(extra=["--panel-calls", run.out + "/calls.json"])
        return checks(*((check.__name__, lambda check=check: check(run)) for check in (
            check_hello, check_window_size, check_panel, check_hud_age, check_hud_requested,
            check_menu_reveal, check_leave_full_screen)),
            ("check_stale_after_stop", lambda: check_stale_after_stop(run, run.lab_process)))
    return desktop_run.main("quorvane-stream-truth-", body,
                            needed=["xdotool", "xprop", "xclip", "Xvfb", "openbox"])


if __name__ == "__main__":
    sys.exit(main())
