#!/usr/bin/env python3
"""The real program (as built, under the sanitizers) against lab machines that misbehave on
purpose, one kind at a time (`quorvane-lab up --stream --hostile KIND`), and with a --connect
argument that is not UTF-8. Each run must end with status 0 (the SIGTERM that closes the run's
wait quits it as a person's desktop session would), print no sanitizer report,
write a run report that is valid UTF-8 JSON, stay within MEMORY_MARGIN_MIB of resident memory
above the healthy run's peak, and write at most EXTRA_LOG_LINES log lines more than the healthy
run, whose stream's rate of lines is allowed for the time a run goes on past it (what a machine
makes the program log is rate-limited and summarised). Against a machine that damages some of its pictures the program
must also go on showing the stream, and its statistics must count the pictures its decoder
failed.

CTest runs the healthy run on its own (--healthy-out FILE: the peak and the figures the hostile
runs are held against), then each kind as a test of its own (--kind KIND --healthy FILE), so that
the kinds run beside the rest of the suite; with neither option every run is made here in turn.

The damaged machine's run lasts until what it checks has happened, not a fixed time: DAMAGE_CYCLES
times the program failed to decode a picture and the stream resumed on a later key frame, then
SHOWN_AFTER_RESUME more pictures were shown (the run report, asked for with SIGUSR2); then
SIGTERM quits it. How long that takes depends on the machine's load, which a comparison with the
healthy run's picture count did not allow for."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import lab_session  # noqa: E402
import run_report  # noqa: E402
import xserver  # noqa: E402
from desktop_run import program_home  # noqa: E402

KINDS = ["keyframes", "malformed", "random", "stall", "drops", "damaged"]
# The damaged run goes on until the stream resumed after DAMAGE_CYCLES pictures it could not
# decode, each counted, and then showed SHOWN_AFTER_RESUME more; DAMAGED_LIMIT bounds the wait
# (and is the program's --quit-after). The machine spoils its pictures three ways in turn, and a
# fault may show only at a later failure (state the first recovery left behind): one failure
# proves little.
DAMAGE_CYCLES = 3
SHOWN_AFTER_RESUME = 30
DAMAGED_LIMIT = 180
DECODE_FAILURE = re.compile(r"\[VideoDecoder\] decode failure ")
RESUMED = re.compile(r"\[StreamManager\] mon \d+ resumed on a (keyframe|patch frame)")
MEMORY_MARGIN_MIB = 64
# A machine that breaks every session it accepts makes each reconnect log a connect's worth of
# lines (some fifty) again: a run may cost this many lines more than the healthy one, whatever
# its length.
EXTRA_LOG_LINES = 100
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "ThreadSanitizer", "AddressSanitizer:DEADLYSIGNAL")
# Under ASan freed memory waits in a quarantine (256 MiB by default), which a busy run fills and a
# quiet one does not; a small one keeps the resident figure about what the program holds.
ASAN_EXTRA = "quarantine_size_mb=8:thread_local_quarantine_size_kb=64"


def wait_for(predicate, seconds, what, every=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(every)
    raise RuntimeError("timed out waiting for " + what)


class Lab:
    def __init__(self, bin_dir, folder, kind):
        self.folder = folder
        self.config = os.path.join(folder, "lab.json")
        self.log = os.path.join(folder, "lab.log")
        # The runs judge what the stream shows, not how fast the session forms: a race budget a
        # sanitized build beside other work cannot overrun on loopback.
        args = [os.path.join(bin_dir, "quorvane-lab"), "up", "--stream", "--config-out",
                self.config, "--race-budget-ms", "30000"]
        if kind:
            args += ["--hostile", kind]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)

        def up():
            if self.process.poll() is not None:
                raise RuntimeError("the lab ended: " + open(self.log).read()[-2000:])
            return "client config:" in open(self.log).read()
        wait_for(up, 180, "the lab")
        config = json.load(open(self.config))
        self.machine = config["machineId"]
        self.ca_file = config["caFile"]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def program_logs(home):
    return [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(home, "state")) for f in fs
            if f.endswith(".log")]


def log_text(home):
    return "".join(open(p, encoding="utf-8", errors="replace").read() for p in program_logs(home))


STAMP = re.compile(r"\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\]")


def streaming_span(home, since="first video frame rendered"):
    """How long the stream was shown (from its first picture to the program's end, by the log's
    time stamps) and how many lines were logged meanwhile; (0, 0) without a picture. With
    since=None: the program's whole run, from its first line."""
    lines = log_text(home).splitlines()
    def begins(line):
        return STAMP.match(line) if since is None else since in line
    first = next((i for i, line in enumerate(lines) if begins(line)), None)
    if first is None:
        return 0.0, 0
    last = next((i for i in range(first, len(lines)) if "<<< APP TERMINATE" in lines[i]),
                len(lines) - 1)

    def at(line):
        stamp = STAMP.match(line)
        if not stamp:
            return None
        h, m, sec, ms = (int(g) for g in stamp.groups())
        return h * 3600 + m * 60 + sec + ms / 1000
    start = at(lines[first])
    if start is None:
        return 0.0, 0
    end = next((t for t in (at(line) for line in reversed(lines[first:last + 1])) if t is not None),
               start)
    return (end - start) % 86400, last - first


