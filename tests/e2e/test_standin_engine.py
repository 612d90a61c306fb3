#!/usr/bin/python3
"""The bundled stand-in engine keeps the engine contract, on a port of its own so it runs beside
the other end-to-end tests: health, the page's menu hook, the queue and its escaping, stopping."""

import importlib.util
import json
import os
import socket
import unittest
import urllib.error
import urllib.request

import harness


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post_json(url, body, content_type="application/json"):
    request = urllib.request.Request(
        url, data=json.dumps(body).encode(), headers={"Content-Type": content_type}, method="POST"
    )
    try:
        with urllib.request.urlopen(request, timeout=5) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def load_standin_module():
    loader_spec = importlib.util.spec_from_file_location("standin_server", harness.STANDIN_ENGINE)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


class StandInEngineTest(unittest.TestCase):
    def test_contract(self):
        with harness.Session(lock=False, notify=False, url_recorder=False) as s:
            port = free_port()
            engine = s.start_engine(
                harness.STANDIN_ENGINE, {"VONEL_NATIVE_NOTIFY": "1", "PYTHONUNBUFFERED": "1"}, port=port
            )
            base = "http://127.0.0.1:%d" % port
            status, body = harness.http_get(base + "/api/health")
            self.assertEqual((status, json.loads(body)), (200, {"ok": True}))

            with urllib.request.urlopen(base + "/", timeout=5) as response:
                self.assertIn("charset=utf-8", response.headers["Content-Type"])
                page = response.read().decode("utf-8")
            self.assertIn("window.vonelMenuAction = function", page)
            self.assertIn("本地替身引擎", page)
            self.assertIn("#0b0f17", page)

            self.assertEqual(post_json(base + "/api/menu-action", {"id": "test_notify"})[0], 200)
            self.assertEqual(post_json(base + "/api/test-notify", {})[0], 200)
            # Neither a bad identifier nor a form post reaches the queue.
            self.assertEqual(post_json(base + "/api/menu-action", {"id": "x'); alert(1); ('"})[0], 400)
            self.assertEqual(post_json(base + "/api/menu-action", {"id": "test_notify"}, "text/plain")[0], 415)
            self.assertEqual(post_json(base + "/api/menu-action", {"id": "view_stock"})[0], 200)

            with open(s.queue_path, "rb") as f:
                lines = f.read().decode("utf-8").split("\n")
            self.assertEqual(lines[-1], "")
            entries = [json.loads(line) for line in lines[:-1]]
            self.assertEqual(len(entries), 2)
            for entry in entries:
                self.assertEqual(sorted(entry), ["message", "subtitle", "title"])
                self.assertTrue(all(isinstance(v, str) and v for v in entry.values()))

            # The shell drains by replacing the file; the next alert must land
            # in the new file, not in the replaced one.
            replaced = s.queue_path + ".old"
            drained = s.path("empty")
            open(drained, "w").close()
            os.rename(s.queue_path, replaced)
            os.rename(drained, s.queue_path)
            self.assertEqual(post_json(base + "/api/test-notify", {})[0], 200)
            self.assertEqual(len(harness.read_jsonl(s.queue_path)), 1)
            self.assertEqual(len(harness.read_jsonl(replaced)), 2)

            status, body = harness.http_get(base + "/api/status")
            recent = json.loads(body)["recent_actions"]
            self.assertEqual([a["id"] for a in recent], ["view_stock", "test_notify"])

            s.terminate(engine)
            self.assertEqual(s.wait_exit(engine, timeout=2.0), 0)
            self.assertFalse(harness.port_in_use(port))

    def test_queue_lines_never_hold_raw_line_separators(self):
        entry = {"title": "a\u2028b", "subtitle": "c\u0085d", "message": "e\u2029f\n行"}
        # The bundled engine and the tests' writers (the fake engine's encoder) alike.
        encoders = {
            "server.py": lambda e: load_standin_module().encode_queue_line(e).decode("utf-8"),
            "harness.queue_line": harness.queue_line,
        }
        for name, encode in encoders.items():
            with self.subTest(encoder=name):
                line = encode(entry)
                self.assertTrue(line.endswith("\n"))
                # str.splitlines cuts at U+0085, U+2028 and U+2029 as Vonel does.
                self.assertEqual(line.splitlines(), [line[:-1]])
                self.assertEqual(json.loads(line), entry)
                with self.assertRaises(ValueError):
                    encode({"title": "t", "n": float("nan")})


if __name__ == "__main__":
    harness.main()
