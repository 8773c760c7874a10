#!/usr/bin/env python3
"""The in-stream settings panel in the real program against the lab: the program connects to a
streaming lab machine under Xvfb, opens its settings panel once the picture shows, and the panel's
own page calls the stream setting methods through its bridge, as its controls do (the calls are
made from the page's script, not by clicking its DOM). What each call changed is checked where it
lands: the commands the lab machine recorded, the program's stored settings and the state the
panel is told. The program then quits on its own, and the session's end is the user's. The run
has no sound server, so the microphone cannot be opened: switching it on must say so, not answer
as if it worked.

With --scale 2 the program draws its screen at twice the scale (GDK_SCALE, as a desktop with a
scaled screen sets it), and the run checks the DPI the machine is told instead: 200 while the
retina option is on (its default on a scaled screen) and 100 while it is off."""

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "testing"))
import lab_session  # noqa: E402
import xserver  # noqa: E402
from desktop_run import program_home  # noqa: E402

# Commands of the stream protocol the panel's controls send.
SET_QUALITY, SET_FPS, SET_STREAMING_MODE, SET_DPI, SET_WEBCAM = 2, 3, 7, 9, 10
SET_HOST_TUNABLE, HOST_COLOUR_PREFS, TEST_PAGE, CLOCK_SYNC = 22, 28, 31, 36

# Each step: the bridge call, then what the machine must have recorded after it (a command number
# and the parameters that must match), in order. A step without commands changes the client only.
STEPS = [
    (["stream.setPreset", "sharp"],
     [(SET_STREAMING_MODE, {"p1": 1}), (SET_QUALITY, {"p1": 100}), (SET_FPS, {"p3": 4})]),
    (["waitUntil", 30000, {"preset": "sharp"}], []),
    (["stream.getState"], []),
    (["stream.setMode", "responsive"], [(SET_STREAMING_MODE, {"p1": 2})]),
    (["stream.setQuality", 55], [(SET_QUALITY, {"p1": 55})]),
    (["stream.setFps", 30], [(SET_FPS, {"p1": 30, "p3": 0})]),
    (["stream.setTunable", "qualityAbr", True], [(SET_HOST_TUNABLE, {"p1": 4, "p2": 1})]),
    (["stream.setTunableValue", "ackInFlightBudget", 12],
     [(SET_HOST_TUNABLE, {"p1": 7, "p2": 12})]),
    (["stream.showTestPage", True], [(TEST_PAGE, {"p1": 1})]),
    (["stream.showTestPage", False], [(TEST_PAGE, {"p1": 0})]),
    (["stream.setClientOption", "hdr10", True], [(HOST_COLOUR_PREFS, {"p1": 0xFFFF})]),
    (["stream.setClientOption", "colour444", False], [(HOST_COLOUR_PREFS, {"p1": 0xFFFE})]),
    (["stream.setClientOption", "clockSync", True], [(CLOCK_SYNC, {})]),
    (["stream.setClientOption", "retina", False], []),
    (["stream.setClientOption", "invertScroll", True], []),
    (["stream.setClientOption", "positionalKeys", True], []),
    (["stream.setClientOption", "compositorPath", True], []),
    (["stream.setClientOption", "adaptiveFrameRate", True], []),
    (["stream.setClientOption", "webcamAutoOn", True], []),
    (["stream.setClientOption", "mic", True], []),
    (["stream.setClientOption", "mic", False], []),
    (["stream.setChoice", "hintPosition", "left"], []),
    (["stream.setChoice", "hintPosition", "Left"], []),
    (["stream.setChoice", "webcamResolution", "hd1080"], []),
    (["stream.setChoice", "webcamBitrate", "mbps2"], []),
    (["stream.setChoice", "webcamDevice", "/dev/video0"], []),
    (["stream.setClientOption", "Retina", True], []),
    (["waitUntil", 30000, {"mode": "responsive", "quality": 55,
                            "tunables": {"qualityAbr": True},
                            "tunableValues": {"ackInFlightBudget": 12}}], []),
    (["stream.getState"], []),
]