def program_pid(parent):
    """The program's process id under `parent` (timeout, then time, then the program)."""
    pids = [parent]
    while pids:
        pid = pids.pop()
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "quorvane":
                return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pids += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return None


def report_now(process, pid, report, deadline):
    """The program's figures so far (SIGUSR2 makes it write its run report, by a rename), or None
    if it ended first: then no report of this signal's will come, and the wait ends with it."""
    ask = run_report.Ask(pid, report)
    wait_for(lambda: process.poll() is not None or ask.written(),
             max(0, deadline - time.monotonic()), "the run report")
    if process.poll() is not None:
        return None
    return ask.read()


def shown_past_damage(process, home, report):
    """Waits until DAMAGE_CYCLES times a picture failed to decode and the stream resumed after it,
    then until it went on showing SHOWN_AFTER_RESUME more pictures with the statistics (taken
    each second) counting the failures; then quits the program with SIGTERM. A failure's text,
    or None. DAMAGED_LIMIT bounds the whole wait, each report's included. A failed wait quits the
    program too, so that the run ends with it and its report and log are still judged."""
    deadline = time.monotonic() + DAMAGED_LIMIT

    def ended():
        return process.poll() is not None

    def cycles():
        """How many times the stream resumed after a decode failure."""
        text, at, count = log_text(home), 0, 0
        while True:
            failure = DECODE_FAILURE.search(text, at)
            resume = failure and RESUMED.search(text, failure.end())
            if not resume:
                return count
            count, at = count + 1, resume.end()
    pid = None
    try:
        try:
            wait_for(lambda: ended() or cycles() >= DAMAGE_CYCLES,
                     max(0, deadline - time.monotonic()), "")
        except RuntimeError:
            return "within %d s, %d of %d resumes after a decode failure" % (
                DAMAGED_LIMIT, cycles(), DAMAGE_CYCLES)
        if ended():
            return "the program ended after %d of %d resumes after a decode failure" % (
                cycles(), DAMAGE_CYCLES)
        pid = program_pid(process.pid)
        if not pid:
            return "no quorvane process under %d to ask for its figures" % process.pid
        figures = report_now(process, pid, report, deadline)
        if figures is None:
            return "the program ended as the stream resumed after the damaged pictures"
        goal = figures.get("framesPresented", 0) + SHOWN_AFTER_RESUME

        def went_on():
            nonlocal figures
            figures = report_now(process, pid, report, deadline)
            return figures is None or (figures.get("framesPresented", 0) >= goal and
                                       figures.get("decodeFailures", 0) >= DAMAGE_CYCLES)
        try:
            # The statistics are taken each second: asking more often only loads the program.
            wait_for(went_on, max(0, deadline - time.monotonic()), "", every=0.5)
        except RuntimeError:
            pass
        if figures is None:
            return "the program ended before it showed %d pictures after the last resume" % (
                SHOWN_AFTER_RESUME)
        if (figures.get("framesPresented", 0) < goal or
                figures.get("decodeFailures", 0) < DAMAGE_CYCLES):
            return ("within %d s, not %d pictures shown after the last resume with the failures "
                    "counted: %d of %d shown, %s of %d decode failures counted" % (
                        DAMAGED_LIMIT, SHOWN_AFTER_RESUME, figures.get("framesPresented", 0),
                        goal, figures.get("decodeFailures"), DAMAGE_CYCLES))
    except RuntimeError as error:
        return "the stream did not go on past a damaged picture: %s" % error
    finally:
        pid = pid or program_pid(process.pid)
        if pid and not ended():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    return None


