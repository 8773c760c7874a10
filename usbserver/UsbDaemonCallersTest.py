#!/usr/bin/env python3
"""The root USB daemon as the install script lays it out decides by who calls. It runs as root
(socket-activated, devices from a fixture file, logind stood in for by python3-dbusmock on a
private system bus); the program beside it is stood in for by a copy of Python, so that any
account running it runs the trusted executable with code of its own, as an account that injects a
library into the real program would.

- An account in no group and with no seat session asks for the drive: it gets "not permitted",
  nothing is captured and its bridge socket carries nothing; root asking next is served.
- A member of the USB group, and a user once logind lists an active session of theirs on a seat,
  are admitted; the member also from its own per-user install, not from a copy elsewhere nor
  from an install with a folder on its way that other accounts may write in; the same holds for
  an install under another data folder, whether or not the program runs with that XDG_DATA_HOME.
- A member of the group floods the daemon with a frame announced as 64 KiB and sent one byte at a
  time, each byte with four descriptors, reconnecting whenever it is cut off; while that goes on
  the rightful program asks three times and is answered each time. The daemon keeps the 1024
  descriptors a system service gets."""

import grp
import json
import os
import pwd
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = 60

ASK = r'''
import json, socket, struct, sys
path, op = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.connect(path)  # blocking, as the program's: it waits its turn in the daemon's queue
s.settimeout(30)
request = {"op": op}
bridge = None
body_fds = []
if op == "serve":
    request["devices"] = ["0x01100000"]
    bridge, theirs = socket.socketpair()
    body_fds = [theirs.fileno()]
body = json.dumps(request).encode()
socket.send_fds(s, [struct.pack("<I", len(body)) + body], body_fds)
if bridge is not None:
    theirs.close()
data = b""
try:
    while len(data) < 4 or len(data) < 4 + struct.unpack("<I", data[:4])[0]:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
result = {"reply": json.loads(data[4:]) if len(data) > 4 else None}
if bridge is not None:
    bridge.settimeout(3)
    got = b""
    try:
        got = bridge.recv(4096)
    except socket.timeout:
        pass
    result["bridgeBytes"] = len(got)
print(json.dumps(result))
'''

FLOOD = r'''
import os, socket, struct, sys
path, count_file, stop_file = sys.argv[1:4]
null = [os.open("/dev/null", os.O_RDONLY) for _ in range(4)]
sent = connections = 0
while not os.path.exists(stop_file):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        connections += 1
        s.sendall(struct.pack("<I", 65535))
        while not os.path.exists(stop_file):
            socket.send_fds(s, [b"{"], null)
            sent += 1
            if sent % 50 == 0:
                with open(count_file + ".new", "w") as f:
                    f.write("%d %d" % (sent, connections))
                os.replace(count_file + ".new", count_file)
    except OSError:
        pass
    finally:
        s.close()
'''


