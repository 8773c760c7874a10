"""The state a user's earlier sign-in leaves, for tests of the real program against
`quorvane-lab up`: a private session bus with an unlocked throw-away keyring (the Secret Service
the program keeps its session in), and in it the session the lab's auth service issued through
the e-mailed link, stored as the program stores it. The program then starts signed in, as a
relaunch after a sign-in does.

    env["DBUS_SESSION_BUS_ADDRESS"] = lab_session.start_keyring(procs.start, env, folder)
    lab_session.sign_in(env, lab_config_path, lab_log_path)

`env` is the environment the program will run with: its XDG folders must be the test's own, so
the keyring's files stay in the test's folder.
"""

import ctypes
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

# Where the program keeps its session: its credential schema, and the session's service and
# account in it (platform/credentials/CredentialStore, app/account/Session).
SCHEMA = "com.quorvane.stream.Credential"
SERVICE = "com.quorvane.stream.session"
ACCOUNT = "authsystemv2"
CONTENT_TYPE = b"application/octet-stream"

WAIT = 90  # seconds for any one event on a loaded machine


class SignInFailed(AssertionError):
    pass


def _wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise SignInFailed("timed out waiting for " + what)


def start_keyring(start, env, folder):
    """Starts a session bus and an unlocked gnome-keyring on it; answers the bus's address.

    `start(argv, **popen_kwargs)` starts a process and keeps it for the test to stop (the
    tests' Processes.start). The keyring's control socket goes into `folder`/keyring-run, so
    runs side by side never meet."""
    bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                stdout=subprocess.PIPE, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        raise SignInFailed("the session bus did not start")
    run_dir = os.path.join(folder, "keyring-run")
    os.makedirs(run_dir, mode=0o700, exist_ok=True)
    keyring_env = dict(env, DBUS_SESSION_BUS_ADDRESS=address, XDG_RUNTIME_DIR=run_dir)
    keyring = start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                    env=keyring_env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"test-keyring\n")
    keyring.stdin.close()

    def gdbus(dest, path, method, *args):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                            "--method", method] + list(args),
                           env=keyring_env, capture_output=True, text=True, timeout=WAIT)
        return r.stdout if r.returncode == 0 else ""

    def owned():
        if keyring.poll() is not None:
            raise SignInFailed("gnome-keyring-daemon ended (status %s)" % keyring.returncode)
        # Asked of the bus itself: a call to the secrets name before the keyring took it would
        # have the bus start a keyring of its own, in the test's environment rather than ours.
        return "true" in gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets")
    _wait_for(owned, "the keyring on the bus")
    _wait_for(lambda: "false" in gdbus("org.freedesktop.secrets",
                                       "/org/freedesktop/secrets/aliases/default",
                                       "org.freedesktop.DBus.Properties.Get",
                                       "org.freedesktop.Secret.Collection", "Locked"),
              "the keyring to unlock")
    return address


def lab_user_email(lab_log_path):
    """The address the lab's user signs in with, as `quorvane-lab up` prints it."""
    with open(lab_log_path, errors="replace") as f:
        for line in f:
            if "signs in as " in line:
                return line.split("signs in as ", 1)[1].strip().rstrip(")")
    raise SignInFailed("the lab did not tell its user's address")


def _call(origin, context, method, path, body=None):
    request = urllib.request.Request(
        origin + path, method=method,
        data=json.dumps(body).encode() if body is not None else None,
        headers={"Content-Type": "application/json"} if body is not None else {})
    try:
        with urllib.request.urlopen(request, context=context, timeout=WAIT) as reply:
            return reply.status, json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, None


def obtain_session(lab, email):
    """The e-mailed link's sign-in as the program makes it: ask for a link, open it in the lab's
    mailbox, fetch the session with the request token. Answers the auth service's answer."""
    origin = lab["authOrigin"]
    context = ssl.create_default_context(cafile=lab["caFile"])
    status, answer = _call(origin, context, "POST", "/api/auth/request", {"email": email})
    if status != 200 or not isinstance(answer, dict) or not answer.get("requestToken"):
        raise SignInFailed("the link request was answered %s %s" % (status, answer))
    token = answer["requestToken"]
    status, _ = _call(origin, context, "POST", "/lab/mailbox/open", {"email": email})
    if status != 200:
        raise SignInFailed("the lab's mailbox holds no link (%s)" % status)
    status, answer = _call(origin, context, "GET",
                           "/api/auth/token/" + urllib.parse.quote(token, safe=""))
    if status != 200 or not isinstance(answer, dict) or not answer.get("access_token"):
        raise SignInFailed("the opened link was answered %s %s" % (status, answer))
    return answer


