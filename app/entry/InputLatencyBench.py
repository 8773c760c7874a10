#!/usr/bin/env python3
"""Benchmark of the real program against the lab machine, in Google Benchmark's JSON:
  program_input_latency: from an X pointer move (under Xvfb and openbox) over the main stream
    view to the input record arriving at the lab machine over loopback (the machine stamps each
    input body with the monotonic clock as it reads it); p50_ms and p95_ms over the trials.
    The moves come from one X connection held open for the whole run (an XTest client in this
    process), each stamped just before its request is written, so no tool's start-up is counted.
    The event is made while that request is served; the median round trip of a move request
    (sent to answered) is given as xtest_round_trip_ms, a bound on how much of the figure comes
    before the event. Each of those moves comes alone (50 ms after the last one arrived).
  program_input_latency_steady: the same for a pointer that keeps moving, a move every 4 ms (a
    250 Hz mouse) for half a second, a pixel each: moves that come within the batch interval after
    a send wait for its end, so this is the figure a user dragging or moving the pointer meets.
Installed into the build's bin folder as program_input_bench, so scripts/bench runs it."""

import argparse
import ctypes
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@/testing")
from desktop_run import MOVE, Failure, Run, main_window, wait_for  # noqa: E402

TRIALS = 60
STEADY_MOVES = 125
STEADY_RUNS = 4


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class XTestPointer:
    """The pointer moved through XTest on one connection that stays open."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise Failure("cannot open the X display " + display)

    def move(self, x, y):
        """Moves the pointer to (x, y) on the first screen; the monotonic times just before the
        request was written and once the server had served it."""
        sent = time.monotonic()
        # Screen -1: the screen the pointer is on; no delay.
        if not self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0):
            raise Failure("XTest refused the move")
        self.x11.XSync(self.display, 0)
        return sent, time.monotonic()

    def close(self):
        self.x11.XCloseDisplay(self.display)


def input_lines(run):
    out = []
    for line in run.read("record.jsonl").splitlines():
        j = json.loads(line)
        if j.get("kind") == "input" and "receivedUs" in j:
            out.append(j)
    return out


def trials(run):
    lab, config = run.lab()
    run.program(lab["machineId"], config)
    run.tool("xset", "m", "1", "1")
    wid = main_window(run)
    run.tool("xdotool", "windowsize", "--sync", wid, "900", "700")
    run.tool("xdotool", "windowactivate", "--sync", wid)
    wait_for("the session", lambda: any(
        json.loads(l).get("kind") == "frameAck" for l in run.read("record.jsonl").splitlines()))
    geometry = run.tool("xdotool", "getwindowgeometry", "--shell", wid)
    g = dict(kv.split("=") for kv in geometry.split())
    cx, cy = int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
    pointer = XTestPointer(run.env["DISPLAY"])
    try:
        lone = moves(run, pointer, cx, cy)
        return lone, steady(run, pointer, cx, cy)
    finally:
        pointer.close()


def moves(run, pointer, cx, cy):
    latencies, trips = [], []
    for i in range(TRIALS):
        seen = len(input_lines(run))
        x = cx + (40 if i % 2 else -40)
        start, served = pointer.move(x, cy)
        trips.append((served - start) * 1e3)

        def arrived():
            for j in input_lines(run)[seen:]:
                if any(r[0] == MOVE for r in j.get("records", [])):
                    return j["receivedUs"]
            return None
        received = wait_for("the move's record", arrived, timeout=30) / 1e6
        latencies.append((received - start) * 1e3)
        # The next move starts with nothing of this one still on its way.
        time.sleep(0.05)
    return latencies, trips


def steady(run, pointer, cx, cy, count=STEADY_MOVES, gap=0.004):
    """Latencies of a pointer moving a pixel every `gap` seconds: each move's record is matched
    to it by order (every move goes to a new pixel, so each makes one record)."""
    latencies = []
    for _ in range(STEADY_RUNS):
        time.sleep(0.1)  # the last run's records have all arrived
        seen = len(input_lines(run))
        sent = []
        start = time.monotonic()
        for i in range(count):
            sent.append(pointer.move(cx - count // 2 + i, cy)[0])
            time.sleep(max(0.0, start + (i + 1) * gap - time.monotonic()))

        def arrivals():
            out = [j["receivedUs"] / 1e6 for j in input_lines(run)[seen:]
                   for r in j.get("records", []) if r[0] == MOVE]
            return out if len(out) >= count else None
        got = wait_for("the steady moves' records", arrivals, timeout=30)
        if len(got) != count:
            raise Failure("%d moves made %d move records" % (count, len(got)))
        latencies += [(a - s) * 1e3 for a, s in zip(got, sent)]
    return latencies


def row(name, latencies, **extra):
    return dict({"name": name, "run_name": name, "run_type": "iteration",
                 "iterations": len(latencies), "real_time": percentile(latencies, 0.5),
                 "cpu_time": 0, "time_unit": "ms", "p50_ms": percentile(latencies, 0.5),
                 "p95_ms": percentile(latencies, 0.95)}, **extra)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--benchmark_format", default="json")
    args = parser.parse_args()
    missing = [t for t in ("Xvfb", "openbox", "xdotool", "xprop", "xset", "dbus-run-session")
               if not shutil.which(t)]
    if missing:
        print("missing " + " ".join(missing), file=sys.stderr)
        return 77
    out = tempfile.mkdtemp(prefix="quorvane-input-bench-")
    run = Run(args, out)
    try:
        run.xvfb_openbox()
        (latencies, trips), steady_latencies = trials(run)
    except Failure as e:
        print("input bench: %s (run folder kept: %s)" % (e, out), file=sys.stderr)
        return 1
    finally:
        run.stop()
    report = {"context": {"executable": "program_input_bench"}, "benchmarks": [
        row("program_input_latency", latencies, xtest_round_trip_ms=percentile(trips, 0.5)),
        row("program_input_latency_steady", steady_latencies)]}
    json.dump(report, sys.stdout, indent=1)
    print()
    shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
