#!/usr/bin/python3
"""A first run in one session: Vonel starts its bundled engine, shows the engine's page, turns
one alert into a desktop notification and quits when its window is closed, stopping the engine.
Quick enough to be the check on a new system (scripts/debian13.sh runs it there)."""

import unittest

import harness
from test_foundation import send_close_request

HOME_FINISHED = "didFinish url=" + harness.BASE_URL


class FirstRunTest(unittest.TestCase):
    def test_start_page_alert_and_quit(self):
        with harness.Session() as s:
            prefix = s.make_prefix(engine=harness.STANDIN_ENGINE)
            vonel = s.launch_vonel(prefix)
            s.log.wait_for(HOME_FINISHED, timeout=60)
            wid = s.main_window(vonel.pid)

            s.write_queue(harness.queue_line({"title": "冒烟", "subtitle": "600000", "message": "一条预警"}))
            record = s.wait_notifications(1, timeout=20)
            self.assertEqual(record["summary"], "冒烟")
            self.assertIn("一条预警", record["body"])

            send_close_request(s.display, wid)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_no_process(prefix)


if __name__ == "__main__":
    harness.main()
