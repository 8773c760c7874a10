#!/usr/bin/env python3
"""The remote log as the real program ships it against a plain `quorvane-lab up`: nothing in the
program's settings names a log service, so it ships to the log ingest the lab's config names and
asks the lab's update service for its log configuration, as it learns the lab's other services.
It runs on a desktop of its own, signed in with a session stored as an earlier sign-in leaves it;
the lab's services take only the bearer tokens its auth service issued. The service's operators
(this test, through the lab's control route) answer the log configuration with the frame trace's
category at level 2, and have the ingest refuse with 503 and a Retry-After until the program has
spooled. A person's clicks make

  a connect to the first picture -> disconnect -> sign out -> quit

and the lab's ingest record (its file, one request a line) must show

  the configuration: asked with the user's token and "Accept: application/json", and asked again
    no sooner than the answer's "retryAfter";
  back-off: after each refusal, no request before its Retry-After is over;
  the spool: ring lines the program put on disk while the ingest refused (the spool files seen
    then) arrive once it takes them again, and those files are gone; at the end the spool holds
    no more than what the quit put there;
  the batches: gzip members with the fixed header, "application/x-ndjson", at most 500 ring
    lines and 60,000 bytes, every line a GELF line with this installation's id, the loss report
    (when there is one) as "RemoteLog"'s;
  the session: lines carrying the id the rendezvous service bound for this connect (the lab
    machine's "sessionBound" record), frame trace lines among them, which only the lab's
    configuration lets through;
  after the sign-out: no request begun after it. That is decided by the program's own lines, in
    the order its log wrote them: every request it begins is a "[RemoteLog] sending N line(s)"
    line, the sign-out an "[Auth] signed out" line written once the session is gone and its
    requests cancelled. What the ingest took must be among the requests begun before that line
    (one in flight at the click may finish after it, or be cancelled), and nothing may be begun
    after the uploader's first turn that finds nobody signed in (its "[RemoteLog] nobody is
    signed in" line). The check waits for that turn, and is made again once the program quit,
    when every request it began is over: never by when the ingest happened to print.

The uploader ships every four to six minutes (the first batch up to five after the start), but
brings its run forward to within 30 seconds once its ring fills past three quarters; the frame
trace (a user setting) fills it within seconds of the first picture once the configuration lets
its lines in. Every wait is for the record or the folder to show its condition; the limits allow
for the plain schedule.

  RemoteLogLabTest.py --bin DIR [--out DIR]
"""

import argparse
import glob
import importlib.util
import json
import os
import shutil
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
# What the lab's log services answer: the frame trace's verbose lines let through, the next
# request for the configuration a minute later; the ingest busy with a Retry-After (enough
# refusals for any run; the test takes them back once the program has spooled).
RETRY_AFTER = 45
CONFIG = {"categories": {"FrameTrace": 2}, "retryAfter": 60}
REFUSALS = [{"status": 503, "retryAfter": str(RETRY_AFTER)}] * 100
# The record's times and the program's clock are read at different moments of one exchange.
SLACK = 1.0
# A gzip member's first ten bytes as the program writes them: DEFLATE, no flags, no time, no extra
# flags, operating system unknown.
GZIP_HEADER = "1f8b08000000000000ff"


