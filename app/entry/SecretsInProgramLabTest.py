#!/usr/bin/env python3
"""What the real program is given in confidence must not stay in its memory once the session that
needed it is over: the program runs against the lab on a desktop of its own (Xvfb, a session bus
with a throw-away keyring), signed in with a session stored as an earlier sign-in leaves it, and a
person's clicks make

  a connect to a machine that never comes up (it fails) -> a connect to its first picture ->
  disconnect -> sign out

The program's memory (/proc/PID/mem, every readable and writable mapping but the sanitizer's
shadow) is searched, the program stopped meanwhile, for

  after the failed connect: the session token the lab granted for it;
  after the disconnect: the session token and everything the rendezvous handed the program for
    its sessions (binding keys, resume tickets, relay secrets), as the lab tells them;
  after the sign-out: those again, and the signed-in user's access token.

Each is searched as its bytes, a token also as UTF-16 (how a toolkit's script engine may keep
text); a hit is named with the mapping it lies in, and any hit fails. The libraries under the
program's HTTPS (GnuTLS, the HTTP library, GLib's streams) free buffers that held a token without
zeroing them and offer no way to make them; the program has its allocator fill every block it
frees (Main.cpp), so what this finds is a copy still held: the program's own, or a library's that
the program should have let go.

Not searched: the toolkit's web processes (the pages are children of their own).

  SecretsInProgramLabTest.py --bin DIR [--out DIR]
"""

import argparse
import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
import lab_session  # noqa: E402


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


session_of_use = load("session_of_use", os.path.join(HERE, "SessionOfUseLabTest.py"))
StepFailed = session_of_use.StepFailed

CHUNK = 8 << 20
# The sanitizer's shadow and its allocator's reservations are plain mappings of many gigabytes.
LARGEST_MAPPING = 8 << 30
# A token is searched by two pieces of this many bytes (its start, its middle): a copy cut short
# still holds one.
PIECE = 32


def mappings(pid):
    """(begin, end, name) of each readable and writable mapping worth reading."""
    out = []
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split(None, 5)
            begin, end = (int(x, 16) for x in fields[0].split("-"))
            perms = fields[1]
            name = fields[5].strip() if len(fields) > 5 else "[anonymous]"
            if perms[0] != "r" or perms[1] != "w" or end - begin > LARGEST_MAPPING:
                continue
            if name.startswith("[vvar") or name == "[vsyscall]":
                continue
            out.append((begin, end, name))
    return out


SESSION_CLOSED = "[TransportRecovery] session closed code="

PAGE = os.sysconf("SC_PAGE_SIZE")
# Anonymous memory: a page of it that is neither resident nor swapped out was never written and
# reads as zeros, so it holds nothing to find. (A file's page may be neither and still hold what
# was written to the file: those mappings are read whole.)
ANONYMOUS = ("[anonymous]", "[heap]", "[stack]")
# The top byte of a page's pagemap entry: bit 7 resident, bit 6 swapped out.
HELD = bytes(1 if b & 0xC0 else 0 for b in range(256))


