#!/usr/bin/python3
"""Asks the Wayland compositor at $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY for an activation token, as
a launcher does for the program it starts, and prints it. Speaks the wire protocol itself
(Debian has no Python binding for Wayland clients)."""

import os
import socket
import struct
import sys

DISPLAY_ID, REGISTRY_ID, CALLBACK_ID, ACTIVATION_ID, TOKEN_ID = 1, 2, 3, 4, 5


def string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def request(sock, object_id, opcode, payload=b""):
    sock.sendall(struct.pack("<II", object_id, (8 + len(payload)) << 16 | opcode) + payload)


def events(sock):
    buffer = b""
    while True:
        while len(buffer) >= 8:
            object_id, word = struct.unpack_from("<II", buffer)
            size = word >> 16
            if len(buffer) < size:
                break
            yield object_id, word & 0xFFFF, buffer[8:size]
            buffer = buffer[size:]
        chunk = sock.recv(65536)
        if not chunk:
            sys.exit("the compositor closed the connection")
        buffer += chunk


def read_string(payload, offset):
    (length,) = struct.unpack_from("<I", payload, offset)
    text = payload[offset + 4:offset + 4 + length - 1].decode()
    return text, offset + 4 + length + (-length % 4)


def main():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ["WAYLAND_DISPLAY"]))
    request(sock, DISPLAY_ID, 1, struct.pack("<I", REGISTRY_ID))  # get_registry
    request(sock, DISPLAY_ID, 0, struct.pack("<I", CALLBACK_ID))  # sync: the globals come first
    stream = events(sock)
    activation = None
    for object_id, opcode, payload in stream:
        if object_id == REGISTRY_ID and opcode == 0:  # global
            (name,) = struct.unpack_from("<I", payload)
            interface, _ = read_string(payload, 4)
            if interface == "xdg_activation_v1":
                activation = name
        elif object_id == DISPLAY_ID and opcode == 0:
            sys.exit("protocol error: %r" % payload)
        elif object_id == CALLBACK_ID:
            break
    if activation is None:
        sys.exit("the compositor offers no xdg_activation_v1")
    bind = struct.pack("<I", activation) + string_arg("xdg_activation_v1") + struct.pack("<II", 1, ACTIVATION_ID)
    request(sock, REGISTRY_ID, 0, bind)
    request(sock, ACTIVATION_ID, 1, struct.pack("<I", TOKEN_ID))  # get_activation_token
    request(sock, TOKEN_ID, 3)  # commit
    for object_id, opcode, payload in stream:
        if object_id == TOKEN_ID and opcode == 0:  # done
            print(read_string(payload, 0)[0])
            return
        if object_id == DISPLAY_ID and opcode == 0:
            sys.exit("protocol error: %r" % payload)


if __name__ == "__main__":
    main()
