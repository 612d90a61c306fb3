#!/usr/bin/python3
"""Configurable engine for end-to-end tests (standard library only).

A test copies this file into a prefix as share/vonel/backend/server.py (see
harness.Session.make_prefix) and steers it with environment variables that
Vonel passes through to the engine:

  PORT                    port to listen on, 127.0.0.1 (default 18765)
  TEST_ENGINE_RECORD      file: at start, one JSON object with pid, ppid, argv,
                          cmdline (the real argument vector), exe, cwd, env,
                          fds (targets of fd 0-2), data_dir_exists
  TEST_ENGINE_REPORT      file: one JSON line per event, each with "event" and
                          "t" (time.time()):
                            start      {pid}
                            listening  {port}
                            get/post   {path} every request, with query
                            accept     hang mode, one per connection
                            beacon     {href, perf, page} page finished loading
                            action     {id, href} the page hook was called
                            alert_start / alert_done {message} around alert()
                            open_result {is_null} result of window.open
                            signal     {signal} SIGTERM received
                            worker     {pid} see TEST_ENGINE_WORKER
  TEST_ENGINE_MODE        ok (default)
                          hang          accept connections, never answer
                          status:CODE   /api/health always answers CODE
                          ready_after:N /api/health answers 503 to the first
                                        N-1 requests and 200 from the N-th on
                          slow:SECONDS  /api/health answers after SECONDS
                          delay:SECONDS listen only SECONDS after start
                          after_file:PATH listen only once PATH exists
                          health_after_file:PATH listen at once, answer
                                        /api/health only once PATH exists
                          exit:CODE     exit at once with CODE
  TEST_ENGINE_HEALTH_BODY body of a 200 health answer (default {"ok":true})
  TEST_ENGINE_TERM        exit (default) or ignore: what SIGTERM does
  TEST_ENGINE_WORKER      1: start a worker process (a sleeping python3) in the
                          engine's process group; setsid: one that starts a
                          session of its own; reported as worker {pid}
                          doublefork: one that forks, starts a session of its
                          own and forks again at once, its parent exiting (it
                          reports itself)
  TEST_ENGINE_DAEMON      1: daemonise at start: fork, the first process exits 0
                          and the child serves from a session of its own
  TEST_ENGINE_WORKER_TERM exit (default) or ignore: what SIGTERM does to the
                          worker
  TEST_ENGINE_NO_HOOK     1: pages do not define window.vonelMenuAction
  TEST_ENGINE_HOME_SCRIPT script run by the home page after its load beacon
  TEST_ENGINE_ON_ACTION   JSON object {action id: script}; the hook runs the
                          script after the action report reached the engine

Pages:
  /  and /page2       report a load beacon; define vonelMenuAction (reports the
                      id) and vonelTestAlert(message); query ?alert=MESSAGE
                      calls it after load, ?go=URL sets location, ?open=URL
                      calls window.open and reports whether it returned null.
                      The home page has solid-coloured click targets, see
                      CLICK_TARGETS; "alert" calls vonelTestAlert.
  /drop               closes the connection without an answer
  /truncated          promises a long body, sends part of it, closes
  /status/CODE        answers CODE with a small page
  /redirect?to=URL    answers 302 to URL
  /slow?s=SECONDS     answers the home page after SECONDS
"""

import json
import faulthandler
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PORT = 18765

# id -> (href, target, css colour, rgb) of the home page's click targets, each
# a 360x60 block of one solid colour so a test can find it in a screenshot.
CLICK_TARGETS = {
    "outside": ("http://example.invalid/x", "", "#ff00ff", (255, 0, 255)),
    "blank": ("/page2", "_blank", "#00ffff", (0, 255, 255)),
    "mailto": (
        "mailto:someone@example.invalid?cc=cc@example.invalid&amp;bcc=bcc@example.invalid&amp;subject=hi"
        "&amp;attach=/etc/shadow",
        "",
        "#ffff00",
        (255, 255, 0),
    ),
    "local": ("/page2", "", "#0000ff", (0, 0, 255)),
    "alert": ("#alert", "", "#00ff00", (0, 255, 0)),
}

_report_lock = threading.Lock()

# Vonel cuts its alert queue at these characters before it parses JSON, which allows them raw.
_QUEUE_LINE_BREAKS = {"\u0085": "\\u0085", "\u2028": "\\u2028", "\u2029": "\\u2029"}


def encode_queue_line(entry):
    """One line of notify_queue.jsonl, as an engine must write it (str, with its line feed)."""
    text = json.dumps(entry, ensure_ascii=False, allow_nan=False)
    for raw, escaped in _QUEUE_LINE_BREAKS.items():
        text = text.replace(raw, escaped)
    return text + "\n"


