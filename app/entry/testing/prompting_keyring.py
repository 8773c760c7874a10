#!/usr/bin/python3
"""A Secret Service on the session bus that asks the person before it keeps anything, as a
desktop keyring does the first time: there is no keyring yet, and making the default one answers
a prompt ("choose a password for the new keyring"); with --locked the keyring exists but is
locked, and every write and every read of a locked item answers an unlock prompt. A prompt stays
open until the person (the test, through the control interface) accepts or cancels it, or the
client dismisses it. Items live in memory only.

    /usr/bin/python3 prompting_keyring.py [--locked]   # owns org.freedesktop.secrets

Control (object /control, interface com.quorvane.test.Keyring):
    PromptsShown() -> u         prompts a client asked to show so far
    PromptsOpen() -> u          of those, still waiting for the person
    Answer(b accept)            the person accepts (unlocks) or cancels every open prompt
    Items() -> a{ss}            "service/account" -> secret text of each stored item
    Hang(b on)                  with on, the service takes calls and never answers them
Each prompt shown and answered is printed on standard output.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_IFACE = "com.quorvane.test.Keyring"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ALIAS = ROOT + "/aliases/default"


class State:
    def __init__(self, exists):
        self.exists = exists  # the default keyring has been made
        self.locked = exists
        self.items = {}  # path -> (attributes, secret bytes, content type)
        self.next_item = 0
        self.next_prompt = 0
        self.shown = 0
        self.prompts = {}  # path -> Prompt still open
        self.hang = False


def log(text):
    print(text, flush=True)


class Prompt(dbus.service.Object):
    def __init__(self, bus, state, action, empty):
        state.next_prompt += 1
        self.path = "%s/prompt/p%d" % (ROOT, state.next_prompt)
        super().__init__(bus, self.path)
        # `empty`: the result a dismissal carries, of the type the accepted result has.
        self.state, self.action, self.empty, self.done = state, action, empty, False

    @dbus.service.method(PROMPT_IFACE, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        self.state.shown += 1
        self.state.prompts[self.path] = self
        log("prompt shown %s" % self.path)

    @dbus.service.method(PROMPT_IFACE, in_signature="", out_signature="")
    def Dismiss(self):
        log("prompt dismissed by the client %s" % self.path)
        self.finish(False)

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass

    def finish(self, accept):
        if self.done:
            return
        self.done = True
        self.state.prompts.pop(self.path, None)
        if accept:
            self.state.exists, self.state.locked = True, False
            self.Completed(False, self.action())
        else:
            self.Completed(True, self.empty)
        self.remove_from_connection()


class Item(dbus.service.Object):
    def __init__(self, bus, state, path):
        super().__init__(bus, path)
        self.state, self.path = state, path

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o")
    def Delete(self):
        self.state.items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return secret_struct(session, self.state.items[self.path])

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        attributes, _, _ = self.state.items.get(self.path, ({}, b"", ""))
        return {"Locked": dbus.Boolean(self.state.locked),
                "Attributes": dbus.Dictionary(attributes, signature="ss"),
                "Label": dbus.String(attributes.get("service", "")),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}


def secret_struct(session, entry):
    _, secret, content_type = entry
    return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(secret),
                        dbus.String(content_type)), signature="oayays")


class Collection(dbus.service.Object):
    def __init__(self, bus, state, path):
        super().__init__(bus, path)
        self.bus, self.state = bus, state

    def store(self, properties, secret, replace):
        attributes = dict(properties.get(ITEM_IFACE + ".Attributes", {}))
        for path, (existing, _, _) in list(self.state.items.items()):
            if replace and existing == attributes:
                self.state.items[path] = (attributes, bytes(secret[2]), str(secret[3]))
                return dbus.ObjectPath(path)
        self.state.next_item += 1
        path = "%s/i%d" % (COLLECTION, self.state.next_item)
        self.state.items[path] = (attributes, bytes(secret[2]), str(secret[3]))
        Item(self.bus, self.state, path)
        return dbus.ObjectPath(path)

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "error"))
    def CreateItem(self, properties, secret, replace, ok, error):
        if self.state.hang:
            return
        if not self.state.exists:
            return error(dbus.exceptions.DBusException(
                "no default keyring", name="org.freedesktop.Secret.Error.NoSuchObject"))
        if not self.state.locked:
            return ok(self.store(properties, secret, replace), dbus.ObjectPath("/"))
        prompt = Prompt(self.bus, self.state, lambda: dbus.ObjectPath(
            self.store(properties, secret, replace), variant_level=1),
            dbus.ObjectPath("/", variant_level=1))
        ok(dbus.ObjectPath("/"), dbus.ObjectPath(prompt.path))

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return dbus.Array(matching(self.state, attributes), signature="o")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Locked": dbus.Boolean(self.state.locked),
                "Items": dbus.Array([dbus.ObjectPath(p) for p in self.state.items], signature="o"),
                "Label": dbus.String("Login"), "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0)}


def matching(state, attributes):
    wanted = dict(attributes)
    return [dbus.ObjectPath(p) for p, (a, _, _) in state.items.items()
            if all(a.get(k) == v for k, v in wanted.items())]


class Service(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, ROOT)
        self.bus, self.state, self.sessions = bus, state, 0

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException(
                "only plain", name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        return dbus.String("", variant_level=1), dbus.ObjectPath("%s/session/s%d" % (
            ROOT, self.sessions))

    @dbus.service.method(SERVICE_IFACE, in_signature="a{sv}s", out_signature="oo",
                         async_callbacks=("ok", "error"))
    def CreateCollection(self, properties, alias, ok, error):
        if self.state.hang:
            return
        if self.state.exists:
            return ok(dbus.ObjectPath(COLLECTION), dbus.ObjectPath("/"))
        prompt = Prompt(self.bus, self.state, lambda: dbus.ObjectPath(COLLECTION, variant_level=1),
                        dbus.ObjectPath("/", variant_level=1))
        ok(dbus.ObjectPath("/"), dbus.ObjectPath(prompt.path))

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("ok", "error"))
    def SearchItems(self, attributes, ok, error):
        if self.state.hang:
            return
        found = dbus.Array(matching(self.state, attributes), signature="o")
        empty = dbus.Array([], signature="o")
        ok(empty, found) if self.state.locked else ok(found, empty)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo",
                         async_callbacks=("ok", "error"))
    def Unlock(self, objects, ok, error):
        if self.state.hang:
            return
        if not self.state.locked:
            return ok(dbus.Array(objects, signature="o"), dbus.ObjectPath("/"))
        prompt = Prompt(self.bus, self.state,
                        lambda: dbus.Array(objects, signature="o", variant_level=1),
                        dbus.Array([], signature="o", variant_level=1))
        ok(dbus.Array([], signature="o"), dbus.ObjectPath(prompt.path))

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        return dbus.Dictionary({dbus.ObjectPath(p): secret_struct(session, self.state.items[p])
                                for p in items if p in self.state.items and not self.state.locked},
                               signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION if name == "default" and self.state.exists else "/")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        made = [dbus.ObjectPath(COLLECTION)] if self.state.exists else []
        return {"Collections": dbus.Array(made, signature="o")}


class Control(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/control")
        self.state = state

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="u")
    def PromptsShown(self):
        return self.state.shown

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="u")
    def PromptsOpen(self):
        return len(self.state.prompts)

    @dbus.service.method(CONTROL_IFACE, in_signature="b", out_signature="")
    def Answer(self, accept):
        for prompt in list(self.state.prompts.values()):
            log("prompt %s by the person %s" % ("accepted" if accept else "cancelled",
                                                 prompt.path))
            prompt.finish(accept)

    @dbus.service.method(CONTROL_IFACE, in_signature="", out_signature="a{ss}")
    def Items(self):
        return {"%s/%s" % (a.get("service", ""), a.get("account", "")):
                secret.decode(errors="replace") for a, secret, _ in self.state.items.values()}

    @dbus.service.method(CONTROL_IFACE, in_signature="b", out_signature="")
    def Hang(self, on):
        self.state.hang = bool(on)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    state = State(exists="--locked" in sys.argv[1:])
    objects = [Service(bus, state), Collection(bus, state, COLLECTION),
               Collection(bus, state, ALIAS), Control(bus, state)]
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    log("keyring ready (%s)" % ("locked" if state.exists else "none made yet"))
    GLib.MainLoop().run()
    del objects, name


if __name__ == "__main__":
    sys.exit(main())