# The --connect that is not UTF-8 waits this long at most for the connect's answer to be logged.
CONNECT_ANSWER_LIMIT = 120
# The malformed machine's connect is answered only once its wait for a first picture has ended
# (45 s from the desktop stage), after the sign-in, the machine's start and the transport (up to
# 40 s), each slow on a loaded machine: there the answer came more than two minutes into the
# program's life, after the run's bound had quit it. The connect's own deadlines end it; this
# bounds the run should they not.
MALFORMED_ANSWER_LIMIT = 240


def connect_answered(limit):
    """A run's `until`: waits at most `limit` seconds until the program logged the connect's
    answer, then quits it with SIGTERM; a failure's text, or None. A fixed few seconds were too
    few on a loaded machine: the answer came after the quit had begun, and was never logged."""
    def until(process, home, report):
        try:
            wait_for(lambda: process.poll() is not None or
                     "[LaunchConnect] session.connect -> " in log_text(home),
                     limit, "the connect's answer in the log")
        except RuntimeError as error:
            return str(error)
        finally:
            pid = program_pid(process.pid)
            if pid and process.poll() is None:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        return None
    return until


# A run of a healthy machine, or of one that misbehaves while it streams, lasts --seconds from the
# program's start, as a quiet machine's fixed run did, and at least STREAMED_FOR past the connect's
# answer: on a loaded machine the connect was answered late in a fixed run or not at all, and the
# run met the machine's traffic for a few seconds, or never. RUN_LIMIT bounds the wait for the
# answer.
STREAMED_FOR = 20
RUN_LIMIT = 240
ANSWER = "[LaunchConnect] session.connect -> "


def run_past_answer(seconds, streamed_for=STREAMED_FOR, limit=RUN_LIMIT):
    """A run's `until`: waits at most `limit` seconds for the connect's answer in the log, then
    lets the program run until it has run `seconds` and `streamed_for` more past the answer, and
    quits it with SIGTERM; a failure's text, or None."""
    def until(process, home, report):
        started = time.monotonic()
        try:
            wait_for(lambda: process.poll() is not None or ANSWER in log_text(home), limit,
                     "the connect's answer in the log")
            end = max(started + seconds, time.monotonic() + streamed_for)
            # The machine's traffic for that long is what the run is for: the wait ends early
            # only if the program does.
            try:
                wait_for(lambda: process.poll() is not None, max(0, end - time.monotonic()), "")
            except RuntimeError:
                pass
        except RuntimeError as error:
            return str(error)
        finally:
            pid = program_pid(process.pid)
            if pid and process.poll() is None:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        return None
    return until


