#!/usr/bin/env python3
"""The user's journey against the lab under Xvfb, as ./scripts/run drives it (sign in on the pages,
power the machine on and connect by a click, stream, disconnect, relaunch signed in, sign out
and relaunch signed out): the run
names a path, presents pictures, and the stream view's PNG shows the lab machine's colour bars
where they are. Also: a kiosk-shell launch by anyone but the kiosk account exits 0 and writes no
log, and --help and --version answer without a display."""

import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def read_png(path):
    """RGB(A) 8-bit, non-interlaced PNG as (width, height, channels, rows)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, channels, rows


def median_colour(png, fx, fy):
    width, height, channels, rows = png
    cx, cy = int(fx * width), int(fy * height)
    samples = [rows[y][x * channels:x * channels + 3]
               for y in range(cy - 2, cy + 3) for x in range(cx - 2, cx + 3)]
    return tuple(sorted(s[k] for s in samples)[len(samples) // 2] for k in range(3))


# The lab machine's picture is six vertical colour bars of equal width.
BARS = [("red", (255, 0, 0)), ("green", (0, 255, 0)), ("yellow", (255, 255, 0)),
        ("blue", (0, 0, 255)), ("magenta", (255, 0, 255)), ("cyan", (0, 255, 255))]


def check_run(args):
    out = tempfile.mkdtemp(prefix="quorvane-run-test-")
    env = dict(os.environ)
    env.pop("DISPLAY", None)  # the script's own Xvfb, as in CI
    # The light picture: the bars are judged where they fall across the picture, whatever its size.
    run = subprocess.run([args.script, "--bin", args.bin, "--out", out, "--light-stream"],
                         env=env, capture_output=True, text=True, timeout=900)
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    failures = []
    if run.returncode != 0:
        failures.append("the run failed with status %d" % run.returncode)
    if "journey succeeded" not in run.stdout:
        failures.append("the journey did not succeed")
    try:
        report = json.load(open(os.path.join(out, "first-run.json")))
    except (OSError, ValueError):
        return failures + ["no run report"]
    if report.get("outcome") != "connected":
        failures.append("outcome %r" % report.get("outcome"))
    if report.get("pathKind") not in ("direct", "relay-udp", "relay-tcp", "relay"):
        failures.append("path kind %r" % report.get("pathKind"))
    if not report.get("framesPresented"):
        failures.append("no frame presented")
    if report.get("connectMs") is None or report.get("firstFrameMs") is None:
        failures.append("no connect or first-frame time")
    failures += check_log(out)
    shot = os.path.join(out, "first-stream-view.png")
    if not os.path.exists(shot):
        failures.append("no screenshot: %s" % report.get("screenshotError"))
    else:
        failures += check_bars(read_png(shot))
    if not failures:
        shutil.rmtree(out, ignore_errors=True)
    return failures


def check_bars(png):
    """Each bar shows its colour at two of three heights: the picture's moving stripe crosses the
    bars as one thin line, so it can cover one sample point of a bar, never two."""
    failures = []
    for index, (name, want) in enumerate(BARS):
        got = [median_colour(png, (index + 0.5) / 6, fy) for fy in (0.3, 0.4, 0.5)]
        close = [c for c in got if max(abs(g - w) for g, w in zip(c, want)) <= 48]
        if len(close) < 2:
            failures.append("bar %d should be %s %s, is %s" % (index, name, want, got))
    return failures


def check_log(out):
    """The run's log opens with the banner lines in order; transport lines read "[tag] message"."""
    folder = os.path.join(out, "home", "state", "Quorvane")
    logs = sorted((os.path.join(folder, f) for f in os.listdir(folder)
                   if f.endswith(".log")), key=os.path.getmtime) if os.path.isdir(folder) else []
    if len(logs) != 3:
        return ["expected a log file for each of the three launches, found %s" % logs]
    # Each line is "[time] LEVEL text"; the text is what the app wrote.
    texts = [line.rstrip("\n").split(" ", 2)[2] for line in open(logs[0]) if line.startswith("[")]
    failures = []
    banner = texts[:4]
    expected = ["=" * 40, ">>> APP LAUNCH  QuorvaneStream dev  pid=", "    log file: " + logs[0],
                "=" * 40]
    if (len(banner) < 4 or banner[0] != expected[0] or not banner[1].startswith(expected[1])
            or not banner[1][len(expected[1]):].isdigit() or banner[2] != expected[2]
            or banner[3] != expected[3]):
        failures.append("the log does not open with the banner: %s" % banner)
    transport = [t for t in texts if t.startswith("[TransportRace] ")]
    if not transport:
        failures.append("no transport line reads \"[tag] message\"")
    for line in ("[Session] connect succeeded for ", "<<< APP TERMINATE  pid="):
        if not any(t.startswith(line) for t in texts):
            failures.append("the log has no %r line" % line)
    return failures


def check_kiosk_shell(args):
    with tempfile.TemporaryDirectory(prefix="quorvane-kiosk-") as home:
        env = dict(os.environ, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
                   XDG_DATA_HOME=home + "/data")
        env.pop("DISPLAY", None)
        run = subprocess.run([os.path.join(args.bin, "quorvane"), "--kiosk-shell"], env=env,
                             capture_output=True, timeout=60)
        failures = []
        if run.returncode != 0:
            failures.append("--kiosk-shell by another user exited %d" % run.returncode)
        if run.stdout or run.stderr:
            failures.append("--kiosk-shell by another user wrote %r" % (run.stdout + run.stderr))
        written = [os.path.join(d, f) for d, _, fs in os.walk(home) for f in fs]
        if written:
            failures.append("--kiosk-shell by another user wrote files: %s" % written)
        return failures


def check_command_line(args):
    """--help and --version print and exit without a display or a log."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorvane-cli-") as home:
        env = dict(os.environ, XDG_STATE_HOME=home + "/state", XDG_CONFIG_HOME=home + "/config",
                   XDG_DATA_HOME=home + "/data")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        for flag, want in (("--help", "Usage: "), ("--version", "Quorvane Stream ")):
            run = subprocess.run([os.path.join(args.bin, "quorvane"), flag], env=env,
                                 capture_output=True, text=True, timeout=60)
            if run.returncode != 0 or want not in run.stdout:
                failures.append("%s gave status %d and %r" % (flag, run.returncode,
                                                              run.stdout + run.stderr))
        written = [os.path.join(d, f) for d, _, fs in os.walk(home) for f in fs]
        if written:
            failures.append("--help or --version wrote files: %s" % written)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    failures = check_command_line(args) + check_kiosk_shell(args) + check_run(args)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
