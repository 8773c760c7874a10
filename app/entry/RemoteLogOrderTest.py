#!/usr/bin/env python3
"""The remote-log lab test's verdict on a sign-out, on the log shapes it must tell apart: the
shape of a batch that went on after the sign-out fails; a request in flight at the sign-out,
finished or cancelled, passes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import remote_log_order  # noqa: E402

SEND = "2026-12-16 10:00:00.000 DEBUG [RemoteLog] sending %d line(s)"
SIGNED_OUT = "2026-12-16 10:00:01.000 NOTICE [Auth] signed out"
STOPPED = "2026-12-16 10:00:01.000 DEBUG [RemoteLog] signed out — upload stopped"
NOBODY = ("2026-12-16 10:00:30.000 DEBUG [RemoteLog] nobody is signed in — nothing is sent until "
          "someone is")


def log(*lines):
    return "\n".join(lines) + "\n"


class SignOutVerdict(unittest.TestCase):
    def test_table(self):
        cases = [
            # (what, program log, ingest's requests' lines, fails)
            ("a batch that went on after the sign-out (the product fault)",
             log(SEND % 124, SIGNED_OUT, SEND % 19, NOBODY), [124, 19], True),
            ("the same, the ingest printing both only after the check began",
             log(SEND % 500, SEND % 124, SIGNED_OUT, SEND % 19, NOBODY), [500, 124, 19], True),
            ("a request in flight at the sign-out that finished after it",
             log(SEND % 500, SEND % 124, SIGNED_OUT, STOPPED, NOBODY), [500, 124], False),
            ("a request in flight at the sign-out, cancelled",
             log(SEND % 500, SEND % 124, SIGNED_OUT, STOPPED, NOBODY), [500], False),
            ("a request checked just before the sign-out, begun with a cancelled stretch",
             log(SEND % 500, SIGNED_OUT, SEND % 19, STOPPED, NOBODY), [500], False),
            ("a request begun after the nobody-signed-in turn",
             log(SEND % 500, SIGNED_OUT, NOBODY, SEND % 3), [500], True),
            ("a request the program never began",
             log(SEND % 500, SIGNED_OUT, NOBODY), [500, 7], True),
            ("no sign-out line", log(SEND % 500, NOBODY), [500], True),
        ]
        for what, text, taken, fails in cases:
            with self.subTest(what):
                fault = remote_log_order.fault_after_sign_out(text, taken)
                self.assertEqual(fault is not None, fails, fault)


if __name__ == "__main__":
    unittest.main()
