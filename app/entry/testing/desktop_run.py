"""What the tests and benchmarks of the real program on a desktop share: the run's folder and
processes (an X server, openbox, weston, a sound server, the lab, the program signed in through
lab_session), the input records the lab machine keeps, and waiting on a loaded machine.

A test's main() is desktop_run.main, which gives its body a Run in a folder of its own, stops
every process the run started whatever happens, and reports the failures:

    def body(run):
        lab = run.stream_program(sound=True)  # desktop, lab, the program connecting to it
        return desktop_run.checks(("tone", lambda: check_tone(run)), ...)
    sys.exit(desktop_run.main("quorvane-my-test-", body, needed=["xdotool", "Xvfb"]))
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import lab_session
import xserver

# Record types of the input channel.
MOVE, BUTTON, SCROLL, KEY, EXTRA_BUTTON = 1, 2, 3, 4, 5
# X buttons → the machine's button numbers (0 left, 1 right, 2 middle, 3 back, 4 forward, then
# on from 5 for X button 10 and up); 4..7 are the wheel's.
X_BUTTONS = {1: 0, 3: 1, 2: 2, 8: 3, 9: 4}
X_BUTTONS.update({b: b - 5 for b in range(10, 37)})
WAIT = 60  # seconds: generous, for a loaded machine under the sanitizers
PROGRAM_WAIT = 90  # seconds for any one event of a ProgramRun (its program does more at once)
# Seconds from the program's start to its stream window: its own start, the machine's lookup and
# start in the lab, the connection and the first picture. Each of these takes five to eight times
# as long on a loaded two-core machine under the sanitizers as on a quiet one, over a minute in
# all; the wait ends at once when the program exits or says that its connection failed.
LAUNCH = 180
# `quorvane-lab up` options for a run whose checks look at neither the picture's size nor its
# rate (the machine's sound, clipboard, typed keys and the like): a sanitized program decoding and
# converting 1080p60 spends a good part of a core on it for the whole run, time that a loaded
# two-core machine takes from every test beside it.
LIGHT_STREAM = ("--stream-size", "640x360", "--stream-fps", "30")

# The program's own word that its --connect failed.
CONNECT_FAILED = re.compile(r'\[LaunchConnect\] session\.connect (failed: .*|-> .*"ok":false.*)')


class Failure(AssertionError):
    pass


def wait_for(what, check, timeout=WAIT):
    """`check`'s first true value. The looks come quickly at first, then further apart (up to a
    quarter of a second): many checks start a tool, and a long wait (a launch takes a minute on
    a loaded machine) would otherwise start it over a thousand times."""
    deadline, pause = time.monotonic() + timeout, 0.05
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(pause)
        pause = min(pause * 1.25, 0.25)
    raise Failure("timed out waiting for " + what)


def main(prefix, body, needed=(), make_run=None, skip=None, arguments=None):
    """The start and end every desktop test shares: --bin (the build's bin folder), SKIP (exit
    77) when a tool in `needed` is missing or `skip()` names something else missing, the run in a
    new folder named from `prefix`, `body(run)`'s failures (a Failure it raises is one more), every
    process stopped, and finish's exit status. make_run(args, folder): a Run of the test's own;
    arguments(parser): the test's own arguments, when `needed` is then a function of them."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    if arguments:
        arguments(parser)
    args = parser.parse_args()
    if callable(needed):
        needed = needed(args)
    missing = [t for t in needed if not shutil.which(t)] + list(skip() if skip else [])
    if missing:
        print("SKIP: missing " + " ".join(missing))
        return 77
    out = tempfile.mkdtemp(prefix=prefix)
    run = (make_run or Run)(args, out)
    failures = []
    try:
        failures += body(run)
    except AssertionError as e:  # a Failure, or a wait of ProgramRun's users
        failures.append(str(e))
    finally:
        run.stop()
    return finish(failures, out)


