#!/usr/bin/python3
"""Recording org.freedesktop.Notifications server for end-to-end tests.

Usage: notify_server.py RECORD_FILE [--ready-file PATH] [--fail]
                        [--caps body,actions,sound] [--reply-delay SECONDS]
                        [--first-reply-delay SECONDS] [--hang all|notify]
                        [--max-open N] [--expire SECONDS]
                        [--notify-reply-type TYPE]

Owns org.freedesktop.Notifications on the session bus and appends one JSON
line per method call to RECORD_FILE. A Notify line holds method, id,
app_name, replaces_id, app_icon, summary, body, actions, hints and
expire_timeout. With --fail, Notify is recorded and then answered with a
D-Bus error. --first-reply-delay answers the first call (of any method) late, as a
busy login does; --hang records calls and never answers them (all methods, or
Notify only). With --max-open, Notify is refused with MaxNotificationsExceeded
(recorded with "refused") while that many notifications are open; --expire
closes each one that many seconds after it was shown, with NotificationClosed.
--notify-reply-type s answers Notify with a string instead of the id, as a
service that declares its reply wrongly does (the id is still recorded).
The method org.vonel.test.NotifyServer.EmitActionInvoked(u, s)
makes the server emit ActionInvoked, as a click would, and
org.vonel.test.NotifyServer.EmitActivationToken(u, s) the ActivationToken that precedes it. Readiness: once the
name is owned, the ready file is written and "READY" is printed.
"""

import argparse
import base64
import json
import os
import signal
import sys
import time

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "org.freedesktop.Notifications"
OBJECT_PATH = "/org/freedesktop/Notifications"
FAILURE_ERROR = "org.freedesktop.DBus.Error.Failed"
CAPACITY_ERROR = "org.freedesktop.Notifications.Error.MaxNotificationsExceeded"
CLOSED_EXPIRED = 1
CLOSED_BY_CALL = 3

INTERFACE_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="protocol_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
  <interface name="org.vonel.test.NotifyServer">
    <method name="EmitActionInvoked">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="action_key" direction="in"/>
    </method>
    <method name="EmitActivationToken">
      <arg type="u" name="id" direction="in"/>
      <arg type="s" name="activation_token" direction="in"/>
    </method>
  </interface>
