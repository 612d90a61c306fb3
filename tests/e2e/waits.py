"""Waiting on events: polling with a deadline, JSON-lines records, HTTP, and the app log."""

import collections
import json
import os
import re
import time
import urllib.error
import urllib.request

from settings import APP_LOG, WaitTimeout  # noqa: E402

# ------------------------------------------------------------ generic waiting


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_jsonl(path):
    """The complete JSON lines of a file; a missing file reads as empty."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    records = []
    for line in data.split(b"\n")[:-1]:
        if line.strip():
            records.append(json.loads(line.decode("utf-8")))
    return records


def count_lines(path):
    """Complete lines in a file; a missing file has none."""
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def read_text(path):
    """A file's text, bad bytes replaced; a missing file reads as empty."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_jsonl(path, predicate, timeout=15.0, count=1):
    """Waits until count records of path satisfy predicate; returns them
    (a single record when count is 1)."""

    def matching():
        found = [r for r in read_jsonl(path) if predicate(r)]
        return found if len(found) >= count else None

    found = wait_until(matching, timeout, what="%d matching record(s) in %s" % (count, path))
    return found[0] if count == 1 else found[:count]


def http_get(url, timeout=2.0):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# ------------------------------------------------------------------ the log


LogLine = collections.namedtuple("LogLine", "index timestamp message raw")
_LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000)\] (.*)$", re.S)


def matches(pattern, text):
    if isinstance(pattern, str):
        return pattern in text
    return pattern.search(text) is not None


class LogWatcher:
    """Reads only what was appended to the app log since it was created."""

    def __init__(self, path=APP_LOG):
        self.path = path
        try:
            self.start = os.stat(path).st_size
        except FileNotFoundError:
            self.start = 0

    def raw(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                # A log that was removed or cut since the start is read whole.
                f.seek(self.start if size >= self.start else 0)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def lines(self):
        """Complete lines only; a line still being written is left out."""
        return self.raw().split("\n")[:-1]

    def entries(self):
        result = []
        for index, line in enumerate(self.lines()):
            match = _LOG_LINE.match(line)
            if match:
                result.append(LogLine(index, match.group(1), match.group(2), line))
            else:
                result.append(LogLine(index, None, line, line))
        return result

    def messages(self):
        return [entry.message for entry in self.entries()]

    def find(self, pattern, after=-1):
        for entry in self.entries():
            if entry.index > after and matches(pattern, entry.message):
                return entry
        return None

    def wait_for(self, pattern, timeout=30.0, after=-1):
        try:
            return wait_until(lambda: self.find(pattern, after), timeout, what="log line %r" % (pattern,))
        except WaitTimeout as error:
            raise WaitTimeout("%s; appended log:\n%s" % (error, self.raw()[-4000:])) from None

    def wait_sequence(self, patterns, timeout=30.0):
        found, after = [], -1
        deadline = time.monotonic() + timeout
        for pattern in patterns:
            entry = self.wait_for(pattern, max(0.0, deadline - time.monotonic()), after)
            found.append(entry)
            after = entry.index
        return found
