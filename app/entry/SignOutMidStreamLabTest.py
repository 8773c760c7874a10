#!/usr/bin/env python3
"""Who sees the machine: the real program against the lab (scripts/journey's desktop: Xvfb, a
session bus with a throw-away keyring, xdotool), signed in and streaming. The person opens Window >
Machines and Settings from the stream window's menus and signs out on the product window's page:
the session ends and its window closes before the sign-in page shows, and the lab machine's record
shows the session's end, so whoever sits down next neither sees nor controls the machine. Then,
signed in again and streaming, the service stops taking the sign-in (revoked, or replaced by
another sign-in elsewhere): the list asked for over the stream is refused, and the same holds. After
each end the machine takes no picture acknowledgement nor input from the program.

  SignOutMidStreamLabTest.py --bin DIR [--out DIR]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "testing"))
import SessionOfUseLabTest as use  # noqa: E402
import menu_pointer  # noqa: E402

StepFailed = use.StepFailed
# The stream window's Window menu, and its last line.
WINDOW_MENU, MACHINES_AND_SETTINGS = 1, -1
ENDING = "[Session] the sign-in ended \u2014 ending the session and closing its windows"
SIGNED_OUT = "[Auth] signed out"
REFUSED = "[Auth] the service refused the stored sign-in"
MACHINES_PATH = "/api/user/assignments/my-machines"


class SignOutMidStream(use.SessionOfUse):
    def __init__(self, args):
        super().__init__(args)
        self.closes = []  # the machine's record of each end, by its index among the closes

    def show_menus(self):
        """The stream window with its menu bar on screen: revealed by the menu tab when the
        window is full screen with its menus hidden."""
        presented = self.wait_for("the session's presentation", self.presentation, 60)
        if presented == "full screen":
            self.wait_for("the stream window in full screen, its menus hidden or revealed",
                          self.full_screen_menus, 60)
        else:
            self.stream = self.wait_for("the stream window", lambda: self.window(
                use.STREAM_TITLE), 30)
        if presented == "full screen" and self.menus_state() == "hidden":
            shown = self.count(use.MENUS_SHOWN)
            tab = (self.stream["x"] + self.stream["w"] // 2, self.stream["y"] + 4)
            self.click(*tab)
            self.expect_after_click("the menus shown by the menu tab at %s" % (tab,),
                                    lambda: self.count(use.MENUS_SHOWN) > shown)

    def machines_and_settings(self):
        """Window > Machines and Settings: the product window comes over the stream."""
        self.show_menus()
        # Read again once the bar is drawn: the window found first may show the picture at its
        # top before the bar is laid out above it, and the titles are looked for where it is now.
        self.stream = self.menu_bar_drawn()
        screen = menu_pointer.Screen(self.fbdir, self.env)
        titles = self.wait_for("the menu bar's titles", lambda: len(menu_pointer.bar_titles(
            screen, self.stream)) > WINDOW_MENU and menu_pointer.bar_titles(screen, self.stream),
            30)
        left, right, y = titles[WINDOW_MENU]
        self.click((left + right) // 2, y)
        seen = []

        def settled():
            """The open menu's lines once two readings of the screen agree."""
            box = menu_pointer.menu_box(screen, self.stream, left, y)
            found = menu_pointer.menu_lines(screen, box) if box else []
            seen.append(found)
            return len(found) >= 3 and len(seen) > 1 and seen[-2] == found and found
        lines = self.wait_for("the Window menu's lines", settled, 30)
        self.screenshot("window-menu")
        self.click(left + 40, lines[MACHINES_AND_SETTINGS])
        self.win = self.wait_for("the product window over the stream", self.product_shown, 30)
        if not self.window(use.STREAM_TITLE):
            raise StepFailed("the stream window went before anyone signed out")
        self.screenshot("machines-over-the-stream")

    def sign_out_mid_stream(self):
        ended, closed = self.count(use.ENDED), len(self.records("closed"))
        self.sign_out()  # the header's Sign out; the sign-in page shows
        log = self.app_log()
        failures = []
        if self.window(use.STREAM_TITLE):
            failures.append("the stream window still shows on the sign-in page")
        if self.count(use.ENDED) <= ended:
            failures.append("no session end was logged")
        elif "%s %s \u2014 signed_out" % (use.ENDED, self.lab["machineId"]) not in log:
            failures.append("the session's end was not the sign-out's: %s"
                            % self.last_line(use.ENDED))
        if ENDING not in log or SIGNED_OUT not in log:
            failures.append("the log lacks %r or %r" % (ENDING, SIGNED_OUT))
        elif log.rindex(ENDING) > log.rindex(SIGNED_OUT):
            failures.append("the session ended only after the sign-out was done")
        if failures:
            raise StepFailed("; ".join(failures))
        self.machine_let_go(closed)

    def machine_let_go(self, closed):
        """The machine's record shows the session's end (its `closed`-th close, 0-based): nothing
        of it streams or takes input any more, and nothing broke its rules."""
        self.wait_for("the machine's record of the session's end", lambda: len(
            self.records("closed")) > closed, 60)
        self.nothing_after_the_close(closed)
        self.closes.append(closed)
        if self.records("violation"):
            raise StepFailed("the machine recorded a violation: %s" % self.records("violation"))

    def nothing_after_the_close(self, closed):
        """The machine's record after the session's close (the `closed`-th, 0-based) up to the
        next session's hello: no picture acknowledged and no input taken, so nobody at the screen
        saw or drove it since."""
        seen, after = 0, []
        for kind in self.record_kinds():
            if seen > closed and kind == "hello":
                break
            if seen > closed and kind in ("frameAck", "input", "command", "layout"):
                after.append(kind)
            if kind == "closed":
                seen += 1
        if after:
            raise StepFailed("the machine took %d more from the program after the session's "
                             "close: %s" % (len(after), sorted(set(after))))

    def refused_mid_stream(self):
        """The service stops taking the person's sign-in while they stream (it was revoked, or
        replaced by another sign-in elsewhere): the list the person asks for over the stream
        (Window > Machines and Settings, Refresh) is refused, and the session ends at the machine
        and its window closes before the sign-in page shows, saying why."""
        since, closed = len(self.app_log()), len(self.records("closed"))
        status, _ = self.lab_call("POST", "/lab/script", {"path": MACHINES_PATH, "replies": [
            {"status": 401, "body": {"code": "token_invalid", "message": "revoked"}}]})
        if status != 200:
            raise StepFailed("the lab did not take the script (%s)" % status)
        # The person looks at their machines over the stream and asks for the list again.
        self.machines_and_settings()
        listed = len(self.lab_requests(MACHINES_PATH))
        self.wait_for("the list settled", self.settled)
        refresh = self.wait_for("the list's Refresh", lambda: self.links(self.win, 125, 165))
        self.click(*refresh[0])
        self.wait_for("the list asked again", lambda: len(self.lab_requests(
            MACHINES_PATH)) > listed)
        self.wait_for("the service's refusal heard", lambda: REFUSED in self.app_log()[since:], 60)
        self.wait_for("the sign-in page", lambda: self.sign_in_page(self.win), 30)
        self.screenshot("refused-sign-in")
        log = self.app_log()[since:]
        failures = []
        if self.window(use.STREAM_TITLE):
            failures.append("the stream window still shows on the sign-in page")
        told = log.find(REFUSED)
        end = log.find("%s %s \u2014 signed_out" % (use.ENDED, self.lab["machineId"]))
        if end < 0 or ENDING not in log:
            failures.append("no session end of the sign-in's was logged (last: %s)"
                            % (self.last_line(use.ENDED) or "none"))
        elif end > told or log.find(ENDING) > told:
            failures.append("the session ended only after the sign-out was done")
        if failures:
            raise StepFailed("; ".join(failures))
        self.machine_let_go(closed)

    def use(self):
        self.begin()
        self.step("connect to the first picture", lambda: self.connect("first"))
        self.step("Window > Machines and Settings over the stream", self.machines_and_settings)
        self.step("sign out there: the session ends before the sign-in page", self.sign_out_mid_stream)
        self.step("sign in again", self.sign_in)
        self.step("connect again to the first picture", lambda: self.connect("second"))
        self.step("the service refuses the sign-in mid-stream: the session ends before the "
                  "sign-in page", self.refused_mid_stream)
        self.step("quit", self.finish)
        # The program gone, its record is whole: nothing came after either end.
        self.step("nothing reached the machine after either end",
                  lambda: [self.nothing_after_the_close(n) for n in self.closes])


def main():
    return use.main_of(__doc__, SignOutMidStream, lambda run, args: run.use(),
                       "sign-out mid-stream succeeded; screenshots and logs in %s")


if __name__ == "__main__":
    sys.exit(main())
