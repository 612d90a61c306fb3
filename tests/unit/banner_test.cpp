// The desktop banner: its geometry and content, and its life cycle on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "alerts/banner_layout.h"
#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using namespace vonel::testing;
using platform::FontWeight;
using platform::LabelSpec;
using platform::Rect;
using platform::Screen;
using platform::UserActivation;

// --- geometry and content -------------------------------------------------------------------

TEST(BannerLayout, HeightFollowsTheMeasuredBodyAndTheSubtitle) {
  // The body is the measured height rounded up plus 6, at least 20. The banner adds 44 to it, or
  // 62 with a subtitle, and is at least 76. So 51.3 becomes 52 + 6 = 58, then 102 or 120, while 26
  // becomes 32 + 44 = 76, exactly the minimum.
  struct Case {
    double measured;
    bool subtitle;
    double body;
    double height;
  };
  const Case cases[] = {
      {0, false, 20, 76},      // empty body: the minimum body, the minimum banner
      {0, true, 20, 82},       // the subtitle's larger header lifts it above the minimum
      {14, false, 20, 76},     // 14 + 6 is exactly the minimum body
      {14.2, false, 21, 76},   // rounded up before the padding
      {26, false, 32, 76},     // the largest body that still gives the minimum height
      {26.01, false, 33, 77},  // one point more
      {15, true, 21, 83},      // one line with a subtitle
      {51.3, false, 58, 102},  // three lines
      {51.3, true, 58, 120},   // three lines under a subtitle
      {120, true, 126, 188},   // the whole measuring box
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m=" << c.measured << " subtitle=" << c.subtitle);
    EXPECT_EQ(banner::bodyHeight(c.measured), c.body);
    EXPECT_EQ(banner::bannerHeight(banner::bodyHeight(c.measured), c.subtitle), c.height);
  }
}

TEST(BannerLayout, FrameHangsFromTheTopRightOfTheVisibleFrameRoundedDown) {
  // The y axis points up, so the top edge is y plus height. The frame's x is the visible right
  // edge minus 378 (360 of width, 18 of margin) and its y is the visible top minus 14 minus the
  // height. For the fourth row, 10.5 + 1000.7 - 378 = 633.2 gives 633, and 20.25 + 700.9 - 14 - 76
  // = 631.15 gives 631.
  struct Case {
    Rect visible;
    double height;
    Rect frame;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1050}, 76, {1542, 960, 360, 76}},
      {{0, 0, 1920, 1050}, 102, {1542, 934, 360, 102}},
      {{1920, 40, 1280, 984}, 76, {2822, 934, 360, 76}},  // a secondary screen to the right
      {{10.5, 20.25, 1000.7, 700.9}, 76, {633, 631, 360, 76}},
      {{-1280.5, 0, 1280, 1024}, 76, {-379, 934, 360, 76}},  // floors towards minus infinity
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "visible x=" << c.visible.x << " h=" << c.height);
    EXPECT_EQ(banner::bannerFrame(c.visible, c.height), c.frame);
  }
}

// Finds the first label with this text, or null. The pointer leads into the caller's content, so
// it must not outlive it.
const LabelSpec* labelWithText(const platform::BannerContent& content, const std::string& text) {
  for (const auto& label : content.labels)
    if (label.text == text) return &label;
  return nullptr;
}

