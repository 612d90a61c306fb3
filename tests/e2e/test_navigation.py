#!/usr/bin/python3
"""Navigation policy and page events with the real web view: links that leave the window,
new-window requests, script alerts, and load failures."""

import os
import re
import sys
import unittest

import harness

HOME_URL = harness.BASE_URL + "/"
HOME_FINISHED = "didFinish url=" + HOME_URL
STATUS_PAGE_FINISHED = "didFinish url=about:blank"
OUTSIDE_RGB = harness.FAKE_CLICK_TARGETS["outside"][3]
STATUS_PAGE_RGB = (11, 15, 23)  # #0b0f17

# A click on the blue "local" block opens a window from script instead of following its link.
OPEN_ON_CLICK_SCRIPT = """
document.getElementById("target-local").addEventListener("click", function (event) {
  event.preventDefault();
  window.vonelTestReport({ event: "open_result", is_null: window.open("/page2?opened") === null });
});
"""

# Windows asked for without a click: five from script and a scripted click on a new-window link.
SCRIPTED_POPUPS_SCRIPT = """
for (var i = 0; i < 5; i++) { window.open("http://example.invalid/popup" + i); }
document.getElementById("target-blank").click();
window.vonelTestReport({ event: "popups_done" });
"""
MAIL_WITHOUT_ATTACH = "mailto:someone@example.invalid?cc=cc@example.invalid&bcc=bcc@example.invalid&subject=hi"

# The page sends the whole window to a data: address.
DATA_NAVIGATION_SCRIPT = """
location.href = "data:text/html,<p style='background:#fff'>replaced</p>";
"""

ALERT_MESSAGE = "来自测试页面的提醒"
ALERT_SCRIPT = "window.vonelTestAlert(%r);" % ALERT_MESSAGE

# Once the engine stops answering, the page reloads itself, once.
RELOAD_WHEN_ENGINE_GONE_SCRIPT = """
var timer = setInterval(function () {
  fetch("/api/health", { cache: "no-store" }).catch(function () {
    clearInterval(timer);
    location.reload();
  });
}, 200);
"""

# The first visit starts a navigation that stays pending for a while.
PENDING_NAVIGATION_SCRIPT = """
if (!sessionStorage.getItem("navigated")) {
  sessionStorage.setItem("navigated", "1");
  location.href = "/slow?s=6";
}
"""

WITHOUT_PRESS = "hand-over without a click or key press dropped: "
PRESS_USED = "hand-over beyond one per click or key press dropped: "


def dropped_count(message):
    return int(re.search(r"dropped: (\d+)", message).group(1))


# The blue block becomes a link that the engine answers with a 302 to an outside address.
REDIRECTING_LINK_SCRIPT = """
document.getElementById("target-local").href = "/redirect?to=" + encodeURIComponent(%r);
window.vonelTestReport({ event: "link_ready" });
"""

# Everything a page can do by itself to give the desktop an address, once (a reload does not
# repeat it): ten outside frames, then from timers a meta refresh, a form that submits itself
# with a body, the window's address and a mail address.
UNASKED_COUNT = 14
UNASKED_HAND_OVERS_SCRIPT = """
if (!sessionStorage.getItem("unasked")) {
  sessionStorage.setItem("unasked", "1");
  for (var i = 0; i < 10; i++) {
    var frame = document.createElement("iframe");
    frame.src = "http://example.invalid/frame" + i;
    document.body.appendChild(frame);
  }
  // The window's own navigations one at a time: a newer one would cancel one still pending.
  var steps = [
    function () {
      var meta = document.createElement("meta");
      meta.httpEquiv = "refresh";
      meta.content = "0;url=http://example.invalid/refresh";
      document.head.appendChild(meta);
    },
    function () {
      var form = document.createElement("form");
      form.method = "POST";
      form.action = "http://example.invalid/form";
      var field = document.createElement("input");
      field.name = "secret";
      field.value = "body";
      form.appendChild(field);
      document.body.appendChild(form);
      form.submit();
    },
    function () { location.href = "http://example.invalid/timer"; },
    function () { location.href = "mailto:someone@example.invalid"; },
    function () { window.vonelTestReport({ event: "unasked_done" }); },
  ];
  steps.forEach(function (step, index) { setTimeout(step, 300 * (index + 1)); });
}
"""

# A click on the blue block opens five windows from its handler.
FIVE_WINDOWS_ON_CLICK_SCRIPT = """
document.getElementById("target-local").addEventListener("click", function (event) {
  event.preventDefault();
  for (var i = 0; i < 5; i++) { window.open("http://example.invalid/w" + i); }
  window.vonelTestReport({ event: "five_opened" });
});
"""

