#!/usr/bin/env python3
"""The real program streaming 1080p60 from `quorvane-lab up --stream` under Xvfb, in Google
Benchmark's JSON, once on each presentation path:
  program_1080p60_<path>: presented/decoded over the run (the run report), the process's CPU
    seconds (every thread) per presented frame and in cores, from the first picture to the quit,
    and its resident memory (VmRSS at the end, VmHWM the peak). <path> is what the view chose
    (xshm: libswscale and X shared memory; gl: OpenGL, here Mesa's software rasteriser);
    _panel: the same with the in-stream settings panel open from the first picture on.
  program_bare_decode_1080p60: the same stream (the lab's ffmpeg arguments) decoded by the ffmpeg
    command alone to a null output: CPU milliseconds per frame and the cores that takes at 60 fps.
Installed into the build's bin folder as program_bench, so scripts/bench runs it."""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@")
from ProgramMediaTest import Run, wait_for  # noqa: E402

SECONDS = 20
TICK = os.sysconf("SC_CLK_TCK")
FIRST_PICTURE = "texture=(1920.0, 1080.0)"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def memory_mb(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    return figures


def program_row(args, path, panel=False):
    out = tempfile.mkdtemp(prefix="quorvane-program-bench-")
    run = Run(args, out)
    try:
        run.start()
        run.earlier_logs = set()
        env = dict(run.env)
        if path:
            env["QUORVANE_PRESENT_PATH"] = path
        report_path = os.path.join(out, "run.json")
        argv = [os.path.join(args.bin, "quorvane"), "--connect", run.machine, "--quit-after",
                str(SECONDS + 2), "--lab-config", run.config, "--run-report", report_path]
        if panel:
            # Opens the panel once the picture shows and keeps it open past the quit.
            calls = os.path.join(out, "calls.json")
            with open(calls, "w") as f:
                json.dump([["wait", 60000]], f)
            argv += ["--panel-calls", calls]
        with open(os.path.join(out, "app.log"), "w") as log:
            app = run.procs.start(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: run.log_has(FIRST_PICTURE), "the first picture")
        start, cpu0 = time.monotonic(), cpu_seconds(app.pid)
        last = (start, cpu0, memory_mb(app.pid))
        while app.poll() is None:
            try:
                sample = (time.monotonic(), cpu_seconds(app.pid), memory_mb(app.pid))
            except (OSError, IndexError, ValueError):
                break
            if "VmRSS" not in sample[2]:
                break  # exiting: its memory is gone already
            last = sample
            time.sleep(0.1)
        app.wait(120)
        report = json.load(open(report_path))
        chose = [l for l in run.log_text().splitlines() if "[Renderer] presenting through" in l]
    finally:
        run.stop()
    shutil.rmtree(out, ignore_errors=True)
    wall, cpu = last[0] - start, last[1] - cpu0
    presented, decoded = report.get("framesPresented", 0), report.get("framesDecoded", 0)
    name = "program_1080p60_" + ("xshm" if chose and "X shared memory" in chose[0] else "gl")
    name += "_panel" if panel else ""
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": presented,
            "real_time": wall * 1e3 / max(presented, 1), "cpu_time": cpu * 1e3 / max(presented, 1),
            "time_unit": "ms", "presented": presented, "decoded": decoded,
            "presented_per_decoded": presented / decoded if decoded else 0,
            "cpu_ms_per_presented": cpu * 1e3 / max(presented, 1),
            "cores": cpu / wall if wall > 0 else 0, "rss_mb": last[2].get("VmRSS", 0),
            "peak_rss_mb": last[2].get("VmHWM", 0), "window_s": wall}


def bare_decode_row(out):
    once = os.path.join(out, "1080p60-once.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=60", "-frames:v", "180", "-c:v", "libx264",
                    "-preset", "ultrafast", "-tune", "zerolatency", "-g", "60", "-bf", "0",
                    "-pix_fmt", "yuv420p", once], check=True)
    # Six times over, as the machine loops it; each pass starts with a keyframe.
    stream, rounds = os.path.join(out, "1080p60.h264"), 6
    with open(once, "rb") as f:
        data = f.read()
    with open(stream, "wb") as f:
        f.write(data * rounds)
    frames = 180 * rounds
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    # Slice threads, as the program's decoder uses them.
    subprocess.run(["ffmpeg", "-v", "error", "-thread_type", "slice", "-i", stream, "-f", "null",
                    "-"], check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return {"name": "program_bare_decode_1080p60", "run_name": "program_bare_decode_1080p60",
            "run_type": "iteration", "iterations": frames, "real_time": wall * 1e3 / frames,
            "cpu_time": cpu * 1e3 / frames, "time_unit": "ms",
            "cpu_ms_per_frame": cpu * 1e3 / frames, "cores_at_60fps": cpu / frames * 60}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--benchmark_format", default="json")
    args = parser.parse_args()
    rows = [program_row(args, None), program_row(args, None, panel=True),
            program_row(args, "gl"), program_row(args, "gl", panel=True)]
    out = tempfile.mkdtemp(prefix="quorvane-decode-bench-")
    try:
        rows.append(bare_decode_row(out))
    finally:
        shutil.rmtree(out, ignore_errors=True)
    json.dump({"context": {"executable": "program_bench"}, "benchmarks": rows}, sys.stdout,
              indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