def checks(*named):
    """Runs each (name, check) in turn: a check answers its failures; one that gives up (raises
    Failure) is named in its own, and the next still runs."""
    failures = []
    for name, check in named:
        try:
            failures += check()
        except Failure as e:
            failures.append("%s: %s" % (name, e))
    return failures


class Processes:
    """Everything a test starts, stopped by pid in reverse order (ProgramRun's)."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.started.append(process)
        return process

    def stop(self, process, timeout=20):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop_all(self):
        for process in reversed(self.started):
            self.stop(process)


def start_pulseaudio(start, folder):
    """A sound server of a run's own, its socket in `folder`: a null sink is the default sink and
    its monitor the default source, so the program plays into it and its microphone opens
    (capturing what plays, silence otherwise). start(argv, env=...) starts a process and keeps it
    for the run to stop. Answers the server's address, once it takes connections."""
    os.makedirs(folder, exist_ok=True)
    sock = os.path.join(folder, "native")
    with open(os.path.join(folder, "default.pa"), "w") as f:
        f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                "load-module module-null-sink sink_name=qv_null rate=48000 channels=2\n"
                "set-default-sink qv_null\nset-default-source qv_null.monitor\n" % sock)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PULSE_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    no_bus = "unix:path=" + os.path.join(folder, "no-bus")
    env.update(XDG_RUNTIME_DIR=folder, HOME=folder, DBUS_SESSION_BUS_ADDRESS=no_bus,
               DBUS_SYSTEM_BUS_ADDRESS=no_bus)
    start(["pulseaudio", "-n", "-F", os.path.join(folder, "default.pa"), "--daemonize=no",
           "--exit-idle-time=-1", "--use-pid-file=no", "--system=no", "--disable-shm=yes",
           "--log-target=stderr", "--log-level=error"], env=env)

    def accepting():
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(sock)
            return True
        except OSError:
            return False
        finally:
            s.close()
    wait_for("PulseAudio's socket", accepting)
    return "unix:" + sock


def start_xvfb(procs, fbdir=None, screen="1920x1080x24"):
    """An Xvfb of `screen` (1920x1080 unless given) started by `procs` (Processes); fbdir: a folder
    where the server keeps its frame buffer as an XWD file (screenshots). Answers its display."""
    extra = ["-fbdir", fbdir] if fbdir else []
    _, display = xserver.start_xvfb(
        lambda argv, **kw: procs.start(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       **kw), screen, extra)
    if not display:
        raise Failure("Xvfb did not start")
    return display


