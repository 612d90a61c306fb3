#!/usr/bin/python3
"""The window's menu bar and the banner follow a GTK theme the user chose and stay readable in
it; without one they keep Vonel's dark look. Readability is the contrast ratio of text to
background read from screenshots (WCAG's relative luminance; 4.5:1 for normal text)."""

import os
import re
import unittest

import harness

PAGE_FIRST_BLOCK = (255, 0, 255)  # the test engine's first click target, 40 px below the bar
PAGE_FIRST_BLOCK_TOP = 40
VONEL_BACKGROUND = (11, 15, 23)
MINIMUM_CONTRAST = 4.5
# The banner's title line, from its top left corner (the title label sits 10 to 27 px down).
BANNER_TITLE_REGION = (62, 6, 240, 24)
# The faintest text: the time label "现在", right-aligned 312 to 346 px in, 11 to 26 px down.
BANNER_TIME_REGION = (306, 8, 44, 20)

# The page tells which colour scheme WebKit gives it.
SCHEME_REPORTER = """
window.vonelTestReport({ event: "scheme",
                         dark: matchMedia("(prefers-color-scheme: dark)").matches });
"""

# Theme, how the user chose it (environment, settings.ini line), whether it is a light one.
CHOSEN_THEMES = [
    ("Adwaita", {"GTK_THEME": "Adwaita"}, None, True),
    ("Adwaita-dark", {"GTK_THEME": "Adwaita:dark"}, None, False),
    ("HighContrast", {}, "gtk-theme-name=HighContrast", True),
    ("HighContrastInverse", {"GTK_THEME": "HighContrastInverse"}, None, False),
]


def luminance(rgb):
    def channel(value):
        c = value / 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = map(channel, rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def report(theme, part, background, text):
    print("%s %s: background %r, text %r, contrast %.1f:1" % (theme, part, background, text, contrast(background, text)))


def text_on_background(shot):
    """The background (the commonest colour) and the text colour (the one that stands out most
    from it: the glyphs' solid cores) of a strip of text."""
    colours = shot.colours()
    background = colours.most_common(1)[0][0]
    text = max(colours, key=lambda colour: contrast(colour, background))
    return background, text


class ThemeSession:
    def __init__(self, s, env=None, settings_line=None):
        self.s = s
        if settings_line:
            directory = os.path.join(s.config_home, "gtk-3.0")
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "settings.ini"), "w") as f:
                f.write("[Settings]\n%s\n" % settings_line)
        self.report = s.path("report.jsonl")
        env = dict(env or {}, TEST_ENGINE_HOME_SCRIPT=SCHEME_REPORTER, TEST_ENGINE_REPORT=self.report)
        self.vonel = s.launch_vonel(s.make_prefix(engine=harness.FAKE_ENGINE), env)
        self.wid = s.main_window(self.vonel.pid)

    def page_prefers_dark(self):
        return harness.wait_jsonl(self.report, lambda e: e["event"] == "scheme", timeout=30)["dark"]

    def menu_bar(self):
        """The bar's strip with its titles, once the page below it has painted."""
        shot = self.s.wait_painted(self.wid, lambda shot: shot.has(PAGE_FIRST_BLOCK))
        bar_height = shot.bbox(PAGE_FIRST_BLOCK)[1] - PAGE_FIRST_BLOCK_TOP
        return shot.crop(0, 0, min(480, shot.width), bar_height)

    def banner_texts(self):
        """The banner's title line and its time label, each as a strip of text."""
        self.s.log.wait_for(re.compile(r"^UNUserNotificationCenter auth granted=false"))
        self.s.write_queue('{"title":"主题 Theme","message":"正文"}\n')
        banner = harness.wait_until(lambda: self.s.banners(self.vonel.pid), 15, what="a banner")[0]
        return [self.s.wait_painted(banner, lambda shot: not shot.is_uniform(), region=region)
                for region in (BANNER_TITLE_REGION, BANNER_TIME_REGION)]

    def check_banner(self, test, name, light=None):
        """Every text of the banner, the faint time label included, reads at 4.5:1."""
        for part, strip in zip(("banner title", "banner time"), self.banner_texts()):
            background, text = text_on_background(strip)
            report(name, part, background, text)
            if light is None:
                test.assertLess(luminance(background), 0.05, "%s %r" % (part, background))
            else:
                test.assertEqual(luminance(background) > 0.5, light, "%s %r" % (part, background))
            test.assertGreaterEqual(contrast(background, text), MINIMUM_CONTRAST,
                                    "%s %r, text %r" % (part, background, text))


class ThemeTest(unittest.TestCase):
    def test_a_chosen_theme_is_followed_and_every_text_reads_at_4_5_to_1(self):
        for name, env, settings_line, light in CHOSEN_THEMES:
            with self.subTest(theme=name), harness.Session(notify=False) as s:
                t = ThemeSession(s, env, settings_line)
                bar, label = text_on_background(t.menu_bar())
                report(name, "menu bar", bar, label)
                self.assertNotEqual(bar, VONEL_BACKGROUND, "the bar follows the theme")
                self.assertEqual(luminance(bar) > 0.5, light, "bar %r" % (bar,))
                self.assertGreaterEqual(contrast(bar, label), MINIMUM_CONTRAST, "bar %r, titles %r" % (bar, label))
                t.check_banner(self, name, light)

    def test_without_a_chosen_theme_vonel_keeps_its_dark_look(self):
        with harness.Session(notify=False) as s:
            t = ThemeSession(s)
            bar, label = text_on_background(t.menu_bar())
            report("default", "menu bar", bar, label)
            self.assertEqual(bar, VONEL_BACKGROUND)
            self.assertGreaterEqual(contrast(bar, label), MINIMUM_CONTRAST)
            # The page is told the window is dark, as with a dark theme the user chose.
            self.assertTrue(t.page_prefers_dark())
            t.check_banner(self, "default")


if __name__ == "__main__":
    harness.main()
