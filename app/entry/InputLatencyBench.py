#!/usr/bin/env python3
"""Benchmark of the real program against the lab machine, in Google Benchmark's JSON:
  program_input_latency: from an X pointer move (xdotool, under Xvfb and openbox) over the main
    stream view to the input record arriving at the lab machine over loopback (the machine stamps
    each input body with the monotonic clock as it reads it); p50_ms and p95_ms over the trials.
    The time counts from the start of the xdotool call, so it also holds xdotool's own start-up,
    whose median is given as xdotool_ms.
Installed into the build's bin folder as program_input_bench, so scripts/bench runs it."""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@")
from PointerKeysLabTest import MOVE, Failure, Run, main_window, wait_for  # noqa: E402

TRIALS = 60


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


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
    latencies, calls = [], []
    for i in range(TRIALS):
        seen = len(input_lines(run))
        x = cx + (40 if i % 2 else -40)
        start = time.monotonic()
        run.tool("xdotool", "mousemove", str(x), str(cy))
        calls.append((time.monotonic() - start) * 1e3)

        def arrived():
            for j in input_lines(run)[seen:]:
                if any(r[0] == MOVE for r in j.get("records", [])):
                    return j["receivedUs"]
            return None
        received = wait_for("the move's record", arrived, timeout=30) / 1e6
        latencies.append((received - start) * 1e3)
        # The next move starts with nothing of this one still on its way.
        time.sleep(0.05)
    return latencies, calls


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
        latencies, calls = trials(run)
    except Failure as e:
        print("input bench: %s (run folder kept: %s)" % (e, out), file=sys.stderr)
        return 1
    finally:
        run.stop()
    report = {"context": {"executable": "program_input_bench"}, "benchmarks": [{
        "name": "program_input_latency", "run_name": "program_input_latency",
        "run_type": "iteration", "iterations": len(latencies),
        "real_time": percentile(latencies, 0.5), "cpu_time": 0, "time_unit": "ms",
        "p50_ms": percentile(latencies, 0.5), "p95_ms": percentile(latencies, 0.95),
        "xdotool_ms": percentile(calls, 0.5)}]}
    json.dump(report, sys.stdout, indent=1)
    print()
    shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
