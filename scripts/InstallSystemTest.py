#!/usr/bin/env python3
"""The system install as the other accounts of a computer meet it. As root, in a private mount
namespace, so that nothing of it reaches the host: install-system installs the build under a
staged root of root's (a tmpfs), accounts are made in a copy-on-write /etc, and the build and
source trees are hidden before anything installed runs.

- Every program and library installed looks for libraries only beside itself ($ORIGIN, inside the
  install) or in system folders, and no installed file names the build tree.
- A plain account, a member of quorvane-usb and the kiosk account each start the installed program
  (its --help), which loads the transport library from the install.
- The installed USB daemon and kiosk helper, asked by the installed program (the request made by a
  library of root's preloaded into it), answer while everything the program loads is root's
  alone, and refuse it, saying why, while its library folder or its library is open to another
  account.
- install-system remove leaves no file behind."""

import argparse
import mmap
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

WAIT = 60
PREFIX = "usr/lib/quorvane"
TOOLS = ["unshare", "mount", "runuser", "useradd", "groupadd", "readelf", "systemd-socket-activate",
         "systemctl"]


def wait_for(what, check, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("waited for " + what)


def listening(path):
    """Whether a socket bound at `path` listens (the kernel's table, __SO_ACCEPTCON)."""
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split(None, 7)
            if len(fields) == 8 and fields[7].strip() == path and int(fields[3], 16) & 0x10000:
                return True
    return False


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def search_paths(path):
    """The RUNPATH and RPATH entries of an ELF file, as readelf shows them."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    entries = []
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            entries += line.split("[", 1)[1].rstrip("]").split(":")
    return entries


class Namespace:
    """Runs inside the private mount namespace: the staged root, the accounts, the daemons."""

    def __init__(self, args):
        self.args, self.stage, self.procs = args, args.stage, []
        self.root = os.path.join(self.stage, "root")
        self.bin = os.path.join(self.root, PREFIX, "bin")
        self.lib = os.path.join(self.root, PREFIX, "lib")
        self.app = os.path.join(self.bin, "quorvane")

    def run(self, argv, timeout=WAIT):
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)

    def prepare(self):
        """A tmpfs of root's for the install, and /etc and /var that take writes only here."""
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "qv-install", self.stage],
                       check=True)
        for tree in ("/etc", "/var"):
            upper = os.path.join(self.stage, "overlay" + tree)
            os.makedirs(upper + "/upper")
            os.makedirs(upper + "/work")
            subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (tree, upper, upper),
                            tree], check=True)
        os.makedirs(os.path.join(self.stage, "probe"), mode=0o755)
        self.probe = os.path.join(self.stage, "probe", "libask.so")
        shutil.copy(self.args.probe, self.probe)
        os.chmod(self.probe, 0o644)
        # Removal runs once the source tree is hidden.
        self.script = os.path.join(self.stage, "install-system")
        shutil.copy(self.args.script, self.script)

    def install(self):
        # Copies (and strips) the sanitized programs, some hundred MB.
        run = self.run([self.args.script, "install", "--build", self.args.build, "--root",
                        self.root], timeout=5 * WAIT)
        if run.returncode != 0:
            raise AssertionError("install-system install failed: " + run.stderr)

    def hide_trees(self):
        """An empty, read-only folder over the build and the source tree."""
        for tree in (self.args.build, self.args.source):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,mode=0755", "qv-hidden", tree],
                           check=True)
            if os.listdir(tree):
                raise AssertionError("%s is still reachable" % tree)

    def account(self, name, groups=()):
        for group in groups:
            if subprocess.run(["getent", "group", group], capture_output=True).returncode != 0:
                subprocess.run(["groupadd", "--system", group], check=True)
        try:
            pwd.getpwnam(name)
        except KeyError:
            argv = ["useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin"]
            if groups:
                argv += ["-G", ",".join(groups)]
            subprocess.run(argv + [name], check=True)
        return name

    def start(self, argv, log):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(log, "w"))
        self.procs.append(p)
        return p

    def daemon(self, program, name, options, argv_tail=()):
        """The installed daemon as its socket unit starts it, on a socket in the stage: on the
        first connection."""
        socket = os.path.join(self.stage, name + ".sock")
        log = os.path.join(self.stage, name + ".log")
        argv = ["systemd-socket-activate", "-l", socket]
        for key, value in options.items():
            argv.append("-E%s=%s" % (key, value))
        self.start(argv + [os.path.join(self.bin, program)] + list(argv_tail), log)
        wait_for(name + "'s socket to listen", lambda: listening(socket))
        os.chmod(socket, 0o666)
        return socket, log

    def ask(self, user, socket, request):
        """The installed program, started by `user` with the probe preloaded, asks `request`: the
        reply's text, empty when the daemon closed without one."""
        preload = ":".join(p for p in (self.args.asan_preload, self.probe) if p)
        run = self.run(["runuser", "-u", user, "--", "/usr/bin/env", "LD_PRELOAD=" + preload,
                        "QV_ASK_SOCKET=" + socket, "QV_ASK_REQUEST=" + request, self.app])
        if run.returncode != 0:
            raise AssertionError("the program asking as %s ended with %d: %s"
                                 % (user, run.returncode, run.stderr[-2000:]))
        return run.stdout

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def check_search_paths(ns, build, source):
    failures = []
    files = list(elf_files(ns.root))
    if not any(os.path.basename(f) == "libquorvane_transport.so" for f in files):
        failures.append("the transport library was not installed: %s" % files)
    for path in files:
        for entry in search_paths(path):
            if entry.startswith("$ORIGIN"):
                where = os.path.normpath(entry.replace("$ORIGIN", os.path.dirname(path), 1))
                if not inside(where, os.path.join(ns.root, PREFIX)):
                    failures.append("%s looks for libraries in %s, outside the install"
                                    % (path, entry))
            elif inside(entry, build) or inside(entry, source) or \
                    not entry.startswith(("/usr/lib/", "/lib/")):
                failures.append("%s looks for libraries in %s" % (path, entry))
    for folder, _, names in os.walk(ns.root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path) or not os.path.getsize(path):
                continue
            with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                if m.find(os.fsencode(build)) >= 0:
                    failures.append("%s names the build tree %s" % (path, build))
    return failures