class Run:
    def __init__(self, args, out):
        self.args, self.out = args, out
        self.procs = []
        self.app = None  # the program, once started
        self.env = dict(os.environ)
        # Where the pointer and the keys are made: the program's own X server, except with a
        # nested compositor, whose seat is driven from the server it runs in.
        self.input_display = None
        self.outside = None  # a point of the outer server outside the compositor's window
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(key, None)
        self.env.update(XDG_CONFIG_HOME=out + "/config", XDG_STATE_HOME=out + "/state",
                        XDG_DATA_HOME=out + "/data", XDG_RUNTIME_DIR=out + "/runtime")
        for d in ("config/quorvane", "state", "data", "runtime"):
            os.makedirs(os.path.join(out, d), exist_ok=True)
        os.chmod(out + "/runtime", 0o700)
        # Not a first run: the settings panel does not open over the stream at the first picture.
        with open(out + "/config/quorvane/settings.json", "w") as f:
            json.dump({"quorvane.logIngestUrl": "off", "quorvane.ui.walkthroughSeen": True}, f)

    def start(self, argv, name, env=None, **kw):
        log = open(os.path.join(self.out, name + ".log"), "w")
        p = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()

    def tool(self, *argv, env=None):
        r = subprocess.run(list(argv), env=env or self.env, capture_output=True, text=True,
                           timeout=WAIT)
        if r.returncode != 0:
            raise Failure("%s failed: %s" % (" ".join(argv), r.stderr.strip()))
        return r.stdout

    def drive(self, *argv):
        """xdotool input (moves, clicks, keys) made where the user's devices are."""
        if not self.input_display:
            return self.tool(*argv)
        return self.tool(*argv, env=dict(self.env, DISPLAY=self.input_display))

    def read(self, name):
        try:
            return open(os.path.join(self.out, name)).read()
        except FileNotFoundError:
            return ""

    # ---- The desktop ----

    def xvfb(self, size):
        _, display = xserver.start_xvfb(lambda argv, **kw: self.start(argv, "xvfb", **kw),
                                        size + "x24")
        if not display:
            raise Failure("Xvfb gave no display")
        return display

    def xvfb_openbox(self):
        self.env["DISPLAY"] = self.xvfb("1600x1000")
        self.openbox()

    def openbox(self):
        # The server's first XTest key moves its core keyboard over to XTest's device, which
        # every client hears as a new keyboard map: openbox then lets go of all its key grabs
        # and takes them again, one round trip each, and a key of the test that comes meanwhile
        # (Alt+F4, its first key) goes to the focused window instead of to the manager. A key
        # tapped here, before openbox is there to hear it, makes that move once and for all.
        self.tool("xdotool", "key", "shift")
        self.start(["openbox", "--sm-disable"], "openbox")
        wait_for("openbox", lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env, capture_output=True,
            text=True).stdout)

    def weston(self, nested=False):
        # XWayland's sockets live there; a machine without any X server yet may lack it.
        if not os.path.isdir("/tmp/.X11-unix"):
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        socket = "wayland-quorvane-test-%d" % os.getpid()
        backend, env = ["--backend=headless-backend.so"], None
        if nested:
            # The compositor's window sits at the outer server's top left corner, so a position
            # in it is the same position on weston's one output and in XWayland. The outer
            # screen is larger: past the window's right and bottom edges the pointer leaves it.
            self.input_display = self.xvfb("1700x1300")
            self.outside = (1650, 1250)
            # The pointer starts there, so the first move into the window is an entry, which
            # gives the compositor's seat the outer position whole (the server keeps it: it is
            # not reset when xdotool, its only client yet, ends).
            self.move_pointer(*self.outside)
            # The debug protocol: a failed test asks weston for its scene graph (its views and
            # where its pointer is), which tells a seat that lost the pointer from a window
            # placed elsewhere.
            backend = ["--backend=x11-backend.so", "--use-pixman", "--debug"]
            env = dict(self.env, DISPLAY=self.input_display)
        self.start(["weston"] + backend + ["--xwayland", "--width=1600", "--height=1200",
                                           "--socket=" + socket, "--idle-time=0"], "weston",
                   env=env)
        self.env["WAYLAND_DISPLAY"] = socket
        # XWayland starts on demand; weston names its display in its log.
        found = wait_for("weston's X display", lambda: re.search(
            r"xserver listening on display (:\d+)", self.read("weston.log")))
        self.env["DISPLAY"] = found.group(1)

    def pointer(self, *before):
        """Where the server the input is made on (the outer one under a nested compositor) has
        the pointer; `before`: xdotool commands run first in the same xdotool."""
        said = self.drive("xdotool", *before, "getmouselocation")
        at = dict(kv.split(":") for kv in said.split() if ":" in kv)
        return int(at["x"]), int(at["y"])

    def move_pointer(self, x, y, timeout=WAIT):
        """The pointer moved to (x, y) and seen there by the server, the move and the first look
        in one xdotool. Not xdotool's --sync, which waits without end for a move that does not
        come (the pointer there already, or held by another client's grab); a pointer kept from
        the spot fails here within `timeout`."""
        if self.pointer("mousemove", str(x), str(y)) == (x, y):
            return
        try:
            wait_for("the pointer at %d,%d" % (x, y), lambda: self.pointer() == (x, y), timeout)
        except Failure:
            raise Failure("the pointer is at %s, not %s" % (self.pointer(), (x, y)))

    def seat_report(self, name):
        """What the nested compositor's seat looked like (kept in the run's folder as `name`):
        the pointer on the outer server and in XWayland, and weston's scene graph. Answers the
        file's path."""
        path = os.path.join(self.out, name)
        def said(argv, env):
            try:
                r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=WAIT)
                return (r.stdout + r.stderr).strip()
            except (OSError, subprocess.TimeoutExpired) as e:
                return "%s: %s" % (argv[0], e)
        with open(path, "w") as f:
            for label, env in (("outer server", dict(self.env, DISPLAY=self.input_display)),
                               ("XWayland", self.env)):
                f.write("pointer on the %s: %s\n" % (label, said(["xdotool", "getmouselocation"],
                                                                  env)))
            f.write(said(["weston-debug", "scene-graph"], self.env) + "\n")
        return path

    def pulseaudio(self):
        """A sound server of this run's own (start_pulseaudio)."""
        self.env["PULSE_SERVER"] = start_pulseaudio(
            lambda argv, **kw: self.start(argv, "pulseaudio", **kw),
            os.path.join(self.out, "pulse"))

    # ---- The lab and the program ----

    def stream_program(self, lab_options=(), extra=(), sound=False, on_bus=None):
        """The start-up of a stream test: the desktop (Xvfb and openbox), a sound server of the
        run's own when `sound`, the lab with its streaming machine (`lab_options`), and the
        program signed in and connecting to the machine (see program). Answers the lab's
        configuration."""
        self.xvfb_openbox()
        if sound:
            self.pulseaudio()
        lab, config = self.lab(*lab_options)
        self.program(lab["machineId"], config, extra=extra, on_bus=on_bus)
        return lab

    def lab(self, *options):
        config, record = self.out + "/lab.json", self.out + "/record.jsonl"
        self.lab_process = self.start([self.args.bin + "/quorvane-lab", "up", "--stream",
                                       *options, "--config-out", config, "--record", record],
                                      "lab")
        wait_for("the lab", lambda: "client config:" in self.read("lab.log"))
        lab = json.load(open(config))
        self.env["SSL_CERT_FILE"] = lab["caFile"]
        self.record = record
        return lab, config

    def program(self, machine, config, extra=(), on_bus=None):
        """extra: more arguments for the program; on_bus: called once the run's session bus is
        up, before the program starts (to put a service of the test's on it)."""
        # The program starts signed in, as after an earlier sign-in: the session waits in a
        # keyring on this run's own bus, so --connect goes through the real connect flow.
        def start(argv, **kwargs):
            self.procs.append(subprocess.Popen(argv, start_new_session=True, **kwargs))
            return self.procs[-1]
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lab_session.start_keyring(start, self.env,
                                                                         self.out)
        lab_session.sign_in(self.env, config, self.out + "/lab.log")
        if on_bus:
            on_bus()
        env = dict(self.env)
        if getattr(self.args, "desktop", "openbox").startswith("weston"):
            # A Wayland session may ask GTK for its Wayland back-end: the program still takes X.
            env["GDK_BACKEND"] = "wayland"
        self.app = self.start([self.args.bin + "/quorvane", "--connect", machine,
                               "--lab-config", config, "--quit-after", "600", *extra], "app",
                              env=env)
        return self.app

    def app_log(self):
        folder = os.path.join(self.out, "state", "Quorvane")
        if not os.path.isdir(folder):
            return ""
        return "".join(open(os.path.join(folder, f)).read() for f in sorted(os.listdir(folder))
                       if f.endswith(".log"))

    def machine_records(self):
        """Every record the lab machine has written whole so far. The machine writes as the test
        reads: a last line without its newline is still being written, and is left for later."""
        text = self.read("record.jsonl")
        return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines()]

    def records_of(self, kind):
        """The lab machine's records of one kind, as they are so far."""
        return [item for item in self.machine_records() if item.get("kind") == kind]

    def records(self):
        out = []
        for j in self.machine_records():
            if j.get("kind") == "input":
                out += [tuple(r) for r in j.get("records", [])]
        return out


