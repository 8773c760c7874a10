#!/usr/bin/env python3
"""The real program against the lab on a desktop (Xvfb and openbox) whose keyring asks the person
before it keeps anything (testing/prompting_keyring.py on the run's own session bus: no keyring
has been made yet, and making one is a prompt the person answers):
- signed in through the page with the e-mailed link, the program saves the session and the
  keyring's prompt opens; while it waits for the person, the machine list still comes and shows
  the machine (a prompt holds up no list);
- the person cancels the prompt: the program says in the log and on the page that the sign-in
  lasts for this run only, the person stays signed in, and nothing more the program keeps opens
  another prompt (the machine list's cache is refused at once, without asking);
- a second run, signed in again, is asked to quit (as the desktop session does at log-out) while
  the keyring's prompt is open: it ends within seconds, with its farewell lines and run report,
  and the prompt is taken down.
The evidence: the keyring's own count of prompts, the lab's requests, the program's log and
exit, and the screen."""

import json
import os
import signal
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import lab_session  # noqa: E402
import xserver  # noqa: E402
import desktop_run  # noqa: E402
from desktop_run import WAIT, Failure, Run, wait_for  # noqa: E402

PYTHON = "/usr/bin/python3"  # the system's, which has dbus-python and GLib's bindings
KEYRING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing",
                       "prompting_keyring.py")
PRODUCT_TITLE = r"^Quorvane$"
ACCENT = bytes((0x3A, 0x6D, 0xF0))  # the pages' primary buttons
QUIT_WITHIN = 10  # seconds from the desktop's request to the program's end


