#!/usr/bin/env python3
"""Benchmarks of the real program against the lab machine, in Google Benchmark's JSON:
  program_clipboard_file_throughput: a 32 MiB file copied on this computer's X clipboard (xclip)
    until the lab machine holds it whole, through the program's clipboard sync; bytes per
    second of the median round, with the rounds' p50 and p95 in seconds. The time includes the
    program's clipboard poll (at most 200 ms) that notices the copy.
  program_audio_latency: from the lab machine sending the first packet of its tone after a
    silence to the tone at the null sink's monitor, through the program's audio player; p50_ms
    and p95_ms over the trials. The monitor is read in 5 ms blocks, each stamped when it was read,
    so the figure also holds the monitor's own capture delay, a few milliseconds.
Installed into the build's bin folder as program_media_bench, so scripts/bench runs it."""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@")
from ProgramMediaTest import Run, wait_for  # noqa: E402

ROUNDS = 5
FILE_BYTES = 32 * 1024 * 1024
TRIALS = 20
BLOCK = 240  # samples of the monitor per read (5 ms at 48 kHz)
LOUD = 0.05  # the tone's peak at the monitor is about 0.27; silence is 0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def arrived_at(path, what, timeout=90):
    """Waits for path to exist, looking every 2 ms: a round takes about half a second, which the
    shared 100 ms wait would round by up to a fifth."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.002)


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
        arrived_at(done, "round %d's file at the machine" % index)
        if index > 0:
            seconds.append(time.monotonic() - start)
    return seconds


class Monitor:
    """Reads the null sink's monitor in 5 ms blocks and notes when sound first follows an arming,
    stamped on CLOCK_MONOTONIC (time.monotonic), the clock the lab's send times are on."""

    def __init__(self, env):
        self.parec = subprocess.Popen(
            ["parec", "--raw", "-d", "qv_null.monitor", "--format=float32le", "--rate=48000",
             "--channels=1", "--latency-msec=5"], env=env, stdout=subprocess.PIPE)
        self.lock = threading.Lock()
        self.armed, self.onset, self.quiet_since = False, None, None
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            data = self.parec.stdout.read(BLOCK * 4)
            if len(data) < BLOCK * 4:
                return
            now = time.monotonic()
            samples = struct.unpack("<%df" % BLOCK, data)
            loud = [i for i, v in enumerate(samples) if abs(v) > LOUD]
            with self.lock:
                if not loud:
                    self.quiet_since = self.quiet_since or now
                else:
                    self.quiet_since = None
                    if self.armed and self.onset is None:
                        self.onset = now - (BLOCK - loud[0]) / 48000.0

    def quiet_for(self, seconds):
        with self.lock:
            return self.quiet_since is not None and time.monotonic() - self.quiet_since >= seconds

    def arm(self):
        with self.lock:
            self.armed, self.onset = True, None

    def take_onset(self):
        with self.lock:
            if self.onset is not None:
                self.armed = False
            return self.onset

    def stop(self):
        self.parec.kill()
        self.parec.wait()
        self.thread.join()


def latency_trials(run):
    monitor = Monitor(run.env)
    sent_file = os.path.join(run.control, "tone-sent")
    latencies = []
    try:
        for trial in range(TRIALS + 1):  # the first one wakes the sink and is not counted
            open(os.path.join(run.control, "tone-off"), "w").close()
            wait_for(lambda: monitor.quiet_for(0.3), "silence at the monitor")
            if os.path.exists(sent_file):
                os.remove(sent_file)
            monitor.arm()
            open(os.path.join(run.control, "tone-on"), "w").close()
            onset = wait_for(monitor.take_onset, "trial %d's tone at the monitor" % trial)
            sent = int(wait_for(lambda: (read_text(sent_file) or "").strip(), "the send time"))
            if trial > 0:
                latencies.append((onset - sent / 1e6) * 1e3)
    finally:
        monitor.stop()
    return latencies


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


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
        latencies = latency_trials(run)
        seconds = clipboard_rounds(run)
    finally:
        run.stop()
    median = percentile(seconds, 0.5)
    report = {"context": {"executable": "program_media_bench"}, "benchmarks": [{
        "name": "program_audio_latency", "run_name": "program_audio_latency",
        "run_type": "iteration", "iterations": len(latencies),
        "real_time": percentile(latencies, 0.5), "cpu_time": 0, "time_unit": "ms",
        "p50_ms": percentile(latencies, 0.5), "p95_ms": percentile(latencies, 0.95)}, {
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