TEST(BannerLayout, ContentFollowsTheTopEdgeAndTheBodyGrowsUpFromTheBottom) {
  // The two numbers are the banner's height and the body's, here the pair that a measured 51.3
  // gives under a subtitle.
  const auto content = banner::bannerContent("标题", "副标题", "正文", 120, 58);
  EXPECT_EQ(content.backgroundFrame, (Rect{0, 0, 360, 120}));
  EXPECT_EQ(content.cornerRadius, 16);
  EXPECT_DOUBLE_EQ(content.borderWidth, 0.8);
  EXPECT_DOUBLE_EQ(content.borderAlpha, 0.16);
  // The icon is centred vertically: (120 - 38) / 2 = 41.
  EXPECT_EQ(content.iconFrame, (Rect{14, 41, 38, 38}));

  // Back to front: the time at the top right, the title beside it, the subtitle under it, and
  // the body, which grows up from the bottom edge.
  using platform::TextAlignment;
  // Coordinates start at the bottom left of the banner. The time ends at 312 + 34 = 346, 14 short
  // of the right edge, and the title ends at 62 + 246 = 308, 4 before the time begins. The body
  // fills 12 to 70, which leaves 4 below the subtitle at 74. Title and time keep their distance
  // from the top when the height changes, while the body keeps its 12 from the bottom.
  const LabelSpec expected[] = {
      {{312, 94, 34, 15}, "现在", 11, FontWeight::Regular, 0.6, TextAlignment::Right, false, false},
      {{62, 93, 246, 17},
       "标题",
       13,
       FontWeight::Semibold,
       0.96,
       TextAlignment::Natural,
       false,
       true},
      {{62, 74, 284, 17},
       "副标题",
       12,
       FontWeight::Medium,
       0.88,
       TextAlignment::Natural,
       false,
       true},
      {{62, 12, 284, 58},
       "正文",
       12,
       FontWeight::Regular,
       0.74,
       TextAlignment::Natural,
       true,
       false},
  };
  // This stops the test on a different count, because the loop indexes the labels by the expected
  // size.
  ASSERT_EQ(content.labels.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const LabelSpec& want = expected[i];
    const LabelSpec& got = content.labels[i];
    SCOPED_TRACE(want.text);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.frame, want.frame);
    EXPECT_EQ(got.fontSize, want.fontSize);
    EXPECT_EQ(got.weight, want.weight);
    EXPECT_DOUBLE_EQ(got.textAlpha, want.textAlpha);
    EXPECT_EQ(got.alignment, want.alignment);
    EXPECT_EQ(got.wraps, want.wraps);
    EXPECT_EQ(got.truncatesTail, want.truncatesTail);
  }
}

TEST(BannerLayout, TitleFallsBackOnlyWhenEmptyAndEmptySubtitleHasNoLabel) {
  const auto empty = banner::bannerContent("", "", "", 76, 20);
  // Without a subtitle the body is label 2; with one it moves to label 3. Tests that index the
  // labels depend on this order.
  ASSERT_EQ(empty.labels.size(), 3u);  // time, title, body
  EXPECT_EQ(empty.labels[1].text, "Vonel");
  EXPECT_EQ(empty.labels[2].text, "");
  EXPECT_EQ(empty.labels[2].frame, (Rect{62, 12, 284, 20}));
  EXPECT_EQ(empty.iconFrame, (Rect{14, 19, 38, 38}));

  // Blank text is not trimmed: the title of spaces is kept instead of the fallback, and a subtitle
  // of one space still gets its label.
  const auto blanks = banner::bannerContent("   ", " ", "b", 82, 20);
  ASSERT_EQ(blanks.labels.size(), 4u);
  EXPECT_EQ(blanks.labels[1].text, "   ");
  EXPECT_EQ(blanks.labels[2].text, " ");
  EXPECT_EQ(labelWithText(blanks, "Vonel"), nullptr);
}

TEST(BannerLayout, ScreenChoiceOrder) {
  const Screen window{"window", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}};
  const Screen main{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}};
  const Screen first{"first", {0, 0, 800, 600}, {0, 0, 800, 600}};
  // Each call takes away the candidate that won the one before. The window's screen wins even
  // though the list passed along does not contain it.
  EXPECT_EQ(banner::chooseScreen(window, main, {first, main})->name, "window");
  EXPECT_EQ(banner::chooseScreen(std::nullopt, main, {first, main})->name, "main");
  EXPECT_EQ(banner::chooseScreen(std::nullopt, std::nullopt, {first, main})->name, "first");
  // With no screen at all the result is empty, so a caller has to check it before use.
  EXPECT_FALSE(banner::chooseScreen(std::nullopt, std::nullopt, {}).has_value());
}

// --- life cycle ---------------------------------------------------------------------------------

class BannerTest : public ::testing::Test {
 protected:
  // Gives every test one screen to start with. Tests that need others change screensImpl before
  // they show a banner.
  void SetUp() override {
    app = std::make_shared<AppDelegate>(p, dir.path() + "/app.log");
    p.screensImpl.main = mainScreen;
    p.screensImpl.all = {mainScreen};
  }

  // Shows a banner and lets the main queue build it.
  std::shared_ptr<FakeBannerPanel> show(const std::string& title = "t",
                                        const std::string& subtitle = "",
                                        const std::string& body = "b") {
    // The count taken beforehand tells a new panel from older ones, so null means that this call
    // built none. Running the queue until idle does not move the clock on to the fade or the
    // dismissal.
    const size_t before = p.banners.panels.size();
    app->showDesktopBanner(title, subtitle, body);
    p.queue.runUntilIdle();
    if (p.banners.panels.size() == before) return nullptr;
    return p.banners.panels.back();
  }

