#!/usr/bin/env python3
"""The real program against `quorvane-lab up --stream` under Xvfb, with a private PulseAudio whose
default sink is a null sink and a private session bus: the machine's tone is heard at the sink's
monitor; the hello offers what this computer decodes, and software decoding is told; text, a
PNG and a 10 MiB file cross the X clipboard both ways intact; Type Clipboard (the menu's action)
types the clipboard's text as key records at the machine; the identity message carries the
stored client id, the same after a relaunch; the frame trace switched on in the settings logs
each frame's arrival and acknowledgement; the machine's terminate command ends the program
as a quit does, and with the taken-over reason ends the session only; on the first run the
settings panel opens at the first picture and the settings keep that it was seen, and after the
relaunch it does not open. The evidence is what the lab machine recorded, PulseAudio's monitor,
the X clipboard (xclip), the program's settings and its log."""

import glob
import json
import os
import random
import signal
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
# The run is desktop_run's; the program benchmarks take it from here as well.
from desktop_run import PROGRAM_WAIT as WAIT  # noqa: E402
from desktop_run import ProgramRun as Run  # noqa: E402


def wait_for(predicate, what, timeout=WAIT):
    return desktop_run.wait_for(what, predicate, timeout)


def tone_frequency(samples, rate=48000):
    """The median spacing of rising zero crossings, so an underrun's gap does not pull it down."""
    periods, last = [], None
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            t = (i - 1 + a / (a - b)) / rate
            if last is not None:
                periods.append(t - last)
            last = t
    if len(periods) < 10:
        return None
    periods.sort()
    return 1.0 / periods[len(periods) // 2]


def record_monitor(env, seconds):
    size = int(seconds * 48000) * 4
    parec = subprocess.Popen(["parec", "--raw", "-d", "qv_null.monitor", "--format=float32le",
                              "--rate=48000", "--channels=1"], env=env, stdout=subprocess.PIPE)
    data = b""
    try:
        while len(data) < size:
            chunk = parec.stdout.read(size - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        parec.kill()
        parec.wait()
    return list(struct.unpack("<%df" % (len(data) // 4), data[:len(data) // 4 * 4]))


def png_bytes(width, height, seed):
    rng = random.Random(seed)
    raw = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(width * 3))
                   for _ in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0,
                                                               0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def put_atomically(path, data):
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def check_tone(run):
    """The null sink may take a moment to serve a new stream: the tone must show within the
    wait, measured over one second at a time. Meanwhile the session's first sound overflows
    nothing: the packets that came before the sink read the new stream used to fill the player's
    200 ms and be dropped at every connect."""
    heard = []

    def tone_heard():
        heard.append(tone_frequency(record_monitor(run.env, 1.0)))
        return heard[-1] is not None and abs(heard[-1] - 660) <= 15
    try:
        wait_for(tone_heard, "the machine's 660 Hz tone at the sink's monitor")
    except AssertionError as e:
        return ["%s (heard %s Hz)" % (e, heard[-3:])]
    drops = run.log_text().count("[AudioPlayer] Dropped audio buffer (queue cap hit")
    if drops:
        return ["%d sound packets dropped at the session's start (queue cap hit)" % drops]
    return []


def check_clipboard_to_machine(run):
    failures = []
    text = "copied on this computer \u2713".encode()
    run.own_clipboard("UTF8_STRING", text)
    got = os.path.join(run.control, "got-text")
    try:
        wait_for(lambda: read_file(got) == text, "the text at the machine")
    except AssertionError as e:
        failures.append("%s (it has %r)" % (e, read_file(got)))
    png = png_bytes(64, 48, 1)
    run.own_clipboard("image/png", png)
    try:
        wait_for(lambda: read_file(os.path.join(run.control, "got.png")) == png,
                 "the PNG at the machine")
    except AssertionError as e:
        failures.append(str(e))
    big = os.path.join(run.out, "outgoing", "ten-mib.bin")
    os.makedirs(os.path.dirname(big))
    payload = random.Random(2).randbytes(10 * 1024 * 1024)
    with open(big, "wb") as f:
        f.write(payload)
    run.own_clipboard("text/uri-list", ("file://%s\r\n" % big).encode())
    try:
        wait_for(lambda: os.path.exists(os.path.join(run.control, "got-files.done")),
                 "the file at the machine")
        if read_file(os.path.join(run.control, "got-files", "ten-mib.bin")) != payload:
            failures.append("the 10 MiB file reached the machine changed")
    except AssertionError as e:
        failures.append(str(e))
    return failures


def check_clipboard_from_machine(run):
    failures = []
    text = "copied on the machine \u00e9\u00e8".encode()
    put_atomically(os.path.join(run.control, "copy-text"), text)
    try:
        wait_for(lambda: run.paste("UTF8_STRING") == text, "the machine's text on the clipboard")
    except AssertionError as e:
        failures.append("%s (it has %r)" % (e, run.paste("UTF8_STRING")))
    png = png_bytes(40, 30, 3)
    put_atomically(os.path.join(run.control, "copy-png"), png)
    try:
        wait_for(lambda: run.paste("image/png") == png, "the machine's PNG on the clipboard")
    except AssertionError as e:
        failures.append(str(e))
    payload = random.Random(4).randbytes(10 * 1024 * 1024)
    staged = os.path.join(run.control, "copy-files")
    os.makedirs(staged)
    with open(os.path.join(staged, "from-machine.bin"), "wb") as f:
        f.write(payload)
    put_atomically(os.path.join(run.control, "copy-files.ready"), b"")
    try:
        # The offer lands first; the paste then waits while the file is fetched.
        uris = wait_for(lambda: (run.paste("text/uri-list") or b"").strip(),
                        "the machine's file offer on the clipboard")
        path = uris.decode().splitlines()[0]
        if not path.startswith("file://"):
            failures.append("the pasted file list is %r" % uris)
        elif read_file(path[len("file://"):]) != payload:
            failures.append("the 10 MiB file from the machine arrived changed")
    except AssertionError as e:
        failures.append(str(e))
    return failures


def typed_text(run):
    """The characters of the typed key presses the machine got: key records (type 4) flagged
    typed (0x20) and character (0x04), releases (0x01) left out; x carries the character."""
    chars = []
    for item in run.records("input"):
        for kind, flags, x, _, _ in item.get("records", []):
            if kind == 4 and flags & 0x24 == 0x24 and not flags & 0x01:
                chars.append(chr(x))
    return "".join(chars)


def check_type_clipboard(run):
    text = "Hello, world"
    run.own_clipboard("UTF8_STRING", text.encode())
    # The clipboard's text is what the program reads: wait until it reads this one.
    wait_for(lambda: run.paste("UTF8_STRING") == text.encode(), "the text on the clipboard")
    before = typed_text(run)
    # The menu's Type Clipboard item, through the action the application exports on its bus.
    subprocess.run(["gdbus", "call", "--session", "--dest", "com.quorvane.stream",
                    "--object-path", "/com/quorvane/stream", "--method",
                    "org.gtk.Actions.Activate", "type-clipboard", "[]", "{}"],
                   env=run.env, check=True, capture_output=True, timeout=WAIT)
    try:
        wait_for(lambda: len(typed_text(run)) >= len(before) + len(text),
                 "the typed characters at the machine")
    except AssertionError as e:
        return ["%s (it got %r)" % (e, typed_text(run)[len(before):])]
    got = typed_text(run)[len(before):]
    return [] if got == text else ["the machine got %r typed, not %r" % (got, text)]


def check_identity(run, first):
    """The identity message carries the id the settings hold."""
    with open(os.path.join(run.home, "config", "quorvane", "settings.json")) as f:
        stored = json.load(f).get("quorvane.clientInstanceId", "")
    want = stored.replace("-", "").lower()
    sent = [r.get("hex", "")[:32].lower() for r in run.records("peerName")]
    failures = []
    if len(want) != 32:
        failures.append("no client id is stored (%r)" % stored)
    if not sent or sent[-1] != want:
        failures.append("the identity message carries %s, the stored id is %s" % (sent, want))
    if first is not None and want != first:
        failures.append("the id changed across a relaunch: %s, then %s" % (first, want))
    return failures, want


def stored_settings(run):
    try:
        with open(os.path.join(run.home, "config", "quorvane", "settings.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}  # being replaced


# Logged when the first picture has been shown on a later run.
WALKTHROUGH_SEEN = "[Shell] first-run walkthrough: seen in an earlier run, not opened"


def check_walkthrough(run, first):
    """On the first run the settings panel opens over the stream at the first picture and the
    settings keep that it was seen; on the next run it does not open."""
    walkthrough = "[Shell] first-run walkthrough: opening the stream settings panel"
    opened = "[StreamSettings] panel opened"
    try:
        wait_for(lambda: run.log_has("[StreamManager] first video frame rendered"),
                 "the first picture")
        if first:
            wait_for(lambda: run.log_has(walkthrough) and run.log_has(opened),
                     "the settings panel to open at the first picture")
            wait_for(lambda: stored_settings(run).get("quorvane.ui.walkthroughSeen") is True,
                     "the walkthrough's being seen in the settings")
            return []
        wait_for(lambda: run.log_has(WALKTHROUGH_SEEN), "the walkthrough considered")
    except AssertionError as e:
        return [str(e)]
    if run.log_has(walkthrough) or run.log_has(opened):
        return ["the settings panel opened again on the next run"]
    return []


def check_decoder(run):
    """This computer decodes on the processor: without a GPU (no DRM render node) the hello
    offers no hardware decoding of H.265 4:4:4 or 10-bit (0x4000, 0x8000), and the notice tells
    that the pictures are decoded on the processor."""
    hellos = run.records("hello")
    if not hellos:
        return ["the machine got no hello"]
    caps = hellos[-1].get("caps", 0)
    failures = []
    if not glob.glob("/dev/dri/renderD*") and caps & 0xC000:
        failures.append("without a GPU the hello offers caps 0x%04x" % caps)
    # The pictures are decoded on the processor, and the program says so.
    try:
        wait_for(lambda: run.log_has("[StreamManager] this device is not using its graphics "
                                     "hardware (cpuDecode=1"), "the software-decode notice")
    except AssertionError as e:
        failures.append(str(e))
    return failures


def check_frame_trace(run):
    """The trace is on in the settings: a frame's arrival and its acknowledgement are both
    logged, and the hold time is the span between the two stamps."""
    arrived, pairs = {}, []

    def paired():
        arrived.clear()
        pairs.clear()
        for line in run.log_text().splitlines():
            at = line.find("[FrameTrace] f=")
            if at < 0:
                continue
            words = dict(w.split("=", 1) for w in line[at + len("[FrameTrace] "):].split()
                         if "=" in w)
            frame = words.get("f")
            if " ARRIVE " in line:
                arrived[frame] = int(words["us"])
            elif " ACKSENT " in line and frame in arrived:
                pairs.append((int(words["us"]) - arrived[frame], int(words["holdUs"])))
        return len(pairs) >= 3
    try:
        wait_for(paired, "frame trace lines of an arrival and its acknowledgement")
    except AssertionError as e:
        return ["%s (%d arrivals, %d acknowledgements)" % (e, len(arrived), len(pairs))]
    wrong = [p for p in pairs if p[0] != p[1]]
    return ["the traced hold times differ from their stamps: %s" % wrong[:3]] if wrong else []


def check_terminate(run):
    put_atomically(os.path.join(run.control, "command"), b"16 0 0 0")
    failures = []
    try:
        status = run.app.wait(WAIT)
        if status != 0:
            failures.append("the program ended with status %d after terminate" % status)
    except subprocess.TimeoutExpired:
        return ["the program did not end after the machine's terminate command"]
    for line in ("[StreamManager] FORCE_DISCONNECT received \u2014 terminating",
                 "<<< APP TERMINATE  pid="):
        if not run.log_has(line):
            failures.append("the log has no %r line" % line)
    report = json.load(open(os.path.join(run.out, "run.json")))
    if report.get("outcome") != "connected":
        failures.append("the run report's outcome is %r" % report.get("outcome"))
    return failures


def check_taken_over(run):
    """The machine's terminate command with a reason other than quit ends the session, not the
    program: the user is back at the machine list, and the machine sees the session close."""
    closes = len(run.records("closed"))
    put_atomically(os.path.join(run.control, "command"), b"16 2 0 0")
    failures = []
    try:
        wait_for(lambda: run.log_has("[StreamManager] FORCE_DISCONNECT reason=2 (taken_over) "
                                     "\u2014 back to the machine list"), "the session's end")
        wait_for(lambda: len(run.records("closed")) > closes,
                 "the machine to see the session close")
    except AssertionError as e:
        failures.append(str(e))
    # A program that runs on after the session's end answers a request for its run report.
    report = os.path.join(run.out, "run.json")
    if os.path.exists(report):
        os.remove(report)
    if run.app.poll() is None:
        run.app.send_signal(signal.SIGUSR2)
        try:
            wait_for(lambda: os.path.exists(report) or run.app.poll() is not None,
                     "the program's run report after the session's end")
        except AssertionError as e:
            failures.append(str(e))
    if run.app.poll() is not None:
        failures.append("the program ended (status %d) when the session was taken over"
                        % run.app.returncode)
    return failures


def main():
    def body(run):
        failures = []
        try:
            run.start()
            run.launch()
            failures += check_walkthrough(run, True)
            failures += check_tone(run)
            failures += check_decoder(run)
            failures += check_frame_trace(run)
            failures += check_clipboard_to_machine(run)
            failures += check_clipboard_from_machine(run)
            failures += check_type_clipboard(run)
            identity_failures, first_id = check_identity(run, None)
            failures += identity_failures
            failures += check_terminate(run)
            run.launch()
            failures += check_walkthrough(run, False)
            failures += check_identity(run, first_id)[0]
            failures += check_taken_over(run)
        except AssertionError as e:
            failures.append(str(e))
        return failures
    return desktop_run.main("quorvane-media-test-", body,
                            make_run=lambda args, out: Run(args, out, first_run=True,
                                                          lab_args=desktop_run.LIGHT_STREAM))


if __name__ == "__main__":
    sys.exit(main())