class Desktop(Run):
    """A run whose X server keeps its frame buffer in a file, so the test reads the screen."""

    def xvfb_openbox(self):
        self.fbdir = os.path.join(self.out, "fb")
        os.makedirs(self.fbdir, exist_ok=True)
        _, display = xserver.start_xvfb(lambda argv, **kw: self.start(argv, "xvfb", **kw),
                                        "1600x1000x24", ["-fbdir", self.fbdir])
        if not display:
            raise Failure("Xvfb gave no display")
        self.env["DISPLAY"] = display
        self.openbox()

    def rows(self):
        data = open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb").read()
        h = struct.unpack(">25I", data[:100])
        header, width, height, stride, ncolors = h[0], h[4], h[5], h[12], h[19]
        pixels = data[header + ncolors * 12:]
        out = []
        for y in range(height):
            line = pixels[y * stride:y * stride + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            out.append(bytes(rgb))
        return out

    def primary_button(self, win):
        """The first filled primary button in the window: its centre and its width."""
        rows = self.rows()
        lo, hi = 3 * max(win["x"], 0), 3 * (win["x"] + win["w"])
        for y in range(max(win["y"], 0), min(win["y"] + win["h"], len(rows))):
            i = rows[y].find(ACCENT * 40, lo, hi)
            while i != -1 and i % 3:
                i = rows[y].find(ACCENT * 40, i + 1, hi)
            if i == -1:
                continue
            j = i
            while j + 3 <= hi and rows[y][j:j + 3] == ACCENT:
                j += 3
            return (i + j) // 6, y + 8, (j - i) // 3
        return None

    def screenshot(self, name):
        import zlib
        rows = self.rows()
        raw = b"".join(b"\x00" + r for r in rows)

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        with open(os.path.join(self.out, name + ".png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(
                ">IIBBBBB", len(rows[0]) // 3, len(rows), 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def window(run):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", PRODUCT_TITLE],
                       env=run.env, capture_output=True, text=True, timeout=WAIT)
    ids = r.stdout.split()
    if r.returncode != 0 or not ids:
        return None
    g = run.tool("xdotool", "getwindowgeometry", "--shell", ids[-1])
    geo = dict(line.split("=", 1) for line in g.split() if "=" in line)
    return {"id": ids[-1], "x": int(geo["X"]), "y": int(geo["Y"]), "w": int(geo["WIDTH"]),
            "h": int(geo["HEIGHT"])}


def active_window(run):
    """The window the desktop has made active, as xdotool names windows; None before any."""
    r = subprocess.run(["xdotool", "getactivewindow"], env=run.env, capture_output=True,
                       text=True, timeout=WAIT)
    return r.stdout.strip() if r.returncode == 0 else None


class Keyring:
    def __init__(self, run):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=run.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True, start_new_session=True)
        run.procs.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise Failure("the session bus did not start")
        run.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.run = run
        run.start([PYTHON, KEYRING], "keyring")
        wait_for("the keyring on the bus", lambda: "keyring ready" in run.read("keyring.log"))

    def call(self, method, *args):
        return self.run.tool("gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                             "--object-path", "/control", "--method",
                             "com.quorvane.test.Keyring." + method, *args).strip()

    def count(self, method):
        return int(self.call(method).strip("(),").split()[-1])


class Lab:
    def __init__(self, run):
        self.lab, self.config = run.lab()
        self.context = ssl.create_default_context(cafile=self.lab["caFile"])
        self.email = lab_session.lab_user_email(run.out + "/lab.log")

    def call(self, method, path, body=None):
        return lab_session._call(self.lab["authOrigin"], self.context, method, path, body)

    def answered(self, fragment):
        """How many requests to the path were answered with a success so far."""
        _, listing = self.call("GET", "/lab/requests")
        return sum(1 for r in listing or [] if fragment in r.get("path", "") and
                   200 <= r.get("status", 0) < 300)


def launch(run, lab, tag):
    run.report = os.path.join(run.out, tag + "-run.json")
    run.app = run.start([run.args.bin + "/quorvane", "--lab-config", lab.config, "--run-report",
                         run.report], tag + "-app")
    return wait_for("the product window", lambda: window(run))


def sign_in(run, lab, win):
    """The e-mailed link's sign-in, typed into the page as a person does it, then the link opened
    from the lab's mailbox."""
    before = run.app_log().count("[Auth] signed in")
    signed_in = lambda: run.app_log().count("[Auth] signed in") > before  # noqa: E731
    asked = lab.answered("/api/auth/request")
    wait_for("the sign-in page", lambda: (run.primary_button(win) or (0, 0, 0))[2] > 300)
    # Into the page above its card, then forward: the work-account button, the address field.
    # From the top, since a page drawn anew (a later sign-in state) starts the keys from its
    # top too, where the way back from the end would leave the page. The keys go where the
    # desktop's focus is, so they wait until the click has made the window active. Enter in
    # the field sends the link.
    run.move_pointer(win["x"] + 24, win["y"] + 24)
    run.drive("xdotool", "click", "1")
    wait_for("the product window active", lambda: active_window(run) == win["id"])
    run.drive("xdotool", "key", "--delay", "150", "Tab", "Tab")
    run.drive("xdotool", "type", "--delay", "40", lab.email)
    run.drive("xdotool", "key", "Return")
    try:
        wait_for("the link asked for", lambda: lab.answered("/api/auth/request") > asked or
                 signed_in(), WAIT * 2)
    except Failure:
        run.screenshot("sign-in-page")
        raise
    if not signed_in():  # (a key that landed on the work-account button signs in through it)
        status, _ = lab.call("POST", "/lab/mailbox/open", {"email": lab.email})
        if status != 200:
            raise Failure("the lab's mailbox holds no link (%s)" % status)
    wait_for("the sign-in", signed_in, WAIT * 2)


def cancelled_prompt(run, lab, keyring):
    failures = []
    win = launch(run, lab, "first")
    sign_in(run, lab, win)
    wait_for("the keyring's prompt", lambda: keyring.count("PromptsOpen") == 1, WAIT * 2)
    # The person has not answered yet: the list is there all the same, the machine on it (a
    # list's buttons are narrow; the sign-in page's is wide).
    wait_for("the machine list while the prompt waits",
             lambda: lab.answered("/api/user/assignments/my-machine") > 0 and
             (run.primary_button(win) or (0, 0, 999))[2] < 300, WAIT * 2)
    if keyring.count("PromptsOpen") != 1:
        failures.append("the prompt was answered before the person did")
    run.screenshot("list-while-prompting")
    keyring.call("Answer", "false")
    wait_for("the page told", lambda: "the keyring did not keep the session" in run.app_log())
    wait_for("the list's cache refused without asking",
             lambda: "store failed for com.quorvane.stream.machinelist" in run.app_log(), WAIT * 2)
    shown = keyring.count("PromptsShown")
    if shown != 1:
        failures.append("the keyring asked the person %d times" % shown)
    if (run.primary_button(win) or (0, 0, 999))[2] >= 300:
        failures.append("the person was signed out after cancelling the prompt")
    run.screenshot("list-after-cancel")
    run.app.send_signal(signal.SIGTERM)
    try:
        run.app.wait(WAIT)
    except subprocess.TimeoutExpired:
        failures.append("the first run did not end on SIGTERM")
    return failures


def quit_while_prompting(run, lab, keyring):
    win = launch(run, lab, "second")
    sign_in(run, lab, win)
    wait_for("the keyring's prompt", lambda: keyring.count("PromptsOpen") == 1, WAIT * 2)
    asked = time.monotonic()
    run.app.send_signal(signal.SIGTERM)
    try:
        status = run.app.wait(QUIT_WITHIN)
    except subprocess.TimeoutExpired:
        return ["the program ran on for %d s after SIGTERM with the keyring's prompt open" %
                QUIT_WITHIN]
    failures = []
    if status != 0:
        failures.append("the program ended with status %s" % status)
    if "<<< APP TERMINATE" not in run.app_log():
        failures.append("no farewell lines")
    try:
        json.load(open(run.report))
    except (OSError, ValueError) as e:
        failures.append("no run report: %s" % e)
    try:
        wait_for("the prompt taken down", lambda: keyring.count("PromptsOpen") == 0)
    except Failure as e:
        failures.append(str(e))
    print("quit %.1f s after SIGTERM" % (time.monotonic() - asked))
    return failures


def main():
    def body(run):
        run.xvfb_openbox()
        lab = Lab(run)
        keyring = Keyring(run)
        failures = cancelled_prompt(run, lab, keyring)
        try:
            return failures + quit_while_prompting(run, lab, keyring)
        except Failure as e:
            return failures + [str(e)]
    return desktop_run.main("qv-keyring-prompt.", body, make_run=Desktop)


if __name__ == "__main__":
    sys.exit(main())
