#!/usr/bin/env python3
"""The real program against a lab machine with two monitors, on an X server with two RandR outputs
side by side (Xorg with the dummy video driver, and openbox), with "use all screens" on:
- the main stream window never mapped on the way (it would flash over a screen);
- one stream window per screen, each in full screen over its own screen, locked to that size and
  offered no move or maximise, as the window manager reads them;
- the pointer over each window reaches the machine mapped across the layout the program announced:
  the right screen's window lands in the right half of the machine's desktop, its corners at the
  corners of the second monitor;
- the left, right and middle buttons, back, forward and the next button, and the wheel both ways
  in the right screen's window, and a key typed there;
- both screens' windows minimised, the machine is asked for the floor rate; one shown again, the
  rate before is asked again and the frames arrive at it;
- disconnected and connected again in the same run: both screens' windows come back and draw;
- the right screen unplugged through RandR: one window is left and the machine hears the new
  layout.
Xorg needs root here: the test exits 77 (skipped) where it cannot start."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import xserver  # noqa: E402
from desktop_run import (KEY, LAUNCH, MOVE, Failure, Run, button_records, finish,  # noqa: E402
                         in_order, wait_for)

XORG_CONF = """Section "Device"
  Identifier "d"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "m"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "s"
  Device "d"
  Monitor "m"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2048
  EndSubSection
