#!/usr/bin/env python3
"""check-layers on small planted trees: each planted violation fails the check and is named, and
the same tree without it passes. Usage: CheckLayersTest.py [PATH_TO_CHECK_LAYERS]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "check-layers")

# A clean tree: app folders pointing one way, a test reaching anywhere in app/.
CLEAN = {
    "app/stream/Session.h": '#include "platform/core/Clock.h"\n',
    "app/channels/Input.h": '#include "app/stream/Session.h"\n',
    "app/stream/view/View.h": '#include "app/channels/Input.h"\n#include "app/stream/Session.h"\n',
    "app/stream/SessionTest.cpp": '#include "app/channels/Input.h"\n',
    "platform/core/Clock.h": "\n",
}

# Each case: files added to the clean tree, and words the failure must name.
CASES = [
    ("two app folders including each other",
     {"app/stream/Session.cpp": '#include "app/channels/Input.h"\n'},
     ["app folders in a loop", "app/stream", "app/channels", "app/stream/Session.cpp:1"]),
    ("a loop through three folders",
     {"app/account/Flow.h": '#include "app/channels/Input.h"\n',
      "app/stream/Sink.h": '\n#include "app/account/Flow.h"\n'},
     ["app folders in a loop", "app/account", "app/stream/Sink.h:2"]),
    ("platform reaching into app",
     {"platform/core/Bad.h": '#include "app/stream/Session.h"\n'},
     ["platform/core/Bad.h:1", "never reaches into app/"]),
]


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        plant(root, files)
        done = subprocess.run([CHECK, root], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    code, out = run(CLEAN)
    if code != 0:
        failures.append("the clean tree failed:\n" + out)
    for name, extra, words in CASES:
        code, out = run({**CLEAN, **extra})
        missing = [w for w in words if w not in out]
        if code == 0 or missing:
            failures.append(f"{name}: exit {code}, missing {missing}:\n{out}")
    for f in failures:
        print("FAIL", f)
    passed = len(CASES) + 1 - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
