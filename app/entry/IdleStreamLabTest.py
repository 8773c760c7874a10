#!/usr/bin/env python3
"""What the real program spends while nothing of its stream is seen or heard, against the lab
machine on a desktop (Xvfb and openbox, a PulseAudio of the run's own whose default sink is a null
sink):
- minimised, the program asks the machine for the frame-rate floor (SET_FPS 15, chosen
  automatically, in the machine's record) and the frames arriving fall to that rate (the
  machine's record of the program's frame acknowledgements); those that still arrive are not
  decoded or drawn (the run report's counts, read with SIGUSR2); restored, the program asks for
  the rate it had before and for a key frame (the machine's record) and a new picture is drawn;
- once the session ends (the lab machine killed), the program holds no playback stream at the
  sound server (pactl list sink-inputs); when the machine is back and the session reconnects,
  its sound plays again (the machine's 660 Hz tone at the null sink's monitor), and the pictures
  decoded and drawn are the new session's from its first on, none of the lost one's after them
  (the machine's record of the program's frame acknowledgements)."""

import json
import os
import re
import ssl
import sys
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_run  # noqa: E402
import run_report  # noqa: E402
from desktop_run import LAUNCH, WAIT, Failure, checks, main_window, wait_for  # noqa: E402
from ProgramMediaTest import record_monitor, tone_frequency  # noqa: E402

KEY_FRAME_REQUEST = 4
SET_FPS = 3
HIDDEN_FPS = 15
TONE_HZ = 660


def report(run):
    """The run report the program writes on SIGUSR2."""
    ask = run_report.Ask(run.app.pid, os.path.join(run.out, "run.json"))
    wait_for("the run report", ask.written)
    return ask.read()


def key_frame_requests(run):
    return [r for r in run.records_of("command") if r.get("command") == KEY_FRAME_REQUEST]


def rates_asked(run):
    return [(r["p1"], r["p3"], r["ms"]) for r in run.records_of("command")
            if r.get("command") == SET_FPS]


def frames_sent_between(run, start_ms, end_ms):
    """How many frames the machine numbered over the window, read from the ids of the
    acknowledgements that reached it then: the pace the machine was asked for, whether or not a
    loaded client decoded and acknowledged every one of them in time."""
    ids = [r["frameId"] for r in run.records_of("frameAck")
           if start_ms < r["ms"] <= end_ms and "frameId" in r]
    return max(ids) - min(ids) + 1 if ids else 0


def check_rate_lowered(run, asked_before):
    """The floor asked for, and the frames arriving at its pace: counted on the machine's own
    clock over two seconds of its record, from a little after the request reached it."""
    lowered = wait_for("SET_FPS %d at the machine" % HIDDEN_FPS, lambda: next(
        (r for r in rates_asked(run)[asked_before:] if r[:2] == (HIDDEN_FPS, 2)), None))
    start = lowered[2] + 300
    wait_for("two seconds of frames at the lowered rate",
             lambda: any(r["ms"] > start + 2000 for r in run.records_of("frameAck")))
    sent = frames_sent_between(run, start, start + 2000)
    if sent > 2 * (HIDDEN_FPS + 5):
        return ["minimised, the machine sent %d frames in two seconds after SET_FPS %d"
                % (sent, HIDDEN_FPS)], sent
    return [], sent


def check_rate_back(run, restored, sent_minimised):
    """Shown again, the frames come faster than at the floor: counted on the machine's own clock
    over two seconds from a little after the request reached it, against the minimised window's
    two seconds counted the same way in the same run. The machine holds back while too many frames
    are unacknowledged, so how many more a client takes depends on its load, not on the rate
    asked for (which is checked as asked); a count fixed beforehand failed on a loaded machine
    that took 56 frames at 60 fps. What stays is the difference from the floor."""
    start = restored[2] + 300
    wait_for("two seconds of frames after the restore",
             lambda: any(r["ms"] > start + 2000 for r in run.records_of("frameAck")))
    sent = frames_sent_between(run, start, start + 2000)
    if sent <= sent_minimised:
        return ["restored, the machine sent only %d frames in two seconds after SET_FPS %d, "
                "no more than the %d of two seconds at the floor" % (sent, restored[0],
                                                                      sent_minimised)]
    return []


def check_minimised(run, window):
    wait_for("pictures drawn", lambda: report(run)["framesPresented"] > 0, LAUNCH)
    asked_before = len(rates_asked(run))
    rate_before = rates_asked(run)[-1][0]
    # Each look is at the log written after the step: a picture that came before the window first
    # showed leaves the same words from the program's start.
    at = len(run.app_log())
    run.tool("xdotool", "windowminimize", window)
    wait_for("the program to see its window minimised",
             lambda: "[Media] mon 0 is not shown" in run.app_log()[at:])
    failures, sent_minimised = check_rate_lowered(run, asked_before)
    asked_hidden = len(rates_asked(run))
    # A frame taken in before the window went down may still be on the decode lane then: the
    # counts are compared from when a few frames have been skipped, after it has been drawn.
    hidden = wait_for("the first frames skipped", lambda: (lambda r: r if r.get(
        "framesSkippedUnseen", 0) >= 5 else None)(report(run)))
    # Two seconds of the lowered rate's frames arrive while no one sees them.
    later = wait_for("frames skipped while minimised", lambda: (lambda r: r if r.get(
        "framesSkippedUnseen", 0) >= hidden.get("framesSkippedUnseen", 0) + 2 * HIDDEN_FPS
        else None)(report(run)))
    for key in ("framesDecoded", "framesPresented"):
        if later[key] != hidden[key]:
            failures.append("minimised, %s went from %d to %d while %d frames arrived"
                            % (key, hidden[key], later[key], later["framesSkippedUnseen"]
                               - hidden["framesSkippedUnseen"]))
    asked = len(key_frame_requests(run))
    at = len(run.app_log())
    run.tool("xdotool", "windowactivate", "--sync", window)
    shown = wait_for("the program to see its window again", lambda: re.search(
        r"\[Media\] mon 0 shown again \u2014 (asking for a key frame|decoding from this "
        r"key frame)", run.app_log()[at:]))
    restored = wait_for("the rate before asked again", lambda: next(
        (r for r in rates_asked(run)[asked_hidden:]), None))
    if restored[0] != rate_before:
        failures.append("restored, SET_FPS %d was asked where %d applied before"
                        % (restored[0], rate_before))
    failures += check_rate_back(run, restored, sent_minimised)
    # One frame in sixty of the machine's is a key frame: the first one after the restore may be
    # one, and then nothing needs asking for.
    if shown.group(1).startswith("asking"):
        wait_for("a key frame request at the machine", lambda: len(key_frame_requests(run)) > asked)
    wait_for("a new picture drawn", lambda: (lambda r: r["framesDecoded"] > later["framesDecoded"]
                                             and r["framesPresented"] > later["framesPresented"])(
                                                 report(run)))
    return failures


