#!/usr/bin/env python3
"""The tenant's signed trust block, as `quorvane-lab up` hands it out with the machine's
assignment, met by the real program (signed in, started with --connect, on Xvfb and openbox).
The lab's machine holds a certificate issued by the tenant's own issuing CA, which only the
block's anchors lead to, so the program reaches the machine only by verifying the block and
checking the certificate against the anchors it built from it. One case per run:

- signed (what `up` hands out unless told otherwise): the connect reaches its first picture, and
  the program's trust folder ($XDG_DATA_HOME/Quorvane/trust) holds, under the tenant, the lab's
  list as slice.json and each of the lab's anchor records as anchors/<anchor id>-<first 8 bytes of
  the record's SHA-256 in hex>.json, their bytes the lab's (rec and sig in Base64, one line each).
- tampered (`up --trust tampered`, the list changed after it was signed): the connect is refused
  with trust_unverifiable, the log names the list's bad signature, the page tells the person the
  organisation's certificate authorities could not be confirmed, and nothing of the tenant is kept.
- revoked (`up --trust revoked`, the issuing CA that signed the machine's certificate is revoked in
  a well-signed block): the block is kept, but the revoked CA leads nowhere, so the machine's
  certificate is refused with cert_untrusted, the log shows no listed chain for it (one usable root,
  no usable issuer), and the page tells the person the certificate was not accepted.

A screenshot of the screen as the case ends is left in the run's folder (kept on a failure).

  TrustBlockLabTest.py --bin DIR --case signed|tampered|revoked
"""

import base64
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "testing"))
import desktop_run  # noqa: E402
import xserver  # noqa: E402
from desktop_run import LAUNCH, Failure, wait_for  # noqa: E402


def load_journey():
    """scripts/journey, whose screenshot this run takes as its own."""
    path = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "journey")
    loader = importlib.machinery.SourceFileLoader("journey", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("journey", loader))
    loader.exec_module(module)
    return module


journey = load_journey()

ANSWERED = re.compile(r"\[LaunchConnect\] session\.connect -> (.*)")
BANNER = "[UI] banner connect-error shown: "
OFFERS = "[UI] banner connect-error offers "
RED_TEXT = 200  # pixels: a line of text in the pages' error red

CASES = {
    "signed": {"code": None, "kept": True},
    "tampered": {
        "code": "trust_unverifiable",
        "kept": False,
        "log": ["trust slice refused tenant={tenant} reason=bad_signature",
                "assignment refused reason=trust_unverifiable trust list bad_signature"],
        "banner": "Couldn't verify this machine Quorvane couldn't confirm the certificate "
                  "authorities for this machine's organisation are current.",
    },
    "revoked": {
        "code": "cert_untrusted",
        "kept": True,
        "log": ["cert verify failed reason=cert_untrusted detail=not_tenant_anchor "
                "tenant={tenant} roots=1 issuers=0 bridges=0 unusable=0"],
        "banner": "Couldn't verify this connection A certificate on the connection to this "
                  "machine was not accepted.",
    },
}


class TrustRun(desktop_run.Run):
    """desktop_run's run on an Xvfb that keeps its frame buffer in a file, for the screenshot."""

    def xvfb(self, size):
        self.fbdir, self.shots = os.path.join(self.out, "fb"), 0
        os.makedirs(self.fbdir, exist_ok=True)
        _, display = xserver.start_xvfb(lambda argv, **kw: self.start(argv, "xvfb", **kw),
                                        size + "x24", ["-fbdir", self.fbdir])
        if not display:
            raise Failure("Xvfb gave no display")
        return display

    # The screen read from that file, written as a PNG into the run's folder, as the journey's.
    screen = journey.Run.screen
    screenshot = journey.Run.screenshot

    def error_red(self):
        """How many pixels of the screen below its top 130 rows are in the pages' error red."""
        width, height, _ = self.screen()
        return journey.Run.error_text(self, {"x": 0, "y": 0, "w": width, "h": height})


def trust_files(run, tenant):
    """The program's trust folder for the tenant: {relative path: (rec, sig) texts}."""
    folder = os.path.join(run.out, "data", "Quorvane", "trust", tenant)
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            with open(path) as f:
                text = f.read()
            try:
                record = json.loads(text)
            except ValueError:
                record = {}
            found[os.path.relpath(path, folder)] = (record.get("rec"), record.get("sig"), text)
    return found


