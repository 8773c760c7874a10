#!/usr/bin/env python3
"""The desktop tests' X server (xserver.start_xvfb) never repeats a key by itself: the tests type
with xdotool, and a repeat that a loaded machine lets the server make (a press and its release
further apart than the repeat delay) turns a typed address into another one. The server's own
keyboard control is the evidence (xset q, as a client reads it)."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_run  # noqa: E402
import xserver  # noqa: E402


def main():
    processes = desktop_run.Processes()
    try:
        _, display = xserver.start_xvfb(processes.start, "640x480x24")
        if not display:
            print("FAIL: Xvfb gave no display")
            return 1
        q = subprocess.run(["xset", "q"], env=dict(os.environ, DISPLAY=display),
                           capture_output=True, text=True, timeout=60)
        line = next((l for l in q.stdout.splitlines() if "auto repeat:" in l), "")
        if q.returncode != 0 or not line:
            print("FAIL: xset q said nothing of auto-repeat (%d): %s" % (q.returncode, q.stderr))
            return 1
        if line.split("auto repeat:")[1].split()[0] != "off":
            print("FAIL: the server repeats held keys: %s" % line.strip())
            return 1
        print("ok: %s" % line.strip())
        return 0
    finally:
        processes.stop_all()


if __name__ == "__main__":
    sys.exit(main())