def check_owned_by_root(ns):
    failures = []
    for folder, folders, names in os.walk(ns.root):
        for name in [""] + folders + names:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                continue
            if st.st_uid != 0 or st.st_mode & 0o022:
                failures.append("%s is uid %d's, mode %o" % (path, st.st_uid, st.st_mode & 0o7777))
    return failures


def check_programs_start(ns, accounts):
    """Each account starts the installed program, which finds its library in the install."""
    failures = []
    for user in accounts:
        for program in (os.path.join(ns.root, "usr/bin/quorvane"), ns.app):
            run = ns.run(["runuser", "-u", user, "--", program, "--help"])
            if run.returncode != 0 or "Usage:" not in run.stdout + run.stderr:
                failures.append("%s --help as %s: rc %d: %s"
                                % (program, user, run.returncode, (run.stdout + run.stderr)[-600:]))
        trace = ns.run(["runuser", "-u", user, "--", "/usr/bin/env", "LD_TRACE_LOADED_OBJECTS=1",
                        ns.app])
        found = [line for line in trace.stdout.splitlines() if "libquorvane_transport" in line]
        where = found[0].split("=>")[1].split("(")[0].strip() if found and "=>" in found[0] else ""
        if "not found" in trace.stdout or not where or not inside(where, ns.lib):
            failures.append("as %s the program loads the transport library from %r:\n%s"
                            % (user, where, trace.stdout))
    return failures


