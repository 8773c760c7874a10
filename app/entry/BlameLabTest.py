#!/usr/bin/env python3
"""One truth about a failed connect: the real program against the lab (scripts/journey's desktop:
Xvfb, a session bus with a throw-away keyring, xdotool), signed in, makes ten connects while the
lab's services are paused (every request held until the program gives up; the rendezvous and the
STUN server still answer) and then ten with the lab killed (nothing listens on its ports). The
device's network is fine throughout, so every one of these failures must be put on the service,
each time the same, and the banners the page shows beside it must not put it on another party
(the device's network warning in amber beside the service's error).

Between the two, the service back: a connect reaches its picture, the banner naming the service
that the paused connects brought is gone, and no failure's banner comes back. Then the lab is
killed under that live stream: while the session is being brought back, the reconnect pill's words
(the program logs each change of them) name the service, never the machine nor this device; the
person cancels with Escape.

The party a failure is put on is read from the code the program logs with it; the banners from the
network-health lines the program logs as it pushes each change to the page, and from the screen.
Each failure's screen is kept as <case>-<n>.png in --evidence when given.

With --after-session-of-use the connects close a whole session of use (SessionOfUseLabTest.py)
on its lab and program, after its last disconnect, instead of a run of their own that starts with
the machine's power-on.

  BlameLabTest.py --bin DIR [--out DIR] [--evidence DIR] [--connects N] [--cases paused,killed]
                  [--after-session-of-use]
"""

import argparse
import os
import re
import shutil
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import SessionOfUseLabTest as use  # noqa: E402

StepFailed = use.StepFailed
FAILED_LINE = re.compile(r"\[Session\] connect failed for \S+ at stage (\S+) code=(\S*)")
HEALTH_STATE = "[NetHealth] state="
SERVICE_REFUSES = "[NetHealth] the network is fine; the service refuses:"
SERVICE_ANSWERS = "[NetHealth] the service answers again"
ERROR_SHOWN = "[UI] banner connect-error shown:"
ERROR_CLEARED = "[UI] banner connect-error cleared"
FAILURE_BANNERS = ("[UI] banner connect-error shown", "[UI] banner list-error shown",
                   "[UI] banner network shown")
# The words the reconnect pill draws, as the program tells them each time they change.
PILL = "[Overlay] reconnect pill shows: "
# The titles the pill gives the machine and this device while the session is being brought back.
MACHINE_WORDS = "reach the machine"
SERVICE_TITLE = "Quorvane isn't answering"
DEVICE_WORDS = ("This device's network", "This device is offline")
# The party each code's surface names to the person.
PARTY_OF_CODE = {
    "device_network": "device", "device_offline": "device",
    # "Couldn't reach ... Check your network connection": the device's network, by its words.
    "network": "device",
    "service_unavailable": "service", "auth_timeout": "service", "internal": "service",
    "rate_limited": "service", "draining": "service",
    "host_unreachable": "machine", "timeout": "machine", "stream_no_video": "machine",
    "relay_unavailable": "machine", "transport_closed": "machine", "host_offline": "machine",
}
# A paused request waits this long before the lab answers it; the program gives up sooner (its
# account service's time-out is 20 s). The lab answers a request it holds only at the end of the
# pause it came in, however soon the pause is lifted, and the list the page asks for after the
# failure comes in it: the next connect waits for that answer, so the pause lasts no longer than
# the time-out needs.
PAUSE_SECONDS = 30


def banner_parties(log):
    """The parties the page's network banner names once the program has logged `log`: the device
    (unstable or offline), the service (refusing on a working network), or none."""
    state, service = "good", False
    for line in log.splitlines():
        if HEALTH_STATE in line:
            state = line.split(HEALTH_STATE, 1)[1].split()[0]
        elif SERVICE_REFUSES in line:
            service = True
        elif SERVICE_ANSWERS in line:
            service = False
    if state in ("unstable", "offline"):
        return {"device"}
    return {"service"} if service else set()


