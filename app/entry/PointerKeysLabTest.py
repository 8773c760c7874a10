#!/usr/bin/env python3
"""The real program against the lab machine on a desktop, driven as a user drives it: xdotool
moves the pointer over the main stream window, presses every button it can, turns the wheel and
types keys with modifiers; the lab machine's record must hold the matching input records, with
positions mapped into 0..65535 across the picture's rectangle. The window is sized so that the
picture is letterboxed: the corners of the picture and the black bars around it are checked.

Desktops: "openbox" (Xvfb and openbox); "weston" (weston's headless back-end with XWayland, the
program reaching its windows through XWayland as it does on a Wayland desktop, xdotool's XTest
events made inside XWayland); "weston-seat" (weston's X11 back-end inside an Xvfb of its own, so
that the compositor has a seat: xdotool drives that seat from the outer server, weston hands the
pointer, the wheel and the keys to XWayland as Wayland input, and its X window manager gives the
stream window the keyboard when it is clicked, as on a user's Wayland desktop)."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
from desktop_run import (BUTTON, KEY, MOVE, SCROLL, WAIT, Failure,  # noqa: E402
                         button_records, in_order, main_window, wait_for)


def video_rect(log):
    """The last picture rectangle the renderer laid out: view size and rect, drawable pixels."""
    found = re.findall(r"\[Renderer\] videoRect view=\(([\d.]+), ([\d.]+)\) texture=\S+ \S+ "
                       r"rect=\(([\d.-]+), ([\d.-]+), ([\d.]+), ([\d.]+)\)", log)
    return tuple(float(v) for v in found[-1]) if found else None


def expected(vx, vy, rect):
    """The position the machine must get for a pointer at (vx, vy) in the view."""
    _, _, rx, ry, rw, rh = rect
    px = min(max(vx, rx), rx + rw)
    py = min(max(vy, ry), ry + rh)
    return int((px - rx) / rw * 65535), int((py - ry) / rh * 65535)


def pointer_at(run):
    """Where the program's X server has the pointer."""
    at = dict(kv.split(":") for kv in run.tool("xdotool", "getmouselocation").split() if ":" in kv)
    return int(at["x"]), int(at["y"])


def reach(run, tx, ty):
    """Brings the pointer to (tx, ty) on the program's X server, as each desktop moves it, and
    returns once that server has it there."""
    if not run.input_display:
        # XWayland (22) without a Wayland pointer falls over on a pointer warp; it takes XTest's
        # relative motion (unaccelerated: xset), which the server has applied when xdotool
        # returns. Elsewhere a warp lands at once.
        if run.args.desktop != "weston":
            run.drive("xdotool", "mousemove", str(tx), str(ty))
        else:
            cx, cy = pointer_at(run)
            run.drive("xdotool", "mousemove_relative", "--", str(tx - cx), str(ty - cy))
        if pointer_at(run) != (tx, ty):
            raise Failure("the pointer did not reach %d,%d (it is at %s)"
                          % (tx, ty, pointer_at(run)))
        return
    # With a seat: the outer server's pointer moves, and the compositor passes the move on to
    # XWayland as Wayland motion, a moment later. Weston's X back-end takes the outer position
    # whole only when the pointer enters its window, and each later move relative to the last it
    # saw, so a seat whose pointer strayed from the outer one would put a plain move elsewhere.
    # Every move therefore enters afresh: the pointer leaves the window, enters it one pixel
    # beside the point (the seat takes that position whole, whatever it held before) and moves
    # the last pixel, which weston passes on to XWayland as motion.
    beside = (tx - 1 if tx > 0 else tx + 1, ty)
    run.move_pointer(*run.outside)
    run.move_pointer(*beside)
    run.move_pointer(tx, ty)
    try:
        wait_for("the pointer", lambda: pointer_at(run) == (tx, ty))
    except Failure:
        report = run.seat_report("seat-%d,%d.txt" % (tx, ty))
        raise Failure("the pointer did not reach %d,%d (XWayland has it at %s; the seat: %s)"
                      % (tx, ty, pointer_at(run), report))