EndSection
"""
# Two 1280 x 720 screens, the second right of the first.
MODE = ["1280x720_t", "74.50", "1280", "1344", "1472", "1664", "720", "723", "728", "748",
        "-hsync", "+vsync"]
SCREENS = {"DUMMY0": (0, 0, 1280, 720), "DUMMY1": (1280, 0, 1280, 720)}
TITLE = "Quorvane \u2014 Monitor %d"


class Skip(Exception):
    pass


def xorg_two_screens(run):
    if os.geteuid() != 0:
        raise Skip("Xorg with the dummy driver needs root")
    if not os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so") or \
            not os.path.exists("/usr/bin/Xorg"):
        raise Skip("Xorg or its dummy driver is not installed")
    conf, log = run.out + "/xorg.conf", run.out + "/xorg.log"
    with open(conf, "w") as f:
        f.write(XORG_CONF)
    _, display = xserver.start_server(
        lambda argv, **kw: run.start(argv, "xorg", **kw),
        ["/usr/bin/Xorg", "-config", conf, "-logfile", log, "-noreset", "-nolisten", "tcp",
         "-novtswitch", "-sharevts"])
    if not display:
        raise Skip("Xorg did not start (its log: %s)" % log)
    run.env["DISPLAY"] = display
    run.tool("xrandr", "--newmode", *MODE)
    for output in SCREENS:
        run.tool("xrandr", "--addmode", output, MODE[0])
    arrange = []
    for output, (x, y, _, _) in SCREENS.items():
        arrange += ["--output", output, "--mode", MODE[0], "--pos", "%dx%d" % (x, y)]
    run.tool("xrandr", *arrange, "--primary")
    # A full query makes the driver report its outputs with modes as connected.
    run.tool("xrandr", "--query")
    wait_for("two RandR monitors", lambda: "Monitors: 2" in run.tool("xrandr", "--listmonitors"))
    run.openbox()


def window(run, title, timeout=60):
    def found():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           env=run.env, capture_output=True, text=True)
        return r.stdout.split() if r.returncode == 0 else None
    return wait_for(title, found, timeout=timeout)[0]


def screen_windows(run):
    """The two screens' windows, shown as the session starts (before its first picture: a hidden
    window never draws here, so a window kept hidden until then would never show)."""
    return [window(run, TITLE % 1), window(run, TITLE % 2)]


def geometry(run, wid):
    info = run.tool("xwininfo", "-id", wid)

    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", info).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def check_window_rules(run, wids):
    """Each screen's window covers its screen in full screen, with its size locked and no move or
    maximise offered, as the window manager reads them."""
    failures = []
    for (output, rect), wid in zip(SCREENS.items(), wids):
        try:
            wait_for("the window on %s covering it" % output,
                     lambda: geometry(run, wid) == rect, timeout=30)
        except Failure:
            failures.append("the window for %s is at %s, its screen at %s" % (
                output, geometry(run, wid), rect))
        props = run.tool("xprop", "-id", wid, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS",
                         "_NET_WM_STATE", "_NET_WM_ALLOWED_ACTIONS")
        size = "%d by %d" % rect[2:]
        for bound in ("minimum", "maximum"):
            if "program specified %s size: %s" % (bound, size) not in props:
                failures.append("%s: no %s size of %s in %s" % (output, bound, size, props))
        if "_NET_WM_STATE_FULLSCREEN" not in props:
            failures.append("%s: the window is not in full screen: %s" % (output, props))
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = ([\da-fx, ]+)", props)
        fields = [int(v, 0) for v in motif.group(1).split(",")] if motif else []
        # Motif functions: 2 resize, 4 move, 8 minimise, 16 maximise, 32 close.
        if len(fields) < 2 or not fields[0] & 1 or fields[1] != 2 | 8 | 32:
            failures.append("%s: the window offers the functions %s, not resize, minimise and "
                            "close alone" % (output, fields[:2]))
        for action in ("_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_MAXIMIZE_HORZ"):
            if action in props:
                failures.append("%s: the window manager allows %s" % (output, action))
    return failures


def announced(run):
    """The last layout the machine heard, when it has two monitors the machine found nothing wrong
    with: id → (left, top, width, height)."""
    for j in reversed(run.machine_records()):
        if j.get("kind") != "layout":
            continue
        if len(j.get("monitors", [])) == 2 and not j.get("problems"):
            return {int(m[0]): tuple(int(v) for v in (m[3], m[4], m[1], m[2])) for m in
                    re.findall(r"(\d+):(\d+)x(\d+)@\((-?\d+),(-?\d+)\)", j["layout"])}
    return None


def expected(layout, x, y):
    """Where the machine must get a pointer at (x, y) on the X screen: the screen under it, placed
    as its monitor in the layout (a screen narrower than its monitor is stretched to it), across
    the box around all monitors."""
    left = min(m[0] for m in layout.values())
    top = min(m[1] for m in layout.values())
    width = max(m[0] + m[2] for m in layout.values()) - left
    height = max(m[1] + m[3] for m in layout.values()) - top
    for monitor, (sx, sy, sw, sh) in enumerate(SCREENS.values()):
        if sx <= x < sx + sw and sy <= y < sy + sh:
            dl, dt, dw, dh = layout[monitor]
            fx = dw / sw if sw < dw else 1
            fy = dh / sh if sh < dh else 1
            xd = dl + int((x - sx) * fx + 0.5)
            yd = dt + int((y - sy) * fy + 0.5)
            return (min(max((xd - left) * 65535 // width, 0), 65535),
                    min(max((yd - top) * 65535 // height, 0), 65535))
    raise Failure("(%d, %d) is on no screen" % (x, y))


def named(run, wid):
    r = subprocess.run(["xdotool", "getwindowname", wid], env=run.env, capture_output=True,
                       text=True)
    return "%s %r" % (wid, r.stdout.strip()) if r.returncode == 0 else wid


def input_state(run, wids):
    """What decides where the pointer and the keys go: the window under the pointer, the window
    holding the X focus (against the screens' windows), and the input handler's last word on
    focus."""
    at = dict(kv.split(":") for kv in run.tool("xdotool", "getmouselocation").split() if ":" in kv)
    r = subprocess.run(["xdotool", "getwindowfocus"], env=run.env, capture_output=True, text=True)
    focus = r.stdout.strip() if r.returncode == 0 else "none (%s)" % r.stderr.strip()
    focus_lines = [line for line in run.app_log().splitlines()
                   if re.search(r"\[InputHandler\] (Focus |Delayed detach)", line)]
    return "over %s at %s,%s; X focus on %s; screens' windows %s; last focus line: %s" % (
        named(run, at.get("window", "?")), at.get("x"), at.get("y"),
        named(run, focus) if focus.isdigit() else focus, wids,
        focus_lines[-1] if focus_lines else "none")


def check_pointer(run, wids):
    failures = []
    try:
        layout = wait_for("a layout of two monitors at the machine", lambda: announced(run))
        wait_for("the input handler in multi-monitor mode",
                 lambda: "[InputHandler] multi-monitor enabled: 2 monitors" in run.app_log())
    except Failure as e:
        return [str(e)]
    # The layout places the second screen right of the first, so its window is the right half.
    if layout[1][0] < layout[0][0] + layout[0][2]:
        failures.append("the second monitor is not right of the first: %s" % layout)
    left, right = SCREENS["DUMMY0"], SCREENS["DUMMY1"]
    # A pointer left where a window then arrives gives the program no motion until it moves
    # again (as under a user's hand): once each screen's window shows its picture (until then its
    # placeholder covers the view and takes the pointer), one move within the left screen
    # reaches the machine.
    for i in range(len(wids)):
        try:
            wait_for("monitor %d's picture" % i, lambda i=i: (
                "[StreamWindow] mon %d shows its first picture" % i) in run.app_log())
        except Failure as e:
            return [str(e)]
    start = (left[0] + 100, left[1] + 100)
    run.tool("xdotool", "mousemove", *map(str, start))
    try:
        wait_for("a move at the machine", lambda: any(r[0] == MOVE for r in run.records()))
    except Failure:
        return ["no move reached the machine for the pointer moved to %s (%s)" % (
            start, input_state(run, wids))]
    points = [(left[0] + 300, left[1] + 200),                        # the left screen
              (right[0], right[1]),                                   # the right one's corners
              (right[0] + right[2] - 1, right[1] + right[3] - 1),
              (right[0] + right[2] // 3, right[1] + right[3] // 4)]  # inside it
    want = []
    for x, y in points:
        # One at a time: moves queued together may reach the program as one.
        run.tool("xdotool", "mousemove", str(x), str(y))
        want.append(expected(layout, x, y))
        try:
            wait_for("the move to %d,%d" % (x, y),
                     lambda: (MOVE, 0, want[-1][0], want[-1][1], 0) in run.records())
        except Failure:
            frame = run.tool("xdotool", "getmouselocation").split()[-1].split(":")[1]
            failures.append("no move record %s for the pointer at %d,%d (over %s; have %s)" % (
                want[-1], x, y, re.findall(r'"([^"]+)"', run.tool("xwininfo", "-tree", "-id",
                                                                    frame)),
                [r[2:4] for r in run.records() if r[0] == MOVE][-8:]))
    # The expected values themselves: the left screen in the left half, the right one's top left
    # corner in the middle at the top, its bottom right corner at the far corner.
    if want[0][0] >= 32767 or want[1] not in ((32767, 0), (32768, 0)) or min(want[2]) < 65400:
        failures.append("the mapping expected is off: %s for %s" % (want, points))

    # Buttons up to the X server's ten (XTest's pointer has no more), and the wheel.
    at = want[3]
    buttons = [1, 3, 2, 8, 9, 10]
    for b in buttons + [4, 5]:
        run.tool("xdotool", "click", str(b))
    clicks = button_records(buttons, at)
    try:
        wait_for("the buttons and the wheel in the right screen's window",
                 lambda: in_order(clicks, run.records()))
    except Failure:
        failures.append("button and wheel records missing: want %s in order, have %s" % (
            clicks, [r for r in run.records() if r[0] not in (MOVE, KEY)][-16:]))

    # The click gave the window the keys (openbox focuses on a click): a key typed there.
    run.tool("xdotool", "key", "a")
    try:
        wait_for("a key in the right screen's window", lambda: any(
            r[0] == KEY and r[3] == 0x1E for r in run.records()), timeout=30)
    except Failure:
        failures.append("no key record for A typed in the right screen's window (%s)" %
                        input_state(run, wids))
    return failures


def rates_asked(run):
    """{rate, flags, machine ms} of each SET_FPS (command 3) at the machine."""
    return [(r["p1"], r["p3"], r["ms"]) for r in run.records_of("command")
            if r.get("command") == 3]


def check_hidden_rate(run, wids):
    """Both screens' windows minimised: the machine is asked for the floor (15); one of them shown
    again: the rate before is asked again and the frames arrive above the floor's pace once more
    (counted on the machine's clock over two seconds)."""
    before = rates_asked(run)
    full = before[-1][0]
    for i, wid in enumerate(wids):
        run.tool("xdotool", "windowminimize", "--sync", wid)
        wait_for("the program to see monitor %d's window minimised" % i,
                 lambda i=i: "[Media] mon %d is not shown" % i in run.app_log())
    lowered = wait_for("SET_FPS 15 at the machine", lambda: next(
        (r for r in rates_asked(run)[len(before):] if r[0] == 15), None))
    floor_start = lowered[2] + 300
    wait_for("two seconds of frames at the floor",
             lambda: any(r["ms"] > floor_start + 2000 for r in run.records_of("frameAck")))
    at_floor = sum(1 for r in run.records_of("frameAck")
                   if floor_start < r["ms"] <= floor_start + 2000)
    asked = len(rates_asked(run))
    run.tool("xdotool", "windowactivate", "--sync", wids[1])
    restored = wait_for("a rate asked after the restore", lambda: next(
        iter(rates_asked(run)[asked:]), None))
    if restored[0] != full:
        return ["one window shown again, SET_FPS %d was asked where %d applied before" % (
            restored[0], full)]
    start = max(restored[2], lowered[2]) + 300
    wait_for("two seconds of frames after the restore",
             lambda: any(r["ms"] > start + 2000 for r in run.records_of("frameAck")))
    arrived = sum(1 for r in run.records_of("frameAck") if start < r["ms"] <= start + 2000)
    # More than in two seconds with both at the floor, counted the same way in the same run: how
    # many more a client takes depends on its load (the machine holds back while frames are
    # unacknowledged), so a count fixed beforehand failed on a loaded machine (41 against 60).
    if arrived <= at_floor:
        return ["one window shown again, only %d frames arrived in two seconds, no more than "
                "the %d of two seconds with both at the floor" % (arrived, at_floor)]
    run.tool("xdotool", "windowactivate", "--sync", wids[0])
    return []


def drawn_since(run, at):
    """{monitor: pictures drawn} in the frame ledger's lines after `at` characters of the log."""
    drawn = {}
    for m, n in re.findall(r"\[Ledger\] mon(\d+) arrived=\d+ dec=\d+ drawn=(\d+)",
                           run.app_log()[at:]):
        drawn[int(m)] = drawn.get(int(m), 0) + int(n)
    return drawn


LIST_DRAWN = re.compile(r"\[UI\] machine list drawn: answer (\d+), \d+ machine\(s\)(, asking)?: "
                        r"(?:\S+ \S+ connect at (\d+),(\d+))?.*$", re.M)


def last_answer(text):
    """The list answer the page last drew in `text`; 0 before any."""
    drawn = LIST_DRAWN.findall(text)
    return int(drawn[-1][0]) if drawn else 0


def connect_button(run, floor):
    """The machine's connect button on the screen, where the product page last drew it: a drawing
    of a list answer later than `floor`, with no list request out. The page asks for the list again
    at a session's end and redraws the one it had meanwhile; the answer moves the button."""
    drawn = LIST_DRAWN.findall(run.app_log())
    if not drawn:
        return None
    answer, asking, bx, by = drawn[-1]
    if int(answer) <= floor or asking or not bx:
        return None
    x, y, _, _ = geometry(run, window(run, "Quorvane"))
    return x + int(bx), y + int(by)


def check_reconnect(run):
    """Disconnected (the menu's key in the left screen's window), then connected again from the
    product window's machine list: both screens get a window again and each draws the new
    session's pictures."""
    ended = run.app_log().count("[Session] ended")
    at = len(run.app_log())
    run.tool("xdotool", "windowactivate", "--sync", screen_windows(run)[0])
    run.drive("xdotool", "key", "ctrl+shift+d")
    first = "[StreamManager] first video frame rendered"
    frames = run.app_log().count(first)
    try:
        wait_for("the session's end", lambda: run.app_log().count("[Session] ended") > ended)
        log = run.app_log()
        floor = last_answer(log[:log.index("[Session] ended", at)])
        button = wait_for("the machine list with its connect button", lambda: connect_button(
            run, floor))
        since = len(run.app_log())
        run.drive("xdotool", "mousemove", "--sync", str(button[0]), str(button[1]), "click", "1")
        wait_for("the second session's first picture", lambda: run.app_log().count(first) > frames,
                 LAUNCH)
        wids = screen_windows(run)
        wait_for("both screens drawing the second session's pictures",
                 lambda: all(drawn_since(run, since).get(m, 0) > 0 for m in (0, 1)),
                 timeout=90)  # the ledger writes every ten seconds, from its second turn
    except Failure as e:
        return ["connected again: %s (drawn per monitor since: %s)" % (e, drawn_since(run, at))]
    return check_window_rules(run, wids)


def check_unplug(run):
    """The right screen unplugged: the program goes back to one window and tells the machine."""
    run.tool("xrandr", "--output", "DUMMY1", "--off")

    def one_monitor():
        for j in reversed(run.machine_records()):
            if j.get("kind") == "layout":
                return len(j.get("monitors", [])) == 1
        return False
    try:
        wait_for("a layout of one monitor after the unplug", one_monitor)
        wait_for("the per-monitor windows gone", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "Monitor [12]$"], env=run.env,
            capture_output=True).returncode != 0)
    except Failure as e:
        return [str(e)]
    if "[StreamManager] Screen count dropped to one; disabling useAllScreens" not in run.app_log():
        return ["the unplug was not taken as one screen left"]
    return []


