#!/usr/bin/env python3
"""The real program streaming 1080p60 from `quorvane-lab up --stream` under Xvfb, in Google
Benchmark's JSON, once on each presentation path:
  program_1080p60_<path>: presented/decoded over the run (the run report), the process's CPU
    seconds (every thread) per presented frame and in cores, from the first picture to the quit,
    and its resident memory (VmRSS at the end, VmHWM the peak). <path> is what the view chose
    (xshm: libswscale and X shared memory; gl: OpenGL, here Mesa's software rasteriser);
    _panel: the same with the in-stream settings panel open from the first picture on;
    _hud: with the developer HUD open (Ctrl+Alt+H, U, D typed into the stream);
    _minimised: the window minimised (openbox runs for this row) once the picture shows, the
    figures taken from then on; presented and decoded count what was drawn and decoded in that
    window (both should be 0) and skipped the frames that arrived undecoded.
    _scaled: the stream window made 1600x900 once the picture shows, the figures taken from when
    the picture is drawn scaled into its view (about 1556x875). The first window's view is
    1280x720, so the plain rows' 1080p pictures are scaled as well, by a third: this row is the
    milder scale of a window nearly the picture's size.
    _fullscreen: openbox runs and "use all screens" is off, so the stream window goes full screen
    on the 1920x1080 X screen as the session is presented, and the picture is drawn at its own
    size (converted, not scaled: the row fails otherwise); the figures are taken from then on.
    A user's 1080p monitor shown full screen is this row, where the plain row is a scaled one.
    Every row's thread_cores (in the JSON) splits the cores by thread name, and
    thread_wakeups_per_s counts how often each thread name was woken.
    Glass-to-glass: the lab machine streams its stamped 1080p60 (each picture shows its index as
    a block code) and tells when it sent each; the X server's frame buffer (Xvfb -fbdir) is
    watched for each new code in the stream view, and g2g is from the send to its first sight
    there (p50/p95/p99 ms; the watch reads about every millisecond).
  Each program row run beside its bare decode (the one-monitor rows beside bare_decode, the
  two-monitor rows beside bare_decode_two) carries that decode's cores (bare_decode_cores) and
  its own cores over them (of_bare_decode).
  program_bare_decode_1080p60: the same stream (the lab's ffmpeg arguments) decoded by the ffmpeg
    command alone to a null output: CPU milliseconds per frame, the cores that takes at 60 fps,
    and each picture's decode time (p50/p99 ms), the floor under the program's glass-to-glass.
  program_2x1080p60_<path>[_heads]: the lab machine's two 1080p60 monitors, shown on an X screen
    of 3840x1080 split into two RandR monitors with "use all screens" on (openbox runs), a stream
    window full screen on each; _heads: each monitor's picture on a head session of its own.
    Taken over a window that begins once both monitors show their pictures full screen (and
    both heads are attached): presented/decoded of both monitors together, the cores and every
    thread's share of them, as the one-monitor rows, and the X server's cores beside them
    (xserver_cores: what it spends putting the pictures on the screen).
  program_bare_decode_2x1080p60: two decodes of that stream by the ffmpeg command at once, the
    cores two monitors' pictures take at 60 fps each: what the two-monitor rows are read beside.
Installed into the build's bin folder as program_bench, so scripts/bench runs it."""

import argparse
import json
import mmap
import os
import re
import struct
import threading
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, "@QV_ENTRY_SOURCE_DIR@")
from ProgramMediaTest import Run, wait_for  # noqa: E402
import run_report  # noqa: E402  (on the path ProgramMediaTest set)

SECONDS = 20
# Each row: the presentation path asked for (None: the program's choice) and what is open.
ROWS = {"plain": (None, None), "panel": (None, "panel"), "hud": (None, "hud"),
        "minimised": (None, "minimised"), "scaled": (None, "scaled"),
        "fullscreen": (None, "fullscreen"), "gl": ("gl", None),
        "gl_panel": ("gl", "panel"), "bare_decode": (None, None), "two_monitors": (None, "two"),
        "two_monitors_heads": (None, "two_heads"), "bare_decode_two": (None, None)}