  // Gives the application a fake window on the given screen; with nullopt the window exists but is
  // on no screen.
  std::shared_ptr<FakeWindow> windowOn(std::optional<Screen> screen) {
    auto window = std::make_shared<FakeWindow>(p.events, Rect{0, 0, 800, 600});
    window->onScreen = std::move(screen);
    app->window = window;
    return window;
  }

  const Screen mainScreen{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1050}};
  TempDir dir;
  FakePlatform p;
  // Declared last and so destroyed first, while the platform and the log's directory it was built
  // with still exist.
  std::shared_ptr<AppDelegate> app;
};

TEST_F(BannerTest, ShowBuildsThePanelOnALaterTurnInOrder) {
  app->showDesktopBanner("价格提醒", "", "贵州茅台 突破 1800");
  EXPECT_TRUE(p.banners.panels.empty());  // nothing happens on the caller's turn
  p.queue.runUntilIdle();

  ASSERT_EQ(p.banners.panels.size(), 1u);
  const auto panel = p.banners.panels[0];
  // The whole list is compared, so an extra event fails the test as much as a wrong order. The
  // sound comes after the panel is shown and before the fade-in starts.
  EXPECT_EQ(p.events.all(),
            (std::vector<std::string>{"banner.createPanel 1", "banner.showWithoutFocus 1",
                                      "sound.play Glass", "banner.animateAlpha 1 1.000000"}));
  // The measured text leaves the banner at its minimum of 76, so x is 1920 - 378 = 1542 and y is
  // 1050 - 14 - 76 = 960.
  EXPECT_EQ(panel->contentRect, (Rect{1542, 960, 360, 76}));
  EXPECT_EQ(panel->frame, panel->contentRect);
  EXPECT_TRUE(panel->visible);
  EXPECT_EQ(app->activeBanner, panel);
  ASSERT_TRUE(panel->content.has_value());
  EXPECT_EQ(panel->content->labels[1].text, "价格提醒");

  // The body is measured once, with the width, size and weight its label is drawn with. If these
  // drifted apart, the banner's height would no longer fit the text.
  ASSERT_EQ(p.text.calls.size(), 1u);
  const auto& call = p.text.calls[0];
  EXPECT_EQ(call.text, "贵州茅台 突破 1800");
  EXPECT_EQ(call.width, 284);
  EXPECT_EQ(call.height, 120);
  EXPECT_EQ(call.fontSize, 12);
  EXPECT_EQ(call.weight, FontWeight::Regular);
}

TEST_F(BannerTest, FadesInFromTransparentAndDismissesItselfAfterFiveSeconds) {
  const auto panel = show();
  // The panel is shown fully transparent; the fade needs the clock, which has not moved yet.
  EXPECT_EQ(panel->alpha, 0);
  p.queue.advance(0.2);
  EXPECT_EQ(panel->alpha, 1);

  // This brings the clock to 4.99 s, just short of the dismissal.
  p.queue.advance(4.79);
  // The event ends in 0.000000, so the text given to count needs to be only part of it. A fade-in
  // has 1.000000 there and does not match.
  EXPECT_EQ(p.events.count("banner.animateAlpha 1 0"), 0u);
  p.queue.advance(0.01);  // 5.0 s after showing
  EXPECT_EQ(p.events.count("banner.animateAlpha 1 0"), 1u);
  EXPECT_TRUE(panel->visible);  // still fading
  EXPECT_EQ(app->activeBanner, panel);

  // The fade-out takes 0.2 s, and only its end hides the panel and clears activeBanner.
  p.queue.advance(0.2);
  EXPECT_FALSE(panel->visible);
  EXPECT_EQ(panel->alpha, 0);
  EXPECT_EQ(app->activeBanner, nullptr);
  ASSERT_NE(app->bannerDismissWork, nullptr);  // the finished task stays in its field
}

TEST_F(BannerTest, SeveralBodyLinesRaiseTheBannerButKeepItsTopEdge) {
  // Any text that is not empty measures 51.3, which makes a body of 58 and, under the subtitle, a
  // banner of 120. Its y is then 1050 - 14 - 120 = 916. The empty body below gives 82 and a y of
  // 954.
  p.text.heightFor = [](const std::string& text) { return text.empty() ? 0.0 : 51.3; };
  const auto tall = show("t", "s", "一\n二\n三");
  EXPECT_EQ(tall->contentRect, (Rect{1542, 916, 360, 120}));
  EXPECT_EQ(tall->contentRect.maxY(), mainScreen.visibleFrame.maxY() - 14);

  app->dismissDesktopBanner();  // seen: the next banner has no count line to add
  const auto empty = show("t", "s", "");
  EXPECT_EQ(empty->contentRect, (Rect{1542, 954, 360, 82}));
  EXPECT_EQ(empty->contentRect.maxY(), mainScreen.visibleFrame.maxY() - 14);
}

