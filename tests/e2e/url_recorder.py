#!/usr/bin/python3
"""Stand-in default application for http, https and mailto in end-to-end tests.

Usage: url_recorder.py RECORD_FILE URI...
Appends each URI as one line to RECORD_FILE (one write per line), and writes the environment it
was started with to RECORD_FILE.env (JSON, whole or not at all).
"""

import json
import os
import sys


def main(argv):
    if len(argv) < 2:
        print("usage: url_recorder.py RECORD_FILE URI...", file=sys.stderr)
        return 2
    record_file, uris = argv[1], argv[2:]
    written = "%s.env.%d" % (record_file, os.getpid())
    with open(written, "w", encoding="utf-8") as f:
        json.dump(dict(os.environ), f)
    os.replace(written, record_file + ".env")
    fd = os.open(record_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        for uri in uris:
            os.write(fd, (uri + "\n").encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