class RemoteLogRun(session_of_use.SessionOfUse):
    def __init__(self, args):
        super().__init__(args)
        self.bound = None
        self.spooled = {}  # spool file name -> its GELF lines, as seen while the ingest refused

    # ---- the lab's log services ----

    def lab_logs(self):
        """The lab names its log services in its config, and nothing in the program's settings
        names another; the operators' answers are set."""
        logs = self.lab.get("logs") or {}
        if not all(logs.get(k) for k in ("ingest", "config", "record")):
            raise StepFailed("the lab's config names no log services: %s" % logs)
        if not logs["config"].startswith(self.lab["updates"]["base"] + "/"):
            raise StepFailed("the log configuration %s is not the update service's %s" % (
                logs["config"], self.lab["updates"]["base"]))
        if "quorvane.logIngestUrl" in self.settings():
            raise StepFailed("the program's settings name an ingest of their own")
        self.script_logs({"config": CONFIG, "ingest": REFUSALS})

    def script_logs(self, answers):
        status, _ = self.lab_call("POST", "/lab/logs", answers)
        if status != 204:
            raise StepFailed("the lab did not take the log services' answers (%s)" % status)

    def settings(self):
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "quorvane", "settings.json")) as f:
            return json.load(f)

    def start_desktop(self):
        super().start_desktop()
        # A line per frame (a user setting): the configuration decides whether they ship.
        path = os.path.join(self.env["XDG_CONFIG_HOME"], "quorvane", "settings.json")
        settings = self.settings()
        settings["quorvane.frameTrace"] = True
        with open(path, "w") as f:
            json.dump(settings, f)

    def sign_in_stored(self):
        """The session an earlier sign-in left in the keyring."""
        lab_session.sign_in(self.env, self.config, os.path.join(self.out, "lab.log"))

    def log_record(self, role):
        """The requests of `role` ("ingest" or "config") the lab's record holds, in order."""
        try:
            text = open(self.lab["logs"]["record"], errors="replace").read()
        except OSError:
            return []
        out = []
        for line in text[:text.rfind("\n") + 1].splitlines():
            item = json.loads(line)
            if item.get("role") == role:
                out.append(item)
        return out

    def accepted(self):
        return [r for r in self.log_record("ingest") if 200 <= r["status"] <= 299]

    def ingest_lines(self):
        return [line for r in self.accepted() for line in r["lines"]]

    def stop_all(self):
        # The lab's folder goes with it: its record is kept beside the run's other logs.
        try:
            shutil.copy(self.lab["logs"]["record"], os.path.join(self.out, "ingest.jsonl"))
        except (AttributeError, KeyError, OSError):
            pass
        super().stop_all()

    # ---- the program's spool ----

    def spool_dir(self):
        found = glob.glob(os.path.join(self.env["XDG_STATE_HOME"], "**", "Spool"), recursive=True)
        return found[0] if found else None

    def spool_files(self):
        folder = self.spool_dir()
        return sorted(n for n in os.listdir(folder) if n.endswith(".gelf")) if folder else []

    def take_spooled(self):
        """The spool files there now, with their lines (one being sent meanwhile is skipped)."""
        for name in self.spool_files():
            if name in self.spooled:
                continue
            try:
                with open(os.path.join(self.spool_dir(), name)) as f:
                    text = f.read()
            except OSError:
                continue
            self.spooled[name] = [json.loads(l) for l in text.splitlines() if l]
        return self.spooled

    # ---- steps ----

    def configuration_asked(self):
        asked = self.wait_for("the log configuration asked of the lab", lambda: [
            r for r in self.log_record("config") if r["status"] == 200], 120)
        if not asked[0]["authorized"] or asked[0]["accept"] != "application/json":
            raise StepFailed("the configuration request was not the user's JSON request: %s" %
                             asked[0])

    def bound_session(self):
        """The id the rendezvous service bound for the connect: the control session's (a
        monitor's head session is bound with its own)."""
        bound = [r["id"] for r in self.records("sessionBound") if "head" not in r]
        if len(bound) != 1:
            raise StepFailed("the lab bound %d control sessions, not one: %s" % (len(bound),
                                                                                bound))
        self.bound = bound[0]

    def refused_then_spooled(self):
        """The ingest's refusal leaves the filling ring no way out but the spool."""
        self.wait_for("a refusal at the ingest", lambda: [
            r for r in self.log_record("ingest") if r["status"] == 503], SHIP_WAIT)
        self.wait_for("the ring in the spool", lambda: any(self.take_spooled().values()),
                      SHIP_WAIT)

    def spool_sent(self):
        """Once the ingest takes lines again, the spooled lines arrive and their files go."""
        self.script_logs({"ingest": []})

        def arrived():
            taken = {(j.get("timestamp"), j.get("short_message")) for j in self.ingest_lines()}
            missing = [name for name, lines in self.spooled.items() if any(
                (j.get("timestamp"), j.get("short_message")) not in taken for j in lines)]
            folder = self.spool_dir()
            left = [n for n in self.spooled if os.path.exists(os.path.join(folder, n)) or
                    os.path.exists(os.path.join(folder, n + ".sending"))]
            return not missing and not left
        try:
            self.wait_for("the spooled lines at the ingest, their files gone", arrived, SHIP_WAIT)
        except StepFailed:
            raise StepFailed("spooled %s, still in the folder %s" % (
                sorted(self.spooled), self.spool_files()))

    def backed_off(self):
        """No request while a refusal's Retry-After runs."""
        ingests = self.log_record("ingest")
        refusals = 0
        for before, after in zip(ingests, ingests[1:]):
            if before["status"] != 503:
                continue
            refusals += 1
            if after["at"] - before["at"] < RETRY_AFTER - SLACK:
                raise StepFailed("a request %.1f s after a refusal with Retry-After %d" % (
                    after["at"] - before["at"], RETRY_AFTER))
        if not refusals:
            raise StepFailed("no request followed a refusal")

    def configuration_followed(self):
        """The answer's "retryAfter" sets when the configuration is asked again."""
        asked = self.wait_for("the configuration asked again", lambda: (
            lambda r: r if len(r) >= 2 else None)(self.log_record("config")), 180)
        for before, after in zip(asked, asked[1:]):
            if after["at"] - before["at"] < CONFIG["retryAfter"] - SLACK:
                raise StepFailed("the configuration asked again after %.1f s, not %d" % (
                    after["at"] - before["at"], CONFIG["retryAfter"]))

    def batches_in_format(self):
        install_id = self.settings().get("quorvane.update.installId")
        accepted = self.accepted()
        if not install_id or not accepted:
            raise StepFailed("no installation id (%s) or no batch taken" % install_id)
        for r in accepted:
            fault = batch_fault(r, install_id)
            if fault:
                raise StepFailed("a batch of %d line(s): %s" % (len(r["lines"]), fault))

    def lines_of_the_session(self):
        def carried():
            return [j for j in self.ingest_lines() if j.get("_session_id") == self.bound]
        try:
            lines = self.wait_for("lines carrying session %s at the ingest" % self.bound,
                                  carried, SHIP_WAIT)
        except StepFailed:
            ids = sorted({j.get("_session_id", "") for j in self.ingest_lines()})
            raise StepFailed("the ingest took no line of session %s; the ids it saw: %s" % (
                self.bound, ids))
        if not any(j.get("_source") == "FrameTrace" for j in lines):
            raise StepFailed("no frame trace line of the session: the configuration did not "
                             "reach the program")
        refused = [r["status"] for r in self.log_record("ingest") + self.log_record("config")
                   if r["status"] not in (200, 202, 503)]
        if refused:
            raise StepFailed("the lab refused requests (not the user's token?): %s" % refused)

    def nothing_begun_after_sign_out(self):
        taken = [len(r["lines"]) for r in self.accepted()]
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
        # Lines spooled after the drain (the ring at the disconnect, on a slow machine) wait there
        # for a later launch once nobody is signed in: kept, not lost. The quit adds one file.
        waiting = set(self.spool_files())
        self.quit("remotelog")
        self.nothing_begun_after_sign_out()
        left = self.spool_files()
        if set(left) & set(self.spooled) or len(set(left) - waiting) > 1:
            raise StepFailed("the spool holds %s after the quit, %s before it (the quit adds one "
                             "file at most)" % (left, sorted(waiting)))
        errors = self.read("remotelog-app.log")
        if "ERROR: AddressSanitizer" in errors or "runtime error:" in errors:
            raise StepFailed("the sanitizers reported a fault (remotelog-app.log)")

    def run(self):
        self.step("lab up", self.start_lab)
        self.step("desktop (Xvfb, session bus, keyring)", self.start_desktop)
        self.step("signed in earlier (the session stored)", self.sign_in_stored)
        self.step("the lab's log services: configuration and a busy ingest", self.lab_logs)
        self.launch("remotelog")
        self.step("the log configuration asked of the lab", self.configuration_asked)
        self.step("the machine list", self.list_button)
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("the session the rendezvous bound", self.bound_session)
        self.step("the ingest refuses; the ring goes to the spool", self.refused_then_spooled)
        self.step("disconnect", lambda: self.disconnect("first"))
        self.step("the ingest takes again; the spool is sent", self.spool_sent)
        self.step("the session's lines at the ingest", self.lines_of_the_session)
        self.step("no request inside a Retry-After", self.backed_off)
        self.step("the configuration asked again after its retryAfter",
                  self.configuration_followed)
        self.step("every batch in the ingest's format", self.batches_in_format)
        self.step("sign out; no request after it", self.sign_out_then_nothing)
        self.step("quit; the spool holds the quit's lines at most", self.finish)