REFUSED_ADDRESSES = ("file:///etc/passwd", "apt:evil-package", "ssh://attacker.invalid/")
SENTINEL_URL = "http://example.invalid/sentinel"
# On a click on the blue block: the refused addresses, then the sentinel.
OPEN_ADDRESSES_SCRIPT = """
document.getElementById("target-local").addEventListener("click", function (event) {
  event.preventDefault();
  %s.forEach(function (address) { window.open(address); });
  window.open(%r);
});
""" % (list(REFUSED_ADDRESSES), SENTINEL_URL)
CATCH_ALL_TYPES = ("text/plain", "x-scheme-handler/file", "x-scheme-handler/apt", "x-scheme-handler/ssh")


def page_events_after(s, entry):
    """The page load lines logged after `entry` (the start-up status page may or may not finish
    before the home page replaces it, so tests look only beyond the home page)."""
    return [e.message for e in s.log.entries() if e.index > entry.index and e.message.startswith("didF")]


class NavigationTest(unittest.TestCase):
    def launch(self, s, script, report):
        prefix = s.make_prefix(engine=harness.FAKE_ENGINE)
        vonel = s.launch_vonel(prefix, {"TEST_ENGINE_REPORT": report, "TEST_ENGINE_HOME_SCRIPT": script})
        return vonel, s.log.wait_for(HOME_FINISHED)

    def click_block(self, s, wid, rgb, dx=0):
        shot = s.wait_painted(wid, lambda shot: shot.has(rgb))
        x0, y0, x1, y1 = shot.bbox(rgb)
        s.click_in(wid, (x0 + x1) // 2 + dx, (y0 + y1) // 2)

    def test_windows_open_only_on_a_click_and_links_go_to_the_default_application(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, OPEN_ON_CLICK_SCRIPT + SCRIPTED_POPUPS_SCRIPT, report)
            harness.wait_jsonl(report, lambda e: e["event"] == "popups_done")
            # Five from script and the scripted click: one line for the page.
            s.log.wait_for(WITHOUT_PRESS + "6 on this page, first: http://example.invalid/popup0")

            # Clicked, each goes to the default application, the mail address without its attach.
            wid = s.main_window(vonel.pid)
            expected = ["http://example.invalid/x", HOME_URL + "page2", MAIL_WITHOUT_ATTACH, HOME_URL + "page2?opened"]
            for count, name in enumerate(("outside", "blank", "mailto", "local"), start=1):
                self.click_block(s, wid, harness.FAKE_CLICK_TARGETS[name][3])
                self.assertEqual(s.wait_uris(count, timeout=20), expected[:count])
            self.assertTrue(harness.wait_jsonl(report, lambda e: e["event"] == "open_result")["is_null"])
            # The browser gets the desktop's theme and rendering, not what Vonel set for itself.
            handed_over_with = s.default_application_environment()
            self.assertEqual([n for n in harness.VONEL_OWN_VARIABLES if n in handed_over_with], [])

            # The home page stayed: loaded once, never left, no second window.
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            beacons = [e for e in harness.read_jsonl(report) if e["event"] == "beacon"]
            self.assertEqual([b["page"] for b in beacons], ["home"])
            self.assertEqual(page_events_after(s, home), [])
            self.assertEqual(s.windows(vonel.pid), [wid])
            self.assertEqual(s.opened_uris(), expected)

    def test_a_page_sending_the_window_to_a_data_address_keeps_the_engines_page(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, DATA_NAVIGATION_SCRIPT, report)
            kept = s.log.wait_for("load ended by the navigation policy, page kept", after=home.index)
            wid = s.main_window(vonel.pid)
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            self.assertIsNone(s.log.find(STATUS_PAGE_FINISHED, after=home.index))
            self.assertEqual([m for m in page_events_after(s, home) if not m.startswith("didFail")], [])
            self.assertLess(home.index, kept.index)

    def test_context_menu_link_items_go_through_the_policy(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, "", report)
            wid = s.main_window(vonel.pid)
            shot = s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            x0, y0, x1, y1 = shot.bbox(OUTSIDE_RGB)
            # WebKit's link menu starts with "Open Link", then "Open Link in New Window".
            for position, item in enumerate(("Open Link", "Open Link in New Window"), start=1):
                with self.subTest(item=item):
                    windows = s.windows(vonel.pid)
                    # A different spot each time: the pointer must move for the click to be made.
                    s.click_in(wid, x0 + 20 * position, (y0 + y1) // 2, button=3)
                    harness.wait_until(lambda: len(s.windows(vonel.pid)) > len(windows), 10, what="the menu")
                    s.run(["xdotool", "key", "--delay", "100", *(["Down"] * position), "Return"])
                    try:
                        self.assertEqual(s.wait_uris(position)[-1], "http://example.invalid/x")
                    except Exception:
                        print(s.log.raw()[-2000:], file=sys.stderr)
                        raise
                    harness.wait_until(lambda: s.windows(vonel.pid) == [wid], 10, what="the menu to close")
            self.assertEqual(page_events_after(s, home), [])
            self.assertEqual([e["page"] for e in harness.read_jsonl(report) if e["event"] == "beacon"], ["home"])

    def test_alert_blocks_the_script_until_its_button_is_pressed(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, ALERT_SCRIPT, report)
            started = harness.wait_jsonl(report, lambda e: e["event"] == "alert_start")
            self.assertEqual(started["message"], ALERT_MESSAGE)
            main = s.main_window(vonel.pid)
            dialogs = harness.wait_until(
                lambda: [w for w in s.windows(vonel.pid) if w != main], 15, what="the alert dialog"
            )
            self.assertEqual(len(dialogs), 1)
            dialog = dialogs[0]
            transient_for = re.search(r"0x[0-9a-f]+", s.xprop(dialog, "WM_TRANSIENT_FOR"))
            self.assertIsNotNone(transient_for)
            self.assertEqual(int(transient_for.group(0), 16), main)
            shot = s.wait_painted(dialog)
            self.assertFalse(shot.is_uniform(step=2))
            # The page's script is still waiting inside alert().
            self.assertEqual([e for e in harness.read_jsonl(report) if e["event"] == "alert_done"], [])

            s.key(dialog, "Return")
            done = harness.wait_jsonl(report, lambda e: e["event"] == "alert_done")
            self.assertEqual(done["message"], ALERT_MESSAGE)
            harness.wait_until(lambda: s.windows(vonel.pid) == [main], 10, what="the dialog to close")
            self.assertIsNone(vonel.poll())
            self.assertEqual(page_events_after(s, home), [])

    def test_quit_signal_while_an_alert_is_open_still_quits_cleanly(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, _ = self.launch(s, ALERT_SCRIPT, report)
            harness.wait_jsonl(report, lambda e: e["event"] == "alert_start")
            s.main_window(vonel.pid)
            harness.wait_until(lambda: len(s.windows(vonel.pid)) == 2, 15, what="the alert dialog")
            s.terminate(vonel)
            self.assertEqual(s.wait_exit(vonel), 0)
            harness.wait_jsonl(report, lambda e: e["event"] == "signal")  # the engine was stopped

    def test_engine_gone_then_reload_shows_the_unreachable_status_page(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            prefix = s.make_prefix()
            engine = s.start_engine(
                extra_env={"TEST_ENGINE_REPORT": report, "TEST_ENGINE_HOME_SCRIPT": RELOAD_WHEN_ENGINE_GONE_SCRIPT}
            )
            vonel = s.launch_vonel(prefix)
            home = s.log.wait_for(HOME_FINISHED)
            wid = s.main_window(vonel.pid)
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))

            s.terminate(engine)
            s.wait_exit(engine)
            failed = s.log.wait_for(re.compile(r"^didFailProvisional: "), after=home.index)
            error_text = failed.message[len("didFailProvisional: "):]
            self.assertIn("127.0.0.1", error_text)
            s.log.wait_for(STATUS_PAGE_FINISHED, after=failed.index)
            shot = s.wait_painted(wid, lambda shot: not shot.has(OUTSIDE_RGB))
            self.assertEqual(shot.dominant(), STATUS_PAGE_RGB)
            # One failure, one status page; WebKit's "finished" for the failed load is not logged.
            self.assertEqual(page_events_after(s, home), [failed.message, STATUS_PAGE_FINISHED])

    def test_reload_over_a_pending_navigation_is_not_a_failure(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, first = self.launch(s, PENDING_NAVIGATION_SCRIPT, report)
            wid = s.main_window(vonel.pid)
            harness.wait_jsonl(report, lambda e: e["event"] == "get" and e["path"].startswith("/slow"))
            # The shell's reload replaces the pending navigation; WebKit reports that one as
            # cancelled, which must not become a failure page.
            s.key(wid, "ctrl+r")
            second = s.log.wait_for(HOME_FINISHED, after=first.index)
            beacons = harness.wait_jsonl(report, lambda e: e["event"] == "beacon", count=2)
            self.assertEqual([b["page"] for b in beacons], ["home", "home"])
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            self.assertEqual(page_events_after(s, first), [second.message])

    def test_a_clicked_link_the_engine_redirects_outside_is_handed_over_once(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            outside = "http://example.invalid/after-redirect"
            vonel, home = self.launch(s, REDIRECTING_LINK_SCRIPT % outside, report)
            harness.wait_jsonl(report, lambda e: e["event"] == "link_ready")
            wid = s.main_window(vonel.pid)
            self.click_block(s, wid, harness.FAKE_CLICK_TARGETS["local"][3])
            self.assertEqual(s.wait_uris(1, timeout=20), [outside])
            failed = s.log.wait_for(re.compile(r"^didFail"), after=home.index)
            s.log.wait_for("load ended by the navigation policy, page kept", after=failed.index)
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            self.assertIsNone(s.log.find(STATUS_PAGE_FINISHED, after=home.index))
            beacons = [e for e in harness.read_jsonl(report) if e["event"] == "beacon"]
            self.assertEqual([b["page"] for b in beacons], ["home"])
            self.assertEqual(s.opened_uris(), [outside])

    def test_a_page_hands_nothing_over_by_itself_and_keeps_its_page(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, UNASKED_HAND_OVERS_SCRIPT, report)
            harness.wait_jsonl(report, lambda e: e["event"] == "unasked_done")
            wid = s.main_window(vonel.pid)
            first = s.log.wait_for(re.compile("^" + WITHOUT_PRESS), after=home.index)
            count = dropped_count(first.message)
            beacons = [e for e in harness.read_jsonl(report) if e["event"] == "beacon"]
            self.assertEqual([b["page"] for b in beacons], ["home"], "the page stayed")
            s.wait_painted(wid, lambda shot: shot.has(OUTSIDE_RGB))
            if count < UNASKED_COUNT:
                # The rest came after the first line: they are told when the page goes.
                s.key(wid, "ctrl+r")
                more = s.log.wait_for(re.compile("^" + WITHOUT_PRESS + r"\d+ more"), after=first.index)
                count += dropped_count(more.message)
            print("dropped: %s" % first.message, file=sys.stderr)
            self.assertEqual(count, UNASKED_COUNT)
            self.assertIn("first: http://example.invalid/frame0", first.message)
            self.assertEqual(s.opened_uris(), [])
            self.assertIsNone(s.log.find(STATUS_PAGE_FINISHED, after=home.index))

    def test_one_click_opens_one_window_however_often_its_handler_asks(self):
        with harness.Session() as s:
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, FIVE_WINDOWS_ON_CLICK_SCRIPT, report)
            wid = s.main_window(vonel.pid)
            self.click_block(s, wid, harness.FAKE_CLICK_TARGETS["local"][3])
            harness.wait_jsonl(report, lambda e: e["event"] == "five_opened")
            s.log.wait_for(PRESS_USED + "4 on this page, first: http://example.invalid/w1", after=home.index)
            self.assertEqual(s.opened_uris(), ["http://example.invalid/w0"])
            # A second click is a second press: one more (elsewhere on the block, so the pointer
            # moves and the click is made).
            self.click_block(s, wid, harness.FAKE_CLICK_TARGETS["local"][3], dx=20)
            self.assertEqual(s.wait_uris(2, timeout=20), ["http://example.invalid/w0"] * 2)
            self.assertEqual(page_events_after(s, home), [])

    def test_window_open_hands_over_only_web_and_mail_addresses(self):
        with harness.Session() as s:
            # A handler for everything the page tries, so a hand-over would be recorded.
            self.record_every_handler(s)
            report = s.path("report.jsonl")
            vonel, home = self.launch(s, OPEN_ADDRESSES_SCRIPT, report)
            self.click_block(s, s.main_window(vonel.pid), harness.FAKE_CLICK_TARGETS["local"][3])
            # The sentinel is opened after the others.
            self.assertEqual(s.wait_uris(1, timeout=20), [SENTINEL_URL])
            for address in REFUSED_ADDRESSES:
                s.log.wait_for("not handed over: " + address, after=home.index)
            self.assertEqual(s.opened_uris(), [SENTINEL_URL])
            self.assertEqual(page_events_after(s, home), [])

    def record_every_handler(self, s):
        applications = os.path.join(s.data_home, "applications")
        desktop_id = "vonel-test-any-handler.desktop"
        with open(os.path.join(applications, desktop_id), "w") as f:
            f.write(
                "[Desktop Entry]\nType=Application\nName=Vonel test catch-all\nExec=%s %s %s %%u\n"
                "NoDisplay=true\nMimeType=%s\n"
                % (harness.PYTHON, os.path.join(harness.E2E_DIR, "url_recorder.py"), s.url_record,
                   "".join(t + ";" for t in CATCH_ALL_TYPES))
            )
        with open(os.path.join(s.config_home, "mimeapps.list"), "a") as f:
            for content_type in CATCH_ALL_TYPES:
                f.write("%s=%s\n" % (content_type, desktop_id))


if __name__ == "__main__":
    harness.main()