def program_sink_inputs(run):
    """The playback streams the program holds at the sound server."""
    listed = run.tool("pactl", "list", "sink-inputs")
    return re.findall(r'application\.process\.id = "%d"' % run.app.pid, listed)


def tone_heard(run):
    frequency = tone_frequency(record_monitor(run.env, 1.0))
    return frequency is not None and abs(frequency - TONE_HZ) <= 15


def lab_machine(run, lab, state):
    request = urllib.request.Request(lab["authOrigin"] + "/lab/machine", method="POST",
                                     data=json.dumps({"state": state}).encode(),
                                     headers={"Content-Type": "application/json"})
    tls = ssl.create_default_context(cafile=lab["caFile"])
    # The lab runs under the sanitizers beside the program: its TLS handshake alone can take
    # many seconds on a loaded machine.
    with urllib.request.urlopen(request, context=tls, timeout=WAIT) as answer:
        if answer.status != 200:
            raise Failure("the lab did not switch its machine %s (%d)" % (state, answer.status))


def decoded_acks_by_session(run):
    """The frame ids of the program's acknowledgements of decoded pictures (a picture dropped
    undecoded is acknowledged with no decode time), one list per session the machine served.
    Each picture the program decodes is acknowledged on the session that is up as it is drawn
    (monitor 0's), and each session numbers its frames from 1."""
    sessions = []
    for r in run.machine_records():
        if r.get("kind") == "hello":
            sessions.append([])
        elif r.get("kind") == "frameAck" and r.get("decodeUs", 0) > 0 and sessions:
            sessions[-1].append(r["frameId"])
    return sessions


def check_pictures_after_reconnect(run, sessions_before):
    """The lost session's frames still in the program as its link went are never decoded or
    drawn once the new session is up: acknowledged there, they would carry ids far above the new
    session's, first or among its pictures."""
    def new_session():
        sessions = decoded_acks_by_session(run)
        return sessions if len(sessions) > sessions_before and len(sessions[-1]) >= 30 else None
    sessions = wait_for("thirty pictures of the new session", new_session, LAUNCH)
    lost, new = sessions[sessions_before - 1], sessions[-1][:30]
    print("pictures: the lost session's last %s, the new session's first %s"
          % (lost[-1:] or "none", new[:5]))
    if not lost or lost[-1] < 100:
        return ["the lost session drew too few pictures (%d) to tell its frames from the new "
                "one's" % len(lost)]
    if new[0] >= lost[-1] or new != sorted(set(new)):
        return ["after the reconnect the pictures decoded were frames %s (the lost session's "
                "last was %d)" % (new, lost[-1])]
    return []


def check_sound_between_sessions(run, lab):
    wait_for("the program's playback stream", lambda: program_sink_inputs(run))
    wait_for("the machine's tone at the monitor", lambda: tone_heard(run))
    reconnects = run.app_log().count("[StreamManager] Reconnected on attempt")
    sessions = len(decoded_acks_by_session(run))
    lab_machine(run, lab, "killed")
    failures = []
    try:
        wait_for("the program's playback stream to close", lambda: not program_sink_inputs(run))
    except Failure as e:
        failures.append("%s (without a session the program holds %d playback streams)"
                        % (e, len(program_sink_inputs(run))))
    finally:
        lab_machine(run, lab, "up")
    wait_for("the reconnect", lambda: run.app_log().count(
        "[StreamManager] Reconnected on attempt") > reconnects, LAUNCH)
    try:
        wait_for("a playback stream for the new session", lambda: program_sink_inputs(run))
        wait_for("the machine's tone at the monitor after the reconnect", lambda: tone_heard(run))
    except Failure as e:
        failures.append(str(e))
    return failures + check_pictures_after_reconnect(run, sessions)


def main():
    def body(run):
        lab = run.stream_program(lab_options=["--tone-hz", str(TONE_HZ)],
                                 extra=["--run-report", run.out + "/run.json"], sound=True)
        window = main_window(run)
        return checks(("minimised", lambda: check_minimised(run, window)),
                      ("sound", lambda: check_sound_between_sessions(run, lab)))
    return desktop_run.main("quorvane-idle-stream-", body, needed=[
        "xdotool", "xprop", "Xvfb", "openbox", "pulseaudio", "pactl", "parec"])


if __name__ == "__main__":
    sys.exit(main())