def check(run):
    failures = []
    lab, config = run.lab()
    run.program(lab["machineId"], config)
    run.tool("xset", "m", "1", "1")  # no pointer acceleration: relative moves land exactly
    wid = main_window(run)
    # Letterboxed: a 16:9 picture in a taller window leaves black bars above and below.
    run.tool("xdotool", "windowsize", "--sync", wid, "900", "700")
    if not run.input_display:  # with a seat, weston activates the window it maps
        try:
            run.tool("xdotool", "windowactivate", "--sync", wid)
        except Failure:  # a window manager without _NET_ACTIVE_WINDOW (weston's)
            run.tool("xdotool", "windowfocus", "--sync", wid)

    def field(name):
        return int(re.search(name + r":\s+(-?\d+)", info).group(1))

    def laid_out():
        # The picture laid out in the view as the window now is: the view spans its width.
        nonlocal info
        info = run.tool("xwininfo", "-id", wid)
        r = video_rect(run.app_log())
        ok = r and r[4] > 0 and r[1] > r[5] + 40 and int(r[0]) == field("Width")
        return r if ok else None
    info = ""
    rect = wait_for("a letterboxed picture", laid_out)
    # The view fills the window below its menu bar.
    dx = field("Width") - rect[0]
    dy = field("Height") - rect[1]

    def origin():
        # Read again for every move: weston places an X client's window once its Wayland surface
        # shows, which on a loaded machine can come after the window was sized and shown.
        nonlocal info
        info = run.tool("xwininfo", "-id", wid)
        return field("Absolute upper-left X"), field("Absolute upper-left Y")
    wait_for("the session", lambda: run.records_of("frameAck"))
    _, _, rx, ry, rw, rh = rect

    def move(vx, vy):
        # Again when the window was placed meanwhile: that move went to another point of the view
        # (an extra record), this one goes where it was meant to.
        for _ in range(3):
            x0, y0 = origin()
            reach(run, x0 + int(vx + dx), y0 + int(vy + dy))
            if origin() == (x0, y0):
                return expected(int(vx), int(vy), rect)
        raise Failure("the window kept moving")

    # Before the checks, the pointer is shown to reach the program's window the way the desktop
    # moves it: the program's X server has it over the picture's middle and the machine has the
    # program's move record for that point.
    middle = move(rx + rw / 2, ry + rh / 2)
    wait_for("the machine to hear the pointer over the window",
             lambda: (MOVE, 0, middle[0], middle[1], 0) in run.records())
    # Not the top left corner first: a move to where the last one went (0, 0 at the start) is
    # not sent again.
    points = [move(rx + rw / 2, ry / 2),                     # the black bar above: top edge
              move(rx, ry),                                  # the picture's top left corner
              move(rx + rw - 1, ry + rh - 1),                # its bottom right corner
              move(rect[0] - 1, rect[1] - 1),                # the bottom bar's far corner
              move(rx + rw / 3, ry + rh / 4)]                # inside
    try:
        wait_for("the pointer's moves", lambda: all(
            (MOVE, 0, x, y, 0) in run.records() for x, y in points))
    except Failure:
        failures.append("move records missing: want %s, have %s" % (
            points, [r[2:4] for r in run.records() if r[0] == MOVE]))
    # The expected positions come from the rectangle; these pin its corners and the clamping.
    if points[1] != (0, 0):
        failures.append("the picture's top left corner maps to %s, not (0, 0)" % (points[1],))
    if points[2][0] < 65535 - 65535 // int(rw) - 1 or points[2][1] < 65535 - 65535 // int(rh) - 1:
        failures.append("the picture's bottom right corner maps to %s" % (points[2],))
    if points[0][1] != 0:
        failures.append("the bar above the picture maps to y %d, not 0" % points[0][1])
    if points[3][1] != 65535:
        failures.append("the bar below the picture maps to y %d, not 65535" % points[3][1])

    at = points[4]
    # As many of the asked buttons as the server's pointer has (Xvfb's XTest pointer: 10).
    count = int(re.search(r"There are (\d+) pointer buttons",
                          run.drive("xmodmap", "-pp")).group(1))
    buttons = sorted(set(int(b) for b in run.args.buttons.split(",") if int(b) <= count))
    if len(buttons) < len(run.args.buttons.split(",")):
        print("the server's pointer has %d buttons: clicking %s" % (count, buttons))
    # Back over the point where the window is now (it may have been placed since).
    move(rx + rw / 3, ry + rh / 4)
    for xb in buttons:
        run.drive("xdotool", "click", str(xb))
    for direction in (4, 5):
        run.drive("xdotool", "click", str(direction))

    pointer = button_records(buttons, at)
    try:
        wait_for("the buttons and the wheel", lambda: in_order(pointer, run.records()))
    except Failure:
        failures.append("button and wheel records missing: want %s in order, have %s" % (
            pointer, [r for r in run.records() if r[0] != MOVE and r[0] != KEY]))
    if run.args.desktop == "weston":
        # Weston's headless back-end makes no seat: the compositor never activates a surface,
        # and its X window manager puts the X focus back to none whenever an X client sets it
        # (GTK does when it presents the window), so XTest's keys reach no window. Keys through
        # weston are checked with its seat ("weston-seat").
        print("weston: keys not checked (the headless back-end has no seat)")
        return failures
    # The keys go where the X focus is: the stream window, which says when it has it.

    def focused():
        if not run.input_display:
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=run.env,
                           capture_output=True, text=True, timeout=WAIT)
        return "[InputHandler] Focus GAINED" in run.app_log() or None
    if run.input_display:
        # As a user gives a window of a Wayland desktop the keyboard: a click in it, on which
        # weston activates its surface and its X window manager sets the X focus.
        run.drive("xdotool", "click", "1")
    try:
        wait_for("the stream window's focus", focused)
    except Failure as e:
        focus = subprocess.run(["xdotool", "getwindowfocus"], env=run.env, capture_output=True,
                               text=True).stdout.strip()
        failures.append("%s (the X focus is on %s, the window is %s)" % (e, focus, wid))
    run.drive("xdotool", "key", "ctrl+shift+a", "alt+Pause", "Scroll_Lock", "Menu")

    # Keys: scan codes of Control, Shift, A, Alt, Pause, Scroll Lock and Menu, pressed and
    # released.
    keys = [(0x1D, 0), (0x2A, 0), (0x1E, 0), (0x1E, 1), (0x2A, 1), (0x1D, 1), (0x38, 0),
            (0x45, 0), (0x45, 1), (0x38, 1), (0x46, 0), (0x46, 1), (0x5D, 0), (0x5D, 1)]

    def key_strokes():
        return [(r[3], r[1] & 1) for r in run.records() if r[0] == KEY]

    def all_keys():
        # Each key pressed, then released (xdotool lets go of a chord in its own order).
        have = key_strokes()
        return all(k in have and (k[0], 1) in have[have.index(k) + 1:] for k in keys if k[1] == 0)
    try:
        wait_for("the keys", all_keys)
    except Failure:
        failures.append("key records missing: want %s, have %s" % (keys, key_strokes()))
    vks = {r[3]: r[4] for r in run.records() if r[0] == KEY}
    if vks.get(0x45) != 0x13:
        failures.append("Pause went with virtual key %s" % vks.get(0x45))
    return failures + check_full_screen(run, wid)