def run_app(bin_dir, folder, lab, target, seconds, until=None, app_env=None):
    """One run; returns (failures, peak resident KiB, run report, log lines). With `until`, the
    run lasts until `until(process, home, report)` returns (a failure's text, or None), at most
    `seconds`. `app_env` adds to the program's environment alone (not its helpers')."""
    home = os.path.join(folder, "home")
    env = dict(os.environ, SSL_CERT_FILE=lab.ca_file)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), ASAN_EXTRA]))
    report = os.path.join(folder, "run.json")
    rss = os.path.join(folder, "rss")
    out = os.path.join(folder, "app.log")
    app = ["/usr/bin/time", "-o", rss, "-f", "%M", os.path.join(bin_dir, "quorvane"),
           "--connect", target, "--quit-after", str(seconds), "--lab-config", lab.config,
           "--run-report", report]
    # The program starts signed in, as after an earlier sign-in (the session in a keyring on a
    # bus of this run's own), so --connect reaches the machine through the real connect flow.
    helpers = []

    def start(argv, **kwargs):
        helpers.append(subprocess.Popen(argv, **kwargs))
        return helpers[-1]
    try:
        # Not a first run: the settings panel does not open over the stream.
        program_home(env, home, folder, start,
                     {"quorvane.logIngestUrl": "off", "quorvane.ui.walkthroughSeen": True})
        lab_session.sign_in(env, lab.config, lab.log)
        waited = None
        with open(out, "wb") as log:
            # -k: a program that does not quit on the bound's SIGTERM is killed 30 s later, so that
            # the wait below ends and the run fails with its output.
            process = subprocess.Popen(["timeout", "-k", "30", str(max(300, seconds + 120))] + app,
                                       env=dict(env, **(app_env or {})), stdout=log,
                                       stderr=subprocess.STDOUT)
            if until:
                waited = until(process, home, report)
            status = process.wait()
    finally:
        for helper in reversed(helpers):
            if helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(10)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()
    failures = [waited] if waited else []
    text = open(out, "rb").read().decode("utf-8", "replace")
    if status != 0:
        failures.append("exited with status %d" % status)
    for mark in SANITIZER_MARKS:
        if mark in text:
            failures.append("sanitizer report (%s)" % mark)
    figures = {}
    try:
        with open(report, encoding="utf-8") as f:
            figures = json.load(f)
    except (OSError, ValueError) as error:
        failures.append("no valid run report: %s" % error)
    # The connect's answer reached the main loop and was logged (the strict encoder aborted the
    # program right there), and the log itself stays UTF-8.
    log_bytes = b"".join(open(p, "rb").read() for p in program_logs(home))
    lines = log_bytes.count(b"\n")
    if b"[LaunchConnect] session.connect -> " not in log_bytes:
        failures.append("the log has no answer to the connect")
    try:
        log_bytes.decode("utf-8")
    except UnicodeDecodeError as error:
        failures.append("the log is not UTF-8: %s" % error)
    if failures:
        failures.append("last output:\n" + text[-3000:])
    try:
        peak = int(open(rss).read().split()[-1])
    except (OSError, ValueError, IndexError):
        peak = 0
    return failures, peak, figures, lines


def check_damaged(figures):
    """The statistics counted the pictures the decoder failed (the run went on past one)."""
    if not figures.get("decodeFailures"):
        return ["the statistics counted no decode failures: %s" % figures]
    return []


def start_display():
    """An X server of the run's own unless one is given; returns it (or None)."""
    if os.environ.get("DISPLAY"):
        return None
    xvfb, display = xserver.start_xvfb(
        lambda argv, **kw: subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                            **kw), "1920x1080x24")
    if not display:
        raise RuntimeError("Xvfb did not start")
    os.environ["DISPLAY"] = display
    return xvfb