def program_home(env, home, out, start, settings):
    """The program's own folders under `home` (its XDG configuration, state, data and cache), the
    session bus with the keyring it keeps its signed-in session in (started by `start`, its log
    in `out`) and its settings file holding `settings`; `env` takes the variables that name them."""
    for name in ("config", "state", "data", "cache"):
        os.makedirs(os.path.join(home, name))
    env.update(XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    env["DBUS_SESSION_BUS_ADDRESS"] = lab_session.start_keyring(start, env, out)
    os.makedirs(os.path.join(home, "config", "quorvane"))
    with open(os.path.join(home, "config", "quorvane", "settings.json"), "w") as f:
        json.dump(settings, f)


class ProgramRun:
    """One lab with a streaming machine (a tone of 660 Hz, a control folder), and the program run
    against it, relaunched at will, on a 1920x1080 Xvfb with a sound server and a keyring of the
    run's own; processes are kept in `procs` (Processes). The program media test's and the
    program benchmarks' run."""

    def __init__(self, args, out, fbdir=None, lab_args=(), first_run=False, frame_trace=True,
                 screen="1920x1080x24", settings=None):
        """first_run: the program has never run here (else the first-run walkthrough was seen,
        and the settings panel does not open over the stream at the first picture).
        frame_trace: the developer setting that logs every frame's arrival and acknowledgement
        (off in a person's program; a benchmark measures it off, as people run it).
        screen: the X screen's WIDTHxHEIGHTxDEPTH; settings: more of the program's settings."""
        self.args, self.out, self.procs = args, out, Processes()
        self.first_run, self.frame_trace = first_run, frame_trace
        self.screen, self.settings = screen, dict(settings or {})
        self.fbdir, self.lab_args = fbdir, list(lab_args)
        self.control = os.path.join(out, "control")
        self.record = os.path.join(out, "record.jsonl")
        self.config = os.path.join(out, "lab.json")
        self.home = os.path.join(out, "home")
        self.app = None
        self.xclips = []

    def start(self):
        env = dict(os.environ)
        env["PULSE_SERVER"] = start_pulseaudio(
            lambda argv, **kw: self.procs.start(argv, stdout=subprocess.DEVNULL, **kw),
            os.path.join(self.out, "pulse"))
        env["DISPLAY"] = start_xvfb(self.procs, self.fbdir, self.screen)
        settings = {"quorvane.logIngestUrl": "off", "quorvane.frameTrace": self.frame_trace}
        if not self.first_run:
            settings["quorvane.ui.walkthroughSeen"] = True
        settings.update(self.settings)
        program_home(env, self.home, self.out, self.procs.start, settings)
        self.env = env
        lab_log = open(os.path.join(self.out, "lab.log"), "w")
        # These runs judge what the session shows, not how fast it forms: the lab hands out a
        # race budget that a sanitized build beside other work cannot overrun on loopback.
        self.procs.start([os.path.join(self.args.bin, "quorvane-lab"), "up", "--stream",
                          "--tone-hz", "660", "--config-out", self.config, "--record",
                          self.record, "--control", self.control, "--race-budget-ms",
                          "30000"] + self.lab_args,
                         env=env, stdout=lab_log, stderr=subprocess.STDOUT)
        wait_for("the lab",
                 lambda: "client config:" in open(os.path.join(self.out, "lab.log")).read(),
                 PROGRAM_WAIT)
        with open(self.config) as f:
            lab = json.load(f)
        self.machine = lab["machineId"]
        self.env["SSL_CERT_FILE"] = lab["caFile"]
        # The user signed in on an earlier run: the program starts with the stored session.
        lab_session.sign_in(self.env, self.config, os.path.join(self.out, "lab.log"))

    def launch(self):
        # Each launch writes a log of its own: this launch's lines are in the files that are new.
        self.earlier_logs = set(self.log_files())
        self.app_log = open(os.path.join(self.out, "app-%d.log" % time.monotonic_ns()), "w")
        self.app = self.procs.start(
            [os.path.join(self.args.bin, "quorvane"), "--connect", self.machine, "--quit-after",
             "600", "--lab-config", self.config, "--run-report", os.path.join(self.out,
                                                                              "run.json")],
            env=self.env, stdout=self.app_log, stderr=subprocess.STDOUT)
        # The sound starts once the program has started and connected: the launch's bound.
        self.wait_launched("the program's sound to start",
                           lambda: self.log_has("[AudioPlayer] Started: "))

    def wait_launched(self, what, check):
        """`check`'s first true value within the launch's bound (LAUNCH), for what comes once the
        program has started and connected; fails at once when the program ends or says that its
        connection failed."""
        def step():
            if self.app.poll() is not None:
                raise Failure("the program ended (status %s) before %s"
                              % (self.app.returncode, what))
            failed = CONNECT_FAILED.search(self.log_text())
            if failed:
                raise Failure("the program's connection failed: " + failed.group(1))
            return check()
        return wait_for(what, step, LAUNCH)

    def log_files(self):
        folder = os.path.join(self.home, "state", "Quorvane")
        if not os.path.isdir(folder):
            return []
        return [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".log")]

    def log_text(self):
        """This launch's log."""
        return "".join(open(f, errors="replace").read() for f in self.log_files()
                       if f not in self.earlier_logs)

    def log_has(self, text):
        return text in self.log_text()

    def records(self, kind):
        try:
            lines = open(self.record).read().splitlines()
        except OSError:
            return []
        found = []
        for line in lines:
            try:
                item = json.loads(line)
            except ValueError:
                continue  # a line being written
            if item.get("kind") == kind:
                found.append(item)
        return found

    def own_clipboard(self, target, data):
        """xclip holds the X clipboard with `data` until the next owner takes it."""
        xclip = self.procs.start(["xclip", "-quiet", "-selection", "clipboard", "-t", target,
                                  "-i"], env=self.env, stdin=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        xclip.stdin.write(data)
        xclip.stdin.close()
        self.xclips.append(xclip)

    def paste(self, target, timeout=PROGRAM_WAIT):
        run = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", target],
                             env=self.env, capture_output=True, timeout=timeout)
        return run.stdout if run.returncode == 0 else None

    def stop(self):
        self.procs.stop_all()