def check_monitor_option(args):
    """The lab's monitor count is checked before anything starts."""
    failures = []
    for argv, said in ((["--monitors", "2"], "--monitors goes with --stream"),
                       (["--stream", "--monitors", "5"], "--monitors takes a count from 1 to 4"),
                       (["--stream", "--monitors", "0"], "--monitors takes a count from 1 to 4")):
        r = subprocess.run([args.bin + "/quorvane-lab", "up"] + argv, capture_output=True,
                           text=True, timeout=60)
        if r.returncode != 2 or said not in r.stderr:
            failures.append("quorvane-lab up %s: status %d, said %r" % (
                " ".join(argv), r.returncode, r.stderr.strip()))
    return failures


def check(run):
    lab, config = run.lab("--monitors", "2")
    with open(run.out + "/config/quorvane/settings.json", "w") as f:
        json.dump({"quorvane.logIngestUrl": "off", "useAllScreens": True,
                   "quorvane.ui.walkthroughSeen": True, "quorvane.frameLedger": True}, f)
    run.program(lab["machineId"], config)
    run.tool("xset", "m", "1", "1")
    wids = screen_windows(run)
    # The windows show as the session starts; its first picture may still be a connect away.
    wait_for("the session", lambda: run.records_of("frameAck"), LAUNCH)
    return (check_main_window_hidden(run) + check_window_rules(run, wids) +
            check_pointer(run, wids) + check_hidden_rate(run, wids) +
            check_reconnect(run) + check_unplug(run))