def batch_fault(request, install_id):
    """What is wrong with a batch the ingest took, or None."""
    if request["contentType"] != "application/x-ndjson" or request["contentEncoding"] != "gzip":
        return "sent as %s, %s" % (request["contentType"], request["contentEncoding"])
    if request["gzipHeader"] != GZIP_HEADER:
        return "the gzip header is %s" % request["gzipHeader"]
    lines = request["lines"]
    ring = [j for j in lines if "_dropped" not in j]
    if len(ring) > 500 or (request["bodyBytes"] > 60000 and len(ring) > 1):
        return "%d ring lines in %d bytes" % (len(ring), request["bodyBytes"])
    for j in lines:
        fault = gelf_fault(j, install_id)
        if fault:
            return "%s in %s" % (fault, json.dumps(j)[:300])
    return None


def gelf_fault(j, install_id):
    if not isinstance(j, dict):
        return "not a JSON object"
    fixed = {"version": "1.1", "host": install_id, "_install_id": install_id,
             "_app": "quorvane-stream", "_platform": "Linux"}
    for key, want in fixed.items():
        if j.get(key) != want:
            return "%s is %r, not %r" % (key, j.get(key), want)
    if j.get("level") not in (3, 4, 5, 6, 7) or not isinstance(j.get("timestamp"), (int, float)):
        return "level or timestamp"
    if not isinstance(j.get("short_message"), str) or len(j["short_message"]) > 2048:
        return "short_message"
    if not j.get("_source") or not j.get("_component") or not j.get("_client_version"):
        return "no source, component or client version"
    if "_dropped" in j and (j["_source"], j["_component"]) != ("RemoteLog", "Client"):
        return "a loss report that is not RemoteLog's"
    crossed = {"FrameTrace": "FrameTrace", "BrokerClient": "ClientConnect", "Shell": "ClientUI"}
    if j["_source"] in crossed and j["_component"] != crossed[j["_source"]]:
        return "category %s for %s" % (j["_component"], j["_source"])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    return session_of_use.run_to_end(args, RemoteLogRun, lambda run: run.run(),
                                     "the log reached the lab's ingest as configured, only while signed in; logs in %s")


if __name__ == "__main__":
    sys.exit(main())
