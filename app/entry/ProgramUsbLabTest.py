#!/usr/bin/env python3
"""USB from the real program to the lab machine. The program runs on a computer whose USB bus
(emulated by umockdev through quorvane-usb-testbed) holds a flash drive over an image file and a
keyboard held by the kernel's HID driver. Once the stream is up, the user picks the drive with the
pointer in the USB Devices menu of the stream window's own menu bar; the program starts its USB
server, which captures the drive, and the lab machine's guest reads the descriptors back, reads
the first 64 MiB, writes 8 MiB and reads them back through the tunnelled transfers. The machine's
SHA-256 of what it read must be the image's, the image must hold what it wrote. Picking the drive
again (its menu action, activated over the session bus as the desktop's menu does) releases it:
the program stops its server, which tells the machine the drive has gone and lets go of the
drive's interface. Shared once more, the drive is released when the user disconnects. The
keyboard is offered only as refused, with the reason, and activating it shares nothing.

With --paced-mbps N the drive and the keyboard are the USB server's scripted devices instead
(QuorvaneUSBServerFixture run as the program's USB server, from a folder that holds the program
and that server under their shipped names): the drive's data stages keep the pace of an N MB/s
medium, so the chain is measured against a medium of known rate rather than umockdev's emulated
bus, whose own cost per transfer caps the chain below the medium. The server's claim of the
drive is then not observed from outside; everything the machine and the program show is.

With --failover the lab's direct path to the machine is cut while the drive is shared: the
session fails over to its standby relay, and the drive must come back on the machine, the person
be told so and the drive stay ticked in the menu; the machine's disk exercise then finishes over
the relay.

With --bench the same chain runs over a link of --rtt-ms round trip and prints the machine's read
and write rates in Google Benchmark's JSON instead of checking the release and the keyboard."""

import argparse
import hashlib
import json
import os
import random
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
sys.path.insert(0, HERE)
import lab_session  # noqa: E402
import menu_pointer  # noqa: E402
from desktop_run import LIGHT_STREAM, Processes, program_home, start_xvfb  # noqa: E402
from ProgramMediaTest import wait_for  # noqa: E402

MIB = 1024 * 1024
IMAGE_BYTES = 96 * MIB
APP_ID, APP_PATH = "com.quorvane.stream", "/com/quorvane/stream"
DISK_ID, KEYBOARD_ID = "0x01200000", "0x01300000"
# The guest's exercise through an ASan build of the program and its server, on a busy machine.
DISK_WAIT = 480
DISK_RESTARTS = 3