class Blame(use.SessionOfUse):
    def __init__(self, args):
        super().__init__(args)
        self.evidence = args.evidence
        self.lab_process = None
        self.outcomes = {}

    def start_lab(self):
        super().start_lab()
        self.lab_process = self.children[-1]

    def failed_lines(self):
        return [(m.group(1), m.group(2)) for m in FAILED_LINE.finditer(self.app_log())]

    def one_failure(self, case, n, before):
        """Waits for the connect's failure and judges it: the party its code names, and the banners
        beside it at the failure and once the page has drawn it."""
        before, connected = before
        self.wait_for("the connect's failure (%s %d)" % (case, n), lambda: len(
            self.failed_lines()) > before or self.count(use.CONNECTED) > connected, 180)
        if self.count(use.CONNECTED) > connected:
            raise StepFailed("%s %d: the connect went through" % (case, n))
        stage, code = self.failed_lines()[before]
        log = self.app_log()
        at_failure = log[:self.nth_index(log, "[Session] connect failed", before)]
        party = PARTY_OF_CODE.get(code, "code " + code)
        self.win = self.wait_for("the product window after the failure", self.product_shown, 60)
        self.wait_for("the connect's error drawn", lambda: self.error_text(self.win), 30)
        shot = "%s-%02d" % (case, n)
        self.screenshot(shot)
        if self.evidence:
            os.makedirs(self.evidence, exist_ok=True)
            shutil.copy(os.path.join(self.out, "%02d-%s.png" % (self.shots, shot)),
                        os.path.join(self.evidence, shot + ".png"))
        banners = banner_parties(at_failure) | banner_parties(self.app_log())
        if self.amber(self.win):
            banners.add("device")
        self.outcomes.setdefault(case, []).append((party, code, stage, sorted(banners)))
        print("            %s %d: %s (code %s at %s), banners %s" % (
            case, n, party, code, stage, sorted(banners) or "none"), flush=True)

    @staticmethod
    def nth_index(text, needle, n):
        at = -1
        for _ in range(n + 1):
            at = text.index(needle, at + 1)
        return at

    def paused(self, n):
        button = self.list_button()
        before = (len(self.failed_lines()), self.count(use.CONNECTED))
        self.pause(PAUSE_SECONDS)
        try:
            self.click_connect(button)
            self.one_failure("paused", n, before)
        finally:
            self.pause(0)

    def kill_lab(self):
        """The lab killed outright: nothing answers on its ports any more."""
        try:
            os.killpg(self.lab_process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.lab_process.wait(30)

    def killed(self, n):
        button = self.list_button()
        before = (len(self.failed_lines()), self.count(use.CONNECTED))
        self.click_connect(button)
        self.one_failure("killed", n, before)

    def banner_gone_once_the_service_answers(self, since):
        """The banner the paused service brought (its connect's error, naming the service) is gone
        once the service answered the next connect, and no banner of a failure comes back while
        it answers. `since`: where the log stood before the paused connects."""
        def cleared():
            log = self.app_log()
            shown = log.rfind(ERROR_SHOWN)
            return shown >= since and log.find(ERROR_CLEARED, shown) > 0
        log = self.app_log()
        shown = log.rfind(ERROR_SHOWN)
        if shown < since:
            raise StepFailed("the paused service brought no banner")
        told = log[shown:].splitlines()[0]
        if "Quorvane" not in told:
            raise StepFailed("the paused service's banner does not name it: %s" % told)
        self.wait_for("the service's banner cleared", cleared, 60)
        log = self.app_log()
        after = log[log.find(ERROR_CLEARED, log.rfind(ERROR_SHOWN)):]
        again = [l for l in after.splitlines() if any(b in l for b in FAILURE_BANNERS)]
        if again:
            raise StepFailed("a failure's banner came back with the service answering: %s"
                             % again)

    def pill_words(self, since=0):
        return [l.split(PILL, 1)[1] for l in self.app_log()[since:].splitlines() if PILL in l]

    def reconnect_put_on_the_service(self):
        """The lab killed under the live stream: the session is brought back while nothing of the
        service answers, on a working network. The reconnect pill names the service, never the
        machine nor this device, at every change of its words; the person then cancels."""
        since = len(self.app_log())
        ended = self.count(use.ENDED)
        self.kill_lab()
        self.wait_for("the reconnect pill", lambda: self.pill_words(since), 120)

        def titles():
            # The title names the party; the detail below it may say the device's network works.
            return [w.split(" | ", 1)[0] for w in self.pill_words(since)]

        def wrong():
            return [t for t in titles() if MACHINE_WORDS in t or any(d in t for d in DEVICE_WORDS)]
        # Its words settle once the service's refusals are in: the banner's title.
        self.wait_for("the pill naming the service or another party", lambda: wrong() or any(
            t.startswith(SERVICE_TITLE) for t in titles()), 60)
        self.screenshot("reconnecting-without-the-service")
        print("            reconnect pill: %s" % self.pill_words(since), flush=True)
        if wrong():
            raise StepFailed("the reconnect pill put the gone service on another party: %s"
                             % wrong())
        self.stream = self.wait_for("the stream window", lambda: self.window(use.STREAM_TITLE), 30)
        self.xdo("windowfocus", "--sync", self.stream["id"])
        self.xdo("key", "Escape")
        self.wait_for("the session's end at the Cancel", lambda: self.count(use.ENDED) > ended, 60)
        self.answer_floor = self.answer_before(use.ENDED, ended + 1)
        self.win = self.wait_for("the product window back", self.product_shown, 30)

    def judge(self, case, want):
        """Every failure of the case put on `want`, and no banner beside it naming another party
        than the failure itself does."""
        outcomes = self.outcomes.get(case, [])
        wrong = [o for o in outcomes if o[0] != want]
        # Banners contradict when they and the failure's own surface name more than one party.
        contradicted = [o for o in outcomes if len(set(o[3]) | {o[0]}) > 1]
        if wrong or contradicted:
            raise StepFailed("%s: %d of %d put on another party than the %s %s; %d with a banner "
                             "naming another party %s" % (
                                 case, len(wrong), len(outcomes), want, wrong,
                                 len(contradicted), contradicted))

    def run(self, connects, cases, after_use=False):
        if after_use:
            # The session of use leaves the machine ready and the program's kept list saying so,
            # as the power-on connect below does; killing the lab ends any run, so this goes last.
            self.use(before_quit=lambda: self.failures_blamed(connects, cases))
            return
        self.begin()
        # The lab's machine starts powered off: one connect (its power-on) and its end leave it
        # ready, and the program's kept list says so when the services stop answering.
        self.step("connect once to the first picture (power-on)", lambda: self.connect("first"))
        self.step("disconnect", lambda: self.disconnect("first"))
        self.failures_blamed(connects, cases)
        self.step("quit", self.finish)

    def failures_blamed(self, connects, cases):
        if "paused" in cases:
            since = len(self.app_log())
            for n in range(1, connects + 1):
                self.step("connect %d of %d with the lab's services paused" % (n, connects),
                          lambda: self.paused(n))
            self.step("every paused connect put on the service alone",
                      lambda: self.judge("paused", "service"))
            self.step("connect to the first picture with the service back",
                      lambda: self.connect("service-back"))
            self.step("the service's banner gone once it answers again",
                      lambda: self.banner_gone_once_the_service_answers(since))
        if "killed" in cases:
            if "paused" not in cases:  # else the service's return left a stream live
                self.step("connect to the first picture", lambda: self.connect("before-kill"))
            self.step("the lab killed under the stream: the reconnect names the service",
                      self.reconnect_put_on_the_service)
            for n in range(1, connects + 1):
                self.step("connect %d of %d with the lab killed" % (n, connects),
                          lambda: self.killed(n))
            self.step("every connect to the killed lab put on the service alone",
                      lambda: self.judge("killed", "service"))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    parser.add_argument("--evidence")
    parser.add_argument("--connects", type=int, default=10)
    parser.add_argument("--cases", default="paused,killed", help="of paused and killed, in order")
    parser.add_argument("--after-session-of-use", action="store_true",
                        help="the failures close SessionOfUseLabTest.py's run, on its lab and "
                        "program, in place of a run of their own")
    args = parser.parse_args()
    cases = args.cases.split(",")
    return use.run_to_end(args, Blame, lambda run: run.run(args.connects, cases,
                                                           args.after_session_of_use),
                          "every failure blamed on the service; screenshots and logs in %s")


if __name__ == "__main__":
    sys.exit(main())
