#!/usr/bin/python3
"""Main menu: real key presses reach the page's hook, native commands act, while the web view
has the keyboard focus; editing and the input method on a page field. Each page runs in WebKit's
sandbox, checked from outside once it has loaded."""

import unittest

import harness

# The home page reports every key that reaches it, so a test can tell that the web view has
# the keyboard focus before it presses menu shortcuts.
KEY_REPORTER = """
document.addEventListener("keydown", function (event) {
  window.vonelTestReport({ event: "keydown", key: event.key });
});
"""

# A text field in a solid colour (found in a screenshot and clicked) that reports its value.
FIELD_RGB = (255, 128, 0)
TEXT_FIELD = """
var field = document.createElement("input");
field.setAttribute("style", "position:absolute;left:440px;top:120px;width:320px;height:48px;"
  + "border:0;background:rgb(255,128,0);color:rgb(255,128,0);caret-color:rgb(255,128,0)");
document.body.appendChild(field);
field.addEventListener("input", function () {
  window.vonelTestReport({ event: "value", value: field.value });
});
field.addEventListener("compositionupdate", function (event) {
  window.vonelTestReport({ event: "composing", data: event.data });
});
"""

PAGE_FIRST_BLOCK_TOP = 40  # the test engine's first click target


class MenuSession:
    """Vonel with the test engine in its prefix; the engine reports what the page sees."""

    def __init__(self, session, extra_env=None):
        self.s = session
        self.report = session.path("report.jsonl")
        env = {"TEST_ENGINE_REPORT": self.report}
        env.update(extra_env or {})
        prefix = session.make_prefix(engine=harness.FAKE_ENGINE)
        self.vonel = session.launch_vonel(prefix, env)
        self.wid = None

    def events(self, name):
        return [e for e in harness.read_jsonl(self.report) if e["event"] == name]

    def actions(self):
        return [e["id"] for e in self.events("action")]

    def home_gets(self):
        return [e for e in self.events("get") if e["path"] == "/"]

    def wait_home_loaded(self, beacons=1):
        harness.wait_jsonl(self.report, lambda e: e["event"] == "beacon", timeout=30, count=beacons)
        self.wid = self.s.main_window(self.vonel.pid)
        harness.assert_pages_sandboxed(self.vonel.pid)
        return self.s.wait_painted(self.wid, lambda shot: shot.has((255, 0, 255)))

    def press(self, *keys):
        self.s.key(self.wid, *keys)

    def wait_event(self, name, predicate=lambda e: True, count=1):
        return harness.wait_jsonl(
            self.report, lambda e: e["event"] == name and predicate(e), timeout=15, count=count
        )

    def give_page_the_focus(self):
        geometry = self.s.geometry(self.wid)
        # An empty spot of the page, far from its links and from the menu bar.
        self.s.click_in(self.wid, geometry.width - 60, geometry.height - 60)
        self.press("x")
        self.wait_event("keydown", lambda e: e["key"] == "x")


