#!/usr/bin/python3
"""Stand-in default application for http, https and mailto in end-to-end tests.

Usage: url_recorder.py RECORD_FILE URI...
Appends each URI as one line to RECORD_FILE (one write per line).
"""

import os
import sys


def main(argv):
    if len(argv) < 2:
        print("usage: url_recorder.py RECORD_FILE URI...", file=sys.stderr)
        return 2
    record_file, uris = argv[1], argv[2:]
    fd = os.open(record_file, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        for uri in uris:
            os.write(fd, (uri + "\n").encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
