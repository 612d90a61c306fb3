#!/usr/bin/env python3
"""Vonel's bundled stand-in engine.

It meets what the shell expects from a local engine and nothing more: it
listens on 127.0.0.1:$PORT, answers GET /api/health, serves a home page with
the page command hook `window.vonelMenuAction`, and writes test alerts to
$VONEL_DATA_DIR/notify_queue.jsonl. It has no market data and shows none.

Python 3 standard library only.
"""

import collections
import datetime
import json
import os
import re
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_PORT = 18765
QUEUE_FILE_NAME = "notify_queue.jsonl"
RECENT_ACTIONS_KEPT = 20
MAX_REQUEST_BODY = 4096
ACTION_ID_PATTERN = re.compile(r"[a-z_]{1,64}")

# The shell cuts the queue text at these characters before parsing JSON, so
# they must never appear raw inside an entry.
LINE_BREAKS_JSON_KEEPS_RAW = {"\u0085": "\\u0085", "\u2028": "\\u2028", "\u2029": "\\u2029"}

# Titles of the shell's menu entries, so the page can say which command arrived.
MENU_TITLES = {
    "open_about": "关于 Vonel",
    "open_update": "检查版本更新...",
    "open_ai_cfg": "AI 模型设置...",
    "refresh_all": "刷新当前行情",
    "view_stock": "个股看盘",
    "view_market": "资金雷达",
    "view_national": "宽基观测",
    "view_global": "全球股市",
    "view_hot": "今日热点",
    "period_intraday": "分时图",
    "period_day": "日K线",
    "period_week": "周K线",
    "toggle_sidebar": "折叠 / 展开左侧栏",
    "toggle_ai": "打开 / 关闭 AI 分析",
    "toggle_orderbook": "显示 / 隐藏五档盘口",
    "toggle_macd": "显示 / 隐藏 MACD 副图",
    "toggle_bottom": "展开 / 还原底部面板",
    "scan_watchlist": "扫描自选信号",
    "open_calc": "仓位 & 盈亏比计算器",
    "open_add_pos": "录入 / 修改持仓...",
    "sb_watchlist": "左侧切到「我的自选」",
    "sb_positions": "左侧切到「我的持仓」",
    "ai_market": "AI 大盘分析",
    "ai_portfolio": "AI 持仓体检",
    "ai_stock": "AI 诊当前股",
    "test_notify": "测试桌面弹窗预警",
    "tab_diagnosis": "盘面诊断",
    "tab_fundflow": "资金流向",
    "tab_backtest": "策略信号",
    "tab_strategies": "我的策略",
    "tab_trades": "买卖记录",
    "tab_alerts": "弹窗预警",
    "tab_news": "最新资讯",
    "open_feedback": "问题反馈...",
}


def default_data_dir():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Vonel")


def now_text():
    return datetime.datetime.now().strftime("%H:%M:%S")