def healthy_runs(args, root):
    """The healthy run and the --connect that is not UTF-8; (failures, peak KiB, figures with
    the run's log lines as "logLines")."""
    failures = []
    folder = os.path.join(root, "healthy")
    os.makedirs(folder)
    lab = Lab(args.bin, folder, None)
    try:
        bad, healthy, figures, lines = run_app(args.bin, folder, lab, lab.machine, RUN_LIMIT,
                                               run_past_answer(args.seconds))
        failures += ["healthy run: " + f for f in bad]
        if not healthy:
            failures.append("healthy run: no peak resident figure")
        if figures.get("outcome") != "connected" or not figures.get("framesPresented"):
            failures.append("healthy run: no stream shown: %s" % figures)
        print("healthy run: peak resident %d MiB, %d log lines" % (healthy // 1024, lines),
              flush=True)
        stream_seconds, stream_lines = streaming_span(os.path.join(folder, "home"))
        run_seconds, _ = streaming_span(os.path.join(folder, "home"), since=None)
        figures = dict(figures, logLines=lines, streamSeconds=stream_seconds,
                       streamLines=stream_lines, runSeconds=run_seconds)
        # A --connect argument that is not UTF-8 (it aborted the program in a main-loop
        # callback): the run goes on, and its report and log stay valid.
        folder = os.path.join(root, "connect-not-utf8")
        os.makedirs(folder)
        bad, _, _, _ = run_app(args.bin, folder, lab, lab.machine + "\udcff\udcfe",
                               CONNECT_ANSWER_LIMIT, connect_answered(CONNECT_ANSWER_LIMIT))
        failures += ["--connect not UTF-8: " + f for f in bad]
    finally:
        lab.stop()
    return failures, healthy, figures


def hostile_run(args, root, kind, healthy, healthy_figures):
    folder = os.path.join(root, kind)
    os.makedirs(folder)
    lab = Lab(args.bin, folder, kind)
    try:
        started = time.monotonic()
        if kind == "damaged":
            bad, peak, figures, lines = run_app(args.bin, folder, lab, lab.machine,
                                                DAMAGED_LIMIT, shown_past_damage)
        elif kind == "malformed":
            # Its connect waits for a first picture that never comes, until it gives up: the run
            # lasts until the connect's answer, so that the report can be held to it.
            bad, peak, figures, lines = run_app(args.bin, folder, lab, lab.machine,
                                                MALFORMED_ANSWER_LIMIT,
                                                connect_answered(MALFORMED_ANSWER_LIMIT))
        else:
            bad, peak, figures, lines = run_app(args.bin, folder, lab, lab.machine, RUN_LIMIT,
                                                run_past_answer(args.seconds))
        took = time.monotonic() - started
    finally:
        lab.stop()
    # A stream shown longer than the healthy one's (the damaged run lasts until its checks are
    # met) logs the periodic lines for longer, at the healthy stream's rate: the lines of its
    # start and end come once, however long the run.
    # A run lasts until what it waits for has happened (the malformed one until its connect gives
    # up, which on a loaded machine came more than a minute later than on a quiet one; the others
    # a while past the connect's answer), and logs its periodic lines (the malformed machine's
    # reconnect pill, stream window shown again and list; a stream's statistics) for that much
    # longer than the healthy run did. Each is allowed the healthy stream's rate of lines for the
    # time it runs past the healthy one (its stream's, for the damaged run); a line per piece of
    # noise (thousands a second) stays far beyond it.
    healthy_lines = healthy_figures.get("logLines", 0)
    rate = (healthy_figures.get("streamLines", 0) / healthy_figures["streamSeconds"]
            if healthy_figures.get("streamSeconds") else 0.0)
    if kind == "damaged" and rate:
        stream_seconds, _ = streaming_span(os.path.join(folder, "home"))
        healthy_lines += int(rate * max(0.0, stream_seconds - healthy_figures["streamSeconds"]))
    elif rate and healthy_figures.get("runSeconds"):
        run_seconds, _ = streaming_span(os.path.join(folder, "home"), since=None)
        healthy_lines += int(rate * max(0.0, run_seconds - healthy_figures["runSeconds"]))
    if lines > healthy_lines + EXTRA_LOG_LINES:
        bad.append("%d log lines, against %d for the healthy run's length: more than %d over it"
                   % (lines, healthy_lines, EXTRA_LOG_LINES))
    # A run that never reached the machine met none of its traffic: it would prove nothing. The
    # transport's connect time says it got there, whatever became of the connect.
    if figures and figures.get("connectMs") is None:
        bad.append("the session never came up: %s" % figures)
    # The outcome is how the connect ended, not how far its transport got: a run that showed no
    # picture did not connect, and a machine that sends only malformed pictures fails the connect
    # with the code the person was shown.
    if figures and figures.get("outcome") == "connected" and not figures.get("framesPresented"):
        bad.append("the run report says connected, but no picture was shown: %s" % figures)
    if kind == "malformed" and figures and (figures.get("outcome"), figures.get("failureCode")) != (
            "failed", "stream_no_video"):
        bad.append("the run report does not tell the failed connect: %s" % figures)
    # Nor does any of its sessions bring a picture: one decoded ahead of the noise that ends its
    # session is drawn whenever the program is quicker than the machine's next turn, and the
    # outcome above would hang on the load. Decoded, drawn or not, it fails here every time.
    if kind == "malformed" and figures and figures.get("framesDecoded"):
        bad.append("a picture of the malformed machine's was decoded: %s" % figures)
    if kind == "damaged":
        bad += check_damaged(figures)
    failures = ["hostile %s: %s" % (kind, f) for f in bad]
    print("hostile %s: %.0f s; peak resident %d MiB, healthy %d MiB; %d log lines, healthy %d" % (
        kind, took, peak // 1024, healthy // 1024, lines, healthy_lines), flush=True)
    if not peak:
        failures.append("hostile %s: no peak resident figure" % kind)
    if healthy and peak > healthy + MEMORY_MARGIN_MIB * 1024:
        failures.append("hostile %s: peak resident %d MiB, over the healthy run's %d MiB "
                        "by more than %d MiB" % (kind, peak // 1024, healthy // 1024,
                                                 MEMORY_MARGIN_MIB))
    return failures


def read_baseline(path):
    """The healthy run's figures as --healthy-out wrote them; a hostile run is not judged
    without them."""
    try:
        with open(path, encoding="utf-8") as f:
            baseline = json.load(f)
        return int(baseline["peakKiB"]), baseline["figures"], None
    except (OSError, ValueError, KeyError, TypeError) as error:
        return 0, {}, "no healthy baseline in %s (%s): its run failed or did not run" % (path,
                                                                                       error)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--seconds", type=int, default=12)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--healthy-out", help="make only the healthy runs; write their figures")
    parser.add_argument("--kind", help="run this kind alone, held against --healthy")
    parser.add_argument("--healthy", help="the figures --healthy-out wrote")
    parser.add_argument("--keep", action="store_true", help="keep the run folders")
    args = parser.parse_args()
    if args.kind and (args.kind not in KINDS or not args.healthy):
        parser.error("--kind takes one of %s, with --healthy" % ", ".join(KINDS))
    if args.healthy_out:
        # A baseline left from an earlier run must not stand in for one that failed now.
        try:
            os.remove(args.healthy_out)
        except FileNotFoundError:
            pass
    root = tempfile.mkdtemp(prefix="quorvane-hostile-")
    xvfb = start_display()
    failures = []
    try:
        if args.kind:
            healthy, healthy_figures, missing = read_baseline(args.healthy)
            if missing:
                failures.append(missing)
            else:
                failures += hostile_run(args, root, args.kind, healthy, healthy_figures)
        else:
            bad, healthy, healthy_figures = healthy_runs(args, root)
            failures += bad
            if args.healthy_out:
                if not bad:
                    with open(args.healthy_out + ".new", "w", encoding="utf-8") as f:
                        json.dump({"peakKiB": healthy, "figures": healthy_figures}, f)
                    os.replace(args.healthy_out + ".new", args.healthy_out)
            else:
                for kind in [k for k in args.kinds.split(",") if k]:
                    failures += hostile_run(args, root, kind, healthy, healthy_figures)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if not failures and not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("run folders kept in " + root, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