def button_records(buttons, at):
    """The records of X buttons clicked one after the other at the machine's position `at`, then
    the wheel turned up and down."""
    out = []
    for xb in buttons:
        n = X_BUTTONS[xb]
        if n <= 4:
            out += [(BUTTON, 1 << n, at[0], at[1], n + 1),
                    (BUTTON, 0, at[0], at[1], (n + 1) | 0x100)]
        else:
            out += [(EXTRA_BUTTON, 1, at[0], at[1], n), (EXTRA_BUTTON, 0, at[0], at[1], n)]
    return out + [(SCROLL, 0, at[0], at[1], 120), (SCROLL, 0, at[0], at[1], 0x10000 - 120)]


def in_order(want, have):
    """Whether `have` holds the records of `want` in that order (others may come between)."""
    i = 0
    for r in have:
        if i < len(want) and r == want[i]:
            i += 1
    return i == len(want)


def main_window(run):
    """The stream window of the program run.program started, once its launch is through."""
    def found():
        if run.app is not None and run.app.poll() is not None:
            raise Failure("the program ended (status %s) before its stream window showed"
                          % run.app.returncode)
        failed = CONNECT_FAILED.search(run.app_log())
        if failed:
            raise Failure("the program's connection failed: " + failed.group(1))
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane Stream$"],
                           env=run.env, capture_output=True, text=True, timeout=WAIT)
        return r.stdout.split() if r.returncode == 0 else None
    return wait_for("the stream window", found, LAUNCH)[0]


def finish(failures, out):
    """The end of a test's main(): each failure on stderr and the run's folder kept for a look;
    a clean run leaves nothing behind. Returns the exit status."""
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        print("run folder kept: " + out, file=sys.stderr)
        return 1
    shutil.rmtree(out, ignore_errors=True)
    return 0
