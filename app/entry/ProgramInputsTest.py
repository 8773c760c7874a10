#!/usr/bin/env python3
"""The real program against inputs a person, a link or another account can hand it: a lab config
and a settings file that are /dev/zero, a FIFO or hold a 300 KB address each end in one line that
says why, at once (no hang, no memory exhaustion, no crash). A settings file it cannot use is kept
aside, and --quit-after quits on its own without --connect."""

import argparse
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
import lab_session  # noqa: E402

WAIT = 120  # seconds for one run of the sanitized program on a loaded machine
BIG_URL = "https://127.0.0.1:1/" + "a" * (300 * 1024)


def make_inputs(folder, name):
    """The three inputs, each a path in `folder`: (what, path, the reason the program gives)."""
    fifo = os.path.join(folder, name + ".fifo")
    os.mkfifo(fifo)
    zero = os.path.join(folder, name + ".zero")
    os.symlink("/dev/zero", zero)
    big = os.path.join(folder, name + ".big")
    with open(big, "w") as f:
        json.dump({"authOrigin": "https://127.0.0.1:1", "caFile": "/tmp/ca.pem",
                   "diagnosticsList": BIG_URL, "quorvane.logIngestUrl": BIG_URL}, f)
    return [("/dev/zero", zero, "not a regular file"), ("a FIFO", fifo, "not a regular file"),
            ("a 300 KB URL", big, "larger than 262144 bytes")]


def check_lab_configs(args, folder):
    failures = []
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # refused before any window
    for what, path, reason in make_inputs(folder, "lab"):
        try:
            run = subprocess.run([args.bin + "/quorvane", "--lab-config", path], env=env,
                                 capture_output=True, text=True, timeout=WAIT)
        except subprocess.TimeoutExpired:
            failures.append("lab config %s: the program hung" % what)
            continue
        want = "quorvane: cannot read the lab config %s: %s\n" % (path, reason)
        if run.returncode != 2 or run.stderr != want:
            failures.append("lab config %s: status %d, stderr %r (want 2 and %r)"
                            % (what, run.returncode, run.stderr[-600:], want))
    return failures


class Desktop:
    """An X server, a session bus with a keyring and the program's own folders."""

    def __init__(self, args, out):
        self.run = desktop_run.Run(args, out)
        self.run.env["DISPLAY"] = self.run.xvfb("1280x800")

        def start(argv, **kw):
            self.run.procs.append(subprocess.Popen(argv, start_new_session=True, **kw))
            return self.run.procs[-1]
        self.run.env["DBUS_SESSION_BUS_ADDRESS"] = lab_session.start_keyring(start, self.run.env,
                                                                             out)
        self.settings = os.path.join(out, "config", "quorvane", "settings.json")

    def launch(self, name, extra=()):
        """Runs the program until it ends by itself; answers its status, or None when it did
        not end."""
        app = self.run.start([self.run.args.bin + "/quorvane", *extra], name)
        try:
            return app.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
            return None

    def log_lines(self, needle):
        return [line for line in self.run.app_log().splitlines() if needle in line]

    def clear_log(self):
        shutil.rmtree(os.path.join(self.run.out, "state", "Quorvane"), ignore_errors=True)


def check_settings_and_quit(args, out):
    failures = []
    desktop = Desktop(args, out)
    try:
        # A usable file: --quit-after alone quits that long after the window came up.
        status = desktop.launch("app-plain", ["--quit-after", "1"])
        if status != 0:
            failures.append("--quit-after without --connect: status %s (want 0, by itself)"
                            % status)
        elif not desktop.log_lines("[LaunchConnect] quitting after 1.0s"):
            failures.append("--quit-after without --connect: no quit line in the log")
        for what, path, reason in make_inputs(out, "settings"):
            desktop.clear_log()
            for old in glob.glob(desktop.settings + "*"):
                os.remove(old)
            os.rename(path, desktop.settings)
            status = desktop.launch("app-settings", ["--quit-after", "1"])
            lines = desktop.log_lines("[Settings]")
            want = "[Settings] the settings file is unusable: %s: %s — kept aside as %s" % (
                desktop.settings, reason, desktop.settings + ".unusable-")
            aside = glob.glob(desktop.settings + ".unusable-*")
            if status != 0:
                failures.append("settings %s: status %s (want 0)" % (what, status))
            if len(lines) != 1 or want not in lines[0]:
                failures.append("settings %s: log lines %r (want one with %r)"
                                % (what, [line[:300] for line in lines], want))
            if len(aside) != 1:
                failures.append("settings %s: kept aside as %r" % (what, aside))
    finally:
        desktop.run.stop()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="quorvane-inputs-test-")
    failures = check_lab_configs(args, out)
    failures += check_settings_and_quit(args, out)
    return desktop_run.finish(failures, out)


if __name__ == "__main__":
    sys.exit(main())
