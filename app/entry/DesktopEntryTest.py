#!/usr/bin/env python3
"""The app on the desktop: scripts/install-desktop-entry puts a valid desktop entry and its icon
into a fresh XDG_DATA_HOME, and the entry's command, started by GLib's launcher as a desktop's
launcher starts it, runs the app; a second start from the same entry hands over to the running
instance (which brings its window back) and ends, instead of opening a second app."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import xserver  # noqa: E402


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def log_text(state):
    folder = os.path.join(state, "Quorvane")
    if not os.path.isdir(folder):
        return ""
    return "".join(open(os.path.join(folder, f), errors="replace").read()
                   for f in sorted(os.listdir(folder)) if f.endswith(".log"))


def check_install(args, data):
    env = dict(os.environ, XDG_DATA_HOME=data)
    run = subprocess.run([args.script, args.bin], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        return ["install-desktop-entry failed: " + run.stderr]
    failures = []
    entry = os.path.join(data, "applications", "com.quorvane.stream.desktop")
    if not os.path.isfile(entry):
        return ["no desktop entry at " + entry]
    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    if check.returncode != 0 or check.stdout.strip():
        failures.append("desktop-file-validate: " + check.stdout + check.stderr)
    text = open(entry).read()
    icon = re.search(r"^Icon=(.*)$", text, re.M)
    if not icon or not os.path.isfile(os.path.join(
            data, "icons", "hicolor", "scalable", "apps", icon.group(1) + ".svg")):
        failures.append("the entry's icon is not in the hicolor theme: %s" % text)
    program = os.path.join(os.path.abspath(args.bin), "quorvane")
    if "\nExec=%s\n" % program not in text and '\nExec="%s"\n' % program not in text:
        failures.append("the entry does not start %s: %s" % (program, text))
    return failures


def check_second_launch(data, home):
    """Runs inside a private session bus and an Xvfb of the test's own."""
    state = os.path.join(home, "state")
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_STATE_HOME=state,
               XDG_CONFIG_HOME=os.path.join(home, "config"), GSETTINGS_BACKEND="memory")
    entry = os.path.join(data, "applications", "com.quorvane.stream.desktop")
    failures = []
    first = subprocess.Popen(["gio", "launch", entry], env=env)
    first.wait(timeout=60)  # the launcher spawns the app and returns
    if not wait_for(lambda: "[Shell]" in log_text(state) or "APP LAUNCH" in log_text(state), 120):
        return ["the first start from the entry wrote no log"]
    pids = re.findall(r"APP LAUNCH\s+\S+\s+\S+\s+pid=(\d+)", log_text(state))
    try:
        # Started again from the launcher: the running instance takes it over.
        second = subprocess.run(["gio", "launch", entry], env=env, timeout=60)
        if second.returncode != 0:
            failures.append("the second start's launcher failed (%d)" % second.returncode)
        if not wait_for(lambda: "[Shell] reopen requested" in log_text(state), 120):
            failures.append("the running app was not asked to come back:\n" + log_text(state))
        if os.environ.get("QV_SHOW_LOG"):
            print(log_text(state))
        launches = re.findall(r"APP LAUNCH", log_text(state))
        if len(launches) != 1:
            failures.append("a second app started (%d launches)" % len(launches))
    finally:
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in pids:
            wait_for(lambda: not os.path.exists("/proc/%s" % pid), 30)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--inner", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:  # under dbus-run-session, with DISPLAY set
        data, home = args.inner.split(":", 1)
        failures = check_second_launch(data, home)
        for f in failures:
            print("FAIL: " + f)
        return 1 if failures else 0

    home = tempfile.mkdtemp(prefix="qv-desktop-")
    xvfb = None
    try:
        data = os.path.join(home, "data")
        failures = check_install(args, data)
        if not failures:
            xvfb, display = xserver.start_xvfb(
                lambda argv, **kw: subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL, **kw),
                "1280x800x24")
            if not display:
                failures.append("Xvfb did not start")
            else:
                env = dict(os.environ, DISPLAY=display)
                env.pop("DBUS_SESSION_BUS_ADDRESS", None)
                inner = subprocess.run(
                    ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                     "--bin", args.bin, "--script", args.script, "--inner", data + ":" + home],
                    env=env, capture_output=True, text=True, timeout=400)
                sys.stdout.write(inner.stdout)
                if inner.returncode != 0:
                    failures.append("the second-launch check failed:\n" + inner.stderr[-3000:])
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