def check_full_screen(run, wid):
    """Full screen under a window manager that resizes the window after the program asks: the
    machine's layout ends at the view's final size across the whole screen, not at the window's
    earlier size or one the view passed through on the way."""
    width = int(run.tool("xdotool", "getdisplaygeometry").split()[0])
    # The menu's "Enter Fullscreen", through the application's actions on the session bus (the
    # stream window keeps F11 for the machine while it has the keys).
    run.tool("gdbus", "call", "--session", "--dest", "com.quorvane.stream", "--object-path",
             "/com/quorvane/stream", "--method", "org.gtk.Actions.Activate", "fullscreen", "[]",
             "{}")

    def full_view():
        found = re.findall(r"\[Renderer\] videoRect view=\(([\d.]+), ([\d.]+)\) .* fs=true",
                           run.app_log())
        if not found or int(float(found[-1][0])) != width:
            return None
        # The layout's sizes are even: an odd one goes up by one.
        w, h = (int(float(v)) for v in found[-1])
        return "0:%dx%d@" % (w + w % 2, h + h % 2)

    def layouts():
        return [r.get("layout", "") for r in run.records_of("layout")]

    def settled():
        want = full_view()
        return want and layouts() and layouts()[-1].startswith(want)
    try:
        wait_for("the machine's layout at the full-screen view's size", settled)
    except Failure:
        return ["after entering full screen the view is %s and the machine's last layout %r" % (
            full_view(), layouts()[-1:])]
    return click_full_screen(run)