# On a scaled screen: the session starts with the retina option on, then it goes off and on.
SCALED_STEPS = [
    (["wait", 1500], []),
    (["stream.setClientOption", "retina", False], [(SET_DPI, {"p1": 100})]),
    (["wait", 1500], []),
    (["stream.setClientOption", "retina", True], [(SET_DPI, {"p1": 200})]),
    (["wait", 1500], []),
]


def panel_answers(log_text):
    """The answers the panel's page got, in call order: (method, args, answer or None)."""
    answers = []
    for line in log_text.splitlines():
        marker = "[PanelCalls] "
        at = line.find(marker)
        if at < 0 or " -> " not in line:
            continue
        head, answer = line[at + len(marker):].split(" -> ", 1)
        method, args = head.split(" ", 1)
        try:
            parsed = json.loads(answer)
        except ValueError:
            parsed = None
        answers.append((method, json.loads(args), parsed))
    return answers


def all_records(record_path):
    return [json.loads(l) for l in open(record_path) if l.strip()]


def commands_of(record_path):
    lines = [json.loads(l) for l in open(record_path) if l.strip()]
    return [l for l in lines if l.get("kind") == "command"]


def check_commands(commands, failures, steps=STEPS):
    """Every step's commands arrived, in the order of the steps (other commands in between, such
    as pings and the session announcement, are allowed)."""
    at = 0
    for call, wanted in steps:
        for number, params in wanted:
            while at < len(commands) and not (
                    commands[at]["command"] == number
                    and all(commands[at].get(k) == v for k, v in params.items())):
                at += 1
            if at == len(commands):
                failures.append("the machine never got command %d %s for %s"
                                % (number, params, call))
                return
            at += 1


