#!/usr/bin/env python3
"""Closing the program's last window quits it: the real program, signed in against the lab on a
desktop (Xvfb and openbox), shows its product window; the person closes it as they would any
window (Alt+F4, which openbox turns into the window manager's close), and the program ends by
itself, cleanly, with its farewell lines and its run report, instead of running on unseen."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
import lab_session  # noqa: E402
from desktop_run import WAIT, wait_for  # noqa: E402

PRODUCT_TITLE = r"^Quorvane$"


def visible_window(run, title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title], env=run.env,
                       capture_output=True, text=True, timeout=WAIT)
    ids = r.stdout.split()
    return ids[-1] if r.returncode == 0 and ids else None


def start_signed_in(run, config):
    """The program as a person starts it after an earlier sign-in: no connect asked for."""
    def start(argv, **kwargs):
        run.procs.append(subprocess.Popen(argv, start_new_session=True, **kwargs))
        return run.procs[-1]
    run.env["DBUS_SESSION_BUS_ADDRESS"] = lab_session.start_keyring(start, run.env, run.out)
    lab_session.sign_in(run.env, config, run.out + "/lab.log")
    run.report = os.path.join(run.out, "run-report.json")
    run.app = run.start([run.args.bin + "/quorvane", "--lab-config", config, "--run-report",
                         run.report], "app")


def lost_close(run, window):
    """What a close that did not end the program left to see: whether the program heard it, and
    where the window manager had the focus, so a lost key is told from a close the program kept."""
    shown = "shown" if visible_window(run, PRODUCT_TITLE) else "hidden"
    heard = [l for l in run.app_log().splitlines() if "[Shell] product window closed" in l]

    def tool(*argv):
        r = subprocess.run(["xdotool"] + list(argv), env=run.env, capture_output=True,
                           text=True, timeout=WAIT)
        return r.stdout.strip() or r.stderr.strip()
    return ("the program ran on after its last window was closed (the window is %s; the program "
            "%s; focus on %s, active %s, the product window %s)" % (
                shown, "logged: %s" % heard[-1] if heard else "heard no close",
                tool("getwindowfocus"), tool("getactivewindow"), window))


def check(run):
    _, config = run.lab()
    start_signed_in(run, config)
    window = wait_for("the product window", lambda: visible_window(run, PRODUCT_TITLE))
    # The list is up: the person has something to close.
    wait_for("the page shown", lambda: "[Shell] product UI shown" in run.app_log())
    run.drive("xdotool", "windowactivate", "--sync", window)
    # The window manager names the window active before the server has moved the keyboard's
    # focus to it; a key pressed in between goes nowhere, not even to the manager's own Alt+F4.
    wait_for("the keyboard focus on the product window", lambda: subprocess.run(
        ["xdotool", "getwindowfocus"], env=run.env, capture_output=True, text=True,
        timeout=WAIT).stdout.split() == [window])
    run.drive("xdotool", "key", "alt+F4")
    try:
        status = run.app.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        return [lost_close(run, window)]
    failures = []
    if status != 0:
        failures.append("the program ended with status %s" % status)
    log = run.app_log()
    if "<<< APP TERMINATE" not in log:
        failures.append("no farewell lines in the log")
    if "[Shell] product window closed: it stays while the program quits" not in log:
        failures.append("the program ended, but not from the window's close")
    try:
        with open(run.report) as f:
            json.load(f)
    except (OSError, ValueError) as e:
        failures.append("no run report: %s" % e)
    return failures


def main():
    def body(run):
        run.xvfb_openbox()
        return check(run)
    return desktop_run.main("qv-window-close.", body)


if __name__ == "__main__":
    sys.exit(main())