def click_full_screen(run):
    """A click and the wheel in the full-screen view reach the machine at the place mapped across
    the picture as it is laid out there."""
    height = int(run.tool("xdotool", "getdisplaygeometry").split()[1])
    found = re.findall(r"\[Renderer\] videoRect view=\(([\d.]+), ([\d.]+)\) texture=\S+ \S+ "
                       r"rect=\(([\d.-]+), ([\d.-]+), ([\d.]+), ([\d.]+)\) .*fs=true",
                       run.app_log())
    if not found:
        return ["no picture laid out in full screen"]
    rect = tuple(float(v) for v in found[-1])
    # The view ends at the screen's bottom edge (anything above it is the window's own).
    top = height - rect[1]
    vx, vy = int(rect[2] + rect[4] * 2 / 3), int(rect[3] + rect[5] / 3)
    reach(run, vx, int(top + vy))
    x, y = expected(vx, vy, rect)
    run.drive("xdotool", "click", "1")
    run.drive("xdotool", "click", "5")
    want = [(BUTTON, 1, x, y, 1), (BUTTON, 0, x, y, 0x101), (SCROLL, 0, x, y, 0x10000 - 120)]

    try:
        wait_for("the click in full screen", lambda: in_order(want, run.records()))
    except Failure:
        return ["full screen (view %dx%d): want %s, have %s" % (
            rect[0], rect[1], want, [r for r in run.records() if r[0] != KEY][-6:])]
    return []


def check_without_x(args):
    """On a Wayland desktop without XWayland the program says so in one line and stops."""
    env = dict(os.environ, WAYLAND_DISPLAY="wayland-none")
    env.pop("DISPLAY", None)
    with tempfile.TemporaryDirectory(prefix="quorvane-no-x-") as home:
        env.update(XDG_STATE_HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home)
        run = subprocess.run([args.bin + "/quorvane"], env=env, capture_output=True, text=True,
                             timeout=WAIT)
    lines = [l for l in run.stderr.splitlines() if l.strip()]
    want = "quorvane: no X display (DISPLAY is not set): on a Wayland desktop the program needs " \
           "XWayland"
    if run.returncode == 0 or not lines or lines[0] != want:
        return ["without an X display: status %d, said %r" % (run.returncode, lines[:3])]
    return []


def main():
    def arguments(parser):
        parser.add_argument("--desktop", choices=("openbox", "weston", "weston-seat"),
                            required=True)
        parser.add_argument("--buttons", default="1,2,3,8,9,10,11,36")

    def needed(args):
        return ["xdotool", "xprop", "xset", "xwininfo", "xmodmap", "dbus-run-session", "gdbus"] + (
            ["Xvfb", "openbox"] if args.desktop == "openbox" else ["weston", "Xwayland"]) + (
            ["Xvfb"] if args.desktop == "weston-seat" else [])

    def body(run):
        if run.args.desktop == "openbox":
            run.xvfb_openbox()
        else:
            run.weston(nested=run.args.desktop == "weston-seat")
        return check_without_x(run.args) + check(run)
    return desktop_run.main("quorvane-pointer-keys-", body, needed=needed, arguments=arguments)


if __name__ == "__main__":
    sys.exit(main())
