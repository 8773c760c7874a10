#!/usr/bin/env python3
"""The session's path moves under a live stream: the real program against the lab (`up --failover`,
whose direct paths the lab switches mid-session through POST /lab/machine), one session, as a
person would meet each move on a bad network:

  the direct path dies -> the session fails over to its standby relay -> the path comes back ->
  the relayed session upgrades to it -> the client's port changes (a NAT rebinding) -> the
  machine's QUIC connection migrates to it -> the machine dies and comes back -> the session is
  renewed with its resume ticket -> the machine ends the session in order (it closes with
  "host_left") -> the program hears that the machine left and connects again, to a new session
  (a machine that left is not renewed) -> the person disconnects: the machine hears the
  program's close, "client_left" -> a second session starts on the relay alone (the machine
  offers no direct path) -> the machine offers it mid-session -> the session upgrades to it

After each move the picture goes on (pictures acknowledged after the move, the stream window
colourful), the program says the path it is now on, and the lab machine's record shows the move
from its side: the session carried on over the relayed connection, the connection migrated to the
direct path and then to the client's new address, the renewed session opened with the old
session's ticket, and the close of each end reached the other with its code. No move but the
machine's own close may end the session or make the program reconnect by itself.

  PathMovesLabTest.py --bin DIR [--out DIR]
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "testing"))
import SessionOfUseLabTest as use  # noqa: E402

StepFailed = use.StepFailed
FAILED_OVER = "[StreamManager] the session moved to its standby connection"
PATH_NOW = "[StreamManager] the session's path is now "
RECONNECT = "[StreamManager] Reconnect attempt "
PEER_CLOSED = "[BrokerClient] event peer_closed reason=host_left"
# The first upgrade attempt comes 10 s after the failover; a loaded machine may need a second.
UPGRADE_WAIT = 120


class PathMoves(use.SessionOfUse):
    def lab_args(self):
        return ["--failover"]

    def acks(self):
        return len(self.records("frameAck"))

    def picture_goes_on(self, what):
        """Pictures acknowledged from now on, and the stream window still shows the picture."""
        acks = self.acks()
        self.wait_for("pictures acknowledged after " + what, lambda: self.acks() > acks + 30, 60)
        self.stream = self.wait_for("the stream window", lambda: self.window(use.STREAM_TITLE), 30)
        self.wait_for("the picture after " + what, lambda: self.colourful(self.stream), 60)
        self.screenshot("after-" + what.replace(" ", "-"))

    def path_now(self):
        """The path the program last said its session is on; empty before it said one."""
        line = self.last_line(PATH_NOW)
        return line[line.index(PATH_NOW) + len(PATH_NOW):].split(" ")[0] if line else ""

    def program_path(self, path, timeout=60):
        self.wait_for("the program on its %s path" % path, lambda: self.path_now() == path,
                      timeout)

    def kept_the_session(self, reconnects, ended):
        if self.count(RECONNECT) > reconnects:
            raise StepFailed("the program reconnected: %s" % self.last_line(RECONNECT))
        if self.count(use.ENDED) > ended:
            raise StepFailed("the session was said to have ended: %s" % self.last_line(use.ENDED))

    def fail_over(self):
        if "via direct" not in self.last_line("[StreamManager] broker session established via"):
            raise StepFailed("the session did not begin direct: %s" % self.last_line(
                "[StreamManager] broker session established via"))
        before = (self.count(RECONNECT), self.count(use.ENDED))
        carried = len(self.records("sessionCarried"))
        self.machine(path="cut")
        self.wait_for("the program's failover", lambda: self.count(FAILED_OVER) > 0, 120)
        moved = self.wait_for("the machine carrying the session on its relayed connection",
                              lambda: self.records("sessionCarried")[carried:], 60)
        if moved[-1].get("path") != "relay":
            raise StepFailed("the machine carried the session on %s" % moved[-1])
        self.program_path("relay-udp")
        self.picture_goes_on("the failover")
        self.kept_the_session(*before)

    def upgrade(self):
        before = (self.count(RECONNECT), self.count(use.ENDED))
        migrated = len(self.records("migrated"))
        self.machine(path="whole")
        moves = self.wait_for("the machine's connection migrating to the direct path", lambda: [
            r for r in self.records("migrated")[migrated:] if r.get("path") == "direct"],
            UPGRADE_WAIT)
        self.direct_address = moves[-1]["to"]
        self.program_path("direct")
        if self.count("[BrokerClient] event path_upgraded reason=direct") == 0:
            raise StepFailed("the transport reported no upgrade to the program")
        self.picture_goes_on("the upgrade")
        self.kept_the_session(*before)

    def rebind(self):
        before = (self.count(RECONNECT), self.count(use.ENDED))
        migrated = len(self.records("migrated"))
        self.machine(path="rebind")
        moves = self.wait_for("the machine's connection migrating to the client's new port",
                              lambda: self.records("migrated")[migrated:], 60)
        if moves[-1].get("path") != "direct" or moves[-1].get("to") == self.direct_address:
            raise StepFailed("the machine's connection moved to %s, not to a new direct address "
                             "(was %s)" % (moves[-1], self.direct_address))
        self.picture_goes_on("the rebinding")
        if self.path_now() != "direct":
            raise StepFailed("the program left the direct path: %s" % self.last_line(PATH_NOW))
        self.kept_the_session(*before)

    def renew(self, *states):
        before = self.count(RECONNECT)
        bound = [r for r in self.records("sessionBound") if "head" not in r]
        resumed = len(self.records("sessionResumed"))
        for state in states:
            self.machine(state=state)
        renewal = self.wait_for("the session renewed at the lab", lambda: self.records(
            "sessionResumed")[resumed:], 120)
        if renewal[0].get("from") != bound[-1].get("id"):
            raise StepFailed("the renewal resumed %s, not the session %s" % (
                renewal[0], bound[-1].get("id")))
        self.picture_goes_on("the renewal " + states[0])
        if self.count(RECONNECT) > before:
            raise StepFailed("the program reconnected instead: %s" % self.last_line(RECONNECT))

    def peer_close(self):
        closes, reconnects = self.count(PEER_CLOSED), self.count(RECONNECT)
        bound = len([r for r in self.records("sessionBound") if "head" not in r])
        resumed = len(self.records("sessionResumed"))
        self.machine(state="restarting")
        self.wait_for("the program hearing the machine leave", lambda: self.count(
            PEER_CLOSED) > closes, 60)
        self.wait_for("the program connecting again", lambda: self.count(RECONNECT) > reconnects,
                      60)
        self.wait_for("the machine's new session", lambda: len([r for r in self.records(
            "sessionBound") if "head" not in r]) > bound, 60)
        self.picture_goes_on("the machine's close")
        if len(self.records("sessionResumed")) > resumed:
            raise StepFailed("the program renewed the session the machine had left: %s" %
                             self.records("sessionResumed")[-1])

    def disconnect_heard(self):
        closed = len(self.records("clientClosed"))
        self.disconnect("after-moves")
        codes = self.wait_for("the machine hearing the program's close", lambda: [
            r.get("code") for r in self.records("clientClosed")[closed:]], 30)
        if "client_left" not in codes:
            raise StepFailed("the machine heard the program close with %s" % codes)

    def relay_then_direct(self):
        migrated = len(self.records("migrated"))
        self.machine(direct=False)
        try:
            self.connect("relay-first", relay=True)
        finally:
            self.machine(direct=True)
        session = [r for r in self.records("sessionBound") if "head" not in r][-1]["id"]
        self.wait_for("the machine's connection migrating from the relay to the direct path",
                      lambda: [r for r in self.records("migrated")[migrated:]
                               if r.get("id") == session and r.get("path") == "direct"],
                      UPGRADE_WAIT)
        self.program_path("direct")
        self.picture_goes_on("the upgrade from the relay")

    def use(self):
        self.begin()
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("the direct path dies: failover to the standby relay", self.fail_over)
        self.step("the path comes back: the relayed session upgrades to it", self.upgrade)
        self.step("the client's port changes: the connection migrates", self.rebind)
        self.step("the machine dies and comes back: renewal with the resume ticket",
                  lambda: self.renew("killed", "up"))
        self.step("the machine ends the session in order: the program hears it and connects "
                  "again", self.peer_close)
        self.step("disconnect: the machine hears the program leave", self.disconnect_heard)
        self.step("a session begun on the relay upgrades to the direct path once offered",
                  self.relay_then_direct)
        self.step("disconnect", lambda: self.disconnect("relay-first"))
        self.step("quit", self.finish)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    args = parser.parse_args()
    return use.run_to_end(args, PathMoves, lambda run: run.use(),
                          "path moves succeeded; screenshots and logs in %s")


if __name__ == "__main__":
    sys.exit(main())
