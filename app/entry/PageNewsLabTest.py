#!/usr/bin/env python3
"""What the product page tells a person around their sessions, with the real program against the
lab, driven as a person would (the session-of-use run's desktop, program and list helpers):

  launch with --connect naming a machine that is not the person's -> sign in -> the page says so
  (not the plain list) -> connect from the list: the news of the failed one goes -> the product
  window brought up during the stream: the machine's card shows its session open and offers its
  stream, not a second connect -> that button brings the stream back -> disconnect: "You
  disconnected" -> connect again: that news goes as the connect starts -> disconnect -> a connect
  to the machine gone from the rendezvous fails and its banner's "Try again" connects once the
  machine is back -> disconnect -> the machine ends four sessions for its own reasons (the device
  using it refused the join; another device took over; it was busy with another device; it ended
  the session): each is told as its sentence and the list comes back
  -> quit

The page tells each banner it shows and clears in the program's log ("[UI] banner ..."), and each
drawing of the list with its buttons; those lines and the screenshots are the evidence.

  PageNewsLabTest.py --bin DIR [--out DIR]
"""

import importlib.machinery
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


use = load("session_of_use", os.path.join(HERE, "SessionOfUseLabTest.py"))
StepFailed = use.StepFailed
PRODUCT_TITLE, STREAM_TITLE = use.PRODUCT_TITLE, use.STREAM_TITLE
UNKNOWN = "Nobody's machine"
BANNER = "[UI] banner "
REFUSED_LIVE = "failed: internal"  # the page's line for a connect refused during a session
# The stream window's Window menu on its menu bar, and its "Machines and Settings" item (window
# pixels).
WINDOW_MENU = (110, 10)
MACHINES_ITEM = (150, 80)


# The machine's own ends of a session (its host command 16 with the reason), and what the page
# says of each: the sentence a person reads, not the code.
MACHINE_ENDS = [
    ("join_refused", 1, "The device using this machine didn't let this one join."),
    ("taken_over", 2, "Another device took over this session."),
    ("join_busy", 3, "This machine is busy with another device, so this one could not join."),
    ("ended_by_host", 9, "Your machine ended the session."),
]
END_COMMAND = 16


