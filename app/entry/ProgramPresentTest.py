#!/usr/bin/env python3
"""The real program against `quorvane-lab up --stream` under Xvfb, whose OpenGL is Mesa's software
rasteriser: the stream view says once that it presents through X shared memory, each picture the
decoder gave is drawn or replaced by a newer one (the run report's counts), and the X server's
own frame buffer shows the lab machine's moving picture in the stream window, not a black one,
all with the in-stream settings panel open; the panel's figures give the machine's own frame
rate and the path's verdict. The evidence is the program's log, its run report and the server's
frame buffer (Xvfb -fbdir)."""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ProgramMediaTest import Run, wait_for  # noqa: E402

LINE = "[Renderer] presenting through X shared memory (libyuv"
PAGES = "[Shell] pages are drawn without the GPU: OpenGL is a software rasteriser (llvmpipe"


def frame_buffer(fbdir):
    """The screen as (width, height, BGRX bytes, stride) from the server's XWD file."""
    data = open(os.path.join(fbdir, "Xvfb_screen0"), "rb").read()
    h = struct.unpack(">25I", data[:100])
    header, width, height, bpp, stride, ncolours = h[0], h[4], h[5], h[11], h[12], h[19]
    assert bpp == 32, "frame buffer of %d bits a pixel" % bpp
    return width, height, data[header + ncolours * 12:], stride


def window_region(run):
    """The stream window's geometry on the screen (xdotool), or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane Stream$"],
                           env=run.env, capture_output=True, text=True).stdout.split()
    if not found:
        return None
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[-1]], env=run.env,
                           capture_output=True, text=True).stdout
    geo = dict(line.split("=", 1) for line in shell.split() if "=" in line)
    return int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"])


def picture_stats(fbdir, region):
    """Share of lit pixels and the number of distinct colours in the window's centre half."""
    width, height, pixels, stride = frame_buffer(fbdir)
    x, y, w, h = region
    lit, colours, count = 0, set(), 0
    for row in range(max(0, y + h // 4), min(height, y + 3 * h // 4), 4):
        for col in range(max(0, x + w // 4), min(width, x + 3 * w // 4), 4):
            b, g, r = pixels[row * stride + col * 4:row * stride + col * 4 + 3]
            count += 1
            if r + g + b > 48:
                lit += 1
            colours.add((r >> 4, g >> 4, b >> 4))
    return lit / max(1, count), len(colours)


def panel_stats(run):
    """The figures the panel's page was given by stream.getStats, once it asked."""
    for line in run.log_text().splitlines():
        mark = "[PanelCalls] stream.getStats [] -> "
        if mark in line:
            return json.loads(line.split(mark, 1)[1])
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="quorvane-present-")
    fbdir = os.path.join(out, "fb")
    os.makedirs(fbdir)
    run = Run(args, out, fbdir=fbdir)
    failures = []
    try:
        run.start()
        run.earlier_logs = set()
        app_log = open(os.path.join(out, "app.log"), "w")
        # The panel opens once the picture shows, tells its figures a while later and stays open.
        calls = os.path.join(out, "calls.json")
        with open(calls, "w") as f:
            json.dump([["wait", 6000], ["stream.getStats"], ["wait", 60000]], f)
        # Asked to quit once the panel has told its figures (the run report is written as it
        # goes); the time a loaded machine takes to connect and show the picture is its own.
        run.app = run.procs.start(
            [os.path.join(args.bin, "quorvane"), "--connect", run.machine, "--quit-after", "600",
             "--lab-config", run.config, "--run-report", os.path.join(out, "run.json"),
             "--panel-calls", calls],
            env=run.env, stdout=app_log, stderr=subprocess.STDOUT)
        # The program's start, the machine's and the connection take over a minute on a loaded
        # machine under the sanitizers: the launch's bound, ending early if the program fails.
        run.wait_launched("the stream view's path", lambda: run.log_has(LINE))
        lines = [l for l in run.log_text().splitlines() if "[Renderer] presenting through" in l]
        if len(lines) != 1 or LINE not in lines[0]:
            failures.append("the view's path lines: %r" % lines)
        # The pages follow the same probe: through llvmpipe, WebKit's GPU drawing costs more
        # processor than drawing without it, and has taken a page's process down.
        pages = [l for l in run.log_text().splitlines() if "[Shell] pages are drawn" in l]
        if len(pages) != 1 or PAGES not in pages[0]:
            failures.append("the pages' drawing lines: %r" % pages)
        region = wait_for(lambda: window_region(run), "the stream window")

        def moving_picture():
            lit, colours = picture_stats(fbdir, region)
            return (lit, colours) if lit > 0.5 and colours >= 8 else None
        lit, colours = wait_for(moving_picture, "the machine's picture in the stream window")
        print("picture: %.0f %% lit, %d colours" % (lit * 100, colours))
        stats = wait_for(lambda: panel_stats(run), "the panel's figures")
        print("panel figures:", stats)
        # The screen with the panel open over the picture, for a person to look at (--keep).
        shutil.copy(os.path.join(fbdir, "Xvfb_screen0"), os.path.join(out, "screen.xwd"))
        if stats.get("hostFps") != 60:
            failures.append("the panel shows the machine at %s fps" % stats.get("hostFps"))
        # Seconds into the session the path has been sampled: the machine reports its round
        # trip (below a millisecond on loopback, never "none"), so the network reads a verdict.
        if not stats.get("rttMs") or stats.get("network") in (None, "\u2014"):
            failures.append("the panel shows the network as %r with a round trip of %r ms"
                            % (stats.get("network"), stats.get("rttMs")))
        run.app.send_signal(signal.SIGTERM)
        wait_for(lambda: run.app.poll() is not None, "the program to quit", timeout=180)
        if run.app.returncode != 0:
            failures.append("the program ended with %d" % run.app.returncode)
        report = json.load(open(os.path.join(out, "run.json")))
        print("run report:", json.dumps(report))
        # Every picture the decoder gave ends in one place: drawn, replaced by a newer one
        # before its turn, taken for a draw that did not reach the screen, let go when its
        # session ended, or still waiting for its draw at quit. A starved machine or a move to
        # another connection draws fewer, never loses one: the figures add up exactly.
        decoded, presented = report.get("framesDecoded", 0), report.get("framesPresented", 0)
        accounted = presented + sum(report.get(k, 0) for k in (
            "framesSuperseded", "framesNotDrawn", "framesDiscarded", "framesWaiting"))
        if presented < 1:
            failures.append("no picture presented: %s" % report)
        if accounted != decoded or report.get("framesWaiting", 0) > 1:
            failures.append("of %d pictures decoded, %d accounted for: %s"
                            % (decoded, accounted, report))
    finally:
        run.stop()
    for f in failures:
        print("FAIL:", f)
    if not args.keep and not failures:
        shutil.rmtree(out, ignore_errors=True)
    else:
        print("kept", out)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