def check_answers(answers, failures):
    calls = [step[0] for step in STEPS if step[0][0] not in ("wait", "waitUntil")]
    got = [[a[0]] + a[1] for a in answers]
    if got != calls:
        failures.append("the page's calls and answers differ: %s" % got)
        return
    by_call = {json.dumps([a[0]] + a[1]): a[2] for a in answers}

    def answer(*call):
        return by_call.get(json.dumps(list(call))) or {}

    for call in calls:
        reply = answer(*call)
        refused = call in (["stream.setChoice", "hintPosition", "Left"],
                           ["stream.setChoice", "webcamDevice", "/dev/video0"],
                           ["stream.setClientOption", "Retina", True],
                           ["stream.setClientOption", "mic", True])
        if call[0] == "stream.getState":
            continue
        if not refused and reply.get("ok") is not True:
            failures.append("%s was not applied: %s" % (call, reply))
    # stream.getState answers the state report itself.
    states = [a[2] for a in answers if a[0] == "stream.getState" and isinstance(a[2], dict)]
    if len(states) != 2:
        failures.append("the page got %d state reports, not 2" % len(states))
        return
    state = states[0]
    if state.get("preset") != "sharp":
        failures.append("after the machine reported the sharp preset's mode and quality, the "
                        "panel was told preset %r" % state.get("preset"))
    if answer("stream.setChoice", "hintPosition", "Left") != {"ok": False, "code": "bad_value"}:
        failures.append("a capitalised hint position was not refused")
    if answer("stream.setClientOption", "Retina", True) != {"ok": False,
                                                            "code": "unknown_option"}:
        failures.append("an unknown option was not refused")
    webcam = answer("stream.setChoice", "webcamDevice", "/dev/video0")
    if not glob.glob("/dev/video*") and (webcam.get("ok") is not False
                                         or webcam.get("code") != "no_camera"):
        failures.append("switching on a webcam this computer does not have answered %s" % webcam)
    final = states[1]
    client = final.get("client", {})
    for key in ("invertScroll", "positionalKeys", "compositorPath", "adaptiveFrameRate", "hdr10"):
        if client.get(key) is not True:
            failures.append("the panel's state has %s %r" % (key, client.get(key)))
    if client.get("colour444") is not False or client.get("retina") is not False:
        failures.append("the panel's state has colour444 %r, retina %r"
                        % (client.get("colour444"), client.get("retina")))
    if final.get("hintPosition") != "left":
        failures.append("the panel's state has hint position %r" % final.get("hintPosition"))
    webcam_state = final.get("webcam", {})
    if (webcam_state.get("resolution"), webcam_state.get("bitrate"), webcam_state.get("autoOn"),
            webcam_state.get("mic")) != ("hd1080", "mbps2", True, False):
        failures.append("the panel's webcam state is %s" % webcam_state)
    mic = answer("stream.setClientOption", "mic", True)
    if mic.get("ok") is not False or mic.get("code") != "mic_unavailable" or not mic.get("error"):
        failures.append("switching on a microphone that cannot be opened answered %s" % mic)
    tunables = final.get("tunables", {})
    if tunables.get("qualityAbr") is not True or final.get("tunableValues", {}).get(
            "ackInFlightBudget") != 12:
        failures.append("the panel's tunables are %s %s" % (tunables, final.get("tunableValues")))
    # The mode and quality are the machine's report of what it was told. (The rate is read where
    # it was set: the adaptive frame rate switched on later may lower it since.)
    if (final.get("mode"), final.get("quality"), final.get("fpsAuto"),
            final.get("preset")) != ("responsive", 55, False, None):
        failures.append("the panel's mode, quality, rate and preset are %s"
                        % [final.get(k) for k in ("mode", "quality", "fpsAuto", "preset")])
    rate = answer("stream.setFps", 30).get("state", {})
    if (rate.get("fps"), rate.get("fpsAuto")) != (30, False):
        failures.append("after a fixed 30 fps the panel was told %s %s"
                        % (rate.get("fps"), rate.get("fpsAuto")))


def check_settings(config_home, failures):
    """What the user chose is kept for the next run."""
    stored = json.load(open(os.path.join(config_home, "quorvane", "settings.json")))
    want = {"menuHintPosition": "left", "webcamResolution": "hd1080", "webcamBitrate": "mbps2",
            "invertScroll": True, "positionalKeys": True, "quorvane.displayLayer": True,
            "quorvane.fpsFeedback": True, "webcamAutoOnRequest": True, "retinaEnabled": False}
    for key, value in want.items():
        if stored.get(key) != value:
            failures.append("the stored setting %s is %r, not %r" % (key, stored.get(key), value))


def check_scaled_dpi(commands, log_text, failures):
    """The machine was told 200 at the session's start, then 100 with retina off, then 200 with it
    on again, and nothing else (a value told twice in a row counts once)."""
    told = []
    for c in commands:
        if c["command"] == SET_DPI and (not told or told[-1] != c["p1"]):
            told.append(c["p1"])
    if told != [200, 100, 200]:
        failures.append("on a screen at scale 2 the machine was told DPI %s, not [200, 100, 200]"
                        % told)
    answers = panel_answers(log_text)
    if len(answers) != 2 or any((a[2] or {}).get("ok") is not True for a in answers):
        failures.append("the retina switches were not both applied: %s" % answers)