class PageNews(use.SessionOfUse):
    def lab_args(self):
        self.control = os.path.join(self.out, "control")
        os.makedirs(self.control, exist_ok=True)
        return ["--control", self.control]

    def ended_by_the_machine(self):
        """The machine ends a live session for a reason of its own: the stream window goes, the
        list comes back and the page tells the reason as a sentence."""
        for code, reason, sentence in MACHINE_ENDS:
            self.connect(code)
            since = self.mark()
            with open(os.path.join(self.control, "command.part"), "w") as f:
                f.write("%d %d 0 0\n" % (END_COMMAND, reason))
            os.rename(os.path.join(self.control, "command.part"),
                      os.path.join(self.control, "command"))
            told = self.wait_for("the end told (%s)" % code, lambda: [
                l for l in self.banner_lines(since) if l.startswith("session-ended shown:")], 60)
            if sentence not in told[-1]:
                raise StepFailed("the machine's %s was told as %s" % (code, told[-1]))
            self.win = self.wait_for("the product window", self.product_shown, 30)
            self.wait_for("the stream window gone", lambda: not self.window(STREAM_TITLE), 30)
            self.screenshot("ended-" + code)

    def launch(self, tag):
        self.app = self.spawn([os.path.join(self.bin, "quorvane"), "--lab-config", self.config,
                               "--run-report", os.path.join(self.out, tag + "-run.json"),
                               "--connect", UNKNOWN], tag + "-app.log")

    def banner_lines(self, since=0):
        return [l.split(BANNER, 1)[1] for l in self.app_log()[since:].splitlines() if BANNER in l]

    def mark(self):
        return len(self.app_log())

    def unknown_machine_told(self):
        self.wait_for("the connect waiting for the sign-in",
                      lambda: self.count("[LaunchConnect] waiting for sign-in") > 0, 90)
        self.sign_in()
        self.wait_for("the launch's connect answered",
                      lambda: self.count("[LaunchConnect] session.connect ->") > 0, 60)
        told = self.wait_for("the page telling the machine was not found", lambda: [
            l for l in self.banner_lines() if l.startswith("connect-error shown:")], 30)
        if "Machine not assigned" not in told[-1] or "\u201c%s\u201d" % UNKNOWN not in told[-1]:
            raise StepFailed("the page said: %s" % told[-1])
        # The banner moves the list: the next click waits for the page's drawing below it.
        shown = self.app_log().rfind(BANNER + "connect-error shown:")
        self.wait_for("the list drawn below the banner", lambda: self.app_log().find(
            use.LIST_DRAWN, shown) > 0, 30)
        self.screenshot("unknown-machine-told")

    def live_card(self):
        """The product window brought up while the session runs (the stream window's Window menu,
        "Machines and Settings"): the machine's card offers the stream, and that brings the
        stream window back over it."""
        self.stream = self.menu_bar_drawn(first=WINDOW_MENU[0])
        # The menu bar's second menu, right of the first ("Quorvane"); its third item, below
        # Minimise, Zoom and a separator.
        menu = (self.stream["x"] + WINDOW_MENU[0], self.stream["y"] + WINDOW_MENU[1])
        self.click(*menu)
        self.expect_after_click("the Window menu open after a click at %s" % (menu,),
                                lambda: self.light(self.stream["x"] + WINDOW_MENU[0] + 60,
                                                   self.stream["y"] + 50))
        self.screenshot("window-menu")
        self.click(self.stream["x"] + MACHINES_ITEM[0], self.stream["y"] + MACHINES_ITEM[1])
        self.win = self.wait_for("the product window up", self.product_shown, 30)
        machine = re.escape(self.lab["machineId"])

        def newest():
            """The machine's card in the page's newest drawing of the list (the one on screen)."""
            for line in reversed(self.app_log().splitlines()):
                if use.LIST_DRAWN in line:
                    found = re.search(machine + r" (\S+)(?: (connect|show) at (\d+),(\d+))?",
                                      line)
                    return found.groups() if found else (None, None, None, None)
            return (None, None, None, None)
        try:
            state, what, x, y = self.wait_for("the machine's card drawn as connected", lambda: (
                newest() if newest()[0] == "state-connected" else None), 30)
        except StepFailed:
            self.screenshot("live-machine-card")
            raise StepFailed("during the session the machine's card is drawn as %s offering %s" %
                             newest()[:2])
        self.screenshot("live-machine-card")
        if what != "show":
            raise StepFailed("the connected machine's card offers %s" % what)
        self.click(self.win["x"] + int(x), self.win["y"] + int(y))
        self.wait_for("the product window gone", lambda: not self.product_shown(), 30)
        self.stream = self.wait_for("the stream window", lambda: self.window(STREAM_TITLE), 30)
        if self.count(REFUSED_LIVE):
            raise StepFailed("a connect was refused during the session")

    def ended_news_goes_with_a_new_connect(self):
        told = [l for l in self.banner_lines() if l.startswith("session-ended shown:")]
        if not told or "You disconnected." not in told[-1]:
            raise StepFailed("the end was told as %s" % told)
        self.screenshot("session-ended-told")
        since = self.mark()
        self.connect("second")
        # Gone as the connect starts, not only once its session is up.
        after = self.app_log()[since:]
        cleared = after.find(BANNER + "session-ended cleared")
        if cleared < 0 or cleared > after.find("[Session] streaming"):
            raise StepFailed("the end's news stayed through the new connect's start: %s" %
                             self.banner_lines(since))

    def retried(self):
        """A connect to a machine that is not on the rendezvous fails with a surface that offers
        a retry: the banner draws it with its label, and a click on it connects once the machine
        is back."""
        button = self.list_button()
        failed = self.count(use.CONNECT_FAILED)
        since = self.mark()
        self.machine(state="killed")
        try:
            self.click_connect(button)
            self.wait_for("the connect's failure", lambda: self.count(use.CONNECT_FAILED) > failed,
                          120)
            offered = self.wait_for("the retry drawn", lambda: re.findall(
                r'banner connect-error offers "([^"]+)" at (\d+),(\d+)', self.app_log()[since:]),
                30)
        finally:
            self.machine(state="up")
        label, x, y = offered[-1]
        self.screenshot("connect-failed-try-again")
        if label != "Try again":
            raise StepFailed("the retry reads %r" % label)
        counts = self.counts()
        self.win = self.wait_for("the product window", self.product_shown, 30)
        self.click(self.win["x"] + int(x), self.win["y"] + int(y))
        self.connect("retried", counts=counts)

    def news(self):
        self.step("lab up", self.start_lab)
        self.step("desktop (Xvfb, session bus, keyring)", self.start_desktop)
        self.launch("news")
        self.step("--connect naming a machine that is not the person's is told",
                  self.unknown_machine_told)

        def connect_first():
            since = self.mark()
            self.connect("first")
            if "connect-error cleared" not in self.banner_lines(since):
                raise StepFailed("the failed connect's news stayed through the new one")
        self.step("a connect from the list clears the failed one's news", connect_first)
        self.step("the live machine's card offers its stream", self.live_card)
        self.step("disconnect", lambda: self.disconnect("first"))
        self.step("the end is told and goes when a new connect starts",
                  self.ended_news_goes_with_a_new_connect)
        self.step("disconnect", lambda: self.disconnect("second"))
        self.step("a failed connect's Try again connects", self.retried)
        self.step("disconnect", lambda: self.disconnect("retried"))
        self.step("the machine's own ends are told as sentences", self.ended_by_the_machine)
        self.step("quit", self.finish)

    def finish(self):
        report = self.quit("news")
        errors = self.read("news-app.log")
        if "ERROR: AddressSanitizer" in errors or "runtime error:" in errors:
            raise StepFailed("the sanitizers reported a fault (news-app.log)")
        if report.get("outcome") != "connected":
            raise StepFailed("the run report says %s" % report)


def main():
    return use.main_of(__doc__, PageNews, lambda run, args: run.news(),
                       "page news succeeded; screenshots and logs in %s")


if __name__ == "__main__":
    sys.exit(main())
