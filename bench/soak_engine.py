#!/usr/bin/python3
"""The engine of the soak benchmark (bench/soak.py), standard library only.

Vonel starts it as its bundled engine. It serves a quote page that asks /api/quotes once a
second and redraws a table and a small line chart from the answer, and it appends one alert to
the queue every ALERT_PERIOD seconds, as a trading day's engine does. The page keeps a fixed
number of points, so any growth of the web process is not the page's own data.

Environment: PORT, VONEL_DATA_DIR (from Vonel), SOAK_COUNTS (file: the requests and alerts so
far, rewritten every few seconds so the sampler can check that the workload is running).
"""

import json
import math
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ALERT_PERIOD = 2.0
COUNTS_PERIOD = 5.0

STOCKS = [
    ("600519", "贵州茅台", 1700.0), ("601318", "中国平安", 45.0), ("600036", "招商银行", 33.0),
    ("000858", "五粮液", 140.0), ("300750", "宁德时代", 190.0), ("601012", "隆基绿能", 22.0),
    ("000333", "美的集团", 64.0), ("600276", "恒瑞医药", 44.0), ("002594", "比亚迪", 230.0),
    ("601888", "中国中免", 80.0), ("600900", "长江电力", 24.0), ("000001", "平安银行", 10.5),
]

PAGE = """<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>盯盘</title>
<style>body{background:#0b0f17;color:#e2e8f0;font-family:sans-serif;margin:0;padding:20px}
table{border-collapse:collapse;width:640px}td,th{padding:5px 10px;border-bottom:1px solid #1e293b;
font-size:14px;text-align:right}th{color:#94a3b8}.up{color:#ef4444}.down{color:#22c55e}
#status{color:#94a3b8;font-size:12px}</style></head><body>
<h1>自选盯盘</h1><p id="status">等待行情...</p>
<canvas id="chart" width="640" height="200"></canvas>
<table id="quotes"></table>
<script>
var POINTS = 240, history = [], canvas = document.getElementById("chart"), ctx = canvas.getContext("2d");
function draw() {
  ctx.fillStyle = "#0f172a"; ctx.fillRect(0, 0, canvas.width, canvas.height);
  if (history.length < 2) return;
  var lo = Math.min.apply(null, history), hi = Math.max.apply(null, history), span = (hi - lo) || 1;
  ctx.strokeStyle = "#38bdf8"; ctx.lineWidth = 1.5; ctx.beginPath();
  history.forEach(function (v, i) {
    var x = i * canvas.width / (POINTS - 1), y = canvas.height - 10 - (v - lo) / span * (canvas.height - 20);
    if (i) ctx.lineTo(x, y); else ctx.moveTo(x, y);
  });
  ctx.stroke();
}
function render(data) {
  var rows = ["<tr><th>代码</th><th>名称</th><th>最新</th><th>涨跌幅</th><th>成交量</th></tr>"];
  data.quotes.forEach(function (q) {
    rows.push("<tr><td>" + q.code + "</td><td>" + q.name + "</td><td>" + q.price.toFixed(2) +
      "</td><td class='" + (q.change >= 0 ? "up" : "down") + "'>" + q.change.toFixed(2) +
      "%</td><td>" + q.volume + "</td></tr>");
  });
  document.getElementById("quotes").innerHTML = rows.join("");
  document.getElementById("status").textContent = "第 " + data.seq + " 次刷新 " + data.time;
  history.push(data.quotes[0].price);
  if (history.length > POINTS) history.shift();
  draw();
}
function tick() {
  fetch("/api/quotes", {cache: "no-store"}).then(function (r) { return r.json(); })
    .then(render).catch(function () {}).finally(function () { setTimeout(tick, 1000); });
}
tick();
</script></body></html>
""".encode("utf-8")


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.alerts = 0

    def write(self, path):
        with self.lock:
            text = json.dumps({"requests": self.requests, "alerts": self.alerts, "t": time.time()})
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)


COUNTS = Counts()


def quotes(seq):
    out = []
    for index, (code, name, base) in enumerate(STOCKS):
        change = 3.0 * math.sin(seq / 37.0 + index)
        out.append(
            {
                "code": code,
                "name": name,
                "price": base * (1 + change / 100.0),
                "change": change,
                "volume": 1000 + (seq * (index + 7)) % 90000,
            }
        )
    return {"seq": seq, "time": time.strftime("%H:%M:%S"), "quotes": out}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/api/health":
            self.reply(200, b'{"ok":true}', "application/json")
        elif self.path == "/":
            self.reply(200, PAGE, "text/html; charset=utf-8")
        elif self.path == "/api/quotes":
            with COUNTS.lock:
                COUNTS.requests += 1
                seq = COUNTS.requests
            self.reply(200, json.dumps(quotes(seq)).encode("utf-8"), "application/json")
        else:
            self.reply(404, b"", "text/plain")


def alert_loop(queue_path):
    seq = 0
    while True:
        time.sleep(ALERT_PERIOD)
        seq += 1
        code, name, _ = STOCKS[seq % len(STOCKS)]
        line = json.dumps(
            {"title": "价格提醒 %d" % seq, "subtitle": "%s %s" % (code, name), "message": "突破 20 日均线，成交放量"},
            ensure_ascii=False,
        )
        fd = os.open(queue_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, (line + "\n").encode("utf-8"))
        finally:
            os.close(fd)
        with COUNTS.lock:
            COUNTS.alerts += 1


def counts_loop(path):
    while True:
        COUNTS.write(path)
        time.sleep(COUNTS_PERIOD)


def main():
    port = int(os.environ.get("PORT", "18765"))
    queue_path = os.path.join(os.environ["VONEL_DATA_DIR"], "notify_queue.jsonl")
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=alert_loop, args=(queue_path,), daemon=True).start()
    counts_path = os.environ.get("SOAK_COUNTS")
    if counts_path:
        threading.Thread(target=counts_loop, args=(counts_path,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
