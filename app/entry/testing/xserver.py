"""An X server of a test's own (Xvfb, or Xorg with the dummy driver), on a display number drawn at
random from a wide range.

    xvfb, display = xserver.start_xvfb(procs.start, "1920x1080x24", ["-fbdir", fbdir])
    if not display:
        raise ...  # no try gave a display

Left to choose (`-displayfd` alone), a server takes the lowest free number, which is the one
another test's server has just let go of while that server may still be removing its socket and
lock files, and so the new server's. A random number is almost never one just freed; when it is
taken (the server ends without reporting it), another is tried.
"""

import os
import random
import select
import subprocess
import time

FIRST, LAST = 100, 3999  # display numbers drawn from, as platform/testing/XDisplayNumbers.h
TRIES = 5
WAIT = 90  # seconds for a server to report its display on a loaded machine


def start_xvfb(start, screen="1920x1080x24", extra=()):
    """Xvfb with one screen of `screen` (WIDTHxHEIGHTxDEPTH) and `extra` arguments; see start.

    -noreset: by default the server resets whenever its last client ends, which a test's first
    short-lived tool (xprop polling for a window manager, xdotool placing the pointer) does before
    the long-lived clients connect: the reset drops what that tool did (the pointer goes back to
    the centre) and a client connecting meanwhile may be refused or cut off.

    -r: no auto-repeat. The tests' keys are xdotool's, pressed and released a few milliseconds
    apart, never held; but on a loaded machine the tool or the server can be off the processor
    for longer than the repeat delay (660 ms) between a press and its release, and the server
    then repeats the key: a typed address came out as "labbbbbb--user@...", and one Tab moved
    the focus twice."""
    return start_server(start, ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                                "-r"] + list(extra))


def start_server(start, command, numbers=None):
    """Starts the X server `command` (its argv without a display) and answers (the process, ":N"),
    or (None, None) when no try gave a display.

    `start(argv, **popen_kwargs)` starts a process and keeps it for the caller to stop (the
    tests' Processes.start); a try that failed is reaped here, so its process has ended.
    `numbers`: the display numbers to try, in order (random ones unless given)."""
    if numbers is None:
        numbers = random.SystemRandom().sample(range(FIRST, LAST + 1), TRIES)
    for number in numbers:
        process, reported = _try(start, command, number)
        if reported:
            return process, ":" + reported
        if process.poll() is None:  # it neither reported nor ended: not a number taken
            _stop(process)
            break
    return None, None


def _try(start, command, number):
    """Starts the server on display `number`; answers (the process, the number it reported, or
    None when it ended without one or said nothing within WAIT)."""
    r, w = os.pipe()
    try:
        process = start(command[:1] + [":%d" % number] + command[1:] + ["-displayfd", str(w)],
                        pass_fds=(w,))
    except BaseException:
        os.close(r)
        raise
    finally:
        os.close(w)
    # The number may come in more than one write: read up to its line's end, keeping the pipe
    # open until then (the server fails on a write to a closed pipe).
    text = b""
    deadline = time.monotonic() + WAIT
    try:
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                return process, None
            chunk = os.read(r, 64)
            if not chunk:  # ending: the number was taken, or the server failed
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    pass
                return process, None
            text += chunk
    finally:
        os.close(r)
    return process, text.decode().strip() or None


def _stop(process):
    process.terminate()
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
