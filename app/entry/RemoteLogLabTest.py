#!/usr/bin/env python3
"""The remote log as the real program ships it: the program runs against the lab on a desktop of
its own, signed in with a session stored as an earlier sign-in leaves it, its settings pointing
the log at the lab's log-ingest service (`quorvane-lab logingest`), which takes only the bearer
token the lab's auth service issued for that sign-in. A person's clicks make

  a connect to the first picture -> disconnect -> sign out

and the ingest must see

  while signed in: lines of the program's log carrying the id of the session this connect made,
    the id the rendezvous service bound (the lab machine's "sessionBound" record), every request
    with the signed-in user's token;
  after the sign-out: no request begun after it. That is decided by the program's own lines, in
    the order its log wrote them: every request it begins is a "[RemoteLog] sending N line(s)"
    line, the sign-out an "[Auth] signed out" line written once the session is gone and its
    requests cancelled. What the ingest took must be among the requests begun before that line
    (one in flight at the click may finish after it, or be cancelled), and nothing may be begun
    after the uploader's first turn that finds nobody signed in (its "[RemoteLog] nobody is
    signed in" line). The check waits for that turn, and is made again once the program quit,
    when every request it began is over: never by when the ingest happened to print.

The uploader ships every four to six minutes (the first batch up to five after the start), but
brings its run forward to within 30 seconds once its ring fills past three quarters. The person
here has switched on the verbose remote log and the frame trace (both user settings), so the
session's per-frame lines fill the ring within seconds of the first picture and the batch follows
within a minute or so; the wait still allows for the plain schedule.

  RemoteLogLabTest.py --bin DIR [--out DIR]
"""

import argparse
import importlib.util
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
import lab_session  # noqa: E402
import remote_log_order  # noqa: E402

# The session-of-use run's steps (the lab, the desktop, the page's clicks), as a module.
_spec = importlib.util.spec_from_file_location("session_of_use",
                                               os.path.join(HERE, "SessionOfUseLabTest.py"))
session_of_use = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(session_of_use)
StepFailed = session_of_use.StepFailed

# A filling ring brings the run to within 30 seconds, on a turn of the 30-second ticker; the plain
# schedule (the first batch within five minutes of the start) is the longest the wait allows.
SHIP_WAIT = 420
NOBODY_SIGNED_IN = remote_log_order.NOBODY_SIGNED_IN
REQUEST = re.compile(r"^request (ingest|config) (\d+) (\d+)$")


class RemoteLogRun(session_of_use.SessionOfUse):
    def __init__(self, args):
        super().__init__(args)
        self.access_token = None
        self.bound = None

    def sign_in_stored(self):
        """The session an earlier sign-in left in the keyring; its token is the one the ingest
        takes."""
        record = lab_session.sign_in(self.env, self.config, os.path.join(self.out, "lab.log"))
        self.access_token = record["accessToken"]

    def start_ingest(self):
        """The lab's log-ingest service with the lab's certificate, taking the signed-in user's
        token only; the program's settings point its log there."""
        certs = os.path.dirname(self.lab["caFile"])
        self.spawn([os.path.join(self.bin, "quorvane-lab"), "logingest", "--token",
                    self.access_token, "--certs", certs, "--dir",
                    os.path.join(self.out, "ingest")], "ingest.log")
        found = self.wait_for("the ingest", lambda: re.search(
            r"\(ingest (https://\S+),", self.read("ingest.log")), 60)
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "quorvane", "settings.json")
        with open(path) as f:
            settings = json.load(f)
        settings["quorvane.logIngestUrl"] = found.group(1)
        # Verbose lines for every category, and a line per frame: the ring fills while the
        # session runs, which ships it without waiting for the next scheduled run.
        settings["quorvane.remoteLogVerbose"] = True
        settings["quorvane.frameTrace"] = True
        with open(path, "w") as f:
            json.dump(settings, f)

    def ingest(self):
        """(requests as (kind, status, lines), the GELF lines taken) the ingest printed so far."""
        requests, lines = [], []
        text = self.read("ingest.log")
        for line in text[:text.rfind("\n") + 1].splitlines():
            m = REQUEST.match(line)
            if m:
                requests.append((m.group(1), int(m.group(2)), int(m.group(3))))
            elif line.startswith("{"):
                try:
                    lines.append(json.loads(line))
                except ValueError:
                    pass
        return requests, lines

    def bound_session(self):
        """The id the rendezvous service bound for the connect: the control session's (a
        monitor's head session is bound with its own)."""
        bound = [r["id"] for r in self.records("sessionBound") if "head" not in r]
        if len(bound) != 1:
            raise StepFailed("the lab bound %d control sessions, not one: %s" % (len(bound),
                                                                                bound))
        self.bound = bound[0]

    def lines_of_the_session(self):
        def carried():
            return [j for j in self.ingest()[1] if j.get("_session_id") == self.bound]
        try:
            self.wait_for("lines carrying session %s at the ingest" % self.bound, carried,
                          SHIP_WAIT)
        except StepFailed:
            ids = sorted({j.get("_session_id", "") for j in self.ingest()[1]})
            raise StepFailed("the ingest took no line of session %s; the ids it saw: %s" % (
                self.bound, ids))
        refused = [r for r in self.ingest()[0] if not 200 <= r[1] <= 299]
        if refused:
            raise StepFailed("the ingest refused requests (not the user's token?): %s" % refused)

    def nothing_begun_after_sign_out(self):
        taken = [r[2] for r in self.ingest()[0] if r[0] == "ingest"]
        fault = remote_log_order.fault_after_sign_out(self.app_log(), taken)
        if fault:
            raise StepFailed(fault)

    def sign_out_then_nothing(self):
        said = self.count(NOBODY_SIGNED_IN)
        self.sign_out()
        self.wait_for("the program's sign-out line", lambda: remote_log_order.begun_around_sign_out(
            self.app_log()) is not None, 30)
        self.wait_for("the uploader's turn after the sign-out",
                      lambda: self.count(NOBODY_SIGNED_IN) > said, 120)
        self.nothing_begun_after_sign_out()

    def finish(self):
        self.quit("remotelog")
        self.nothing_begun_after_sign_out()
        errors = self.read("remotelog-app.log")
        if "ERROR: AddressSanitizer" in errors or "runtime error:" in errors:
            raise StepFailed("the sanitizers reported a fault (remotelog-app.log)")

    def run(self):
        self.step("lab up", self.start_lab)
        self.step("desktop (Xvfb, session bus, keyring)", self.start_desktop)
        self.step("signed in earlier (the session stored)", self.sign_in_stored)
        self.step("the log-ingest service, the settings pointing at it", self.start_ingest)
        self.launch("remotelog")
        self.step("the machine list", self.list_button)
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("the session the rendezvous bound", self.bound_session)
        self.step("the session's lines at the ingest", self.lines_of_the_session)
        self.step("disconnect", lambda: self.disconnect("first"))
        self.step("sign out; no request after it", self.sign_out_then_nothing)
        self.step("quit", self.finish)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    return session_of_use.run_to_end(args, RemoteLogRun, lambda run: run.run(),
                                     "the log reached the ingest only while signed in; logs in %s")


if __name__ == "__main__":
    sys.exit(main())