class UsbRun:
    def __init__(self, args, out):
        self.args, self.out, self.procs = args, out, Processes()
        self.record = os.path.join(out, "record.jsonl")
        self.config = os.path.join(out, "lab.json")
        self.events = os.path.join(out, "usb-events.jsonl")
        self.image = os.path.join(out, "disk.img")
        self.home = os.path.join(out, "home")

    def start(self, read_mib, write_mib):
        with open(self.image, "wb") as f:
            f.write(random.Random(42).randbytes(IMAGE_BYTES))
        paced = self.args.paced_mbps > 0
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        self.fbdir = os.path.join(self.out, "fb")
        os.makedirs(self.fbdir)
        env["DISPLAY"] = start_xvfb(self.procs, self.fbdir)
        # Not a first run: the settings panel does not open over the stream.
        program_home(env, self.home, self.out, self.procs.start,
                     {"quorvane.logIngestUrl": "off", "quorvane.ui.walkthroughSeen": True})
        if paced:
            env["QV_USB_FIXTURE"] = self.fixture_bus()
        self.env = env
        lab = [os.path.join(self.args.bin, "quorvane-lab"), "up", "--stream", "--usb",
               "--usb-mib", "%d,%d" % (read_mib, write_mib), "--config-out", self.config,
               "--record", self.record]
        if self.args.rtt_ms:
            lab += ["--rtt-ms", str(self.args.rtt_ms)]
        if self.args.failover:
            lab += ["--failover"]
        if self.args.light_stream:
            lab += list(LIGHT_STREAM)
        lab_log = open(os.path.join(self.out, "lab.log"), "w")
        self.procs.start(lab, env=env, stdout=lab_log, stderr=subprocess.STDOUT)
        wait_for(lambda: "client config:" in open(os.path.join(self.out, "lab.log")).read(),
                 "the lab")
        with open(self.config) as f:
            lab_config = json.load(f)
        self.env["SSL_CERT_FILE"] = lab_config["caFile"]
        lab_session.sign_in(self.env, self.config, os.path.join(self.out, "lab.log"))
        program = [os.path.join(self.program_folder() if paced else self.args.bin, "quorvane"),
                   "--connect", lab_config["machineId"], "--quit-after", "900", "--lab-config",
                   self.config]
        if not paced:
            program = [os.path.join(self.args.bin, "quorvane-usb-testbed"), "--disk", self.image,
                       "--keyboard", "--events", self.events, "--"] + program
        self.app = self.procs.start(program, env=self.env,
                                    stdout=open(os.path.join(self.out, "app.log"), "w"),
                                    stderr=subprocess.STDOUT)

    def fixture_bus(self):
        """The scripted drive over the image at the paced rate, and a keyboard."""
        path = os.path.join(self.out, "devices.txt")
        with open(path, "w") as f:
            f.write("%s disk:%s mbps=%d\n%s keyboard\n"
                    % (DISK_ID, self.image, self.args.paced_mbps, KEYBOARD_ID))
        return path

    def program_folder(self):
        """The program starts the USB server it finds beside its own executable: a folder with
        the program and the fixture server under the shipped server's name. Hard links where the
        file system allows (the program is large), copies otherwise; its libraries, pages and
        pictures are found in ../lib and ../share from there, as in the build tree."""
        folder = os.path.join(self.out, "bin")
        os.makedirs(folder)
        for beside in ("lib", "share"):
            os.symlink(os.path.join(os.path.abspath(self.args.bin), "..", beside),
                       os.path.join(self.out, beside))
        for name, source in (("quorvane", "quorvane"),
                             ("QuorvaneUSBServer", "QuorvaneUSBServerFixture")):
            try:
                os.link(os.path.join(self.args.bin, source), os.path.join(folder, name))
            except OSError:
                shutil.copy2(os.path.join(self.args.bin, source), os.path.join(folder, name))
        return folder

    def log_text(self):
        folder = os.path.join(self.home, "state", "Quorvane")
        if not os.path.isdir(folder):
            return ""
        return "".join(open(os.path.join(folder, f), errors="replace").read()
                       for f in sorted(os.listdir(folder)) if f.endswith(".log"))

    def lines(self, path, key, value):
        try:
            text = open(path).read()
        except OSError:
            return []
        found = []
        for line in text.splitlines():
            try:
                item = json.loads(line)
            except ValueError:
                continue  # a line being written
            if item.get(key) == value:
                found.append(item)
        return found

    def records(self, kind):
        return self.lines(self.record, "kind", kind)

    def device_events(self, event):
        return self.lines(self.events, "event", event)

    def gdbus(self, *args):
        run = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                              APP_PATH] + list(args), env=self.env, capture_output=True,
                             text=True, timeout=30)
        return run.stdout if run.returncode == 0 else None

    def activate(self, action):
        """The menu item's action, as the desktop's menu activates it."""
        return self.gdbus("--method", "org.gtk.Actions.Activate", action, "[]", "{}")

    def describe(self, action):
        return self.gdbus("--method", "org.gtk.Actions.Describe", action) or ""

    def menu_text(self):
        """Every label of the program's exported menu bar."""
        run = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                              APP_PATH + "/menus/menubar", "--method", "org.gtk.Menus.Start",
                              "[" + ",".join(str(i) for i in range(64)) + "]"], env=self.env,
                             capture_output=True, text=True, timeout=30)
        return run.stdout

    def stop(self):
        self.procs.stop_all()


def sha256_of(path, offset, size):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        digest.update(f.read(size))
    return digest.hexdigest()


def ready_to_share(run):
    """The session negotiated USB and the menu lists both devices."""
    wait_for(lambda: "[USB] negotiated: client=true host=true" in run.log_text(),
             "USB negotiated with the machine", timeout=180)
    wait_for(lambda: "[USB] 2 devices listed" in run.log_text(), "the two devices listed",
             timeout=120)
    wait_for(lambda: "Keyboard" in run.menu_text(), "the devices in the exported menu", timeout=60)