def check_daemons_judge_the_library(ns, usb_member, kiosk_admin, plain):
    """Each daemon answers the installed program asking from its own account while the install is
    root's alone, and refuses it while the library or its folder is open to another account."""
    failures = []
    sanitizer = {k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS") if k in os.environ}
    usbd = ns.daemon("QuorvaneUSBServer", "usbd", sanitizer, ["--daemon"])
    kioskd = ns.daemon("QuorvaneKioskHelper", "kioskd",
                       dict(sanitizer, ASAN_OPTIONS="detect_leaks=0"))
    library = os.path.join(ns.lib, "libquorvane_transport.so")
    plain_uid = pwd.getpwnam(plain).pw_uid
    opened = [
        # (what, change, undo, the reason the first refusal logs)
        ("its library folder open to all", lambda: os.chmod(ns.lib, 0o777),
         lambda: os.chmod(ns.lib, 0o755),
         "the folder %s is writable by group or others" % ns.lib),
        ("its library folder another account's", lambda: os.chown(ns.lib, plain_uid, -1),
         lambda: os.chown(ns.lib, 0, -1), "the folder %s is owned by uid %d" % (ns.lib, plain_uid)),
        ("its library open to its group", lambda: os.chmod(library, 0o664),
         lambda: os.chmod(library, 0o644), "%s is writable by group or others" % library),
    ]
    for name, (socket, log), user, request, answered in (
            ("the USB daemon", usbd, usb_member, '{"op":"version"}', '"ok":true'),
            ("the kiosk helper", kioskd, kiosk_admin, '{"cmd":"status"}', '"ok":true')):
        reply = ns.ask(user, socket, request)
        if answered not in reply:
            failures.append("%s did not answer the install as root's alone: %r" % (name, reply))
        for index, (what, change, undo, reason) in enumerate(opened):
            change()
            try:
                reply = ns.ask(user, socket, request)
            finally:
                undo()
            if reply:
                failures.append("%s answered the program with %s: %r" % (name, what, reply))
            # Further refusals of a kind are counted into a summary line, not each written.
            if index == 0 and reason not in open(log, errors="replace").read():
                failures.append("%s did not say why it refused the program with %s (%s):\n%s"
                                % (name, what, reason, open(log, errors="replace").read()[-3000:]))
        if answered not in ns.ask(user, socket, request):
            failures.append("%s did not answer again once the install was root's alone" % name)
    return failures


def check_removed(ns):
    run = ns.run([ns.script, "remove", "--root", ns.root])
    if run.returncode != 0:
        return ["install-system remove failed: " + run.stderr]
    left = [os.path.join(folder, name) for folder, folders, names in os.walk(ns.root)
            for name in names + [f for f in folders if os.path.islink(os.path.join(folder, f))]]
    return ["install-system remove left %s" % left] if left else []


def in_namespace(args):
    ns = Namespace(args)
    os.chdir(args.stage)
    failures = []
    try:
        ns.prepare()
        ns.install()
        failures += check_search_paths(ns, os.path.realpath(args.build),
                                       os.path.realpath(args.source))
        failures += check_owned_by_root(ns)
        ns.hide_trees()
        plain = ns.account("qvplain")
        member = ns.account("qvusbmember", ["quorvane-usb"])
        kiosk = ns.account("QuorvaneKiosk")
        admin = ns.account("qvkioskadmin", ["quorvane-kiosk"])
        failures += check_programs_start(ns, [plain, member, kiosk])
        failures += check_daemons_judge_the_library(ns, member, admin, plain)
        ns.stop()
        failures += check_removed(ns)
    except (AssertionError, OSError, subprocess.SubprocessError) as e:
        failures.append(str(e))
    finally:
        ns.stop()
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if failures:
        for name in ("usbd.log", "kioskd.log"):
            path = os.path.join(ns.stage, name)
            if os.path.exists(path):
                print("--- %s:\n%s" % (name, open(path, errors="replace").read()[-4000:]),
                      file=sys.stderr)
        return 1
    # What the daemons said of the install others could change, for whoever reads the run.
    for name in ("usbd.log", "kioskd.log"):
        for line in open(os.path.join(ns.stage, name), errors="replace").read().splitlines():
            if "rejected" in line:
                print("%s: %s" % (name, line))
    print("1 passed, 0 failed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--asan-preload", default="")
    parser.add_argument("--stage")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        return in_namespace(args)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if os.geteuid() != 0 or missing:
        print("SKIP: installs into a private mount namespace and makes accounts there: needs root"
              " and %s" % ", ".join(TOOLS), file=sys.stderr)
        return 77
    # The staged root sits in a folder of root's that no other account may write in, all the way
    # up, as an installed program's folders must; inside the namespace a tmpfs covers it.
    run = os.stat("/run")
    if run.st_uid != 0 or run.st_mode & 0o022:
        print("SKIP: /run is not root's alone", file=sys.stderr)
        return 77
    stage = tempfile.mkdtemp(prefix="qv-install-", dir="/run")
    try:
        os.chmod(stage, 0o755)
        argv = [sys.executable, os.path.abspath(__file__), "--inside", "--stage", stage,
                "--script", args.script, "--build", os.path.abspath(args.build),
                "--source", os.path.abspath(args.source), "--probe", args.probe,
                "--asan-preload=" + args.asan_preload]
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--"] + argv,
                              timeout=900).returncode
    finally:
        # Empty unless the namespace failed before its tmpfs covered the folder.
        shutil.rmtree(stage, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