def report(event, locked=True, **fields):
    path = os.environ.get("TEST_ENGINE_REPORT")
    if not path:
        return
    fields["event"] = event
    fields["t"] = time.time()
    line = (json.dumps(fields, ensure_ascii=False) + "\n").encode("utf-8")
    if not locked:
        # One write to a file opened for appending is not interleaved with another line.
        append_line(path, line)
        return
    with _report_lock:
        append_line(path, line)


def append_line(path, line):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def fd_target(fd):
    try:
        return os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        return None


def write_record():
    path = os.environ.get("TEST_ENGINE_RECORD")
    if not path:
        return
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [arg.decode("utf-8", "surrogateescape") for arg in f.read().split(b"\0")[:-1]]
    data_dir = os.environ.get("VONEL_DATA_DIR")
    record = {
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "argv": sys.argv,
        "cmdline": cmdline,
        "exe": os.readlink("/proc/self/exe"),
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "fds": {str(fd): fd_target(fd) for fd in (0, 1, 2)},
        "data_dir_exists": bool(data_dir) and os.path.isdir(data_dir),
        "t": time.time(),
    }
    # Written whole and renamed, so a waiting test never reads half of it.
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False)
    os.rename(path + ".tmp", path)


def script_literal(text):
    """A JSON string literal that is safe inside a <script> element."""
    return json.dumps(text).replace("</", "<\\/")