# The two-monitor rows' X screen and its RandR monitors (x, y, width, height), left to right, as
# the lab machine's two 1080p monitors lie side by side.
TWO_SCREEN = ("3840x1080x24", [(0, 0, 1920, 1080), (1920, 0, 1920, 1080)])
TICK = os.sysconf("SC_CLK_TCK")
FIRST_PICTURE = "texture=(1920.0, 1080.0)"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def thread_seconds(pid):
    """CPU seconds by thread: {(id, name): seconds}."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                name, rest = f.read().split("(", 1)[1].rsplit(")", 1)
        except OSError:
            continue  # ended meanwhile
        fields = rest.split()
        # The main thread carries the program's name, as do threads that set none of their own.
        out[(tid, "main" if tid == str(pid) else name)] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def thread_wakeups(pid):
    """Times each thread went to sleep and was woken (voluntary context switches), by thread:
    {(id, name): count}. Where a mostly idle program's cores go: each wake-up costs far more
    than the little work it does."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                name = f.read().split("(", 1)[1].rsplit(")", 1)[0]
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                count = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt"))
        except (OSError, StopIteration):
            continue  # ended meanwhile
        out[(tid, "main" if tid == str(pid) else name)] = count
    return out


def per_second(before, after, wall):
    """Each thread name's wake-ups a second over the window, the most first."""
    by_name = {}
    for key, count in after.items():
        by_name[key[1]] = by_name.get(key[1], 0) + count - before.get(key, 0)
    rates = sorted(((n, c / wall) for n, c in by_name.items() if wall > 0), key=lambda t: -t[1])
    return " ".join("%s=%.0f" % (n, r) for n, r in rates if r >= 0.5)


def thread_cores(before, after, wall):
    """Each thread name's share of a core over the window, the busiest first. A thread's last
    reading stands for it once it has ended (threads end before the process's own figures go)."""
    by_name = {}
    for key, seconds in after.items():
        by_name[key[1]] = by_name.get(key[1], 0) + seconds - before.get(key, 0)
    shares = sorted(((n, s / wall) for n, s in by_name.items() if wall > 0), key=lambda t: -t[1])
    return " ".join("%s=%.3f" % (n, c) for n, c in shares if c >= 0.0005)


def memory_mb(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                figures[key] = int(value.split()[0]) / 1024
    return figures


STAMP_BITS, STAMP_W, STAMP_H = 8, 64, 32  # the lab's stamp: 8 blocks of 64 x 32, LSB left


class GlassWatch:
    """Reads the stamp of the picture on the screen from the frame buffer file, noting when each
    new code first shows (CLOCK_MONOTONIC, as the lab's send times)."""

    def __init__(self, fbdir, points):
        f = open(os.path.join(fbdir, "Xvfb_screen0"), "rb")
        self.map = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        f.close()
        h = struct.unpack(">25I", self.map[:100])
        base, stride = h[0] + h[19] * 12, h[12]
        self.offsets = [base + y * stride + x * 4 for x, y in points]
        self.seen, self.stopping = [], False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def code(self):
        value = 0
        for bit, offset in enumerate(self.offsets):
            b, g, r = self.map[offset], self.map[offset + 1], self.map[offset + 2]
            luma = (r + 2 * g + b) // 4
            if luma > 190:
                value |= 1 << bit
            elif luma > 60:
                return None  # between pictures, or not the stamp
        return value

    def watch(self):
        last = None
        while not self.stopping:
            code = self.code()
            if code is not None and code != last:
                last = code
                if code != 0:  # all black: also a screen with no picture yet
                    self.seen.append((code, time.monotonic()))
            time.sleep(0.0005)

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.map.close()


def stamp_points(run, log_text):
    """Where each stamp block's centre is on the screen: the window's place (xdotool), the view's
    place in it and the picture's rectangle in the view (the renderer's last videoRect line)."""
    rects = re.findall(r"videoRect view=\(([\d.]+), ([\d.]+)\) texture=\(1920.0, 1080.0\) "
                       r"rect=\(([\d.]+), ([\d.]+), ([\d.]+), ([\d.]+)\)", log_text)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane Stream$"],
                           env=run.env, capture_output=True, text=True).stdout.split()
    if not rects or not found:
        return None
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[-1]], env=run.env,
                           capture_output=True, text=True).stdout
    geo = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    vw, vh, rx, ry, rw, rh = (float(v) for v in rects[-1])
    # The view fills the window below its menu bar.
    ox = int(geo["X"]) + int(geo["WIDTH"]) - vw
    oy = int(geo["Y"]) + int(geo["HEIGHT"]) - vh
    return [(int(ox + rx + (bit * STAMP_W + STAMP_W / 2) * rw / 1920),
             int(oy + ry + (STAMP_H / 2) * rh / 1080)) for bit in range(STAMP_BITS)]


