"""What the benches share: the end-to-end harness on the import path, the engine's port, a
quiet request handler and a server answering on its own thread for their small engines, and
the optional JSON dump of the raw figures."""

import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402,F401  (Xvfb, D-Bus session, notification server, port lock)

# Vonel's engine port: a bench engine there is found running and reused.
PORT = 18765
URL = "http://127.0.0.1:%d" % PORT


class QuietHandler(BaseHTTPRequestHandler):
    """A handler that logs nothing (the bench prints its own figures) and replies in one call."""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def background_server(handler, port):
    """A server for handler on 127.0.0.1:port and the daemon thread that will serve it (not
    started yet), so a bench decides when its engine begins to answer."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server, threading.Thread(target=server.serve_forever, daemon=True)


def save_results(path, results):
    """Writes the raw figures of every round as JSON when the run was asked for them."""
    if path:
        with open(path, "w") as f:
            json.dump(results, f, indent=1)
