#!/usr/bin/env python3
"""The real program against the lab machine on a desktop (Xvfb and openbox) with a sound server
and a session bus of its own, for three things a user does during a stream whose effect lies
outside the picture:
- the microphone switch of the in-stream settings panel (called by the panel's own page): while
  it is on the lab machine receives the microphone's audio (the sound server's null sink monitor
  is the microphone), and once it is off nothing more arrives;
- the hidden key sequences, typed with xdotool into the stream window: Control+Alt with W M R K
  shows the watermark, with H U D the developer HUD (stored as the HUD mode), and typed again
  each hides; none of their letter keys reaches the machine;
- "log.reveal" (the log viewer's "show in folder"): the desktop's file manager on the session
  bus (python3-dbusmock standing in for org.freedesktop.FileManager1) is asked to show the log
  file and the call answers ok; with no file manager and no application for folders, the call
  answers an error.
The evidence is the lab machine's record, the file manager's call log, the program's settings,
its log and the answers the panel's page got."""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import desktop_run  # noqa: E402
from desktop_run import KEY, WAIT, Failure, checks, main_window, wait_for  # noqa: E402

PYTHON = "/usr/bin/python3"  # the system's, which has python3-dbusmock
# The letter keys of the two sequences, by the scan codes the machine would get for them.
SEQUENCE_SCAN_CODES = {"w": 0x11, "m": 0x32, "r": 0x13, "k": 0x25, "h": 0x23, "u": 0x16,
                       "d": 0x20}
CALLS = [["stream.setClientOption", "mic", True], ["wait", 6000],
         ["stream.setClientOption", "mic", False], ["wait", 2000], ["log.reveal"],
         ["wait", 20000], ["log.reveal"], ["wait", 60000], ["wait", 60000], ["wait", 60000]]


def answer_of(run, call, index=0):
    """The answer the panel's page got for the index'th `call`, once it has come (parsed)."""
    head = "[PanelCalls] %s %s -> " % (call[0], json.dumps(call[1:], separators=(",", ":")))

    def found():
        answers = []
        for line in run.app_log().splitlines():
            at = line.find(head)
            if at >= 0:
                try:
                    answers.append(json.loads(line[at + len(head):]))
                except ValueError:
                    answers.append({"unparsed": line[at + len(head):]})
        return answers[index] if len(answers) > index else None
    return wait_for("the answer to %s" % call, found, timeout=WAIT * 2)


def start_file_manager(run):
    """The desktop's file manager on the run's bus: answers ShowItems and logs each call."""
    calls = os.path.join(run.out, "filemanager-calls.log")
    run.file_manager = run.start([PYTHON, "-m", "dbusmock", "--session", "-l", calls,
                                  "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1"], "filemanager")
    wait_for("the file manager on the bus", lambda: subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
         "org.freedesktop.FileManager1"], env=run.env, capture_output=True,
        text=True).stdout.startswith("(true"))
    run.tool("gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
             "--object-path", "/org/freedesktop/FileManager1", "--method",
             "org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.FileManager1", "ShowItems",
             "ass", "", "")
    run.file_manager_calls = calls


def check_microphone(run):
    failures = []
    on = answer_of(run, ["stream.setClientOption", "mic", True])
    if on.get("ok") is not True or on.get("state", {}).get("webcam", {}).get("mic") is not True:
        return ["switching the microphone on answered %s" % on]
    try:
        wait_for("the microphone's audio at the machine",
                 lambda: len(run.records_of("micAudio")) >= 50)
    except Failure as e:
        return [str(e) + " (%d packets)" % len(run.records_of("micAudio"))]
    first = run.records_of("micAudio")[0]
    if (first.get("sampleRate"), first.get("channels"), first.get("frameMs")) != (48000, 1, 10):
        failures.append("the microphone's audio is described as %s" % first)
    off = answer_of(run, ["stream.setClientOption", "mic", False])
    if off.get("ok") is not True or off.get("state", {}).get("webcam", {}).get("mic") is not False:
        failures.append("switching the microphone off answered %s" % off)
    # The capture says when it has stopped; its last packet was handed to the session before.
    try:
        wait_for("the microphone's capture to stop",
                 lambda: "[MicCapture] Stopped" in run.app_log())
    except Failure as e:
        return failures + [str(e)]
    # The program's messages reach the machine in order on the session, and it acknowledges
    # every frame of the picture: acknowledgements sent after the stop come behind every
    # microphone packet sent before it, and a stretch of them shows that none follows.
    later_acks(run, 2)
    before = len(run.records_of("micAudio"))
    later_acks(run, 60)
    after = len(run.records_of("micAudio"))
    if after != before:
        failures.append("the machine still got %d microphone packets after it was switched off"
                        % (after - before))
    return failures