def wait_for(what, check, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("waited for " + what)


def listening(path):
    """Whether a socket bound at `path` listens, by the kernel's table (the Flags column's
    __SO_ACCEPTCON). The path exists from bind() on, before listen(), so a caller that connects
    once it exists can be refused; a probe connection would start the daemon and be one more
    caller in what the test counts."""
    with open("/proc/net/unix") as f:
        next(f)  # the header
        for line in f:
            fields = line.split(None, 7)
            if len(fields) == 8 and fields[7].strip() == path and int(fields[3], 16) & 0x10000:
                return True
    return False


class Rig:
    def __init__(self, out, fixture_server, install_script):
        self.out, self.procs, self.users, self.made_group = out, [], [], False
        self.fixture_server, self.install_script = fixture_server, install_script
        self.socket = os.path.join(out, "usbd.sock")
        self.err = os.path.join(out, "daemon.err")

    def user(self, tag, groups=(), home=False):
        name = "qvusb%s%04d" % (tag, random.randrange(10000))
        argv = ["useradd", "--create-home" if home else "--no-create-home", "--shell",
                "/usr/sbin/nologin", "--user-group"]
        if groups:
            argv += ["-G", ",".join(groups)]
        subprocess.run(argv + [name], check=True)
        self.users.append(name)
        return name

    def group(self):
        try:
            grp.getgrnam("quorvane-usb")
        except KeyError:
            subprocess.run(["groupadd", "--system", "quorvane-usb"], check=True)
            self.made_group = True

    def install(self):
        build = os.path.join(self.out, "build", "bin")
        os.makedirs(build)
        shutil.copy(self.fixture_server, os.path.join(build, "QuorvaneUSBServer"))
        shutil.copy("/usr/bin/python3", os.path.join(build, "quorvane"))
        shutil.copy("/bin/true", os.path.join(build, "QuorvaneKioskHelper"))
        root = os.path.join(self.out, "root")
        subprocess.run([self.install_script, "install", "--build", os.path.dirname(build),
                        "--root", root], check=True, stdout=subprocess.DEVNULL)
        self.bin = os.path.join(root, "usr/lib/quorvane/bin")
        self.app = os.path.join(self.bin, "quorvane")
        for name, text in (("ask.py", ASK), ("flood.py", FLOOD)):
            with open(os.path.join(self.out, name), "w") as f:
                f.write(text)

    def start(self, *argv, **kw):
        p = subprocess.Popen(list(argv), **kw)
        self.procs.append(p)
        return p

    def system_bus(self):
        """A private bus standing in for the system bus, with logind's mock on it."""
        config = os.path.join(self.out, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    "<busconfig><type>system</type><listen>unix:path=%s</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                    "<allow own=\"*\"/><allow send_destination=\"*\"/>"
                    "<allow receive_sender=\"*\"/></policy></busconfig>\n"
                    % os.path.join(self.out, "system_bus"))
        self.start("dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile")
        self.bus = "unix:path=" + os.path.join(self.out, "system_bus")
        wait_for("the bus", lambda: os.path.exists(os.path.join(self.out, "system_bus")))
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        self.start("/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind",
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("logind's stand-in", lambda: subprocess.run(
            ["gdbus", "introspect", "--system", "--dest", "org.freedesktop.login1",
             "--object-path", "/org/freedesktop/login1"], env=env, capture_output=True
        ).returncode == 0)

    def add_seat_session(self, session, user):
        uid = pwd.getpwnam(user).pw_uid
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus)
        subprocess.run(["gdbus", "call", "--system", "--dest", "org.freedesktop.login1",
                        "--object-path", "/org/freedesktop/login1", "--method",
                        "org.freedesktop.DBus.Mock.AddSession", session, "seat0",
                        "uint32 %d" % uid, user, "true"], env=env, check=True,
                       stdout=subprocess.DEVNULL)

    def daemon(self):
        devices = os.path.join(self.out, "devices.txt")
        with open(devices, "w") as f:
            f.write("0x01100000 plain\n0x01200000 hid\n")
        argv = ["systemd-socket-activate", "-l", self.socket]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                argv.append("-E%s=%s" % (name, os.environ[name]))
        argv += ["-EQV_USB_FIXTURE=" + devices, "-EDBUS_SYSTEM_BUS_ADDRESS=" + self.bus,
                 "-EQUORVANE_USB_RECV_TIMEOUT_MS=20",
                 os.path.join(self.bin, "QuorvaneUSBServer"), "--daemon"]

        def service_limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        self.start(*argv, stderr=open(self.err, "w"), stdout=subprocess.DEVNULL,
                   preexec_fn=service_limits)
        wait_for("the daemon's socket to listen", lambda: listening(self.socket))
        os.chmod(self.socket, 0o666)  # as the socket unit makes it

    def ask(self, op, user=None):
        argv = [self.app, os.path.join(self.out, "ask.py"), self.socket, op]
        if user:
            argv = ["runuser", "-u", user, "--"] + argv
        run = subprocess.run(argv, capture_output=True, text=True, timeout=WAIT)
        if run.returncode != 0:
            raise AssertionError("the client failed: %s" % run.stderr)
        return json.loads(run.stdout)

    def log(self):
        with open(self.err, errors="replace") as f:
            return f.read()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for name in self.users:
            subprocess.run(["userdel", "--remove", name], stderr=subprocess.DEVNULL)
        if self.made_group:
            subprocess.run(["groupdel", "quorvane-usb"], stderr=subprocess.DEVNULL)


def check_who_is_served(rig, stranger, member, seat_user):
    failures = []
    refused = rig.ask("serve", stranger)
    reply = refused["reply"] or {}
    if reply.get("ok") is not False or reply.get("error") != "not permitted":
        failures.append("the stranger was answered %s" % refused)
    if refused.get("bridgeBytes"):
        failures.append("the stranger's bridge carried %d bytes" % refused["bridgeBytes"])
    if "device 1 is" in rig.log():
        failures.append("the daemon captured a device for the stranger")
    served = rig.ask("serve")
    if (served["reply"] or {}).get("served") != ["0x01100000"] or not served.get("bridgeBytes"):
        failures.append("root was not served after the stranger: %s" % served)
    if (rig.ask("version", member)["reply"] or {}).get("ok") is not True:
        failures.append("the group member was not admitted")
    if (rig.ask("version", seat_user)["reply"] or {}).get("error") != "not permitted":
        failures.append("a user without a seat session was admitted")
    rig.add_seat_session("c7", seat_user)
    # The refusal a moment ago is remembered for a short while (logind is not asked again for
    # each reconnect), so the admission comes once that has passed.
    try:
        wait_for("the user active at the seat admitted",
                 lambda: (rig.ask("version", seat_user)["reply"] or {}).get("ok") is True)
    except AssertionError as e:
        failures.append(str(e))
    return failures


def check_own_install(rig, member):
    """The member's own per-user install (the layout the program updates itself in) is the
    program as much as the system's; a copy of it elsewhere is not."""
    failures = []
    account = pwd.getpwnam(member)
    own = os.path.join(account.pw_dir, ".local/share/quorvane-stream/versions/9/bin/quorvane")
    elsewhere = os.path.join(account.pw_dir, "quorvane")
    os.makedirs(os.path.dirname(own))
    for path in (own, elsewhere):
        shutil.copy("/usr/bin/python3", path)
    subprocess.run(["chown", "-R", "%d:%d" % (account.pw_uid, account.pw_gid), account.pw_dir],
                   check=True)

    def ask_with(program, data_home=None):
        env = ["env", "XDG_DATA_HOME=" + data_home] if data_home else \
            ["env", "-u", "XDG_DATA_HOME"]
        run = subprocess.run(["runuser", "-u", member, "--"] + env +
                             [program, os.path.join(rig.out, "ask.py"), rig.socket, "version"],
                             capture_output=True, text=True, timeout=WAIT)
        return json.loads(run.stdout)["reply"] if run.returncode == 0 else "failed"
    if (ask_with(own) or {}).get("ok") is not True:
        failures.append("the member's own install was not admitted")
    if isinstance(ask_with(elsewhere), dict):  # closed unanswered (or cut while it sent)
        failures.append("a copy of the program outside the install was answered")
    # A folder on the way that another account may write in: it could put its own program
    # there, so the install no longer counts as the member's own.
    for folder in (os.path.dirname(own), os.path.join(account.pw_dir, ".local")):
        os.chmod(folder, 0o777)
        if isinstance(ask_with(own), dict):
            failures.append("the own install was answered with %s open to all" % folder)
        os.chmod(folder, 0o755)
    failures += check_install_in_data_home(member, account, ask_with)
    return failures


def check_install_in_data_home(member, account, ask_with):
    """An install under another XDG data folder than ~/.local/share is the member's install
    wherever that folder is and whether or not the program runs with XDG_DATA_HOME set (a
    launcher or another shell need not carry it), reached through a link or not, under the same
    rule of who may change the folders on its way."""
    failures = []
    data = os.path.join(account.pw_dir, "elsewhere", "data")
    own = os.path.join(data, "quorvane-stream/versions/9/bin/quorvane")
    os.makedirs(os.path.dirname(own))
    shutil.copy("/usr/bin/python3", own)
    link = os.path.join(account.pw_dir, "data-link")
    os.symlink(data, link)
    subprocess.run(["chown", "-R", "%d:%d" % (account.pw_uid, account.pw_gid),
                    os.path.join(account.pw_dir, "elsewhere")], check=True)
    os.lchown(link, account.pw_uid, account.pw_gid)

    def admitted(reply):
        return isinstance(reply, dict) and reply.get("ok") is True
    for program, data_home, started in ((own, data, "with its XDG_DATA_HOME"),
                                        (own, data + "/", "with a trailing slash"),
                                        (own, None, "without XDG_DATA_HOME"),
                                        (os.path.join(link, own[len(data) + 1:]), link,
                                         "through a link to its data folder")):
        if not admitted(ask_with(program, data_home)):
            failures.append("the install under the member's own data folder, started %s, "
                            "was not admitted" % started)
    folder = os.path.join(account.pw_dir, "elsewhere")
    os.chmod(folder, 0o777)
    if isinstance(ask_with(own, data), dict):
        failures.append("the install under XDG_DATA_HOME was answered with %s open to all" % folder)
    os.chmod(folder, 0o755)
    return failures


def check_flood(rig, member):
    failures = []
    folder = os.path.join(rig.out, "flood")  # the flooding account writes its counts here
    os.makedirs(folder)
    os.chown(folder, pwd.getpwnam(member).pw_uid, -1)
    counts, stop = os.path.join(folder, "count"), os.path.join(folder, "stop")
    flood = rig.start("runuser", "-u", member, "--", rig.app, os.path.join(rig.out, "flood.py"),
                      rig.socket, counts, stop)

    def sent():
        try:
            with open(counts) as f:
                return [int(x) for x in f.read().split()]
        except (OSError, ValueError):
            return [0, 0]
    try:
        # Under way: cut off at least once already, and back.
        wait_for("the flood under way", lambda: sent()[1] >= 3, timeout=120)
        for _ in range(3):
            before = sent()[0]
            answer = rig.ask("version")
            if (answer["reply"] or {}).get("ok") is not True:
                failures.append("the rightful program got %s during the flood" % answer)
                break
            wait_for("the flood going on after the answer", lambda: sent()[0] > before)
    except AssertionError as e:
        failures.append(str(e))
    finally:
        open(stop, "w").close()
        flood.wait(WAIT)
    if "descriptors with one request; disconnecting" not in rig.log():
        failures.append("the daemon did not cut off the flood")
    return failures


def main():
    fixture_server, install_script = sys.argv[1], sys.argv[2]
    needed = ["systemd-socket-activate", "useradd", "runuser", "dbus-daemon", "gdbus"]
    if os.geteuid() != 0 or any(shutil.which(n) is None for n in needed) or \
            subprocess.run(["/usr/bin/python3", "-c", "import dbusmock"]).returncode != 0:
        print("SKIP: needs root, %s and python3-dbusmock" % ", ".join(needed), file=sys.stderr)
        return 77
    out = tempfile.mkdtemp(prefix="qv-usbd-callers-")
    os.chmod(out, 0o755)  # the other accounts run the program and the client from here
    rig = Rig(out, fixture_server, install_script)
    failures = []
    try:
        rig.group()
        stranger, seat_user = rig.user("x"), rig.user("s")
        member = rig.user("g", ["quorvane-usb"], home=True)
        rig.install()
        rig.system_bus()
        rig.daemon()
        failures += check_who_is_served(rig, stranger, member, seat_user)
        failures += check_own_install(rig, member)
        failures += check_flood(rig, member)
    except (AssertionError, subprocess.SubprocessError) as e:
        failures.append(str(e))
    finally:
        rig.stop()
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        print("run folder kept: " + out, file=sys.stderr)
        return 1
    shutil.rmtree(out, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