def open_usb_menu(run, shot):
    """The stream window's own USB Devices menu opened with the pointer (the menu bar's fourth
    title), kept as a PNG once fully drawn: its screen, the pointer's x on it, and the y of each
    of its lines."""
    screen = menu_pointer.Screen(run.fbdir, run.env)
    win = wait_for(lambda: screen.window("Quorvane Stream"), "the stream window")
    titles = wait_for(lambda: len(menu_pointer.bar_titles(screen, win)) >= 4 and
                      menu_pointer.bar_titles(screen, win), "the menu bar's four titles")
    left, right, y = titles[3]
    screen.click((left + right) // 2, y)
    # The pointer leaves the bar so that neither it nor a highlight covers the menu being read.
    screen.move(win["x"] + win["w"] - 2, win["y"] + win["h"] - 2)
    seen = []

    def settled():
        """The menu's lines once two readings of the screen agree (the menu fully drawn)."""
        box = menu_pointer.menu_box(screen, win, left, y)
        found = menu_pointer.menu_lines(screen, box) if box else []
        seen.append(found)
        return len(found) >= 4 and len(seen) > 1 and seen[-2] == found and found
    try:
        lines = wait_for(settled, "the USB Devices menu's lines")
    except AssertionError:
        screen.save_png(os.path.join(run.out, "usb-menu-not-found.png"))
        raise
    screen.save_png(shot)
    return screen, left, lines


def pick_drive_by_pointer(run, shot):
    """The drive chosen in the stream window's own USB Devices menu with the pointer: the line
    above the keyboard's (the last line is Refresh Devices)."""
    screen, left, lines = open_usb_menu(run, shot)
    # Redirect USB Devices, (an offer of daemon access), the drive, the keyboard, Refresh Devices.
    screen.click(left + 40, lines[-3])
    wait_for(lambda: "[USB] device %s selected" % DISK_ID in run.log_text(),
             "the drive selected from the menu", timeout=60)


def descriptors_differ(run):
    """The machine read the drive's descriptors and they are not the arrival's: it will not go
    on to the disk exercise."""
    return [d for d in run.records("usbDescriptors")
            if not (d.get("deviceMatches") and d.get("configMatches"))]


def await_disk(run):
    """The machine's disk exercise, however long a busy host makes it take. A session that moves
    to another connection serves the drive anew and the machine starts its exercise over, so
    each restart earns the exercise a fresh limit: the limit is there for a hang only. A drive
    cut again and again is a fault of its own."""
    finished = lambda: run.records("usbDisk") or descriptors_differ(run)
    for _ in range(DISK_RESTARTS + 1):
        cuts = len(run.records("usbDiskCut"))
        wait_for(lambda: finished() or len(run.records("usbDiskCut")) > cuts,
                 "the machine's disk exercise", timeout=DISK_WAIT)
        if finished():
            return
    raise AssertionError("the machine's disk exercise was cut %d times: %s"
                         % (len(run.records("usbDiskCut")), run.records("usbDiskCut")))


def check_disk(run, read_mib, write_mib):
    failures = []
    await_disk(run)
    arrival = run.records("usbArrival")[0]
    if not arrival.get("massStorage") or arrival.get("vendorId") != 0x0781:
        failures.append("the machine saw %s arrive" % arrival)
    if descriptors_differ(run):
        return failures + ["the descriptors read through the chain differ: %s"
                           % descriptors_differ(run)[0]]
    disk = run.records("usbDisk")[0]
    if not disk.get("ok"):
        return failures + ["the machine's disk exercise failed: %s" % disk]
    if disk["readBytes"] != read_mib * MIB or disk["writeBytes"] != write_mib * MIB:
        failures.append("the machine moved %s and %s bytes" % (disk["readBytes"],
                                                               disk["writeBytes"]))
    if disk["readSha256"] != sha256_of(run.image, 0, disk["readBytes"]):
        failures.append("what the machine read is not the image's first %d MiB" % read_mib)
    if disk["writeSha256"] != sha256_of(run.image, disk["writeOffset"], disk["writeBytes"]):
        failures.append("the image does not hold what the machine wrote")
    return failures


def check_release(run, paced):
    failures = []
    if not paced and not run.device_events("claimed"):
        failures.append("the server never claimed the drive's interface")
    run.activate("usb-device-0")
    # The server tells the machine the drive has gone before its link closes, then lets go of
    # the drive's interface.
    try:
        wait_for(lambda: run.records("usbDeparture"), "the machine told of the drive's departure",
                 timeout=60)
        if not paced:
            wait_for(lambda: run.device_events("released"), "the server releasing the drive",
                     timeout=60)
    except AssertionError as e:
        failures.append(str(e))
    if "[USB] device %s released, 0 selected" % DISK_ID not in run.log_text():
        failures.append("the program did not log the drive's release")
    return failures


def check_release_at_disconnect(run, paced):
    """Shared again, the drive is let go when the user disconnects: the program ends its server,
    which releases the drive (its interface given back, and a line saying so in its log)."""
    failures = []
    said = "device 1 (%s) released" % DISK_ID
    said_before = run.log_text().count(said)
    released_before = len(run.device_events("released"))
    arrivals = len(run.records("usbArrival"))
    run.activate("usb-device-0")
    try:
        wait_for(lambda: len(run.records("usbArrival")) > arrivals,
                 "the drive shared again", timeout=120)
        run.activate("disconnect")
        wait_for(lambda: run.log_text().count(said) > said_before,
                 "the server releasing the drive at the disconnect", timeout=60)
        if not paced:
            wait_for(lambda: len(run.device_events("released")) > released_before,
                     "the drive's interface given back at the disconnect", timeout=60)
    except AssertionError as e:
        failures.append(str(e))
    return failures


def lab_machine(run, switch):
    """Switches the lab's machine (POST /lab/machine); the lab's answer status."""
    with open(run.config) as f:
        lab = json.load(f)
    request = urllib.request.Request(lab["authOrigin"] + "/lab/machine", method="POST",
                                     data=json.dumps(switch).encode(),
                                     headers={"Content-Type": "application/json"})
    tls = ssl.create_default_context(cafile=lab["caFile"])
    try:
        with urllib.request.urlopen(request, context=tls, timeout=DISK_WAIT) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


def check_failover(run, shot):
    """The session's direct path dies while the drive is shared: the session fails over to its
    standby relay, and the program serves the drive again on the new connection. The machine sees
    the drive arrive anew and reads its descriptors, the person is told the devices are attached
    again, and the drive is still ticked in the USB Devices menu (kept as a PNG)."""
    failures = []
    wait_for(lambda: "[StreamManager] broker session established via direct" in run.log_text(),
             "the session on its direct path", timeout=60)
    wait_for(lambda: run.records("usbDescriptors"), "the machine reading the drive", timeout=120)
    arrivals = len(run.records("usbArrival"))
    status = lab_machine(run, {"path": "cut"})
    if status != 200:
        return ["the lab did not cut the direct path (%s)" % status]
    try:
        wait_for(lambda: "[StreamManager] the session moved to its standby connection"
                 in run.log_text(), "the failover to the standby relay", timeout=120)
        wait_for(lambda: len(run.records("usbArrival")) > arrivals,
                 "the drive served again on the new connection", timeout=120)
        wait_for(lambda: "[USB] notice: USB devices attached again" in run.log_text(),
                 "the person told the devices are back", timeout=60)
    except AssertionError as e:
        return failures + [str(e)]
    if "USB devices not attached again" in run.log_text():
        failures.append("the program said the devices were not attached again")
    if "[<true>]" not in run.describe("usb-device-0"):
        failures.append("the drive is no longer ticked: %s" % run.describe("usb-device-0"))
    if "[USB] device %s released" % DISK_ID in run.log_text():
        failures.append("the failover released the drive from the selection")
    _, _, lines = open_usb_menu(run, shot)
    if len(lines) < 4:
        failures.append("the USB Devices menu lost its lines after the failover")
    subprocess.run(["xdotool", "key", "Escape"], env=run.env, timeout=30)
    return failures


def check_keyboard(run):
    failures = []
    menu = run.menu_text()
    if "Keyboard \u2014 keyboard or mouse" not in menu and \
            "Keyboard \\u2014 keyboard or mouse" not in menu:
        failures.append("the menu does not offer the keyboard as refused: %s" % menu)
    if "(false," not in run.describe("usb-device-1"):
        failures.append("the keyboard's menu item is enabled: %s" % run.describe("usb-device-1"))
    run.activate("usb-device-1")  # answered once the program has handled it
    if "device %s selected" % KEYBOARD_ID in run.log_text():
        failures.append("activating the refused keyboard selected it")
    return failures


def run_test(args):
    out = tempfile.mkdtemp(prefix="quorvane-usb-test-")
    run = UsbRun(args, out)
    failures = []
    try:
        run.start(args.read_mib, args.write_mib)
        ready_to_share(run)
        failures += check_keyboard(run)
        pick_drive_by_pointer(run, args.menu_shot or os.path.join(out, "usb-menu.png"))
        failures += check_disk(run, args.read_mib, args.write_mib)
        failures += check_release(run, args.paced_mbps > 0)
        failures += check_release_at_disconnect(run, args.paced_mbps > 0)
    except AssertionError as e:
        failures.append(str(e))
    finally:
        run.stop()
    if failures:
        print("run folder kept: " + out, file=sys.stderr)
    else:
        shutil.rmtree(out, ignore_errors=True)
    return failures


def run_failover_test(args):
    out = tempfile.mkdtemp(prefix="quorvane-usb-failover-")
    run = UsbRun(args, out)
    failures = []
    try:
        run.start(args.read_mib, args.write_mib)
        ready_to_share(run)
        pick_drive_by_pointer(run, os.path.join(out, "usb-menu.png"))
        failures += check_failover(run, args.menu_shot or
                                   os.path.join(out, "usb-menu-after-failover.png"))
        failures += check_disk(run, args.read_mib, args.write_mib)
    except AssertionError as e:
        failures.append(str(e))
    finally:
        run.stop()
    if failures:
        print("run folder kept: " + out, file=sys.stderr)
    else:
        shutil.rmtree(out, ignore_errors=True)
    return failures


def run_bench(args):
    out = tempfile.mkdtemp(prefix="quorvane-usb-bench-")
    run = UsbRun(args, out)
    try:
        run.start(args.read_mib, args.write_mib)
        ready_to_share(run)
        run.activate("usb-device-0")
        await_disk(run)
        if descriptors_differ(run):
            raise AssertionError("descriptors differ: %s" % descriptors_differ(run)[0])
        disk = run.records("usbDisk")[0]
    except AssertionError:
        print("run folder kept: " + out, file=sys.stderr)
        raise
    finally:
        run.stop()
    shutil.rmtree(out, ignore_errors=True)
    if not disk.get("ok"):
        raise AssertionError("the disk exercise failed: %s" % disk)
    rows = []
    for name, field in (("read", "read"), ("write", "write")):
        seconds = disk[field + "Seconds"]
        rows.append({"name": "program_usb_%sdisk_%s/rtt_ms:%d"
                     % ("paced_" if args.paced_mbps else "", name, args.rtt_ms),
                     "run_type": "iteration", "iterations": 1, "real_time": seconds * 1e3,
                     "cpu_time": seconds * 1e3, "time_unit": "ms",
                     "bytes_per_second": disk[field + "Bytes"] / seconds,
                     "MBps": disk[field + "MBps"]})
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--bench", action="store_true")
    parser.add_argument("--rtt-ms", type=int, default=0)
    parser.add_argument("--read-mib", type=int, default=64)
    parser.add_argument("--write-mib", type=int, default=8)
    parser.add_argument("--paced-mbps", type=int, default=0)
    parser.add_argument("--menu-shot", help="where to keep the open USB menu as a PNG")
    parser.add_argument("--failover", action="store_true",
                        help="cut the session's direct path while the drive is shared")
    parser.add_argument("--light-stream", action="store_true",
                        help="a small picture at a low rate beside the drive (its checks look "
                        "at neither)")
    args = parser.parse_args()
    if args.paced_mbps <= 0 and not os.path.exists(os.path.join(args.bin,
                                                                "quorvane-usb-testbed")):
        print("SKIP: quorvane-usb-testbed is not built (umockdev missing)", file=sys.stderr)
        return 77
    if args.bench:
        rows = run_bench(args)
        json.dump({"context": {"executable": "program_usb_bench"}, "benchmarks": rows},
                  sys.stdout, indent=1)
        return 0
    failures = run_failover_test(args) if args.failover else run_test(args)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