class MenuShortcutTest(unittest.TestCase):
    def test_shortcuts_reach_the_page_hook_while_the_web_view_has_focus(self):
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_HOME_SCRIPT": KEY_REPORTER})
            m.wait_home_loaded()
            m.give_page_the_focus()

            # The same digit reaches three commands by its modifiers.
            cases = [
                ("ctrl+shift+r", "refresh_all"),
                ("ctrl+1", "view_stock"),
                ("alt+1", "period_intraday"),
                ("ctrl+shift+1", "ai_market"),
                ("ctrl+backslash", "toggle_sidebar"),
                ("ctrl+comma", "open_ai_cfg"),
                ("alt+3", "period_week"),
                ("ctrl+shift+3", "ai_stock"),
            ]
            for number, (keys, action_id) in enumerate(cases, start=1):
                m.press(keys)
                m.wait_event("action", count=number)
                self.assertEqual(m.actions()[-1], action_id, keys)

            # Ctrl+R reloads natively: a new GET / and a new load, nothing for the hook.
            self.assertEqual(len(m.home_gets()), 1)
            m.press("ctrl+r")
            m.wait_event("beacon", count=2)
            self.assertEqual(len(m.home_gets()), 2)
            # The reloaded page still has the focus and still gets commands.
            m.press("ctrl+shift+r")
            m.wait_event("action", count=len(cases) + 1)
            self.assertEqual(m.actions(), [a for _, a in cases] + ["refresh_all"])

            # Quitting from the menu takes the normal quit path: the started engine is stopped.
            m.press("ctrl+q")
            self.assertEqual(s.wait_exit(m.vonel), 0)
            m.wait_event("signal", lambda e: e["signal"] == "SIGTERM")

    def test_the_page_has_the_keyboard_from_the_start(self):
        # The view joins the window only once its first page has come; typing at once must
        # still reach the page, without a click into it first.
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_HOME_SCRIPT": KEY_REPORTER})
            m.wait_home_loaded()
            m.press("x")
            m.wait_event("keydown", lambda e: e["key"] == "x")

    def test_menu_bar_is_at_the_top_of_the_window(self):
        with harness.Session() as s:
            m = MenuSession(s)
            shot = m.wait_home_loaded()
            # The page's first block sits 40 px below the page's top, which is the bar's bottom.
            bar_height = shot.bbox((255, 0, 255))[1] - PAGE_FIRST_BLOCK_TOP
            self.assertGreaterEqual(bar_height, 16)
            self.assertLessEqual(bar_height, 48)
            # The bar carries its titles on the left.
            self.assertFalse(shot.crop(0, 0, 400, bar_height).is_uniform())

    def test_editing_commands_act_on_the_focused_field(self):
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_HOME_SCRIPT": TEXT_FIELD})
            m.wait_home_loaded()
            shot = s.wait_painted(m.wid, lambda shot: shot.has(FIELD_RGB))
            x0, y0, x1, y1 = shot.bbox(FIELD_RGB)
            # Clicking the field gives the web view the keyboard focus and the field the caret.
            s.click_in(m.wid, (x0 + x1) // 2, (y0 + y1) // 2)

            seen = [0]

            def expect_value(value):
                """Waits for a new input event of the field that carries this value."""

                def values():
                    return [e["value"] for e in m.events("value")]

                harness.wait_until(
                    lambda: len(values()) > seen[0] and values()[-1] == value,
                    15,
                    what="the field to hold %r" % value,
                )
                seen[0] = len(values())

            s.run(["xdotool", "type", "--delay", "60", "abc"])
            expect_value("abc")
            m.press("ctrl+a", "ctrl+x")
            expect_value("")
            m.press("ctrl+v")
            expect_value("abc")
            m.press("ctrl+z")
            expect_value("")
            # Shift with Z is redo.
            m.press("ctrl+shift+z")
            expect_value("abc")
            m.press("ctrl+a", "ctrl+c", "ctrl+v", "ctrl+v")
            expect_value("abcabc")

    def test_text_composed_in_the_input_method_reaches_the_field(self):
        # GTK's own input method: Ctrl+Shift+U, a code point in hex and a space compose one
        # character, shown in the field while composing and committed at the space. Any input
        # method GTK loads reaches the page the same way, through the view's input context.
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_HOME_SCRIPT": TEXT_FIELD, "GTK_IM_MODULE": "gtk-im-context-simple"})
            m.wait_home_loaded()
            shot = s.wait_painted(m.wid, lambda shot: shot.has(FIELD_RGB))
            x0, y0, x1, y1 = shot.bbox(FIELD_RGB)
            s.click_in(m.wid, (x0 + x1) // 2, (y0 + y1) // 2)
            s.run(["xdotool", "type", "--delay", "60", "a"])
            m.wait_event("value", lambda e: e["value"] == "a")

            m.press("ctrl+shift+u")
            s.run(["xdotool", "type", "--delay", "60", "4e2d"])
            m.press("space")
            m.wait_event("value", lambda e: e["value"] == "a\u4e2d")
            # The page saw the composition (GTK shows "u" and the digits typed so far).
            self.assertIn("u4e2d", [e["data"] for e in m.events("composing")])
            # Plain keys pass the input method again once it has committed.
            s.run(["xdotool", "type", "--delay", "60", "b"])
            m.wait_event("value", lambda e: e["value"] == "a\u4e2db")


class AccessKeyTest(unittest.TestCase):
    def test_alt_and_a_letter_open_each_menu_while_the_page_has_the_keyboard(self):
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_HOME_SCRIPT": KEY_REPORTER + TEXT_FIELD})
            m.wait_home_loaded()
            shot = s.wait_painted(m.wid, lambda shot: shot.has(FIELD_RGB))
            x0, y0, x1, y1 = shot.bbox(FIELD_RGB)
            s.click_in(m.wid, (x0 + x1) // 2, (y0 + y1) // 2)

            # 编辑 opens on Alt+E with its first row, 撤销, ready for Return: the typing goes.
            s.run(["xdotool", "type", "--delay", "60", "abc"])
            harness.wait_jsonl(m.report, lambda e: e.get("value") == "abc", timeout=15)
            m.press("alt+e", "Return")
            m.wait_event("value", lambda e: e["value"] == "")

            # Each other menu's first row is a page command: Return after its letter sends it.
            cases = [
                ("alt+o", "open_about"),
                ("alt+v", "view_stock"),
                ("alt+t", "scan_watchlist"),
                ("alt+b", "tab_diagnosis"),
                ("alt+h", "open_feedback"),
                # The page's own Alt shortcuts stay its own.
                ("alt+2", "period_day"),
            ]
            for number, (keys, action_id) in enumerate(cases, start=1):
                m.press(keys, "Return")
                m.wait_event("action", count=number)
                self.assertEqual(m.actions()[-1], action_id, keys)
            # A closed menu hands the keyboard back to the page.
            m.press("y")
            m.wait_event("keydown", lambda e: e["key"] == "y")


class StatusPageTest(unittest.TestCase):
    def test_page_command_on_the_start_up_status_page_has_no_effect(self):
        # The engine answers its health probe only from the 30th try: the status page stays
        # for about six seconds.
        with harness.Session() as s:
            m = MenuSession(s, {"TEST_ENGINE_MODE": "ready_after:30"})
            s.log.wait_for("Vonel.app launching...")
            m.wid = s.main_window(m.vonel.pid)
            s.wait_painted(m.wid)
            s.focus(m.wid)
            m.press("ctrl+1", "ctrl+shift+r", "alt+2")
            # Still the status page: the engine's page was not asked for yet.
            self.assertIsNone(s.log.find("loading http://127.0.0.1:18765"))
            self.assertEqual(m.home_gets(), [])

            m.wait_home_loaded()
            s.focus(m.wid)
            m.press("ctrl+2")
            m.wait_event("action")
            self.assertEqual(m.actions(), ["view_market"])
            self.assertIsNone(m.vonel.poll())
            self.assertFalse([line for line in s.log.messages() if line.startswith("didFail")])


if __name__ == "__main__":
    harness.main()
