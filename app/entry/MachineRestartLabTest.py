#!/usr/bin/env python3
"""A machine whose session restarts under a live stream: the real program against the lab
(scripts/journey's desktop: Xvfb, a session bus with a throw-away keyring, xdotool), streaming,
while the lab kills its machine and brings it straight back (POST /lab/machine). The transport
renews the session through its resume ticket and meets the machine's new session: the program's
first message there is the hello, the machine records no protocol violation, and the stream goes
on over the renewed link (pictures acknowledged after the machine's new hello) without a reconnect
of its own. The machine goes down while pictures flow and the pointer keeps moving over the stream
window until the renewal, so the program holds input queued while the link is down: the hello
must still come ahead of it. Then the machine restarts a second time in the same run, with the
same outcome.

  MachineRestartLabTest.py --bin DIR [--out DIR]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "testing"))
import SessionOfUseLabTest as use  # noqa: E402

StepFailed = use.StepFailed
RESTORED = "[StreamManager] path restored \u2014 re-announcing monitors and DPI to the new host session"
RECONNECT = "[StreamManager] Reconnect attempt "


class MachineRestart(use.SessionOfUse):
    def machine_records(self):
        out = []
        for line in self.read("record.jsonl").splitlines():
            try:
                out.append(use.json.loads(line))
            except ValueError:
                pass  # a line being written
        return out

    def sessions_bound(self):
        return [r for r in self.machine_records()
                if r.get("kind") == "sessionBound" and "head" not in r]

    def first_message_of_last_session(self):
        """The kind of the first message the machine received on the session bound last; none
        before one came."""
        first = None
        for r in self.machine_records():
            if r.get("kind") == "sessionBound" and "head" not in r:
                first = None
            elif first is None and "type" in r:
                first = r.get("kind")
        return first

    def moves_since_last_session(self):
        """Pointer moves the machine took on the session bound last."""
        moves = 0
        for r in self.machine_records():
            if r.get("kind") == "sessionBound" and "head" not in r:
                moves = 0
            elif r.get("kind") == "input":
                moves += sum(1 for rec in r.get("records", []) if rec[0] == 1)
        return moves

    def restart(self):
        self.stream = self.wait_for("the stream window", lambda: self.window(use.STREAM_TITLE), 30)
        # Pictures flow when the machine goes: some acknowledged since the last look.
        hellos = len(self.records("hello"))
        acks = self.acknowledged_since(hellos)
        self.wait_for("pictures flowing before the restart", lambda: (
            self.acknowledged_since(hellos) > acks), 60)
        bound = len(self.sessions_bound())
        restored, reconnects = self.count(RESTORED), self.count(RECONNECT)
        self.machine(state="killed")
        self.machine(state="up")
        # The pointer goes on moving over the stream window until the renewal: what the program
        # sends meanwhile waits in its queue for the renewed link.
        spots = [(self.stream["x"] + self.stream["w"] // 3, self.stream["y"] + self.stream["h"] // 3),
                 (self.stream["x"] + self.stream["w"] // 2, self.stream["y"] + self.stream["h"] // 2)]
        moved = [0]

        def renewed():
            if len(self.sessions_bound()) > bound:
                return True
            moved[0] += 1
            self.xdo("mousemove", *spots[moved[0] % 2])
            return False
        self.wait_for("the session renewed at the machine", renewed, 120)
        first = self.wait_for("the renewed session's first message",
                              self.first_message_of_last_session, 120)
        if first != "hello":
            raise StepFailed("the renewed session's first message was %s, not the hello (%s)"
                             % (first, self.records("violation")))
        self.wait_for("pictures acknowledged on the renewed session", lambda: (
            self.acknowledged_since(hellos + 1) > 0), 120)
        self.wait_for("the program's word of the restored path", lambda: self.count(
            RESTORED) > restored, 60)
        failures = []
        if self.records("violation"):
            failures.append("the machine recorded %s" % self.records("violation"))
        if self.count(RECONNECT) > reconnects:
            failures.append("the program reconnected instead: %s" % self.last_line(RECONNECT))
        if self.count("broke the stream protocol"):
            failures.append(self.last_line("broke the stream protocol"))
        # The input of the outage, or the pointer's next moves, reach the renewed session.
        self.xdo("mousemove", *spots[0])
        self.xdo("mousemove", *spots[1])
        try:
            self.wait_for("pointer moves on the renewed session", self.moves_since_last_session,
                          60)
        except StepFailed:
            failures.append("no pointer move reached the renewed session")
        if failures:
            raise StepFailed("; ".join(failures))
        self.stream = self.wait_for("the stream window", lambda: self.window(use.STREAM_TITLE), 30)
        self.wait_for("the picture", lambda: self.colourful(self.stream), 60)
        self.screenshot("after-restart")

    def use(self):
        self.begin()
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("the machine restarts: the renewed link opens with the hello", self.restart)
        self.step("the machine restarts again: the hello again", self.restart)
        self.step("disconnect", lambda: self.disconnect("after-restart"))
        self.step("quit", self.finish)


def main():
    return use.main_of(__doc__, MachineRestart, lambda run, args: run.use(),
                       "machine restart succeeded; screenshots and logs in %s")


if __name__ == "__main__":
    sys.exit(main())
