#!/usr/bin/env python3
"""Benchmarks of the real program against the lab machine, in Google Benchmark's JSON:
  program_clipboard_file_throughput: a 32 MiB file copied on this computer's X clipboard (xclip)
    until the lab machine holds it whole, through the program's clipboard sync; bytes per
    second of the median round, with the rounds' p50 and p95 in seconds. The time includes the
    program's clipboard poll (at most 200 ms) that notices the copy.
Installed into the build's bin folder as program_media_bench, so scripts/bench runs it."""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@")
from ProgramMediaTest import Run, wait_for  # noqa: E402

ROUNDS = 5
FILE_BYTES = 32 * 1024 * 1024


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def clipboard_rounds(run):
    folder = os.path.join(run.out, "bench-files")
    os.makedirs(folder)
    payload = random.Random(5).randbytes(FILE_BYTES)
    seconds = []
    for index in range(ROUNDS + 1):  # the first round warms the session up and is not counted
        path = os.path.join(folder, "round-%d.bin" % index)
        with open(path, "wb") as f:
            f.write(payload)
        done = os.path.join(run.control, "got-files.done")
        if os.path.exists(done):
            os.remove(done)
        start = time.monotonic()
        run.own_clipboard("text/uri-list", ("file://%s\r\n" % path).encode())
        wait_for(lambda: os.path.exists(done), "round %d's file at the machine" % index)
        if index > 0:
            seconds.append(time.monotonic() - start)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--benchmark_format", default="json")
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="quorvane-media-bench-")
    run = Run(args, out)
    try:
        run.start()
        run.launch()
        seconds = clipboard_rounds(run)
    finally:
        run.stop()
    median = percentile(seconds, 0.5)
    report = {"context": {"executable": "program_media_bench"}, "benchmarks": [{
        "name": "program_clipboard_file_throughput", "run_name": "program_clipboard_file_throughput",
        "run_type": "iteration", "iterations": len(seconds), "real_time": median * 1e3,
        "cpu_time": 0, "time_unit": "ms", "bytes_per_second": FILE_BYTES / median,
        "p50_s": median, "p95_s": percentile(seconds, 0.95)}]}
    json.dump(report, sys.stdout, indent=1)
    print()
    shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