def glass_to_glass(seen, control):
    sends = {}
    try:
        with open(os.path.join(control, "video-sent")) as f:
            for line in f.read().split("\n")[:-1]:  # the last may be half written
                unit, micros = line.split()
                sends.setdefault(int(unit), []).append(int(micros) / 1e6)
    except OSError:
        return []
    out = []
    for code, at in seen:
        before = [s for s in sends.get(code, []) if s <= at]
        if before and at - max(before) < 1.0:
            out.append((at - max(before)) * 1e3)
    return out


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0


def report_now(app, path):
    """The run report the program writes on SIGUSR2."""
    ask = run_report.Ask(app.pid, path)
    wait_for(ask.written, "the run report")
    return ask.read()


def stream_window(run):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane Stream$"],
                           env=run.env, capture_output=True, text=True).stdout.split()
    return found[-1] if found else None


def open_hud(run):
    window = wait_for(lambda: stream_window(run), "the stream window")
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=run.env, check=True)
    for argv in (["keydown", "ctrl", "alt"], ["key", "--delay", "150", "h", "u", "d"],
                 ["keyup", "alt", "ctrl"]):
        subprocess.run(["xdotool"] + argv, env=run.env, check=True)
    wait_for(lambda: run.log_has("[StreamManager] developer HUD shown"), "the developer HUD")


def minimise(run):
    start_openbox(run)
    window = wait_for(lambda: stream_window(run), "the stream window")
    subprocess.run(["xdotool", "windowminimize", "--sync", window], env=run.env, check=True)
    wait_for(lambda: run.log_has("[Media] mon 0 is not shown"),
             "the program to see its window minimised")
    # Measured from when the machine was asked for the hidden rate: the second before it, at the
    # full rate, is the change, not the minimised program.
    wait_for(lambda: run.log_has("no stream window shown"), "the hidden stream's rate")


SCALED_VIEW = (1600, 900)
VIDEO_RECT = re.compile(r"\[Renderer\] videoRect view=\S+ \S+ texture=\(([\d.]+), ([\d.]+)\) "
                        r"rect=\([\d.]+, [\d.]+, ([\d.]+), ([\d.]+)\)")


def scale_view(run):
    """The stream window resized (no window manager runs: the size is the one asked for) until
    the renderer places a picture of another size in it."""
    window = wait_for(lambda: stream_window(run), "the stream window")
    subprocess.run(["xdotool", "windowsize", "--sync", window] + [str(v) for v in SCALED_VIEW],
                   env=run.env, check=True)

    def scaled():
        rects = VIDEO_RECT.findall(run.log_text())
        return rects and rects[-1][:2] != rects[-1][2:]
    wait_for(scaled, "the picture scaled into the view")


def start_openbox(run):
    run.procs.start(["openbox", "--sm-disable"], env=run.env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    wait_for(lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=run.env, capture_output=True,
        text=True).stdout, "openbox")


def own_size_full_screen(run):
    """The stream window full screen and its picture drawn at its own size in a view of the
    screen's size: the renderer's last videoRect fills the view with the whole picture, and the
    window last said its pictures are converted, not scaled."""
    text = run.log_text()
    if "[StreamWindow] session presented: full screen" not in text:
        return False
    rects = VIDEO_RECT_FULL.findall(text)
    shown = re.findall(r"\[StreamWindow\] pictures shown through (.*)", text)
    return (bool(rects) and rects[-1] == ("1920.0", "1080.0") * 3 and bool(shown) and
            shown[-1].endswith("; converted"))


VIDEO_RECT_FULL = re.compile(r"\[Renderer\] videoRect view=\(([\d.]+), ([\d.]+)\) "
                             r"texture=\(([\d.]+), ([\d.]+)\) "
                             r"rect=\([\d.]+, [\d.]+, ([\d.]+), ([\d.]+)\)")