TEST_F(BannerTest, GoesToTheWindowsScreenElseTheMainElseTheFirst) {
  const Screen secondary{"secondary", {1920, 0, 1280, 1024}, {1920, 0, 1280, 1000}};
  const Screen other{"other", {-800, 0, 800, 600}, {-800, 0, 800, 580}};
  // The main screen is not first in the list, so the last two choices can be told apart by x.
  p.screensImpl.all = {other, mainScreen, secondary};

  windowOn(secondary);
  EXPECT_EQ(show()->contentRect.x, 1920 + 1280 - 378);

  windowOn(std::nullopt);  // the window is on no screen
  EXPECT_EQ(show()->contentRect.x, 1920 - 378);

  app->window.reset();
  p.screensImpl.main.reset();
  // The first screen ends at -800 + 800 = 0, so x is 0 - 378.
  EXPECT_EQ(show()->contentRect.x, -378);
}

TEST_F(BannerTest, NoScreenMeansNoBannerAndNoSoundButThePreviousOneIsGone) {
  const auto first = show();
  // Kept before the second call, so that the old task can still be asked about after it.
  const auto firstDismissal = app->bannerDismissWork;
  p.screensImpl.main.reset();
  p.screensImpl.all.clear();
  p.events.clear();

  EXPECT_EQ(show(), nullptr);
  // The old banner is hidden before the lack of a screen ends the call, so it goes even though
  // nothing takes its place.
  EXPECT_EQ(p.events.all(), (std::vector<std::string>{"banner.hide 1"}));
  EXPECT_TRUE(testing::wasCancelled(firstDismissal));
  EXPECT_FALSE(first->visible);

  p.queue.advance(10);  // the first one's dismissal was cancelled with it
  EXPECT_EQ(p.events.count("banner.animateAlpha"), 0u);
  EXPECT_EQ(p.events.count("sound.play"), 0u);
}

TEST_F(BannerTest, ASecondBannerReplacesTheFirstAtOnceWithOneLiveDismissal) {
  const auto first = show("一");
  p.queue.advance(2);
  const auto firstDismissal = app->bannerDismissWork;
  p.events.clear();

  const auto second = show("二");
  // The first banner is hidden without a fade and before the second panel is created, so two are
  // never visible together.
  EXPECT_EQ(p.events.all(),
            (std::vector<std::string>{"banner.hide 1", "banner.createPanel 2",
                                      "banner.showWithoutFocus 2", "sound.play Glass",
                                      "banner.animateAlpha 2 1.000000"}));
  EXPECT_FALSE(first->visible);
  EXPECT_TRUE(testing::wasCancelled(firstDismissal));
  EXPECT_NE(app->bannerDismissWork, firstDismissal);
  EXPECT_EQ(app->activeBanner, second);

  // The clock is now at 6.9 s. The first banner's dismissal was due at 5 s, the second's is due at
  // 2 + 5 = 7 s.
  p.queue.advance(4.9);  // past the first one's 5 s
  EXPECT_EQ(p.events.count("banner.animateAlpha 1 0"), 0u);
  EXPECT_EQ(p.events.count("banner.animateAlpha 2 0"), 0u);
  p.queue.advance(0.1);  // a fresh 5 s for the second
  EXPECT_EQ(p.events.count("banner.animateAlpha 2 0"), 1u);
  p.queue.advance(0.2);
  EXPECT_EQ(app->activeBanner, nullptr);
}

TEST_F(BannerTest, LateFadeOutCompletionLeavesTheNewerBanner) {
  const auto first = show("一");
  // The fade-out began at 5.0 s and would end at 5.2 s, so the second banner arrives halfway
  // through it.
  p.queue.advance(5.1);  // the first one is fading out
  const auto second = show("二");
  EXPECT_EQ(first->orderOutCount, 1);

  p.queue.advance(0.15);  // the first one's fade ends
  // The end of the old fade hides its own panel once more, which does no harm. It must clear
  // activeBanner only if that is still its own panel, or the second banner would be lost to later
  // clicks and dismissals.
  EXPECT_EQ(first->orderOutCount, 2);
  EXPECT_EQ(app->activeBanner, second);
  EXPECT_TRUE(second->visible);
}

