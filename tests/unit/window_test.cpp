/*
 * Checks the window's placement, the status page's HTML, and the order in which status pages and
 * engine requests reach the web view. The window tests drive a real AppDelegate against a fake
 * platform that records events, page loads and HTTP requests, and then read those records back.
 * Work posted to the main loop runs only when a test drains the fake queue, so where the draining
 * comes between two calls is part of what is tested. The page-load tests go further and report the
 * ends of loads by hand, under the ticket of the load concerned.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"
#include "web/status_page.h"
#include "web/window_geometry.h"

namespace vonel {
namespace {

using platform::Rect;
using testing::FakePlatform;

TEST(WindowGeometry, CentresCappedShareOfTheMainScreen) {
  struct Case {
    std::optional<Rect> visibleFrame;
    Rect expected;
  };
  // The expected size is 92% of the visible frame, capped at 1480 by 920, and centred with the
  // frame's own origin added. For 1280 by 775 at y 25, the height is 713 and y is 25 + (775 - 713)
  // / 2 = 56. With no screen the numbers come out as for a 1440 by 900 frame at the origin.
  const Case cases[] = {
      {Rect{0, 0, 1920, 1050}, {220, 65, 1480, 920}},
      {Rect{0, 25, 1280, 775}, {51.2, 56, 1177.6, 713}},
      {Rect{1920, 0, 2560, 1415}, {2460, 247.5, 1480, 920}},
      {std::nullopt, {57.6, 36, 1324.8, 828}},
  };
  for (const auto& c : cases) {
    const Rect r = mainWindowContentRect(c.visibleFrame);
    EXPECT_NEAR(r.x, c.expected.x, 1e-9);
    EXPECT_NEAR(r.y, c.expected.y, 1e-9);
    EXPECT_NEAR(r.width, c.expected.width, 1e-9);
    EXPECT_NEAR(r.height, c.expected.height, 1e-9);
  }
}

TEST(StatusPage, FixedMessagesGiveTheExactDocument) {
  const std::string head =
      "<!doctype html><html><body style=\"background:#0b0f17;color:#94a3b8;font-family:-apple-"
      "system,sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;"
      "margin:0;flex-direction:column;gap:12px;\">\n<div style=\"font-size:36px;font-weight:800;"
      "color:#fff;letter-spacing:-1px;\">Vonel<span style=\"color:#ef4444;\">.</span></div>\n"
      "<div style=\"font-size:14px;\">";
  const std::string tail = "</div>\n</body></html>";
  // The sizes guard the literals above: a character lost while editing them is reported here
  // rather than as a long mismatch below.
  ASSERT_EQ(head.size(), 369u);
  ASSERT_EQ(tail.size(), 21u);
  for (const std::string message : {"正在启动 Vonel 本地行情引擎...", ""}) {
    EXPECT_EQ(statusPageHTML(message), head + message + tail);
  }
}

TEST(StatusPage, ErrorTextsCannotInjectMarkup) {
  // The ampersands of the new entities must not be escaped again, while the one in the input must
  // become an entity itself.
  EXPECT_EQ(escapeHTML(R"x(<img src=x onerror="a('b')"> & co)x"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt; &amp; co");
  const std::string page = statusPageHTML("页面加载失败：<script>alert(1)</script>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("页面加载失败：&lt;script&gt;"), std::string::npos);
}

// The app's initialiser uses the directory and the platform, so both have to be declared before
// it; members are built in declaration order.
struct WindowFixture : ::testing::Test {
  testing::TempDir dir;
  FakePlatform platform;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, dir.path() + "/log");
};

TEST_F(WindowFixture, SetupBuildsADarkWindowAroundOneWebView) {
  platform.screensImpl.main = platform::Screen{"m", {0, 0, 1280, 800}, {0, 25, 1280, 775}};
  app->setupWindow();
  auto& window = *platform.windows.lastWindow;
  auto& view = *platform.windows.lastWebView;
  EXPECT_EQ(app->window.get(), &window);
  EXPECT_EQ(app->webView.get(), &view);
  // 92% of 1280 is 1177.6, which leaves 102.4 to share between the two sides.
  EXPECT_NEAR(window.contentRect.x, 51.2, 1e-9);
  EXPECT_EQ(window.title, "Vonel");
  EXPECT_EQ(window.background, (platform::Color{0.043, 0.059, 0.09, 1.0}));
  EXPECT_TRUE(view.configuration.developerExtrasEnabled);
  EXPECT_EQ(view.handler, app.get());
  EXPECT_EQ(window.contentView, &view);
  EXPECT_EQ(platform.events.count("window.setDarkAppearance"), 1u);
  // The window is brought to the front once it holds its web view.
  const auto events = platform.events.all();
  const auto held = std::find(events.begin(), events.end(), "window.setContentView");
  const auto shown = std::find(events.begin(), events.end(), "window.present");
  // A missing content view event leaves `held` at the end, which is less than nothing, so this
  // fails. A missing present event would pass here, hence the next check.
  EXPECT_LT(held, shown);
  EXPECT_NE(shown, events.end());
  // Its first showing is the shell's own doing, not a user's action.
  EXPECT_EQ(window.presentedFor,
            (std::vector<std::optional<platform::UserActivation>>{std::nullopt}));
}

TEST_F(WindowFixture, StatusPageReplacesContent) {
  app->setupWindow();
  app->showStatusHTML("first");
  app->showStatusHTML("second");
  auto& view = *platform.windows.lastWebView;
  // Both pages reach the view at once: a status page does not wait for an earlier one to end.
  ASSERT_EQ(view.htmlLoads.size(), 2u);
  EXPECT_EQ(view.htmlLoads.back(), statusPageHTML("second"));
}

TEST_F(WindowFixture, ReloadOnAnEnginePageBypassesCache) {
  app->setupWindow();
  app->showStatusHTML("starting");
  auto& view = *platform.windows.lastWebView;
  // Lets the status page end first. Otherwise the home request would still be waiting, and the
  // finish below would carry the status page's ticket.
  platform.queue.runUntilIdle();
  app->loadHome();
  view.currentURL = "http://127.0.0.1:18765/";
  app->webViewDidFinishNavigation(view.lastLoad);
  app->reloadPage();
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 1u);
  EXPECT_EQ(view.htmlLoads.size(), 1u);
  EXPECT_TRUE(platform.http.requests.empty()) << "no probe for a reload of the engine's page";
}

// The home request and the status page, with the view's reports played by hand.
struct PageLoadFixture : WindowFixture {
  // The window has to exist before `view()` can be dereferenced. The fake's own finish for HTML
  // loads is then turned off, so a status page stays loading until a test reports its end.
  void SetUp() override {
    app->setupWindow();
    view().htmlFinishes = false;
  }
  testing::FakeWebView& view() { return *platform.windows.lastWebView; }
  size_t homeRequests() const { return platform.events.count("webView.loadRequest " + kHome); }
  void statusPageAsked() { app->showStatusHTML("starting"); }
  // Uses the ticket of the load the view was given last; while a home request waits, that is still
  // the status page's.
  void finished() { app->webViewDidFinishNavigation(view().lastLoad); }

  const std::string kHome = "http://127.0.0.1:18765";
};

TEST_F(PageLoadFixture, HomeRequestStopsALoadingStatusPageAndStartsOnATurnAfterItsEnd) {
  struct Case {
    const char* name;
    std::function<void(PageLoadFixture&)> statusPageEnds;
  };
  // The three ways a status page can end. The last carries no ticket, since a process ending is
  // not the report of one load.
  const Case cases[] = {
      {"stopped", [](PageLoadFixture& f) { f.app->webViewDidStopLoading(f.view().lastLoad); }},
      {"finished, too far to stop", [](PageLoadFixture& f) { f.finished(); }},
      {"its process ended",
       [](PageLoadFixture& f) { f.app->webViewWebContentProcessDidTerminate(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stopsBefore = platform.events.count("webView.stopLoading");
    statusPageAsked();
    app->loadHome();
    app->loadHome();  // the newer request replaces the waiting one and stops nothing more
    EXPECT_EQ(platform.events.count("webView.stopLoading"), stopsBefore + 1);
    platform.queue.runUntilIdle();
    const size_t before = homeRequests();
    // The case's index equals the home requests so far, as each earlier round started exactly one:
    // 0, 1, then 2.
    EXPECT_EQ(before, static_cast<size_t>(&c - cases))
        << "nothing starts before the page's end is reported";
    c.statusPageEnds(*this);
    EXPECT_EQ(homeRequests(), before) << "never from inside the status page's own event";
    platform.queue.runUntilIdle();
    EXPECT_EQ(homeRequests(), before + 1);
    // Ends the round with the engine's page shown, so the next status page starts from a settled
    // state.
    finished();
  }
  const std::string log = testing::readFile(dir.path() + "/log");
  EXPECT_EQ(log.find("didFail"), std::string::npos) << "a stop is no failure";
  const size_t stopped = log.find("status page stopped for the engine's page");
  ASSERT_NE(stopped, std::string::npos);
  // The request is logged when asked, ahead of the stop it causes. If that line were missing,
  // `rfind` would give npos, which is not less than `stopped`.
  EXPECT_LT(log.rfind("loading " + kHome, stopped), stopped);
  // One status page per round makes three; a failure page would be a fourth.
  EXPECT_EQ(view().htmlLoads.size(), 3u) << "no failure page";

  // Once the status page has ended, nothing is left to stop.
  statusPageAsked();
  finished();
  platform.queue.runUntilIdle();
  const size_t stops = platform.events.count("webView.stopLoading");
  app->loadHome();
  EXPECT_EQ(platform.events.count("webView.stopLoading"), stops);
}

TEST_F(PageLoadFixture, NewerStatusPageDropsTheWaitingRequest) {
  // Asked again before the first page ended, or after it ended but before the waiting request's
  // turn came: either way the request goes with the page it waited behind.
  for (const bool firstPageEnded : {false, true}) {
    SCOPED_TRACE(firstPageEnded ? "after the first page ended" : "before the first page ended");
    statusPageAsked();
    app->loadHome();
    // This end posts the waiting request's start to the queue. The next status page clears the
    // request, so the posted turn finds nothing to send.
    if (firstPageEnded) finished();
    statusPageAsked();
    finished();
    platform.queue.runUntilIdle();
    EXPECT_EQ(homeRequests(), 0u);
  }
  app->loadHome();
  platform.queue.runUntilIdle();
  EXPECT_EQ(homeRequests(), 1u) << "nothing loading: the request goes at once";
}

TEST_F(PageLoadFixture, StatusPageShowsUntilAnEnginePageFinishesUnderItsOwnTicket) {
  statusPageAsked();
  finished();
  // Kept before the home request, which gives the view a newer ticket and makes this one stale.
  const platform::LoadTicket statusPage = view().lastLoad;
  app->loadHome();
  // A late report of the status page's load, with an address like the engine's, changes nothing.
  view().currentURL = kHome + "/";
  app->webViewDidFinishNavigation(statusPage);
  app->reloadPage();
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 0u);
  // The home request has not finished, so the status page still counts as showing and the reload
  // goes back to the start-up.
  EXPECT_EQ(platform.http.requests.size(), 1u) << "a retry of the start-up probes the engine";

  finished();  // the retry's status page
  platform.queue.runUntilIdle();
  app->loadHome();
  finished();
  app->reloadPage();
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 1u);
  // Still the one probe from before: with the engine's page finished, the reload goes to the view
  // itself.
  EXPECT_EQ(platform.http.requests.size(), 1u);
}

}  // namespace
}  // namespace vonel