PAGE_TEMPLATE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Vonel test engine: %(page)s</title>
<style>
  body { margin: 0; background: #10131a; color: #ccc; font: 14px sans-serif; }
  a.target { position: absolute; left: 40px; width: 360px; height: 60px; display: block;
             color: #000; text-decoration: none; }
</style></head>
<body>
<h1 style="position:absolute;left:440px;top:20px;margin:0">test engine %(page)s</h1>
%(targets)s
<script>
(function () {
  "use strict";
  var page = %(page_literal)s;
  var onAction = %(on_action)s;
  function report(fields) {
    return fetch("/report", { method: "POST", keepalive: true,
      headers: { "Content-Type": "application/json" }, body: JSON.stringify(fields) });
  }
  window.vonelTestReport = report;
  window.vonelTestAlert = function (message) {
    report({ event: "alert_start", message: message });
    alert(message);
    report({ event: "alert_done", message: message });
  };
  if (%(with_hook)s) {
    window.vonelMenuAction = function (id) {
      var sent = report({ event: "action", id: id, href: location.href });
      if (Object.prototype.hasOwnProperty.call(onAction, id)) {
        sent.then(function () { new Function(onAction[id])(); });
      }
    };
  }
  var alertTarget = document.getElementById("target-alert");
  if (alertTarget) {
    alertTarget.addEventListener("click", function (event) {
      event.preventDefault();
      window.vonelTestAlert("来自测试页面的提醒");
    });
  }
  window.addEventListener("load", function () {
    report({ event: "beacon", href: location.href, perf: performance.now(), page: page }).then(function () {
      var query = new URLSearchParams(location.search);
      if (query.has("alert")) { window.vonelTestAlert(query.get("alert")); }
      if (query.has("go")) { location.href = query.get("go"); }
      if (query.has("open")) { report({ event: "open_result", is_null: window.open(query.get("open")) === null }); }
      %(home_script)s
    });
  });
})();
</script>
</body></html>
"""


def render_page(page):
    targets = []
    if page == "home":
        for index, (name, (href, target, css, _)) in enumerate(CLICK_TARGETS.items()):
            targets.append(
                '<a class="target" id="target-%s" href="%s"%s style="top:%dpx;background:%s">%s</a>'
                % (name, href, ' target="%s"' % target if target else "", 40 + index * 80, css, name)
            )
    home_script = os.environ.get("TEST_ENGINE_HOME_SCRIPT", "") if page == "home" else ""
    on_action = os.environ.get("TEST_ENGINE_ON_ACTION", "{}")
    json.loads(on_action)  # fail loudly on a malformed test setting
    html = PAGE_TEMPLATE % {
        "page": page,
        "page_literal": script_literal(page),
        "targets": "\n".join(targets),
        "on_action": on_action.replace("</", "<\\/"),
        "with_hook": "false" if os.environ.get("TEST_ENGINE_NO_HOOK") == "1" else "true",
        "home_script": "new Function(%s)();" % script_literal(home_script) if home_script else "",
    }
    return html.encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def send_body(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        report("get", path=self.path)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/api/health":
            self.health()
        elif url.path == "/":
            self.send_body(200, render_page("home"))
        elif url.path == "/page2":
            self.send_body(200, render_page("page2"))
        elif url.path == "/drop":
            self.close_connection = True
        elif url.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<!doctype html><html><body><p>partial")
            self.wfile.flush()
            self.close_connection = True
        elif url.path.startswith("/status/"):
            code = int(url.path[len("/status/"):])
            self.send_body(code, ("<!doctype html><p>status %d</p>" % code).encode())
        elif url.path == "/redirect":
            self.send_body(302, b"", headers=[("Location", query.get("to", ["/"])[0])])
        elif url.path == "/slow":
            time.sleep(float(query.get("s", ["1"])[0]))
            self.send_body(200, render_page("slow"))
        else:
            self.send_body(404, b"<!doctype html><p>not found</p>")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length)
        if self.path in ("/report", "/beacon"):
            try:
                fields = json.loads(body.decode("utf-8"))
            except ValueError:
                fields = None
            if isinstance(fields, dict):
                event = str(fields.pop("event", "beacon" if self.path == "/beacon" else "report"))
                fields.pop("t", None)
                report(event, **fields)
                self.send_body(204, b"")
                return
            self.send_body(400, b"")
            return
        report("post", path=self.path)
        self.send_body(404, b"")

    def health(self):
        server = self.server
        with server.lock:
            server.health_requests += 1
            count = server.health_requests
        if server.health_delay > 0:
            time.sleep(server.health_delay)
        while server.health_gate and not os.path.exists(server.health_gate):
            time.sleep(0.01)
        status = server.health_status
        if server.ready_after and count < server.ready_after:
            status = 503
        body = os.environ.get("TEST_ENGINE_HEALTH_BODY", '{"ok":true}') if status == 200 else "not ready"
        self.send_body(status, body.encode("utf-8"), "application/json")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False


def hang(port):
    """Accepts connections and keeps them open without ever answering."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    report("listening", port=port)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)
        report("accept")


def double_fork_worker():
    """A worker that leaves the engine's tree as a classic daemon does, before anyone looks."""
    ignore = os.environ.get("TEST_ENGINE_WORKER_TERM") == "ignore"
    first = os.fork()
    if first == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN if ignore else signal.SIG_DFL)
        report("worker", locked=False, pid=os.getpid())
        while True:
            time.sleep(3600)
    os.waitpid(first, 0)


def main():
    port = int(os.environ.get("PORT", DEFAULT_PORT))
    ignore_term = os.environ.get("TEST_ENGINE_TERM") == "ignore"

    def on_signal(signum, frame):
        # The handler runs in the main thread, which may be inside report() holding its lock
        # (at start-up, or for each connection in hang mode): it must not take that lock. The
        # engine then leaves at once: shutting the interpreter down around request threads still
        # running once kept an engine alive for more than 20 s after SIGTERM.
        report("signal", locked=False, signal=signal.Signals(signum).name)
        if signum == signal.SIGINT or not ignore_term:
            os._exit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    # A stuck engine shows where it is when the harness aborts it.
    faulthandler.enable()

    write_record()
    if os.environ.get("TEST_ENGINE_DAEMON") == "1":
        if os.fork() != 0:
            os._exit(0)
        os.setsid()
    report("start", pid=os.getpid())
    worker_kind = os.environ.get("TEST_ENGINE_WORKER")
    if worker_kind == "doublefork":
        double_fork_worker()
    if worker_kind in ("1", "setsid"):
        code = "import time; time.sleep(3600)"
        if os.environ.get("TEST_ENGINE_WORKER_TERM") == "ignore":
            code = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(3600)"
        worker = subprocess.Popen([sys.executable, "-c", code], start_new_session=worker_kind == "setsid")
        report("worker", pid=worker.pid)
    kind, _, argument = os.environ.get("TEST_ENGINE_MODE", "ok").partition(":")
    if kind == "exit":
        return int(argument or 1)
    if kind == "delay":
        time.sleep(float(argument))
    if kind == "after_file":
        while not os.path.exists(argument):
            time.sleep(0.05)
    if kind == "hang":
        hang(port)
        return 0

    server = Server(("127.0.0.1", port), Handler)
    server.lock = threading.Lock()
    server.health_requests = 0
    server.health_status = int(argument) if kind == "status" else 200
    server.health_delay = float(argument) if kind == "slow" else 0.0
    server.ready_after = int(argument) if kind == "ready_after" else 0
    server.health_gate = argument if kind == "health_after_file" else None
    report("listening", port=port)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