def encode_queue_line(entry):
    # allow_nan=False: NaN and Infinity are not JSON, and the shell would drop the whole alert.
    text = json.dumps(entry, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    for raw, escaped in LINE_BREAKS_JSON_KEEPS_RAW.items():
        text = text.replace(raw, escaped)
    return (text + "\n").encode("utf-8")


class Engine:
    """State shared by the request threads."""

    def __init__(self, port, data_dir, native_notify):
        self.port = port
        self.data_dir = data_dir
        self.native_notify = native_notify
        self.started_at = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        self._lock = threading.Lock()
        self._recent = collections.deque(maxlen=RECENT_ACTIONS_KEPT)
        self._action_count = 0
        self._alert_count = 0

    @property
    def queue_path(self):
        return os.path.join(self.data_dir, QUEUE_FILE_NAME)

    def append_test_alert(self):
        """Appends one alert line; the file is opened anew for every append,
        because the shell replaces it with an empty file after each drain."""
        with self._lock:
            self._alert_count += 1
            number = self._alert_count
            entry = {
                "title": "Vonel 测试预警",
                "subtitle": "本地替身引擎",
                "message": "这是第 %d 条测试提醒（%s）。替身引擎不提供行情数据。" % (number, now_text()),
            }
            os.makedirs(self.data_dir, exist_ok=True)
            fd = os.open(self.queue_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
            try:
                line = encode_queue_line(entry)
                # One write call keeps the line whole next to a concurrent drain.
                if os.write(fd, line) != len(line):
                    raise OSError("short write to " + self.queue_path)
            finally:
                os.close(fd)
            return number

    def record_action(self, action_id):
        note = "已记录；替身引擎没有这项功能"
        if action_id == "test_notify":
            try:
                number = self.append_test_alert()
                note = "已写入第 %d 条测试通知" % number
            except OSError as error:
                note = "写入通知队列失败：%s" % error
        elif action_id == "refresh_all":
            note = "已刷新页面状态"
        with self._lock:
            self._action_count += 1
            self._recent.appendleft(
                {
                    "seq": self._action_count,
                    "time": now_text(),
                    "id": action_id,
                    "title": MENU_TITLES.get(action_id, ""),
                    "note": note,
                }
            )
        return note

    def status(self):
        with self._lock:
            return {
                "ok": True,
                "engine": "stand-in",
                "port": self.port,
                "started_at": self.started_at,
                "data_dir": self.data_dir,
                "native_notify": self.native_notify,
                "alerts_written": self._alert_count,
                "actions_received": self._action_count,
                "recent_actions": list(self._recent),
            }


HOME_PAGE = """<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Vonel 本地引擎（替身）</title>
<style>
  html, body { margin: 0; height: 100%; }
  body {
    background: #0b0f17; color: #94a3b8;
    font-family: -apple-system, "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif;
    font-size: 14px; line-height: 1.6;
    display: flex; justify-content: center;
  }
  main { width: min(760px, 92vw); padding: 48px 0; }
  .brand { font-size: 36px; font-weight: 800; color: #fff; letter-spacing: -1px; }
  .brand span { color: #ef4444; }
  h2 { color: #e2e8f0; font-size: 15px; font-weight: 600; margin: 28px 0 8px; }
  .card { background: #111827; border: 1px solid #1f2937; border-radius: 8px; padding: 14px 18px; }
  .state { display: inline-block; width: 9px; height: 9px; border-radius: 50%; margin-right: 8px; background: #64748b; }
  .state.on { background: #22c55e; }
  .state.off { background: #ef4444; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 10px 0 0; }
  dt { color: #64748b; } dd { margin: 0; word-break: break-all; }
  button {
    background: #ef4444; color: #fff; border: 0; border-radius: 6px;
    padding: 8px 16px; font: inherit; cursor: pointer;
  }
  button:disabled { opacity: .6; cursor: default; }
  #notify-result { margin-left: 12px; }
  ol { list-style: none; margin: 0; padding: 0; }
  li { padding: 6px 0; border-bottom: 1px solid #1f2937; }
  li:last-child { border-bottom: 0; }
  .time { color: #64748b; margin-right: 10px; font-variant-numeric: tabular-nums; }
  code { color: #cbd5e1; }
  .note { color: #64748b; margin-left: 10px; }
</style>
</head>
<body>
<main>
  <div class="brand">Vonel<span>.</span></div>
  <p>这是随 Vonel 一起提供的<strong>本地替身引擎</strong>。它满足外壳与本地引擎之间的约定：
     健康检查 <code>/api/health</code>、页面命令钩子 <code>vonelMenuAction</code> 和通知队列
     <code>notify_queue.jsonl</code>。它不连接任何行情来源，也不显示任何行情数据；
     换上真正的行情引擎后，这里会是它的界面。</p>

  <h2>连接状态</h2>
  <div class="card">
    <div><span id="state-dot" class="state"></span><span id="state-text">正在连接本地引擎…</span></div>
    <dl>
      <dt>地址</dt><dd id="address"></dd>
      <dt>启动时间</dt><dd id="started">—</dd>
      <dt>数据目录</dt><dd id="data-dir">—</dd>
      <dt>系统通知</dt><dd id="native-notify">—</dd>
    </dl>
  </div>

  <h2>测试通知</h2>
  <div class="card">
    <button id="notify-button" type="button">发送测试通知</button><span id="notify-result"></span>
    <p>引擎向数据目录中的通知队列写入一条测试提醒，Vonel 会把它显示为桌面通知。
       菜单「功能」中的「测试桌面弹窗预警」也会触发同样的操作。</p>
  </div>

  <h2>最近收到的菜单命令</h2>
  <div class="card">
    <ol id="actions"><li id="no-actions">尚未收到菜单命令。在菜单栏中选择一项，它会出现在这里。</li></ol>
  </div>
</main>
<script>
(function () {
  "use strict";
  var dot = document.getElementById("state-dot");
  var stateText = document.getElementById("state-text");
  document.getElementById("address").textContent = location.host;

  function postJSON(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {})
    }).then(function (response) {
      return response.json().then(function (data) {
        if (!response.ok) { throw new Error(data.error || ("HTTP " + response.status)); }
        return data;
      });
    });
  }

  function showActions(actions) {
    var list = document.getElementById("actions");
    if (!actions.length) { return; }
    list.textContent = "";
    actions.forEach(function (action) {
      var item = document.createElement("li");
      var time = document.createElement("span");
      time.className = "time";
      time.textContent = action.time;
      item.appendChild(time);
      if (action.title) { item.appendChild(document.createTextNode(action.title + " ")); }
      var id = document.createElement("code");
      id.textContent = action.id;
      item.appendChild(id);
      var note = document.createElement("span");
      note.className = "note";
      note.textContent = action.note;
      item.appendChild(note);
      list.appendChild(item);
    });
  }

  function refreshStatus() {
    return fetch("/api/status", { cache: "no-store" }).then(function (response) {
      return response.json();
    }).then(function (status) {
      dot.className = "state on";
      stateText.textContent = "已连接本地替身引擎";
      document.getElementById("started").textContent = status.started_at;
      document.getElementById("data-dir").textContent = status.data_dir;
      document.getElementById("native-notify").textContent = status.native_notify
        ? "由 Vonel 外壳显示（VONEL_NATIVE_NOTIFY=1）"
        : "未由 Vonel 外壳启动，通知只写入队列文件";
      showActions(status.recent_actions);
    }).catch(function () {
      dot.className = "state off";
      stateText.textContent = "与本地引擎的连接已断开";
    });
  }

  // The shell calls this for every page command of its menu.
  window.vonelMenuAction = function (id) {
    postJSON("/api/menu-action", { id: String(id) }).then(refreshStatus, refreshStatus);
  };

  var button = document.getElementById("notify-button");
  var result = document.getElementById("notify-result");
  button.addEventListener("click", function () {
    button.disabled = true;
    postJSON("/api/test-notify").then(function (data) {
      result.textContent = "已写入第 " + data.number + " 条测试通知";
    }, function (error) {
      result.textContent = "写入失败：" + error.message;
    }).then(function () {
      button.disabled = false;
      refreshStatus();
    });
  });

  refreshStatus();
  setInterval(refreshStatus, 3000);
})();
</script>
</body>
</html>
"""


class Handler(BaseHTTPRequestHandler):
    server_version = "VonelStandIn/1.0"

    @property
    def engine(self):
        return self.server.engine

    def log_message(self, format, *args):
        # The shell discards our output; stay quiet when run by hand too.
        pass

    def send_body(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status, value):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send_body(status, body, "application/json; charset=utf-8")

    def path_only(self):
        return self.path.split("?", 1)[0]

    def do_GET(self):
        path = self.path_only()
        if path == "/api/health":
            self.send_json(200, {"ok": True})
        elif path == "/":
            self.send_body(200, HOME_PAGE.encode("utf-8"), "text/html; charset=utf-8")
        elif path == "/api/status":
            self.send_json(200, self.engine.status())
        elif path == "/favicon.ico":
            self.send_body(204, b"", "image/x-icon")
        else:
            self.send_json(404, {"error": "not found"})

    do_HEAD = do_GET

    def read_json_body(self):
        """Returns the parsed body, or None after answering with an error.
        A JSON content type is required so that a foreign web page cannot
        post here with a plain form."""
        content_type = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        if content_type != "application/json":
            self.send_json(415, {"error": "expected application/json"})
            return None
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_REQUEST_BODY:
            self.send_json(413, {"error": "body too large"})
            return None
        try:
            value = json.loads(self.rfile.read(length).decode("utf-8") or "{}")
        except (UnicodeDecodeError, ValueError):
            self.send_json(400, {"error": "invalid JSON"})
            return None
        if not isinstance(value, dict):
            self.send_json(400, {"error": "expected a JSON object"})
            return None
        return value

    def do_POST(self):
        path = self.path_only()
        if path not in ("/api/menu-action", "/api/test-notify"):
            self.send_json(404, {"error": "not found"})
            return
        body = self.read_json_body()
        if body is None:
            return
        if path == "/api/test-notify":
            try:
                number = self.engine.append_test_alert()
            except OSError as error:
                self.send_json(500, {"error": str(error)})
                return
            self.send_json(200, {"ok": True, "number": number})
            return
        action_id = body.get("id")
        if not isinstance(action_id, str) or not ACTION_ID_PATTERN.fullmatch(action_id):
            self.send_json(400, {"error": "invalid action id"})
            return
        self.send_json(200, {"ok": True, "note": self.engine.record_action(action_id)})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # A client that keeps an idle connection open must not delay shutdown.
    block_on_close = False


def main():
    try:
        port = int(os.environ.get("PORT", DEFAULT_PORT))
    except ValueError:
        print("server.py: PORT must be a number", file=sys.stderr)
        return 2
    data_dir = os.environ.get("VONEL_DATA_DIR") or default_data_dir()
    native_notify = os.environ.get("VONEL_NATIVE_NOTIFY") == "1"

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    try:
        server = Server(("127.0.0.1", port), Handler)
    except OSError as error:
        print("server.py: cannot listen on 127.0.0.1:%d: %s" % (port, error), file=sys.stderr)
        return 1
    server.engine = Engine(port, data_dir, native_notify)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
