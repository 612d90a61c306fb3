#!/usr/bin/python3
"""KWin's org_kde_kwin_fake_input for test_kde.py, in a process of its own.

KWin grants the protocol to a client by the first desktop entry whose Exec names the client's
executable. Debian's python3.11.desktop and the test session's URL recorder name the interpreter
too, and the order of those entries in KDE's service cache changes from one cache to the next;
so test_kde.py runs this file with a copy of the interpreter at a path only its own entry names.

    kwin_fake_input.py RUNTIME_DIR WAYLAND_NAME

prints "ready" (or why not) once the protocol is bound, then reads "click X Y" and "key CODE"
(an evdev key code) lines and answers each with "done" once KWin has handled it."""

import os
import socket
import struct
import sys


class FakeInput:
    """KWin's org_kde_kwin_fake_input over the Wayland wire protocol (Debian has no Python
    binding for Wayland clients): pointer and key events as a device would send them."""

    DISPLAY_ID, REGISTRY_ID = 1, 2
    BUTTON_LEFT = 0x110  # evdev BTN_LEFT
    KEYBOARD_VERSION = 4

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.buffer = b""
        # The compositor takes new object ids only in order.
        self.last_id = self.REGISTRY_ID
        self._request(self.DISPLAY_ID, 1, struct.pack("<I", self.REGISTRY_ID))  # get_registry
        found = None
        for object_id, opcode, payload in self._until_sync():
            if object_id == self.REGISTRY_ID and opcode == 0:  # global
                name, = struct.unpack_from("<I", payload)
                interface, offset = self._string(payload, 4)
                if interface == "org_kde_kwin_fake_input":
                    found = (name, struct.unpack_from("<I", payload, offset)[0])
        if found is None:
            self.sock.close()
            raise LookupError("KWin offers no org_kde_kwin_fake_input")
        name, version = found
        if version < 3:
            raise AssertionError("fake input version %d has no absolute motion" % version)
        self.input_id = self._new_id()
        self._request(self.REGISTRY_ID, 0, struct.pack("<I", name) + self._string_arg("org_kde_kwin_fake_input") +
                      struct.pack("<II", min(version, self.KEYBOARD_VERSION), self.input_id))
        self.version = min(version, self.KEYBOARD_VERSION)
        self._request(self.input_id, 0, self._string_arg("vonel-test") + self._string_arg("a click in a test"))
        list(self._until_sync())

    def close(self):
        self.sock.close()

    def _new_id(self):
        self.last_id += 1
        return self.last_id

    @staticmethod
    def _string_arg(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    @staticmethod
    def _string(payload, offset):
        length, = struct.unpack_from("<I", payload, offset)
        return payload[offset + 4:offset + 4 + length - 1].decode(), offset + 4 + length + (-length % 4)

    def _request(self, object_id, opcode, payload=b""):
        self.sock.sendall(struct.pack("<II", object_id, (8 + len(payload)) << 16 | opcode) + payload)

    def _until_sync(self):
        """The events up to the answer of a wl_display.sync: everything sent before is handled."""
        callback = self._new_id()
        self._request(self.DISPLAY_ID, 0, struct.pack("<I", callback))
        while True:
            while len(self.buffer) >= 8:
                object_id, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload, self.buffer = self.buffer[8:size], self.buffer[size:]
                if object_id == self.DISPLAY_ID and word & 0xFFFF == 0:
                    raise AssertionError("Wayland protocol error: %r" % payload)
                if object_id == callback:
                    return
                yield object_id, word & 0xFFFF, payload
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("KWin closed the fake input connection")
            self.buffer += chunk

    def click(self, x, y):
        fixed = struct.pack("<ii", int(x * 256), int(y * 256))
        self._request(self.input_id, 9, fixed)  # pointer_motion_absolute
        list(self._until_sync())
        for state in (1, 0):
            self._request(self.input_id, 2, struct.pack("<II", self.BUTTON_LEFT, state))  # button
            list(self._until_sync())

    def key(self, code):
        """A press and release of the evdev key `code`."""
        if self.version < self.KEYBOARD_VERSION:
            raise AssertionError("fake input version %d has no keyboard" % self.version)
        for state in (1, 0):
            self._request(self.input_id, 10, struct.pack("<II", code, state))  # keyboard_key
            list(self._until_sync())


def main():
    runtime_dir, wayland_name = sys.argv[1:3]
    try:
        pointer = FakeInput(os.path.join(runtime_dir, wayland_name))
    except LookupError as error:
        print(error, flush=True)
        return
    print("ready", flush=True)
    for line in sys.stdin:
        command, *numbers = line.split()
        if command == "click":
            pointer.click(int(numbers[0]), int(numbers[1]))
        elif command == "key":
            pointer.key(int(numbers[0]))
        print("done", flush=True)
    pointer.close()


if __name__ == "__main__":
    main()
