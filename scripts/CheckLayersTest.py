#!/usr/bin/env python3
"""check-layers on small planted trees: each planted violation fails the check and is named, and
the same tree without it passes. Usage: CheckLayersTest.py [PATH_TO_CHECK_LAYERS]"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "check-layers")

# A clean tree: app folders pointing one way (the stream's role folders in their order), a test
# reaching anywhere in app/.
CLEAN = {
    "app/stream/session/Session.h": '#include "platform/core/Clock.h"\n'
                                    '#include "app/stream/link/Link.h"\n',
    "app/stream/link/Link.h": '#include "wire/Message.h"\n',
    "app/stream/link/LinkTest.cpp": '#include "app/stream/session/Session.h"\n',
    "app/stream/media/Frames.h": '#include "app/stream/link/Link.h"\n',
    "wire/Message.h": '#include "platform/core/Clock.h"\n',
    "lab/Machine.h": '#include "wire/Message.h"\n',
    "app/stream/testing/FakeLink.h": '#include "app/stream/link/Link.h"\n',
    "app/stream/CMakeLists.txt": "\n",
    "app/channels/Input.h": '#include "app/stream/session/Session.h"\n',
    "app/stream/view/View.h": '#include "app/channels/Input.h"\n'
                              '#include "app/stream/session/Session.h"\n',
    "app/stream/session/SessionTest.cpp": '#include "app/channels/Input.h"\n',
    "platform/core/Clock.h": "\n",
}

# Each case: files added to the clean tree, and words the failure must name.
CASES = [
    ("two app folders including each other",
     {"app/stream/session/Session.cpp": '#include "app/channels/Input.h"\n'},
     ["app folders in a loop", "app/stream/session", "app/channels",
      "app/stream/session/Session.cpp:1"]),
    ("a loop through three folders",
     {"app/account/Flow.h": '#include "app/channels/Input.h"\n',
      "app/stream/session/Sink.h": '\n#include "app/account/Flow.h"\n'},
     ["app folders in a loop", "app/account", "app/stream/session/Sink.h:2"]),
    ("platform reaching into app",
     {"platform/core/Bad.h": '#include "app/stream/session/Session.h"\n'},
     ["platform/core/Bad.h:1", "never reaches into app/"]),
    ("two of the stream's folders including each other",
     {"app/stream/link/Route.cpp": '#include "app/stream/media/Frames.h"\n'},
     ["app folders in a loop", "app/stream/link", "app/stream/media",
      "app/stream/link/Route.cpp:1"]),
    ("the message formats reaching up into the program",
     {"wire/Message.cpp": '#include "app/stream/link/Link.h"\n'},
     ["wire/Message.cpp:1", "never reaches into app/"]),
    ("the message formats reaching up into the lab",
     {"wire/Cut.h": '#include "lab/Machine.h"\n'},
     ["wire/Cut.h:1", "the lab is for tests"]),
    ("a stream folder reaching up without a loop",
     {"app/stream/media/Frames.cpp": '#include "app/stream/session/Session.h"\n'},
     ["app/stream/media/Frames.cpp:1", "includes app/stream/session/", "sits below"]),
    ("a source left in the stream folder itself",
     {"app/stream/Loose.cpp": '#include "app/stream/link/Link.h"\n'},
     ["app/stream/Loose.cpp", "belongs in one of its folders"]),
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