def check_main_window_hidden(run):
    """The main stream window was never mapped on the way to the screens' windows (it would have
    flashed over the first screen). The program logs each map of it; the second screen's window
    is made after the session's start, so its line in the same log comes after any map."""
    made = "[StreamManager] Created per-monitor window 1 on screen 1"
    wait_for("the second screen's window in the log", lambda: made in run.app_log())
    log = run.app_log()
    mapped = "[StreamWindow] stream window mapped"
    if mapped in log:
        at = log.index(mapped)
        return ["the main stream window was mapped during the connect: %r" % log[
            max(0, at - 300):at + 60]]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    needed = ["xdotool", "xprop", "xset", "xwininfo", "xrandr", "openbox", "dbus-run-session",
              "gdbus"]
    missing = [t for t in needed if not shutil.which(t)]
    if missing:
        print("SKIP: missing " + " ".join(missing))
        return 77
    out = tempfile.mkdtemp(prefix="quorvane-two-screens-")
    run = Run(args, out)
    failures = check_monitor_option(args)
    try:
        xorg_two_screens(run)
        failures += check(run)
    except Skip as e:
        run.stop()
        if failures:
            failures.append("the rest skipped: %s" % e)
        else:
            print("SKIP: %s" % e)
            shutil.rmtree(out, ignore_errors=True)
            return 77
    except Failure as e:
        failures = [str(e)]
    finally:
        run.stop()
    return finish(failures, out)


if __name__ == "__main__":
    sys.exit(main())