def session_record(answer, now=None):
    """The stored form of a session the e-mailed link gave: the program's compact JSON with its
    keys in order, its texts unescaped."""
    objects = [answer.get(k) if isinstance(answer.get(k), dict) else {} for k in ("user", "tenant")]
    record = {"accessToken": answer["access_token"], "user": objects[0], "tenant": objects[1],
              "provider": "magic-link", "obtainedAt": time.time() if now is None else now}
    return json.dumps(record, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def sign_in(env, lab_config_path, lab_log_path):
    """Signs the lab's user in and stores the session in the keyring on env's bus, where the
    program looks for it at launch. Answers the stored session (as a dict)."""
    with open(lab_config_path) as f:
        lab = json.load(f)
    answer = obtain_session(lab, lab_user_email(lab_log_path))
    record = session_record(answer)
    # libsecret keeps its bus connection for the life of the process: a process of its own keeps
    # this test's bus from any other.
    stored = subprocess.run([sys.executable, os.path.abspath(__file__), "--store"], env=env,
                            input=record, capture_output=True, timeout=WAIT)
    if stored.returncode != 0:
        raise SignInFailed("storing the session failed: %s" % stored.stderr.decode(errors="replace"))
    return json.loads(record)


class _SchemaAttribute(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("type", ctypes.c_int)]


class _Schema(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("flags", ctypes.c_int),
                ("attributes", _SchemaAttribute * 32), ("reserved", ctypes.c_int)] + [
                    ("reserved%d" % i, ctypes.c_void_p) for i in range(1, 8)]


class _GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ctypes.c_int), ("message", ctypes.c_char_p)]


def _store(blob):
    """Writes the blob through libsecret with the program's schema, as its credential store
    does: a binary secret in the default collection, labelled with the service."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    secret = ctypes.CDLL("libsecret-1.so.0")
    glib.g_hash_table_new.restype = ctypes.c_void_p
    glib.g_hash_table_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    glib.g_hash_table_insert.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    glib.g_hash_table_unref.argtypes = [ctypes.c_void_p]
    secret.secret_value_new.restype = ctypes.c_void_p
    secret.secret_value_new.argtypes = [ctypes.c_char_p, ctypes.c_ssize_t, ctypes.c_char_p]
    secret.secret_value_unref.argtypes = [ctypes.c_void_p]
    store = secret.secret_password_storev_binary_sync
    store.restype = ctypes.c_int
    store.argtypes = [ctypes.POINTER(_Schema), ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                      ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(_GError))]

    schema = _Schema(name=SCHEMA.encode(), flags=0)  # SECRET_SCHEMA_NONE
    schema.attributes[0] = _SchemaAttribute(b"service", 0)  # SECRET_SCHEMA_ATTRIBUTE_STRING
    schema.attributes[1] = _SchemaAttribute(b"account", 0)
    keys = [b"service", SERVICE.encode(), b"account", ACCOUNT.encode()]  # alive while stored
    attributes = glib.g_hash_table_new(ctypes.cast(glib.g_str_hash, ctypes.c_void_p),
                                       ctypes.cast(glib.g_str_equal, ctypes.c_void_p))
    glib.g_hash_table_insert(attributes, keys[0], keys[1])
    glib.g_hash_table_insert(attributes, keys[2], keys[3])
    value = secret.secret_value_new(blob, len(blob), CONTENT_TYPE)
    error = ctypes.POINTER(_GError)()
    ok = store(ctypes.byref(schema), attributes, b"default", SERVICE.encode(), value, None,
               ctypes.byref(error))
    secret.secret_value_unref(value)
    glib.g_hash_table_unref(attributes)
    if not ok or error:
        message = error.contents.message.decode(errors="replace") if error else "no answer"
        print("the Secret Service refused the session: " + message, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__" and sys.argv[1:] == ["--store"]:
    sys.exit(_store(sys.stdin.buffer.read()))