def anchor_id_of(rec_b64):
    """The anchor id a trust-anchor record carries: its second item (after the type text)."""
    rec = base64.b64decode(rec_b64)
    at = 4 + int.from_bytes(rec[0:4], "big")
    size = int.from_bytes(rec[at:at + 4], "big")
    return rec[at + 4:at + 4 + size].decode()


def anchor_file(rec_b64):
    """Where a trust-anchor record belongs in its tenant's folder: its anchor id and the first 8
    bytes of the record's SHA-256."""
    digest = hashlib.sha256(base64.b64decode(rec_b64)).hexdigest()[:16]
    return "anchors/%s-%s.json" % (anchor_id_of(rec_b64), digest)


def check_kept(run, block, kept):
    """The folder holds exactly the lab's records, each as one trust-file line, when `kept`;
    nothing of the tenant otherwise."""
    files = trust_files(run, block["tenantId"])
    if not kept:
        return ["the refused block was kept: %s" % sorted(files)] if files else []
    want = {"slice.json": (block["slice"]["rec"], block["slice"]["sig"])}
    for anchor in block["anchors"]:
        want[anchor["rec"]] = (anchor["rec"], anchor["sig"])
    failures = []
    for name, (rec, sig, text) in sorted(files.items()):
        if text != '{"rec":"%s","sig":"%s"}\n' % (rec, sig):
            failures.append("%s is not one trust-file line: %r" % (name, text[:120]))
        if name == "slice.json":
            expected = want.pop("slice.json")
        else:
            expected = want.pop(rec, None)
            if expected and name != anchor_file(rec):
                failures.append("%s holds the record that belongs in %s" % (name, anchor_file(rec)))
        if expected != (rec, sig):
            failures.append("%s is not one of the lab's records" % name)
    if want:
        failures.append("the trust folder lacks %d of the lab's records (it holds %s)"
                        % (len(want), sorted(files)))
    return failures


def check_refusal(run, case, tenant, answer):
    if answer.get("ok") is not False or answer.get("code") != case["code"]:
        return ["the connect was answered %s, not refused with %s" % (answer, case["code"])]
    failures = []
    log = run.app_log()
    for line in case["log"]:
        if line.format(tenant=tenant) not in log:
            failures.append("the log does not say: %s" % line.format(tenant=tenant))
    told = wait_for("the page's word of the refusal", lambda: [
        l.split(BANNER, 1)[1] for l in run.app_log().splitlines() if BANNER in l])
    if not told[-1].startswith(case["banner"]):
        failures.append("the page told the person: %s" % told[-1])
    # The banner's title is drawn in the pages' error red, the one red on this screen.
    wait_for("the banner drawn", lambda: OFFERS in run.app_log())
    try:
        wait_for("the banner on the screen", lambda: run.error_red() > RED_TEXT)
    except Failure as e:
        failures.append(str(e))
    return failures


def body(run):
    case = CASES[run.args.case]
    # The signed block is what `up` hands out unless told otherwise.
    chosen = [] if run.args.case == "signed" else ["--trust", run.args.case]
    lab = run.stream_program(lab_options=chosen + ["--race-budget-ms", "30000"] +
                             list(desktop_run.LIGHT_STREAM))
    block = lab.get("trust")
    if not block or block.get("mode") != run.args.case:
        return ["the lab's config names no %s trust block: %s" % (run.args.case, block)]

    def answered():
        if run.app.poll() is not None:
            raise Failure("the program ended (status %s)" % run.app.returncode)
        found = ANSWERED.search(run.app_log())
        return json.loads(found.group(1)) if found else None
    answer = wait_for("the connect's answer", answered, LAUNCH)
    failures = []
    if case["code"] is None:
        if answer.get("ok") is not True:
            failures.append("the connect was refused: %s" % answer)
        else:
            desktop_run.main_window(run)
    else:
        failures += check_refusal(run, case, block["tenantId"], answer)
    failures += check_kept(run, block, case["kept"])
    run.screenshot("screen-" + run.args.case)
    return failures


def arguments(parser):
    parser.add_argument("--case", required=True, choices=sorted(CASES))


if __name__ == "__main__":
    sys.exit(desktop_run.main("quorvane-trust-block-", body,
                              needed=["Xvfb", "openbox", "xdotool", "dbus-daemon",
                                      "gnome-keyring-daemon"],
                              make_run=TrustRun, arguments=arguments))