TEST_F(BannerTest, ClickDuringFadeInDismissesAndBringsTheWindowForwardForThatClick) {
  const auto window = windowOn(mainScreen);
  const auto panel = show();
  const auto dismissal = app->bannerDismissWork;
  // Halfway through the 0.2 s fade-in, so the fade-out has to take over from a running animation.
  p.queue.advance(0.1);
  p.events.clear();

  ASSERT_TRUE(panel->click);
  const UserActivation click{4242, ""};
  panel->click(click);
  // The window is raised at once, without waiting for the fade-out to end.
  EXPECT_EQ(p.events.all(),
            (std::vector<std::string>{"banner.animateAlpha 1 0.000000", "window.present"}));
  EXPECT_EQ(window->presentedFor, (std::vector<std::optional<UserActivation>>{click}))
      << "raised with the click's time";
  EXPECT_TRUE(testing::wasCancelled(dismissal));

  p.queue.advance(0.2);
  EXPECT_FALSE(panel->visible);
  EXPECT_EQ(app->activeBanner, nullptr);
  // This passes the 5 s mark. The single fade is the click's own, as the events were cleared after
  // the fade-in had started.
  p.queue.advance(10);
  EXPECT_EQ(p.events.count("banner.animateAlpha"), 1u);
}

TEST_F(BannerTest, ClickWithoutAWindowOnlyDismisses) {
  // The fixture sets no window, so a click has nothing to raise.
  const auto panel = show();
  p.events.clear();
  panel->click({});
  EXPECT_EQ(p.events.all(), std::vector<std::string>{"banner.animateAlpha 1 0.000000"});
}

TEST_F(BannerTest, DismissWithoutABannerOnlyCancelsThePendingTask) {
  app->dismissDesktopBanner();  // nothing at all yet
  EXPECT_TRUE(p.events.all().empty());

  show();
  p.queue.advance(5.2);  // dismissed and faded out
  // A task made by hand, put in place once the banner is gone: it has to be cancelled even with no
  // panel to fade out.
  auto stale = std::make_shared<FakeWorkItem>();
  app->bannerDismissWork = stale;
  p.events.clear();
  app->dismissDesktopBanner();
  EXPECT_TRUE(testing::wasCancelled(stale));
  EXPECT_TRUE(p.events.all().empty());
}

TEST_F(BannerTest, MissingSoundStillShowsTheBanner) {
  p.soundImpl.available = false;
  const auto panel = show();
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->visible);
  // The fade-in comes after the sound in the order of events, so this shows that a missing sound
  // does not cut the build short.
  EXPECT_EQ(p.events.count("banner.animateAlpha 1 1"), 1u);
}

TEST_F(BannerTest, CallsFromOtherThreadsAreBuiltOnTheMainQueueInOrder) {
  std::thread a([this] { app->showDesktopBanner("甲", "", "一"); });
  // Each thread is joined before the next one starts, which fixes the order of the two calls.
  a.join();
  std::thread b([this] { app->showDesktopBanner("乙", "", "二"); });
  b.join();
  EXPECT_TRUE(p.events.all().empty());

  p.queue.runUntilIdle();
  ASSERT_EQ(p.banners.panels.size(), 2u);
  EXPECT_EQ(p.banners.panels[0]->content->labels[1].text, "甲");
  EXPECT_EQ(p.banners.panels[1]->content->labels[1].text, "乙");
  // Both builds run in one drain of the queue, so the second replaces the first right away, yet
  // each plays its sound.
  EXPECT_FALSE(p.banners.panels[0]->visible);
  EXPECT_EQ(app->activeBanner, p.banners.panels[1]);
  EXPECT_EQ(p.events.count("sound.play"), 2u);
}

TEST_F(BannerTest, NothingHappensOnceTheApplicationObjectIsGone) {
  app->showDesktopBanner("t", "", "b");
  // The build is already queued but has not run. It must neither keep the object alive nor use it
  // after it has gone.
  app.reset();
  p.queue.runUntilIdle();
  EXPECT_TRUE(p.banners.panels.empty());

  // The new object uses the same platform, which still has the screen from SetUp.
  app = std::make_shared<AppDelegate>(p, dir.path() + "/app.log");
  show();
  app.reset();
  p.events.clear();
  p.queue.advance(10);  // the automatic dismissal finds no application object
  EXPECT_EQ(p.events.count("banner.animateAlpha"), 0u);
}

}  // namespace
}  // namespace vonel
