#!/usr/bin/env python3
"""A session of use of the real program against the lab, in one run, driven as a person would
(scripts/journey's desktop: Xvfb, a session bus with a throw-away keyring, xdotool):

  launch with --connect before anyone signed in -> sign in -> the connect runs (power-on) ->
  disconnect -> connect again -> disconnect -> connect over the
  relay alone -> disconnect -> a connect to a machine that never comes up -> a connect while the
  lab's services are paused -> a connect whose machine is killed mid-stream (it reconnects once
  the machine is back) -> disconnect -> sign out and in -> connect -> disconnect -> quit

Every connect must reach its first picture: the program logs it, the product window goes and the
stream window shows the picture, and the lab machine's records show the session's hello and the
pictures the program acknowledged. A failed connect leaves the program running with the product
window back, and is told once ("Couldn't connect"), never as an ended session as well.

With --failures N the run signs in and makes N failed connects in a row instead, the causes taken
in turn (for now the machine that never comes up), and checks
that the program still runs and quits cleanly afterwards; it prints the counts.

  SessionOfUseLabTest.py --bin DIR [--out DIR] [--failures N]
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_journey():
    """scripts/journey, whose desktop, program and screen helpers this run shares."""
    path = os.path.join(ROOT, "scripts", "journey")
    loader = importlib.machinery.SourceFileLoader("journey", path)
    spec = importlib.util.spec_from_loader("journey", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


journey = load_journey()
StepFailed = journey.StepFailed
PRODUCT_TITLE, STREAM_TITLE = journey.PRODUCT_TITLE, journey.STREAM_TITLE

FIRST_FRAME = "[StreamManager] first video frame rendered"
CONNECTED = "[Session] connect succeeded"
CONNECT_FAILED = "[Session] connect failed"
ENDED = "[Session] ended"
# The page tells each new drawing of the machine list: the list answer it draws, whether a request
# is out, and each machine's state and connect button (page pixels).
LIST_DRAWN = "[UI] machine list drawn: "
KIOSK_ENTERED = "[Kiosk] entered"
SESSION_UP = "[StreamManager] broker session established"
PRESENTED = "[StreamWindow] session presented:"
MENUS_SHOWN, MENUS_HIDDEN = "[KioskMenuReveal] menus shown", "[KioskMenuReveal] menus hidden"
# A failed connect waits out the account service's 20 s time-out while the lab is paused. The lab
# answers a request it holds only at the end of the pause it came in, and the next click waits for
# the list the page asked for meanwhile: the pause is not much longer than the time-out.
PAUSE_SECONDS = 30


class SessionOfUse(journey.Run):
    def __init__(self, args):
        super().__init__(args)
        self.record = os.path.join(self.out, "record.jsonl")
        self.connects = 0
        self.failures = {}
        self.launch_connect = False
        # The list answer the next click waits past: one drawn after the last session's end or
        # sign-in, never the list as it showed before.
        self.answer_floor = 0
        # The machine's state (a card class such as "state-ready") the next click waits to see
        # drawn: after a failed connect the lab puts the machine back, and the page shows that
        # only when a later list answer comes, which moves the button.
        self.card_state = None

    # ---- the lab ----

    def start_lab(self):
        """The lab as journey's, recording what the program sends to its machine. Its picture is
        the light one: these runs judge sessions, pages and logs, never the picture's size or
        rate, and a sanitized program decoding 1080p60 for all of a long run takes a good part of
        a core from every test beside it. Nor do they judge how fast a session forms: the lab
        hands out a race budget that a sanitized build beside other work cannot overrun on
        loopback (the default budget ran out on a relay-only handshake at the start of a
        two-core CTest run)."""
        cfg = os.path.join(self.out, "lab.json")
        self.spawn([os.path.join(self.bin, "quorvane-lab"), "up", "--stream", "--config-out", cfg,
                    "--record", self.record, "--race-budget-ms", "30000"] +
                   list(journey.LIGHT_STREAM) + self.lab_args(), "lab.log")
        self.wait_for("the lab", lambda: "client config:" in self.read("lab.log"), 120)
        self.lab = json.load(open(cfg))
        self.config = cfg
        found = re.search(r"signs in as ([^)\s]+)", self.read("lab.log"))
        self.email = found.group(1) if found else "lab-user@lab.invalid"
        self.tls = journey.ssl.create_default_context(cafile=self.lab["caFile"])

    def lab_args(self):
        """What a run adds to the lab's command line."""
        return []

    def machine(self, **switch):
        status, _ = self.lab_call("POST", "/lab/machine", switch)
        if status != 200:
            raise StepFailed("the lab did not switch its machine %s (%s)" % (switch, status))

    def pause(self, seconds):
        status, _ = self.lab_call("POST", "/lab/pause", {"seconds": seconds})
        if status != 200:
            raise StepFailed("the lab did not pause (%s)" % status)

    def records(self, kind):
        out = []
        for line in self.read("record.jsonl").splitlines():
            try:
                item = json.loads(line)
            except ValueError:
                continue  # a line being written
            if item.get("kind") == kind:
                out.append(item)
        return out

    def record_kinds(self):
        kinds = []
        for line in self.read("record.jsonl").splitlines():
            try:
                kinds.append(json.loads(line).get("kind"))
            except ValueError:
                pass
        return kinds

    def acknowledged_since(self, hellos):
        """Pictures the program acknowledged after the machine's hello number `hellos` (1-based):
        the session's own, as its records show them."""
        seen, acks = 0, 0
        for kind in self.record_kinds():
            if kind == "hello":
                seen += 1
            elif kind == "frameAck" and seen >= hellos:
                acks += 1
        return acks

    # ---- the program ----

    def count(self, text):
        return self.app_log().count(text)

    def alive(self):
        if self.app is None or self.app.poll() is not None:
            raise StepFailed("the program ended (status %s)" %
                             (self.app.returncode if self.app else "none"))

    def product_shown(self):
        return self.window(PRODUCT_TITLE)

    def drawings(self):
        """The page's drawings of the machine list, oldest first, as it told them."""
        out = []
        for line in self.app_log().splitlines():
            if LIST_DRAWN not in line:
                continue
            text = line.split(LIST_DRAWN, 1)[1]
            told = re.match(r"answer (\d+), \d+ machine\(s\)(, asking)?: ?(.*)$", text)
            if not told:
                continue
            cards = {}
            for part in filter(None, told.group(3).split("; ")):
                # The open session's card offers its stream ("show") in place of a connect.
                card = re.match(r"(\S+) (\S+)(?: (connect|show) at (\d+),(\d+))?$", part)
                if card:
                    at = (int(card.group(4)), int(card.group(5))) if card.group(4) else None
                    cards[card.group(1)] = (card.group(2), at, card.group(3))
            out.append({"answer": int(told.group(1)), "asking": bool(told.group(2)),
                        "cards": cards, "text": text})
        return out

    def last_answer(self):
        drawn = self.drawings()
        return drawn[-1]["answer"] if drawn else 0

    def drawn_button(self, drawing, kinds=("connect",)):
        """The lab machine's connect button in a drawing (page pixels), or another of `kinds`;
        none without one, or while the card does not yet show the state the lab gave the
        machine."""
        cards = drawing["cards"]
        card = cards.get(self.lab["machineId"]) or (next(iter(cards.values())) if len(
            cards) == 1 else None)
        if not card or (self.card_state and self.card_state not in card[0].split()):
            return None
        return card[1] if card[2] in kinds else None

    def answer_before(self, text, occurrence):
        """The list answer the page had drawn when the log said `text` for the `occurrence`-th
        time (1-based)."""
        answer, seen = 0, 0
        for line in self.app_log().splitlines():
            if LIST_DRAWN in line:
                told = re.search(r"answer (\d+),", line)
                answer = int(told.group(1)) if told else answer
            elif text in line:
                seen += 1
                if seen == occurrence:
                    break
        return answer

    def list_button(self, kinds=("connect",)):
        """The machine's connect button on the screen, where the page last drew it: a drawing of a
        list answer later than the floor (the last session's end, the sign-in), with no request
        out. The page tells every drawing that moves the button, so the newest is where it is."""
        self.win = self.wait_for("the product window", self.product_shown, 60)

        def drawn():
            drawings = self.drawings()
            newest = drawings[-1] if drawings else None
            if not newest or newest["answer"] <= self.answer_floor or newest["asking"]:
                return None
            at = self.drawn_button(newest, kinds)
            return (newest, at) if at else None
        self.drawing, at = self.wait_for(
            "the machine list drawn with its connect button%s" % (
                " (the card %s)" % self.card_state if self.card_state else ""), drawn, 90)
        self.card_state = None
        return self.win["x"] + at[0], self.win["y"] + at[1]

    def launch(self, tag):
        """The program as journey starts it; the first launch is told to connect to the lab's
        machine, before anyone has signed in."""
        extra = ["--connect", self.lab["machineId"]] if self.launch_connect else []
        self.app = self.spawn([os.path.join(self.bin, "quorvane"), "--lab-config", self.config,
                               "--run-report", os.path.join(self.out, tag + "-run.json")] + extra,
                              tag + "-app.log")

    def sign_in(self, then_list=True):
        self.win = self.wait_for("the product window", self.product_shown, 90)
        self.wait_for("the sign-in page drawn", lambda: self.sign_in_page(self.win), 90)
        asked = len(self.lab_requests("/api/auth/request"))
        # Signed out, the page draws no list: whatever comes next is the signed-in one's.
        self.answer_floor = self.last_answer()
        # The address field, under the card's wide primary button (a banner over the page brings
        # links of its own, so the field is clicked rather than reached with Tab), typed into once
        # the page shows it holding the keyboard: keys sent straight after the click can reach the
        # page before the click does.
        self.into_address_field(self.win)
        self.xdo("type", "--delay", 40, self.email)
        self.xdo("key", "--delay", 150, "Tab", "Return")
        self.wait_for("the link request", lambda: len(self.lab_requests(
            "/api/auth/request")) > asked, 60)
        status, _ = self.lab_call("POST", "/lab/mailbox/open", {"email": self.email})
        if status != 200:
            raise StepFailed("the lab's mailbox holds no link (%s)" % status)
        if then_list:
            self.list_button()
            self.screenshot("machines")

    def sign_out(self):
        # The header's links are placed once the page has drawn its list with no request out
        # (a banner that comes or goes is a new drawing too).
        self.list_button(kinds=("connect", "show"))
        links = self.wait_for("the header's links", lambda: self.links(self.win, 40, 85), 30)
        # A banner over the header brings its own links (Dismiss) left of the header's three.
        if len(links) < 3:
            raise StepFailed("the header shows %d links, not Sign out, Minimise and Quit" %
                             len(links))
        self.click(*links[-3])
        self.wait_for("the sign-in page", lambda: self.sign_in_page(self.win), 30)
        self.screenshot("signed-out")

    def connect(self, tag, relay=False, counts=None):
        """A click on the machine's button (or, given the counts before it, a connect already
        asked for), to its first picture on the screen and in the lab machine's records."""
        self.connects += 1
        if counts is None:
            button = self.list_button()
            counts = self.counts()
            self.click_connect(button)
        connected, frames, failed, ended, hellos = counts
        self.wait_for("the connect (%s)" % tag, lambda: self.count(CONNECTED) > connected or
                      self.count(CONNECT_FAILED) > failed, 240)
        if self.count(CONNECT_FAILED) > failed:
            raise StepFailed("connect %s failed: %s" % (tag, self.last_line(CONNECT_FAILED)))
        # The page's connect waits for the first picture, which the program logs.
        if self.count(FIRST_FRAME) <= frames:
            raise StepFailed("connect %s: no first picture was reported" % tag)
        self.stream = self.wait_for("the stream window", lambda: self.window(STREAM_TITLE), 30)
        self.wait_for("the picture", lambda: self.colourful(self.stream), 60)
        if self.product_shown():
            raise StepFailed("connect %s: the product window still shows under the stream" % tag)
        self.wait_for("the machine's records of the session", lambda: len(
            self.records("hello")) > hellos and self.acknowledged_since(hellos + 1) > 0, 60)
        if relay and "established via relay" not in self.last_line(
                "[StreamManager] broker session established via"):
            raise StepFailed("connect %s did not go over the relay: %s" % (
                tag, self.last_line("[StreamManager] broker session established via")))
        if self.count(ENDED) != ended:
            raise StepFailed("connect %s: a session was said to have ended" % tag)
        self.screenshot("stream-" + tag)

    def click_connect(self, button):
        """One click on the machine's button where the page last drew it; a connect starts."""
        started = self.count("[Connect] finding-machine")
        drawn = len(self.drawings())
        self.click(*button)
        try:
            self.wait_for("the connect started", lambda: self.count(
                "[Connect] finding-machine") > started, 30)
            return
        except StepFailed:
            pass
        # A banner that came meanwhile pushed the list down under the pointer: as a person
        # would, the click goes again where the button now is.
        moved = self.drawings()[drawn:]
        at = self.drawn_button(moved[-1]) if moved else None
        if at and (self.win["x"] + at[0], self.win["y"] + at[1]) != tuple(button):
            button = (self.win["x"] + at[0], self.win["y"] + at[1])
            self.click(*button)
        try:
            self.wait_for("the connect started", lambda: self.count(
                "[Connect] finding-machine") > started, 30)
        except StepFailed:
            self.screenshot("click-missed")
            since = [d["text"] for d in self.drawings()[drawn:]]
            raise StepFailed("a click at %s on the connect button the page drew (%s) started no "
                             "connect in 30 s; the page drew since: %s; the page's button by "
                             "its colour: %s" % (button, self.drawing["text"], since or "nothing",
                                                 self.primary_button(self.win)))

    def counts(self):
        return (self.count(CONNECTED), self.count(FIRST_FRAME), self.count(CONNECT_FAILED),
                self.count(ENDED), len(self.records("hello")))

    def disconnect(self, tag):
        ended, closed = self.count(ENDED), len(self.records("closed"))
        # The menu bar's first menu, then its Disconnect item (the third, below About and Check
        # for Updates); typed keys go to the machine while the stream holds the keyboard.
        # Full screen hides the menus until the stream's menu tab (the top centre of the picture,
        # at the screen's top) is clicked. The program says how it presented the session once it
        # chose; full screen, the clicks wait for the window over the whole screen with its menus
        # hidden (the kiosk registers it), or shown once revealed.
        presented = self.wait_for("the session's presentation", self.presentation, 60)
        if presented == "full screen":
            self.wait_for("the stream window in full screen, its menus hidden or revealed",
                          self.full_screen_menus, 60)
        else:
            self.stream = self.wait_for("the stream window", lambda: self.window(STREAM_TITLE), 30)
        if presented == "full screen" and self.menus_state() == "hidden":
            shown = self.count(MENUS_SHOWN)
            tab = (self.stream["x"] + self.stream["w"] // 2, self.stream["y"] + 4)
            self.click(*tab)
            self.expect_after_click("the menus shown by the menu tab at %s" % (tab,),
                                    lambda: self.count(MENUS_SHOWN) > shown)
        self.stream = self.menu_bar_drawn()
        menu = (self.stream["x"] + 30, self.stream["y"] + 10)
        self.click(*menu)
        self.expect_after_click("the first menu open after a click at %s" % (menu,),
                                lambda: self.light(self.stream["x"] + 200,
                                                   self.stream["y"] + 50))
        self.click(self.stream["x"] + 66, self.stream["y"] + 88)
        self.wait_for("the end of the session (%s)" % tag, lambda: self.count(ENDED) > ended, 60)
        # The page asks for the list again at the session's end: the click waits for that one.
        self.answer_floor = self.answer_before(ENDED, ended + 1)
        self.win = self.wait_for("the product window back", self.product_shown, 30)
        if self.window(STREAM_TITLE):
            raise StepFailed("the stream window still shows after the disconnect")
        self.wait_for("the machine's record of the end", lambda: len(
            self.records("closed")) > closed, 60)
        self.list_button()

    def presentation(self):
        """How the program presented the running session (full screen, windowed on the one
        screen, ...); none before it decided."""
        how = None
        for line in self.app_log().splitlines():
            if SESSION_UP in line:
                how = None
            elif PRESENTED in line:
                how = line.split(PRESENTED, 1)[1].strip()
        return how

    def menus_state(self):
        """The stream window's menus as the program last set them since the window last went
        full screen: shown, hidden, or none yet."""
        state = None
        for line in self.app_log().splitlines():
            if KIOSK_ENTERED in line:
                state = None
            elif MENUS_SHOWN in line:
                state = "shown"
            elif MENUS_HIDDEN in line:
                state = "hidden"
        return state

    def full_screen_menus(self):
        """The stream window covers the screen and the program has set its menus."""
        self.stream = self.window(STREAM_TITLE)
        if not self.stream or self.menus_state() is None:
            return False
        width, height, _ = self.screen()
        return (self.stream["x"], self.stream["y"], self.stream["w"], self.stream["h"]) == (
            0, 0, width, height)

    def expect_after_click(self, what, check, limit=20):
        """One click's outcome; a failure says what the screen and the log showed."""
        try:
            self.wait_for(what, check, limit)
        except StepFailed:
            self.screenshot("click-missed")
            tail = [l for l in self.app_log().splitlines()
                    if "[Kiosk" in l or "[Shell]" in l][-6:]
            raise StepFailed("no %s in %d s: the stream window at %s, its menus %s; the log "
                             "said last: %s" % (what, limit, self.stream, self.menus_state(),
                                                tail))

    def last_line(self, text):
        lines = [l for l in self.app_log().splitlines() if text in l]
        return lines[-1] if lines else ""

    # ---- failed connects ----

    def failed_connect(self, cause):
        """One connect that fails for `cause`; the program stays, the product window comes back
        and the failure is told once."""
        self.alive()
        self.failures[cause] = self.failures.get(cause, 0) + 1
        getattr(self, "fail_" + cause)()
        self.alive()
        self.win = self.wait_for("the product window after the failure", self.product_shown, 60)
        if self.window(STREAM_TITLE):
            raise StepFailed("%s: the stream window stayed" % cause)

    def fail_by_click(self, cause, setup, undo):
        button = self.list_button()
        failed, ended = self.count(CONNECT_FAILED), self.count(ENDED)
        setup()
        try:
            self.click_connect(button)
            self.wait_for("the connect's failure (%s)" % cause,
                          lambda: self.count(CONNECT_FAILED) > failed, 180)
        finally:
            undo()
        # Put back, the machine is ready to connect: the next click waits for the list that
        # says so (the button moves with the card's state).
        self.card_state = "state-ready"
        if self.count(ENDED) != ended:
            raise StepFailed("%s: the failed connect was also told as an ended session" % cause)
        self.screenshot("failed-" + cause)

    def fail_never_up(self):
        # Powered on as far as the service knows, but never on the rendezvous.
        self.fail_by_click("never_up", lambda: self.machine(state="offline"),
                           lambda: self.machine(state="up"))

    def fail_paused(self):
        """The account service holds every request: the machine list times out and the connect
        either fails, told once, or goes on from the list the program kept (then it must reach
        its picture and is ended by the person)."""
        button = self.list_button()
        counts = self.counts()
        self.pause(PAUSE_SECONDS)
        try:
            self.click_connect(button)
            self.wait_for("the connect's outcome (paused)", lambda: self.count(
                CONNECT_FAILED) > counts[2] or self.count(CONNECTED) > counts[0], 180)
        finally:
            self.pause(0)
        if self.count(CONNECTED) > counts[0]:
            self.failures["paused"] -= 1
            self.failures["paused (connected from the kept list)"] = self.failures.get(
                "paused (connected from the kept list)", 0) + 1
            self.connect("paused", counts=counts)
            self.disconnect("paused")
        elif self.count(ENDED) != counts[3]:
            raise StepFailed("paused: the failed connect was also told as an ended session")
        self.screenshot("paused")

    def fail_killed(self):
        """The machine dies mid-stream: the program tries to reconnect, the person gives up and
        disconnects."""
        self.connect("before-kill")
        attempts = self.count("failed: broker session not established")
        self.machine(state="killed")
        try:
            self.wait_for("a reconnect that finds no machine", lambda: self.count(
                "failed: broker session not established") > attempts, 120)
            self.disconnect("killed")
        finally:
            self.machine(state="up")

    def killed_and_back(self):
        """The machine dies mid-stream and comes back: the session reconnects and its picture
        is reported again (the reconnect's first)."""
        self.connect("before-kill")
        frames = self.count(FIRST_FRAME)
        attempts = self.count("failed: broker session not established")
        self.machine(state="killed")
        try:
            self.wait_for("a reconnect that finds no machine", lambda: self.count(
                "failed: broker session not established") > attempts, 120)
        finally:
            self.machine(state="up")
        self.wait_for("the reconnect", lambda: self.count("[StreamManager] Reconnected on "
                                                          "attempt"), 180)
        self.wait_for("the picture after the reconnect", lambda: self.count(FIRST_FRAME) > frames,
                      60)
        self.stream = self.wait_for("the stream window", lambda: self.window(STREAM_TITLE), 30)
        self.wait_for("the picture", lambda: self.colourful(self.stream), 60)
        self.screenshot("reconnected")
        self.disconnect("after-reconnect")

    # ---- the runs ----

    def begin(self, launch_connect=False):
        self.step("lab up", self.start_lab)
        self.step("desktop (Xvfb, session bus, keyring)", self.start_desktop)
        self.launch_connect = launch_connect
        self.launch("use")
        self.launch_connect = False
        if not launch_connect:
            self.step("sign in with the e-mailed link", self.sign_in)

    def use(self, before_quit=None):
        """The session of use; `before_quit` (a run's own further steps) goes after its last
        disconnect, on the same lab and program."""
        self.begin(launch_connect=True)

        def command_line_connect():
            # Asked for before anyone signed in, the connect waits for the sign-in, then runs.
            self.wait_for("the connect waiting", lambda: self.count(
                "[LaunchConnect] waiting for sign-in") > 0, 90)
            counts = self.counts()
            if self.count("[LaunchConnect] session.connect ->"):
                raise StepFailed("the connect ran before the sign-in")
            self.sign_in(then_list=False)
            self.connect("first", counts=counts)
        self.step("--connect before sign-in: sign in, then it connects (power-on) to the first "
                  "picture", command_line_connect)
        self.step("disconnect", lambda: self.disconnect("first"))
        self.step("connect again to the first picture", lambda: self.connect("second"))
        self.step("disconnect", lambda: self.disconnect("second"))

        def relay():
            self.machine(direct=False)
            try:
                self.connect("relay", relay=True)
                self.disconnect("relay")
            finally:
                self.machine(direct=True)
        self.step("connect over the relay alone to the first picture", relay)
        self.step("a machine that never comes up", lambda: self.failed_connect("never_up"))
        self.step("the lab's services paused", lambda: self.failed_connect("paused"))
        self.step("the machine killed mid-stream, then back", self.killed_and_back)
        self.step("sign out", self.sign_out)
        self.step("sign in again", self.sign_in)
        self.step("connect after signing in again", lambda: self.connect("signed-in-again"))
        self.step("disconnect", lambda: self.disconnect("signed-in-again"))
        if before_quit:
            before_quit()
        self.step("quit", self.finish)

    def failure_run(self, count):
        self.begin()
        # A paused service leaves the program its kept machine list, so such a connect may go
        # through, and a killed machine's session waits in its reconnect for the person's Cancel
        # (the menu's Disconnect is off then): the row takes the cause that always fails.
        causes = ["never_up"]
        for i in range(count):
            cause = causes[i % len(causes)]
            self.step("failed connect %d of %d (%s)" % (i + 1, count, cause),
                      lambda: self.failed_connect(cause))
        self.step("still running after %d failed connects" % count, self.alive)
        self.step("quit", self.finish)
        print("failed connects: %d (%s); the program ran on through all of them" % (
            count, ", ".join("%s %d" % item for item in sorted(self.failures.items()))),
            flush=True)

    def finish(self):
        report = self.quit("use")
        if report.get("outcome") != "connected" and self.connects:
            raise StepFailed("the run report says %s" % report)
        errors = self.read("use-app.log")
        if "ERROR: AddressSanitizer" in errors or "runtime error:" in errors:
            raise StepFailed("the sanitizers reported a fault (use-app.log)")


def main_of(doc, make_run, use, success, arguments=None):
    """A session-of-use run's whole main: its command line (--bin, --out and what arguments(parser)
    adds, described by doc), then run_to_end with use(run, args)."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True)
    parser.add_argument("--out")
    if arguments:
        arguments(parser)
    args = parser.parse_args()
    return run_to_end(args, make_run, lambda run: use(run, args), success)


def run_to_end(args, make_run, use, success):
    """The start and end every session-of-use run shares: its tools checked (exit 77 when one is
    missing), the run made by make_run(args) on its own Xvfb and its folder named, use(run), the
    program log's end after a failed step, every process stopped, and the folder removed after a
    clean run unless --out named it. `success` names the folder (%s) in the closing line."""
    args.manual, args.idp = False, False
    for tool in ("xdotool", "Xvfb", "dbus-daemon", "gnome-keyring-daemon", "gdbus"):
        if shutil.which(tool) is None:
            print("%s is missing (scripts/setup installs it)" % tool, file=sys.stderr)
            return 77
    os.environ.pop("DISPLAY", None)  # the run's own Xvfb
    run = make_run(args)
    print("run folder: %s" % run.out, flush=True)
    try:
        use(run)
    except StepFailed as failure:
        print(str(failure), file=sys.stderr)
        tail = run.app_log().splitlines()[-40:] if "XDG_STATE_HOME" in run.env else []
        print("\n".join(["--- app log (end) ---"] + tail), file=sys.stderr)
        return 1
    finally:
        run.stop_all()
    print(success % run.out)
    if not args.out:
        shutil.rmtree(run.out, ignore_errors=True)
    return 0


def main():
    return main_of(__doc__, SessionOfUse,
                   lambda run, args: run.failure_run(args.failures) if args.failures else run.use(),
                   "session of use succeeded; screenshots and logs in %s",
                   lambda parser: parser.add_argument("--failures", type=int, default=0))


if __name__ == "__main__":
    sys.exit(main())