def later_acks(run, count):
    """Waits until the machine has `count` more of the program's frame acknowledgements."""
    acks = len(run.records_of("frameAck")) + count
    wait_for("%d more frame acknowledgements at the machine" % count,
             lambda: len(run.records_of("frameAck")) >= acks)


def check_log_reveal(run):
    failures = []
    shown = answer_of(run, ["log.reveal"])
    if shown != {"ok": True}:
        failures.append("log.reveal with a file manager answered %s" % shown)
    calls = run.read(os.path.basename(run.file_manager_calls))
    # Each call: "<time> ShowItems <its arguments>".
    asked = [l for l in calls.splitlines() if l.split(" ")[1:2] == ["ShowItems"]]
    log_folder = "file://" + os.path.join(run.out, "state", "Quorvane") + "/"
    if len(asked) != 1 or log_folder not in asked[0] or ".log" not in asked[0]:
        failures.append("the file manager was asked %s, not to show the log file in %s"
                        % (asked, log_folder))
    # No file manager any more, and (in this run's folders) no application that opens folders.
    run.file_manager.terminate()
    run.file_manager.wait(timeout=WAIT)
    handler = subprocess.run(["gio", "mime", "inode/directory"], env=run.env,
                             capture_output=True, text=True).stdout
    refused = answer_of(run, ["log.reveal"], index=1)
    if "No default applications" not in handler:
        print("note: this computer opens folders with an application; the refusal is not checked")
    elif refused.get("ok") is not False or not refused.get("error"):
        failures.append("log.reveal with nothing to open the folder answered %s" % refused)
    return failures


def check_hidden_sequences(run):
    wid = main_window(run)
    # The settings panel the page's calls opened may hold the keys: the stream window takes them
    # back, as a user's click on it would.
    gained = run.app_log().count("[InputHandler] Focus GAINED")
    run.tool("xdotool", "windowactivate", "--sync", wid)

    def focused():
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=run.env,
                       capture_output=True, timeout=WAIT)
        return (run.app_log().count("[InputHandler] Focus GAINED") > gained
                or run.tool("xdotool", "getwindowfocus").strip() == wid or None)
    wait_for("the stream window's focus", focused)
    settings = os.path.join(run.out, "config", "quorvane", "settings.json")

    def hud_mode():
        try:
            return json.load(open(settings)).get("quorvane.hudMode")
        except (OSError, ValueError):
            return None

    def sequence(letters, line):
        run.drive("xdotool", "keydown", "ctrl", "alt")
        run.drive("xdotool", "key", "--delay", "150", *letters)
        run.drive("xdotool", "keyup", "alt", "ctrl")
        try:
            wait_for(line, lambda: line in run.app_log())
            return []
        except Failure as e:
            return [str(e)]
    failures = sequence("wmrk", "[StreamManager] watermark shown")
    failures += sequence("hud", "[StreamManager] developer HUD shown")
    try:
        wait_for("the developer HUD's mode in the settings", lambda: hud_mode() == 2)
    except Failure:
        failures.append("the stored HUD mode is %r, not the developer's 2" % hud_mode())
    failures += sequence("wmrk", "[StreamManager] watermark hidden")
    failures += sequence("hud", "[StreamManager] developer HUD hidden")
    # What the program sent for those keys is at the machine once frame acknowledgements sent
    # after them are (one session, in order).
    later_acks(run, 10)
    letters = set(SEQUENCE_SCAN_CODES.values())
    reached = [r for r in run.records() if r[0] == KEY and r[3] in letters]
    if reached:
        failures.append("the sequences' letter keys reached the machine: %s" % reached)
    held = [r for r in run.records() if r[0] == KEY and r[3] in (0x1D, 0x38)]
    if not held:
        failures.append("the machine never got Control or Alt: the keys went elsewhere")
    return failures


def main():
    def body(run):
        with open(os.path.join(run.out, "calls.json"), "w") as f:
            json.dump(CALLS, f)
        run.stream_program(lab_options=desktop_run.LIGHT_STREAM,
                           extra=["--panel-calls", run.out + "/calls.json"], sound=True,
                           on_bus=lambda: start_file_manager(run))
        return checks(*((check.__name__, lambda check=check: check(run)) for check in (
            check_microphone, check_log_reveal, check_hidden_sequences)))

    def dbusmock_missing():
        found = subprocess.run([PYTHON, "-c", "import dbusmock"], capture_output=True)
        return [] if found.returncode == 0 else ["python3-dbusmock"]
    return desktop_run.main("quorvane-session-extras-", body, skip=dbusmock_missing, needed=[
        "xdotool", "xprop", "Xvfb", "openbox", "pulseaudio", "gdbus", "gio"])


if __name__ == "__main__":
    sys.exit(main())
