#!/usr/bin/python3
"""The application spine: launch, window placement, single instance and the quit paths."""

import ctypes
import signal
import unittest

import harness

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080


def send_close_request(display, wid):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open display %s" % display)
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = wid
        event.client.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class FoundationTest(unittest.TestCase):
    def test_first_line_and_centred_window(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            vonel = s.launch_vonel(prefix)
            first = s.log.wait_for("Vonel.app launching...")
            self.assertEqual(first.index, 0, "the first line a run appends")
            wid = s.main_window(vonel.pid)
            g = s.geometry(wid)
            width, height = min(0.92 * SCREEN_WIDTH, 1480), min(0.92 * SCREEN_HEIGHT, 920)
            self.assertEqual((g.width, g.height), (round(width), round(height)))
            self.assertAlmostEqual(g.x + g.width / 2, SCREEN_WIDTH / 2, delta=1)
            self.assertAlmostEqual(g.y + g.height / 2, SCREEN_HEIGHT / 2, delta=1)
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)

    def test_closing_the_window_quits_and_stops_the_started_engine(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            report = s.path("report.jsonl")
            vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report})
            harness.wait_jsonl(report, lambda e: e["event"] == "listening", timeout=30)
            wid = s.main_window(vonel.pid)
            send_close_request(s.display, wid)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_jsonl(report, lambda e: e["event"] == "signal", timeout=10)
            harness.wait_no_process(prefix)

    def test_termination_signals_take_the_quit_path(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), harness.Session() as s:
                prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
                report = s.path("report.jsonl")
                vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report})
                harness.wait_jsonl(report, lambda e: e["event"] == "listening", timeout=30)
                s.main_window(vonel.pid)
                s.terminate(vonel, sig)
                self.assertEqual(s.wait_exit(vonel), 0)
                harness.wait_jsonl(report, lambda e: e["event"] == "signal", timeout=10)
                harness.wait_no_process(prefix)

    def test_second_launch_activates_the_first_and_exits(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
            first = s.launch_vonel(prefix)
            s.main_window(first.pid)
            s.log.wait_for("loading http://127.0.0.1:18765", timeout=30)
            second = s.launch_vonel(prefix)
            self.assertEqual(s.wait_exit(second), 0)
            self.assertEqual(len(s.windows(first.pid)), 1)
            launches = [m for m in s.log.messages() if m == "Vonel.app launching..."]
            self.assertEqual(len(launches), 1, "the second launch runs no launch sequence")
            self.assertIsNone(first.poll())
            s.terminate(first)
            self.assertEqual(s.wait_exit(first), 0)


if __name__ == "__main__":
    harness.main()
