#!/usr/bin/env python3
"""The real program on an X screen split into two RandR monitors ("xrandr --setmonitor", which GTK
3 does not see: it reports the first monitor alone), against a lab machine with two monitors, with
"use all screens" on. Each monitor gets a stream window over it, and the pointer moved to the
corners and the centre of each window, the left and right buttons and the wheel both ways there,
land on the machine's monitor of the same number at the same place within it: the lab machine
places every pointer record on the layout the program announced (its record's "at").

--screens same: two 1920 x 1200 monitors side by side; mixed: a 1920 x 1200 monitor with a
1280 x 1024 one right of it. --heads on: each monitor's picture comes on a head session of its
own; off: every picture on the one session. Screenshots of the desktop go in the run's folder,
which --out keeps."""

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
from desktop_run import LAUNCH, Failure, Run, finish, in_order, wait_for  # noqa: E402
from menu_pointer import Screen  # noqa: E402

# Each desk: the X screen's size and its monitors (x, y, width, height), left to right; the first
# keeps the screen's one output, the second has none of its own.
DESKS = {
    "same": ("3840x1200", [(0, 0, 1920, 1200), (1920, 0, 1920, 1200)]),
    "mixed": ("3200x1200", [(0, 0, 1920, 1200), (1920, 0, 1280, 1024)]),
}
MOVE, BUTTON, SCROLL = 1, 2, 3
# At every point: the left button, the right one and the wheel up and down, as the machine gets
# them (type, data): press n + 1, release (n + 1) | 0x100, the wheel's 120 up and down.
CLICKS = ["1", "3", "4", "5"]
CLICK_RECORDS = [(BUTTON, 1), (BUTTON, 0x101), (BUTTON, 2), (BUTTON, 0x102), (SCROLL, 120),
                 (SCROLL, 0x10000 - 120)]


class Desk(Run):
    """A run on an Xvfb whose screen is split into RandR monitors, its frame buffer in a file."""

    def split_screen(self, size, monitors):
        self.fbdir = os.path.join(self.out, "fb")
        os.makedirs(self.fbdir, exist_ok=True)
        _, display = xserver.start_xvfb(lambda argv, **kw: self.start(argv, "xvfb", **kw),
                                        size + "x24", ["-fbdir", self.fbdir])
        if not display:
            raise Failure("Xvfb gave no display")
        self.env["DISPLAY"] = display
        for i, (x, y, w, h) in enumerate(monitors):
            # Sizes in millimetres at about 96 dots an inch.
            self.tool("xrandr", "--setmonitor", "SPLIT%d" % i,
                      "%d/%dx%d/%d+%d+%d" % (w, w * 254 // 960, h, h * 254 // 960, x, y),
                      "screen" if i == 0 else "none")
        wait_for("%d RandR monitors" % len(monitors), lambda: "Monitors: %d" % len(
            monitors) in self.tool("xrandr", "--listmonitors"))
        self.openbox()
        self.shots = 0

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.out, "%02d-%s.png" % (self.shots, name))
        Screen(self.fbdir, self.env).save_png(path)
        return path


def window(run, monitor):
    """The stream window of monitor `monitor` (from 0), once shown."""
    def found():
        if run.app is not None and run.app.poll() is not None:
            raise Failure("the program ended (status %s)" % run.app.returncode)
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                            "Monitor %d$" % (monitor + 1)], env=run.env, capture_output=True,
                           text=True)
        return r.stdout.split() if r.returncode == 0 else None
    return wait_for("monitor %d's window" % monitor, found, LAUNCH)[0]


def geometry(run, wid):
    info = run.tool("xwininfo", "-id", wid)

    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", info).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def announced(run):
    """The last layout the machine heard, once it has two monitors and nothing wrong with them:
    id → (left, top, width, height)."""
    for j in reversed(run.machine_records()):
        if j.get("kind") != "layout":
            continue
        if len(j.get("monitors", [])) == 2 and not j.get("problems"):
            return {int(m[0]): tuple(int(v) for v in (m[3], m[4], m[1], m[2])) for m in
                    re.findall(r"(\d+):(\d+)x(\d+)@\((-?\d+),(-?\d+)\)", j["layout"])}
        return None
    return None


def placed_records(run):
    """Every input record the machine got, with where it placed it: ((type, data), at)."""
    out = []
    for j in run.records_of("input"):
        for record, at in zip(j.get("records", []), j.get("at", [])):
            out.append(((record[0], record[4]), tuple(at) if at else None))
    return out