def program_row(args, path, mode=None):
    """mode: None, "panel", "hud", "minimised", "scaled" or "fullscreen"."""
    panel = mode == "panel"
    out = tempfile.mkdtemp(prefix="quorvane-program-bench-")
    fbdir = os.path.join(out, "fb")
    os.makedirs(fbdir)
    # The frame trace (a developer setting, off by default) logs two lines a frame: measured off.
    # "Use all screens" (on by default) keeps the window as it was on a single screen; off, the
    # stream window goes full screen as the session is presented.
    settings = {"useAllScreens": False} if mode == "fullscreen" else None
    run = Run(args, out, fbdir=fbdir, lab_args=["--stamped"], frame_trace=False,
              settings=settings)
    watch = None
    try:
        run.start()
        run.earlier_logs = set()
        env = dict(run.env)
        if path:
            env["QUORVANE_PRESENT_PATH"] = path
        report_path = os.path.join(out, "run.json")
        if mode == "fullscreen":
            # Running before the window maps, so the full screen asked at the session's start
            # is granted at once.
            start_openbox(run)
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
        before = {}
        if mode == "hud":
            open_hud(run)
        if mode == "minimised":
            minimise(run)
            before = report_now(app, report_path)
        elif mode == "scaled":
            scale_view(run)
            before = report_now(app, report_path)
        else:
            if mode == "fullscreen":
                wait_for(lambda: own_size_full_screen(run),
                         "the picture at its own size in the full-screen window")
                before = report_now(app, report_path)
            points = wait_for(lambda: stamp_points(run, run.log_text()), "the stream window")
            watch = GlassWatch(fbdir, points)
        start, cpu0 = time.monotonic(), cpu_seconds(app.pid)
        threads0 = thread_seconds(app.pid)
        wakes0 = thread_wakeups(app.pid)
        last = (start, cpu0, memory_mb(app.pid))
        threads = dict(threads0)
        wakes = dict(wakes0)
        while app.poll() is None:
            try:
                sample = (time.monotonic(), cpu_seconds(app.pid), memory_mb(app.pid))
            except (OSError, IndexError, ValueError):
                break
            if "VmRSS" not in sample[2]:
                break  # exiting: its memory is gone already
            last = sample
            try:
                threads.update(thread_seconds(app.pid))
                wakes.update(thread_wakeups(app.pid))
            except OSError:
                break
            time.sleep(0.1)
        app.wait(120)
        g2g = []
        if watch:
            watch.stop()
            g2g = glass_to_glass(watch.seen, run.control)
        report = json.load(open(report_path))
        chose = [l for l in run.log_text().splitlines() if "[Renderer] presenting through" in l]
    finally:
        if watch and not watch.stopping:
            watch.stop()
        run.stop()
    shutil.rmtree(out, ignore_errors=True)
    wall, cpu = last[0] - start, last[1] - cpu0
    presented = report.get("framesPresented", 0) - before.get("framesPresented", 0)
    decoded = report.get("framesDecoded", 0) - before.get("framesDecoded", 0)
    skipped = report.get("framesSkippedUnseen", 0) - before.get("framesSkippedUnseen", 0)
    name = "program_1080p60_" + ("xshm" if chose and "X shared memory" in chose[0] else "gl")
    name += "_" + mode if mode else ""
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": presented,
            "real_time": wall * 1e3 / max(presented, 1), "cpu_time": cpu * 1e3 / max(presented, 1),
            "time_unit": "ms", "presented": presented, "decoded": decoded, "skipped": skipped,
            "presented_per_decoded": presented / decoded if decoded else 0,
            "cpu_ms_per_presented": cpu * 1e3 / max(presented, 1),
            "cores": cpu / wall if wall > 0 else 0, "rss_mb": last[2].get("VmRSS", 0),
            "peak_rss_mb": last[2].get("VmHWM", 0), "window_s": wall, "g2g_samples": len(g2g),
            # Each thread's share of a core over the window (by name; the busiest first).
            "thread_cores": thread_cores(threads0, threads, wall),
            "thread_wakeups_per_s": per_second(wakes0, wakes, wall),
            # With the panel open its page covers the stamp: too few sightings to tell.
            **({"g2g_p50_ms": percentile(g2g, 0.5), "g2g_p95_ms": percentile(g2g, 0.95),
                "g2g_p99_ms": percentile(g2g, 0.99)} if len(g2g) >= 100 else {})}


