#!/usr/bin/env python3
"""The replay program against planted inputs: a copy of a seed corpus with one planted file must
fail its replay, whichever way the input ends the process, with a message that names the planted
file; the same copy without it must pass.

Usage: FuzzReplayTest.py PATH_OF_qv_fuzz_replay [unittest arguments]
(QV_SANITIZED=1 when the program is built with AddressSanitizer and UndefinedBehaviorSanitizer.)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = None
SANITIZED = os.environ.get("QV_SANITIZED") == "1"
# Any real corpus will do: the planted target passes every input but its own.
CORPUS = os.path.join(HERE, "corpus", "trust_record_fuzz")

# (planted text, whether only a sanitizer stops it)
PLANTED = [
    ("planted trap", False),
    ("planted abort", False),
    ("planted fault", False),
    ("planted overflow", True),
    ("planted signed overflow", True),
]


def replay(*args):
    return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=300)


class FuzzReplay(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.corpus = os.path.join(self.tmp, "corpus")
        shutil.copytree(CORPUS, self.corpus)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_corpus_without_planted_input_passes(self):
        run = replay("planted_crash", self.corpus)
        self.assertEqual(run.returncode, 0, run.stderr)
        seeds = len(os.listdir(self.corpus))
        self.assertIn(f"replayed {seeds} seed files", run.stdout)
        self.assertNotIn("failed on", run.stderr)

    def test_planted_input_fails_and_is_named(self):
        for text, needs_sanitizer in PLANTED:
            if needs_sanitizer and not SANITIZED:
                continue
            with self.subTest(text=text):
                planted = os.path.join(self.corpus, text.replace(" ", "-"))
                with open(planted, "w", encoding="utf-8") as f:
                    f.write(text)
                run = replay("planted_crash", self.corpus)
                os.remove(planted)
                self.assertNotEqual(run.returncode, 0, run.stdout)
                self.assertEqual(run.stderr.count("failed on"), 1, run.stderr)
                self.assertIn(f"fuzz replay: planted_crash failed on {planted}\n", run.stderr)

    def test_unknown_target_is_refused_with_the_list(self):
        run = replay("no_such_fuzz", self.corpus)
        self.assertEqual(run.returncode, 2)
        self.assertIn("  uuid_text_fuzz\n", run.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = sys.argv.pop(1)
    unittest.main()
