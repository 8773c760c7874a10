#!/usr/bin/env python3
"""SSLKEYLOGFILE set in the program's environment, as a shell profile or another tool may leave
it: the real program connects to the lab machine (HTTPS to the account service, the stream over
QUIC) to its first picture, and must write no TLS secret to the file that names, and must say in
its log that the variable was ignored.

  TlsKeyLogLabTest.py --bin DIR"""

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
NOTICE = "[Security] SSLKEYLOGFILE is set; ignored"


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


hostile = load("hostile_machine", os.path.join(HERE, "HostileMachineTest.py"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="quorvane-keylog-")
    xvfb = hostile.start_display()
    failures = []
    lab = None
    try:
        lab = hostile.Lab(args.bin, root, None)
        keylog = os.path.join(root, "tls-secrets.txt")
        # The run ends once the connect answered: by then the account service's HTTPS and the
        # stream's QUIC handshakes have both run.
        failures, _, figures, _ = hostile.run_app(
            args.bin, root, lab, lab.machine, hostile.CONNECT_ANSWER_LIMIT,
            hostile.connect_answered(hostile.CONNECT_ANSWER_LIMIT),
            app_env={"SSLKEYLOGFILE": keylog})
        if figures.get("outcome") != "connected":
            failures.append("the connect did not reach its first picture: %s" % figures)
        if os.path.exists(keylog) and os.path.getsize(keylog) > 0:
            failures.append("TLS secrets were written to SSLKEYLOGFILE (%d bytes)"
                            % os.path.getsize(keylog))
        log = hostile.log_text(os.path.join(root, "home"))
        if log.count(NOTICE) != 1:
            failures.append("the log tells %d times that SSLKEYLOGFILE was ignored"
                            % log.count(NOTICE))
    finally:
        if lab:
            lab.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        print("run folder kept in " + root, file=sys.stderr)
        return 1
    shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