def split_screen(run, monitors):
    """The X screen cut into RandR monitors (the first keeps the screen's output), and openbox,
    which puts each stream window full screen on its monitor."""
    for i, (x, y, w, h) in enumerate(monitors):
        # Sizes in millimetres at about 96 dots an inch.
        subprocess.run(["xrandr", "--setmonitor", "SPLIT%d" % i, "%d/%dx%d/%d+%d+%d" % (
            w, w * 254 // 960, h, h * 254 // 960, x, y), "screen" if i == 0 else "none"],
            env=run.env, check=True, capture_output=True)
    wait_for(lambda: "Monitors: %d" % len(monitors) in subprocess.run(
        ["xrandr", "--listmonitors"], env=run.env, capture_output=True, text=True).stdout,
        "%d RandR monitors" % len(monitors))
    run.procs.start(["openbox", "--sm-disable"], env=run.env, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    wait_for(lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=run.env, capture_output=True,
        text=True).stdout, "openbox")


def two_monitors_ready(run, count, heads):
    text = run.log_text()
    for i in range(count):
        if ("[StreamWindow] mon %d shows its first picture" % i not in text or
                "[StreamWindow] mon %d full screen on " % i not in text):
            return False
    if heads:
        attached = set(re.findall(r"\[BrokerClient\] head (\d+) has a session of its own", text))
        return attached == {str(i) for i in range(count)}
    return True


def two_monitor_row(args, heads):
    """Both of the lab machine's monitors, each full screen on a RandR monitor of its own."""
    size, monitors = TWO_SCREEN
    out = tempfile.mkdtemp(prefix="quorvane-program-bench-")
    run = Run(args, out, lab_args=["--monitors", str(len(monitors))], frame_trace=False,
              screen=size, settings={"useAllScreens": True, "quorvane.headConnections": heads})
    try:
        run.start()
        run.earlier_logs = set()
        split_screen(run, monitors)
        env = dict(run.env)
        report_path = os.path.join(out, "run.json")
        # Quit well after the window: the windows' full screen and the heads come after the first
        # picture, and the run is ended once the window is over.
        argv = [os.path.join(args.bin, "quorvane"), "--connect", run.machine, "--quit-after",
                str(SECONDS + 120), "--lab-config", run.config, "--run-report", report_path]
        with open(os.path.join(out, "app.log"), "w") as log:
            app = run.procs.start(argv, env=env, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: app.poll() is None and two_monitors_ready(run, len(monitors), heads)
                 or app.poll() is not None, "both monitors' pictures full screen")
        if app.poll() is not None:
            raise RuntimeError("the program ended (status %s)" % app.returncode)
        # What the X server spends putting the pictures on the screen is the showing's too.
        xvfb = [p for p in run.procs.started if p.args[0] == "Xvfb" and p.poll() is None][0]
        before = report_now(app, report_path)
        start, cpu0, xcpu0 = time.monotonic(), cpu_seconds(app.pid), cpu_seconds(xvfb.pid)
        threads0 = thread_seconds(app.pid)
        threads = dict(threads0)
        while time.monotonic() - start < SECONDS and app.poll() is None:
            threads.update(thread_seconds(app.pid))
            time.sleep(0.1)
        end, cpu1, xcpu1 = time.monotonic(), cpu_seconds(app.pid), cpu_seconds(xvfb.pid)
        threads.update(thread_seconds(app.pid))
        memory = memory_mb(app.pid)
        after = report_now(app, report_path)
        chose = [l for l in run.log_text().splitlines() if "[Renderer] presenting through" in l]
    finally:
        run.stop()
    shutil.rmtree(out, ignore_errors=True)
    wall, cpu = end - start, cpu1 - cpu0
    presented = after.get("framesPresented", 0) - before.get("framesPresented", 0)
    decoded = after.get("framesDecoded", 0) - before.get("framesDecoded", 0)
    name = "program_2x1080p60_" + ("xshm" if chose and "X shared memory" in chose[0] else "gl")
    name += "_heads" if heads else ""
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": presented,
            "real_time": wall * 1e3 / max(presented, 1), "cpu_time": cpu * 1e3 / max(presented, 1),
            "time_unit": "ms", "presented": presented, "decoded": decoded,
            "presented_per_decoded": presented / decoded if decoded else 0,
            # Both monitors at 60 fps make 120 pictures a second.
            "presented_fps": presented / wall if wall > 0 else 0,
            "cpu_ms_per_presented": cpu * 1e3 / max(presented, 1),
            "cores": cpu / wall if wall > 0 else 0,
            "xserver_cores": (xcpu1 - xcpu0) / wall if wall > 0 else 0,
            "rss_mb": memory.get("VmRSS", 0), "peak_rss_mb": memory.get("VmHWM", 0),
            "window_s": wall, "thread_cores": thread_cores(threads0, threads, wall)}


def bare_decode_row(out, streams=1):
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
    # Slice threads, as the program's decoder uses them. -benchmark_all times every call into
    # the decoder: one per picture with its work, and the calls that only ask for more input.
    # Several streams decode at once, as the monitors of one machine do.
    # Each writes its timings to a file: one decode must not stall on a pipe no one reads yet.
    logs = [os.path.join(out, "decode-%d.log" % i) for i in range(streams)]
    decodes = []
    for path in logs:
        with open(path, "w") as log:
            decodes.append(subprocess.Popen(
                ["ffmpeg", "-v", "info", "-nostats", "-benchmark_all", "-thread_type", "slice",
                 "-i", stream, "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=log))
    for d in decodes:
        d.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    said = [open(path).read() for path in logs]
    if any(d.returncode != 0 for d in decodes):
        raise RuntimeError("ffmpeg's decode failed: " + said[0][-500:])
    # Every stream's together: the cores are those of all of them at 60 fps each.
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    calls = [int(m) / 1e3 for text in said
             for m in re.findall(r"(\d+) real decode_video", text)]
    per_picture = sorted(calls)[-frames * streams:]  # the longest call of each picture
    name = "program_bare_decode_%s1080p60" % ("%dx" % streams if streams > 1 else "")
    return {"name": name, "run_name": name,
            "run_type": "iteration", "iterations": frames, "real_time": wall * 1e3 / frames,
            "cpu_time": cpu * 1e3 / frames, "time_unit": "ms",
            "cpu_ms_per_frame": cpu * 1e3 / (frames * streams), "cores_at_60fps": cpu / frames * 60,
            "decode_p50_ms": percentile(per_picture, 0.5),
            "decode_p99_ms": percentile(per_picture, 0.99)}


def beside_bare_decode(rows):
    """Each program row's cores over those of the bare decode of as many monitors, where that
    ran in the same run: bare_decode_cores and of_bare_decode."""
    bare = {r["name"]: r["cores_at_60fps"] for r in rows if "cores_at_60fps" in r}
    for r in rows:
        if "cores" not in r:
            continue
        two = r["name"].startswith("program_2x")
        cores = bare.get("program_bare_decode_%s1080p60" % ("2x" if two else ""), 0)
        if cores > 0:
            r["bare_decode_cores"] = cores
            r["of_bare_decode"] = r["cores"] / cores


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--benchmark_format", default="json")
    # Only these rows, e.g. --rows plain,hud,minimised (the bench runs them all).
    parser.add_argument("--rows", default=",".join(ROWS))
    args = parser.parse_args()
    rows = []
    for row in args.rows.split(","):
        if row in ("bare_decode", "bare_decode_two"):
            out = tempfile.mkdtemp(prefix="quorvane-decode-bench-")
            try:
                rows.append(bare_decode_row(out, 2 if row == "bare_decode_two" else 1))
            finally:
                shutil.rmtree(out, ignore_errors=True)
        elif ROWS[row][1] in ("two", "two_heads"):
            rows.append(two_monitor_row(args, ROWS[row][1] == "two_heads"))
        else:
            path, mode = ROWS[row]
            rows.append(program_row(args, path, mode))
    beside_bare_decode(rows)
    json.dump({"context": {"executable": "program_bench"}, "benchmarks": rows}, sys.stdout,
              indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