def held_ranges(pid, begin, end, where):
    """[(begin, end)] of the mapping's parts that may hold bytes other than zeros: its resident or
    swapped-out pages where it is anonymous, all of it otherwise. Reading the rest (the sanitizer's
    allocator reserves gigabytes it never touches) only to find zeros took most of the search."""
    if where not in ANONYMOUS:
        return [(begin, end)]
    try:
        with open("/proc/%d/pagemap" % pid, "rb", buffering=0) as pagemap:
            pagemap.seek(begin // PAGE * 8)
            entries = pagemap.read((end - begin) // PAGE * 8)
    except OSError:
        return [(begin, end)]
    if len(entries) != (end - begin) // PAGE * 8:
        return [(begin, end)]
    held = entries[7::8].translate(HELD)
    return [(begin + m.start() * PAGE, begin + m.end() * PAGE)
            for m in re.finditer(b"\x01+", held)]


def search(pid, needles):
    """{name: [(address, mapping name)]} for each needle found in the process's memory."""
    found = {name: [] for name in needles}
    longest = max(len(n) for n in needles.values())
    with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
        for begin, end, where in mappings(pid):
            # A needle may run on from a held page into the zeros of the next, or start in the
            # zeros before one: the unheld neighbours are read as far as a needle reaches.
            ranges = []
            for low, high in held_ranges(pid, begin, end, where):
                low, high = max(begin, low - longest + 1), min(end, high + longest - 1)
                if ranges and low <= ranges[-1][1]:
                    ranges[-1] = (ranges[-1][0], high)
                else:
                    ranges.append((low, high))
            for low, high in ranges:
                search_range(mem, low, high, where, needles, longest, found)
    return {name: hits for name, hits in found.items() if hits}


def search_range(mem, begin, end, where, needles, longest, found):
    at, tail = begin, b""
    while at < end:
        size = min(CHUNK, end - at)
        try:
            mem.seek(at)
            data = mem.read(size)
        except OSError:
            data = b""
        if not data:
            at, tail = at + size, b""
            continue
        if data.count(0) == len(data):  # untouched memory: nothing to find
            at, tail = at + len(data), b""
            continue
        buf = tail + data
        base = at - len(tail)
        for name, needle in needles.items():
            i = buf.find(needle)
            while i >= 0:
                # A hit wholly inside the carried tail was counted by the last read.
                if i + len(needle) > len(tail):
                    found[name].append((base + i, where))
                i = buf.find(needle, i + 1)
        tail = buf[-(longest - 1):] if longest > 1 else b""
        at += len(data)


def pieces(name, secret, text=False):
    """The needles for one secret: its start and its middle, as bytes (and as UTF-16 for text)."""
    parts = {}
    if len(secret) <= 2 * PIECE:
        parts[name] = secret
    else:
        middle = len(secret) // 2
        parts[name + " (start)"] = secret[:PIECE]
        parts[name + " (middle)"] = secret[middle:middle + PIECE]
    if text:
        for key, value in list(parts.items()):
            parts[key + " as UTF-16"] = value.decode("latin-1").encode("utf-16-le")
    return parts


class SecretsRun(session_of_use.SessionOfUse):
    def __init__(self, args):
        super().__init__(args)
        self.access_token = None

    def sign_in_stored(self):
        """The session an earlier sign-in left in the keyring; its token is the one searched."""
        record = lab_session.sign_in(self.env, self.config, os.path.join(self.out, "lab.log"))
        self.access_token = record["accessToken"].encode()

    def session_secrets(self, made=True):
        """The needles for what the lab has handed out so far; `made`: a session was made, so a
        binding key must be among them."""
        status, told = self.lab_call("GET", "/lab/secrets")
        if status != 200 or not isinstance(told, dict):
            raise StepFailed("the lab did not tell its secrets (%s)" % status)
        needles = pieces("session token", bytes.fromhex(told["sessionToken"]), text=True)
        kinds = {}
        for item in told["secrets"]:
            kinds[item["kind"]] = kinds.get(item["kind"], 0) + 1
            needles.update(pieces("%s %d" % (item["kind"], kinds[item["kind"]]),
                                  bytes.fromhex(item["hex"])))
        if made and not kinds.get("bind"):
            raise StepFailed("the rendezvous handed out no binding key: no session was made")
        return needles

    def search_program(self, needles, after):
        pid = self.app.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            found = search(pid, needles)
        finally:
            os.kill(pid, signal.SIGCONT)
        searched = sum(end - begin for begin, end, _ in mappings(pid))
        print("            searched %d MiB for %d needles after the %s" % (
            searched >> 20, len(needles), after), flush=True)
        hits = ["  %s in %s at %#x" % (name, where, address)
                for name, places in sorted(found.items()) for address, where in places]
        if hits:
            raise StepFailed("still in the program's memory after the %s:\n%s" % (
                after, "\n".join(hits)))

    def finish(self):
        self.quit("secrets")
        errors = self.read("secrets-app.log")
        if "ERROR: AddressSanitizer" in errors or "runtime error:" in errors:
            raise StepFailed("the sanitizers reported a fault (secrets-app.log)")

    def run(self):
        self.step("lab up", self.start_lab)
        self.step("desktop (Xvfb, session bus, keyring)", self.start_desktop)
        self.step("signed in earlier (the session stored)", self.sign_in_stored)
        self.launch("secrets")
        self.step("the machine list", self.list_button)
        self.step("a machine that never comes up", lambda: self.failed_connect("never_up"))
        failed = self.session_secrets(made=False)
        self.step("no session secret left after the failed connect",
                  lambda: self.search_program(failed, "failed connect"))
        closed = self.count(SESSION_CLOSED)
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("disconnect", lambda: self.disconnect("first"))
        # The session holds its keys until its close is done (the machine's answer or the close's
        # time-out), which may come after the product window is back. The transport's "session
        # closed" line is that close's last act, written once the session has let go of its
        # binding key and resume ticket, however long the program still holds the session or its
        # client: a copy found after it is one kept.
        self.step("the session's close done", lambda: self.wait_for(
            "the transport's session closed line", lambda: self.count(SESSION_CLOSED) > closed,
            60))
        session = self.session_secrets()
        self.step("no session secret left after the disconnect",
                  lambda: self.search_program(session, "disconnect"))
        self.step("sign out", self.sign_out)
        everything = dict(session)
        everything.update(pieces("access token", self.access_token, text=True))
        self.step("no secret left after the sign-out",
                  lambda: self.search_program(everything, "sign-out"))
        self.step("quit", self.finish)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    return session_of_use.run_to_end(args, SecretsRun, lambda run: run.run(),
                                     "no secret stayed in the program's memory; logs in %s")


if __name__ == "__main__":
    sys.exit(main())