def ready(run, monitors, heads):
    """The windows over their monitors, the layout at the machine, each monitor's picture shown
    and each window's full screen taken in by the program (the input mapping follows it)."""
    wids = [window(run, i) for i in range(len(monitors))]
    failures = []
    for i, (wid, rect) in enumerate(zip(wids, monitors)):
        try:
            wait_for("monitor %d's window over its monitor" % i,
                     lambda wid=wid, rect=rect: geometry(run, wid) == rect)
        except Failure:
            failures.append("monitor %d's window is at %s, its monitor at %s" % (
                i, geometry(run, wid), rect))
    layout = wait_for("a layout of two monitors at the machine", lambda: announced(run), LAUNCH)
    for i, (_, _, w, h) in enumerate(monitors):
        if layout[i][2:] != (w, h):
            failures.append("the machine's monitor %d is %dx%d, the desk's %dx%d" % (
                i, layout[i][2], layout[i][3], w, h))
    if layout[1][0] < layout[0][0] + layout[0][2]:
        failures.append("the machine's monitor 1 is not right of monitor 0: %s" % layout)
    for i in range(len(monitors)):
        wait_for("monitor %d's picture" % i, lambda i=i: (
            "[StreamWindow] mon %d shows its first picture" % i) in run.app_log(), LAUNCH)
        wait_for("monitor %d's window in full screen at the program" % i, lambda i=i: (
            "[StreamWindow] mon %d full screen on " % i) in run.app_log())
    attached = re.findall(r"\[BrokerClient\] head (\d+) has a session of its own", run.app_log())
    if heads:
        try:
            wait_for("a head session for each monitor", lambda: set(re.findall(
                r"\[BrokerClient\] head (\d+) has a session of its own", run.app_log())) ==
                {"0", "1"})
        except Failure:
            failures.append("head sessions attached: %s" % attached)
    elif attached:
        failures.append("head sessions attached with them off: %s" % attached)
    return failures


def points_of(rect):
    """The corners and the centre of a monitor, on the X screen."""
    x, y, w, h = rect
    return [(x, y), (x + w - 1, y), (x, y + h - 1), (x + w - 1, y + h - 1),
            (x + w // 2, y + h // 2)]


def check_points(run, monitors):
    failures = []
    seen = []  # (point, where it landed) for the report
    # First a point of no interest: the first monitor's top left corner is where the program's
    # pointer starts, and a move that changes nothing is not sent.
    start = (monitors[0][0] + 100, monitors[0][1] + 100)
    before = len(placed_records(run))
    run.move_pointer(*start)
    wait_for("the first move at the machine", lambda: any(
        r[0][0] == MOVE for r in placed_records(run)[before:]))
    for monitor, rect in enumerate(monitors):
        for x, y in points_of(rect):
            want = (monitor, x - rect[0], y - rect[1])
            before = len(placed_records(run))
            run.move_pointer(x, y)
            try:
                wait_for("the move to %d,%d at the machine" % (x, y), lambda: any(
                    r[0][0] == MOVE for r in placed_records(run)[before:]))
            except Failure:
                failures.append("no move reached the machine for the pointer at %d,%d" % (x, y))
                continue
            for b in CLICKS:
                run.tool("xdotool", "click", b)
            want_clicks = [(r, want) for r in CLICK_RECORDS]
            try:
                wait_for("the buttons and the wheel at %d,%d" % (x, y), lambda: in_order(
                    want_clicks, placed_records(run)[before:]))
            except Failure:
                pass
            got = placed_records(run)[before:]
            moves = [at for r, at in got if r[0] == MOVE]
            seen.append(((x, y), moves[-1] if moves else None))
            if not moves or moves[-1] != want:
                failures.append("the pointer at %d,%d (monitor %d's %s) reached the machine at "
                                "%s" % (x, y, monitor, want, moves))
            if not in_order(want_clicks, got):
                failures.append("at %d,%d the buttons and the wheel should land at %s: got %s" % (
                    x, y, want, [(r, at) for r, at in got if r[0] != MOVE]))
        # The pointer is left at the monitor's centre.
        run.screenshot("pointer-on-monitor-%d" % monitor)
    print("pointer → machine (monitor, x, y): " + ", ".join(
        "%d,%d → %s" % (p[0], p[1], at) for p, at in seen))
    return failures


def check(run, args):
    size, monitors = DESKS[args.screens]
    run.split_screen(size, monitors)
    lab, config = run.lab("--monitors", "2")
    with open(run.out + "/config/quorvane/settings.json", "w") as f:
        json.dump({"quorvane.logIngestUrl": "off", "quorvane.ui.walkthroughSeen": True,
                   "useAllScreens": True, "quorvane.headConnections": args.heads == "on"}, f)
    run.program(lab["machineId"], config)
    failures = ready(run, monitors, args.heads == "on")
    failures += check_points(run, monitors)
    if run.app.poll() is not None:
        failures.append("the program ended (status %s)" % run.app.returncode)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--screens", choices=sorted(DESKS), default="same")
    parser.add_argument("--heads", choices=["on", "off"], default="off")
    parser.add_argument("--out", help="the run's folder, kept (screenshots, logs, the record)")
    args = parser.parse_args()
    needed = ["Xvfb", "xdotool", "xwininfo", "xrandr", "openbox", "dbus-run-session", "gdbus"]
    missing = [t for t in needed if not shutil.which(t)]
    if missing:
        print("SKIP: missing " + " ".join(missing))
        return 77
    out = args.out or tempfile.mkdtemp(prefix="quorvane-split-monitors-")
    os.makedirs(out, exist_ok=True)
    run = Desk(args, out)
    try:
        failures = check(run, args)
    except Failure as e:
        failures = [str(e)]
    finally:
        run.stop()
    if args.out:
        for failure in failures:
            print("FAIL: " + failure, file=sys.stderr)
        print("run folder: " + out)
        return 1 if failures else 0
    return finish(failures, out)


if __name__ == "__main__":
    sys.exit(main())