def run(args):
    steps = SCALED_STEPS if args.scale > 1 else STEPS
    out = tempfile.mkdtemp(prefix="quorvane-panel-test-")
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    with open(out + "/calls.json", "w") as f:
        json.dump([step[0] for step in steps], f)
    record, config = out + "/record.jsonl", out + "/lab.json"
    started = []
    failures = []
    try:
        lab_log = open(out + "/lab.log", "w")
        lab = subprocess.Popen([os.path.join(args.bin, "quorvane-lab"), "up", "--stream",
                                "--tuning", "--record", record, "--config-out", config],
                               stdout=lab_log, stderr=subprocess.STDOUT, env=env)
        started.append(lab)
        wait_for(lambda: "client config:" in open(out + "/lab.log").read(), lab, "the lab")
        lab_config = json.load(open(config))

        def start(argv, **kwargs):
            started.append(subprocess.Popen(argv, **kwargs))
            return started[-1]
        xvfb_log = open(out + "/xvfb.log", "w")
        _, display = xserver.start_xvfb(
            lambda argv, **kw: start(argv, stdout=subprocess.DEVNULL, stderr=xvfb_log, **kw),
            "1920x1080x24")
        if not display:
            raise RuntimeError("Xvfb did not start")
        env["DISPLAY"] = display
        env["SSL_CERT_FILE"] = lab_config["caFile"]
        # No sound server: the microphone cannot be opened (nor is the machine's sound played).
        env["PULSE_SERVER"] = "unix:" + out + "/no-sound-server"
        if args.scale > 1:
            env["GDK_SCALE"] = str(args.scale)
        # The program's folders and a session bus with the keyring holding the session an
        # earlier sign-in stored; the panel is opened by its calls, not by the first-run
        # walkthrough.
        program_home(env, out, out, start,
                     {"quorvane.logIngestUrl": "off", "quorvane.ui.walkthroughSeen": True})
        lab_session.sign_in(env, config, out + "/lab.log")
        app = subprocess.run(
            [os.path.join(args.bin, "quorvane"), "--connect",
             lab_config["machineId"], "--lab-config", config, "--panel-calls",
             out + "/calls.json", "--quit-after", "170"],
            env=env, stdout=open(out + "/app.log", "w"), stderr=subprocess.STDOUT, timeout=200)
        logs = glob.glob(out + "/state/Quorvane/*.log")
        log_text = open(logs[0]).read() if logs else ""
        if app.returncode != 0:
            failures.append("the program exited with status %d" % app.returncode)
        if "[PanelCalls] done" not in log_text:
            failures.append("the panel's calls did not all run: %s"
                            % [l for l in log_text.splitlines() if "[PanelCalls]" in l][-3:])
        commands = commands_of(record)
        check_commands(commands, failures, steps)
        if args.scale > 1:
            check_scaled_dpi(commands, log_text, failures)
        else:
            check_answers(panel_answers(log_text), failures)
            dpi = [c["p1"] for c in commands if c["command"] == SET_DPI]
            if not dpi or any(value != 100 for value in dpi):
                failures.append("with the retina option off the machine was told DPI %s" % dpi)
            if any(c["command"] == SET_WEBCAM for c in commands) and not glob.glob("/dev/video*"):
                failures.append("the machine was told of a webcam this computer does not have")
            check_settings(out + "/config", failures)
            if "[StreamManager] microphone could not start: " not in log_text:
                failures.append("the microphone's failure to open was not logged")
            if any(c.get("kind") == "micAudio" for c in all_records(record)):
                failures.append("the machine got microphone audio from a computer without one")
        ended = [l for l in log_text.splitlines() if "[Session] ended" in l]
        if len(ended) != 1 or not ended[0].endswith("\u2014 user_disconnected"):
            failures.append("the program's own quit was not reported as the user's: %s" % ended)
    finally:
        for process in reversed(started):
            process.terminate()
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
    if failures:
        print("run folder kept: " + out, file=sys.stderr)
    else:
        shutil.rmtree(out, ignore_errors=True)
    return failures


def wait_for(condition, process, what):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if condition():
            return
        if process.poll() is not None:
            raise RuntimeError("%s ended early" % what)
        time.sleep(0.1)
    raise RuntimeError("%s did not come up in time" % what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--scale", type=int, default=1, choices=(1, 2))
    args = parser.parse_args()
    failures = run(args)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