</node>
"""


def plain(value):
    """Turns an unpacked variant into something JSON can hold."""
    if isinstance(value, (bytes, bytearray)):
        return {"bytes_base64": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def unpack_hints(variant):
    hints = {}
    for index in range(variant.n_children()):
        entry = variant.get_child_value(index)
        key = entry.get_child_value(0).get_string()
        inner = entry.get_child_value(1).get_variant()
        hints[key] = {"type": inner.get_type_string(), "value": plain(inner.unpack())}
    return hints


class Recorder:
    def __init__(self, options):
        self.options = options
        self.next_id = 1
        self.connection = None
        self.calls = 0
        self.open = set()
        self.unanswered = []  # kept alive, never answered

    def record(self, entry):
        entry["time"] = time.time()
        line = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8")
        fd = os.open(self.options.record_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def on_method_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "EmitActionInvoked":
            # Test control: what a server sends when the user clicks notification `id`.
            invocation.return_value(None)
            connection.emit_signal(None, OBJECT_PATH, BUS_NAME, "ActionInvoked", parameters)
        elif method == "EmitActivationToken":
            # Test control: the token a server sends just before ActionInvoked.
            invocation.return_value(None)
            connection.emit_signal(None, OBJECT_PATH, BUS_NAME, "ActivationToken", parameters)
        elif self.options.hang == "all" or (self.options.hang == "notify" and method == "Notify"):
            self.record({"method": method, "sender": sender, "unanswered": True})
            self.unanswered.append(invocation)
        elif method == "Notify":
            self.notify(sender, parameters, invocation)
        elif method == "CloseNotification":
            (notification_id,) = parameters.unpack()
            self.record({"method": method, "sender": sender, "id": notification_id})
            invocation.return_value(None)
            self.close(notification_id, CLOSED_BY_CALL)
        elif method == "GetCapabilities":
            self.record({"method": method, "sender": sender})
            self.reply(lambda: invocation.return_value(GLib.Variant("(as)", (self.options.caps,))), 0.0)
        elif method == "GetServerInformation":
            self.record({"method": method, "sender": sender})
            invocation.return_value(GLib.Variant("(ssss)", tuple(self.options.server_info)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def notify(self, sender, parameters, invocation):
        app_name, replaces_id, app_icon, summary, body, actions, _, expire_timeout = parameters.unpack()
        hints = unpack_hints(parameters.get_child_value(6))
        entry = {
            "method": "Notify",
            "sender": sender,
            "app_name": app_name,
            "replaces_id": replaces_id,
            "app_icon": app_icon,
            "summary": summary,
            "body": body,
            "actions": list(actions),
            "hints": hints,
            "sound_name": hints.get("sound-name", {}).get("value"),
            "desktop_entry": hints.get("desktop-entry", {}).get("value"),
            "expire_timeout": expire_timeout,
        }
        if self.options.fail:
            entry["failed"] = True
            reply = lambda: invocation.return_dbus_error(FAILURE_ERROR, "notification refused by test server")  # noqa: E731
        elif self.options.max_open and len(self.open) >= self.options.max_open:
            entry["refused"] = True
            reply = lambda: invocation.return_dbus_error(CAPACITY_ERROR, "too many notifications open")  # noqa: E731
        else:
            notification_id = replaces_id or self.next_id
            if not replaces_id:
                self.next_id += 1
            entry["id"] = notification_id
            self.open.add(notification_id)
            if self.options.expire > 0:
                GLib.timeout_add(int(self.options.expire * 1000), lambda: self.close(notification_id, CLOSED_EXPIRED))
            if self.options.notify_reply_type == "u":
                reply = lambda: invocation.return_value(GLib.Variant("(u)", (notification_id,)))  # noqa: E731
            else:
                reply = lambda: invocation.return_value(GLib.Variant("(s)", (str(notification_id),)))  # noqa: E731
        self.record(entry)
        self.reply(reply, self.options.reply_delay)

    def reply(self, send, delay):
        """Sends the answer after `delay` seconds (the first call's after --first-reply-delay)."""
        self.calls += 1
        if self.calls == 1 and self.options.first_reply_delay > 0:
            delay = self.options.first_reply_delay
        if delay > 0:
            GLib.timeout_add(int(delay * 1000), lambda: send() and False)
        else:
            send()

    def close(self, notification_id, reason):
        self.open.discard(notification_id)
        if self.connection is not None:
            self.connection.emit_signal(
                None, OBJECT_PATH, BUS_NAME, "NotificationClosed", GLib.Variant("(uu)", (notification_id, reason))
            )
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record_file")
    parser.add_argument("--ready-file")
    parser.add_argument("--fail", action="store_true")
    parser.add_argument("--caps", default="actions,body,sound")
    parser.add_argument("--reply-delay", type=float, default=0.0)
    parser.add_argument("--first-reply-delay", type=float, default=0.0)
    parser.add_argument("--hang", choices=("all", "notify"))
    parser.add_argument("--max-open", type=int, default=0)
    parser.add_argument("--expire", type=float, default=0.0)
    parser.add_argument("--notify-reply-type", choices=("u", "s"), default="u")
    # What GetServerInformation answers: name, vendor, version, notification protocol version.
    parser.add_argument("--server-info", default="vonel-test-notifications,vonel-tests,1.0,1.2")
    options = parser.parse_args()
    options.caps = [c for c in options.caps.split(",") if c]
    options.server_info = options.server_info.split(",")

    recorder = Recorder(options)
    loop = GLib.MainLoop()
    # GDBus sends only replies of the declared type: the declaration says what the reply is.
    xml = INTERFACE_XML.replace('<arg type="u" name="id" direction="out"/>',
                                '<arg type="%s" name="id" direction="out"/>' % options.notify_reply_type)
    node = Gio.DBusNodeInfo.new_for_xml(xml)

    def on_bus_acquired(connection, name):
        recorder.connection = connection
        for interface in node.interfaces:
            connection.register_object(OBJECT_PATH, interface, recorder.on_method_call, None, None)

    def on_name_acquired(connection, name):
        if options.ready_file:
            with open(options.ready_file + ".tmp", "w") as ready:
                ready.write(str(os.getpid()))
            os.rename(options.ready_file + ".tmp", options.ready_file)
        print("READY", flush=True)

    def on_name_lost(connection, name):
        print("notify_server: lost or could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(
        Gio.BusType.SESSION,
        BUS_NAME,
        Gio.BusNameOwnerFlags.NONE,
        on_bus_acquired,
        on_name_acquired,
        on_name_lost,
    )
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, lambda: loop.quit() or False)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
