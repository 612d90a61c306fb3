/*
 * Drives an AppDelegate through construction, launch and quit on a FakePlatform, and checks it by
 * the platform's shared event list, the log file and the delegate's public fields. The
 * table-driven tests build a new platform and delegate for each case, so no recorded events carry
 * over. The fake HTTP client answers only as virtual time passes, so a test has to advance the
 * queue before the probe's answer can have an effect.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using testing::FakePlatform;

// Member order matters: the path and platform are built from dir, and the delegate from both.
// Destruction runs in reverse, so the directory goes last.
struct LaunchFixture : ::testing::Test {
  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  FakePlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);
};

TEST_F(LaunchFixture, StartsWithItsFixedState) {
  EXPECT_EQ(app->baseURL(), "http://127.0.0.1:18765");
  EXPECT_EQ(app->port, "18765");
  EXPECT_FALSE(app->unGranted());
  EXPECT_FALSE(app->window || app->webView || app->serverProcess || app->notifyTimer ||
               app->activeBanner || app->bannerDismissWork);
  EXPECT_TRUE(app->applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(platform.events.all().empty());  // nothing is touched before launching
}

TEST_F(LaunchFixture, LaunchLogsFirstAndShowsTheStartingPageUnlessTheEngineAnswersAtOnce) {
  struct Case {
    const char* name;
    bool engineAnswers;
    double answerSeconds;  // the probe's time to answer
    std::vector<std::string> loads;
  };
  const std::string home = "webView.loadRequest http://127.0.0.1:18765";
  const Case cases[] = {
      // The home page is the fresh view's first and only load: the starting page never flashes.
      {"engine running", true, 0.01, {home}},
      {"engine running but slow to answer", true, 0.5, {"webView.showHTML", home}},
      {"no engine", false, 0.01, {"webView.showHTML"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir caseDir;
    const std::string caseLog = caseDir.path() + "/vonel_app.log";
    FakePlatform p{caseDir.path()};
    p.http.latencySeconds = c.answerSeconds;
    // Without this the default responder reports a failed connection, which is the "no engine"
    // case.
    if (c.engineAnswers)
      p.http.responder = [](const platform::HttpRequest&) {
        return platform::HttpResponse{true, 200, std::nullopt};
      };
    // A started engine never answers here: the test follows the first page only.
    auto delegate = std::make_shared<AppDelegate>(p, caseLog);
    delegate->applicationDidFinishLaunching();
    // The expected text is exactly 50 characters, and its time is the fake clock's epoch because
    // the clock has not moved yet.
    EXPECT_EQ(testing::readFile(caseLog).substr(0, 50),
              "[2025-03-07 09:15:02 +0000] Vonel.app launching...");
    // One second outlasts the slowest answer, 0.5 s, so the home page load is recorded too.
    p.queue.advance(1);
    std::vector<std::string> loads;
    for (const auto& event : p.events.all())
      if (event.rfind("webView.showHTML", 0) == 0 || event.rfind("webView.loadRequest", 0) == 0)
        loads.push_back(event);
    EXPECT_EQ(loads, c.loads);
    const auto& view = *p.windows.lastWebView;
    // Empty when the engine answers within 0.01 s, since the starting page is then skipped.
    if (!view.htmlLoads.empty()) {
      EXPECT_NE(view.htmlLoads.at(0).find("正在启动 Vonel 本地行情引擎..."), std::string::npos);
    }
  }
}

// The probe is under way while the window is built, which takes tens of milliseconds: an engine
// already running has answered by the time the window can load its page.
TEST_F(LaunchFixture, TheProbeLeavesBeforeTheWindowIsBuilt) {
  app->applicationDidFinishLaunching();
  const auto events = platform.events.all();
  const auto probe =
      std::find(events.begin(), events.end(), "http.get http://127.0.0.1:18765/api/health");
  const auto window = std::find(events.begin(), events.end(), "windowFactory.createWindow");
  ASSERT_NE(probe, events.end());
  // A missing window would leave end() here, and the comparison below would pass for any probe
  // found.
  ASSERT_NE(window, events.end());
  EXPECT_LT(probe, window);
}

TEST_F(LaunchFixture, QuitStopsTheTreeOfAStartedEngineOnly) {
  struct Case {
    const char* name;
    bool started;
    bool stillRunning;
    size_t terminations;
  };
  const Case cases[] = {
      {"started and running", true, true, 1},
      {"started, exited by itself: what it started may outlive it", true, false, 1},
      {"reused or launch failed", false, false, 0},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    AppDelegate delegate(p, logPath);
    if (c.started) {
      auto process = std::make_shared<testing::FakeChildProcess>(p.events, 99);
      process->running = c.stillRunning;
      // Set directly, without a launch; left null, it stands for an engine this app did not start.
      delegate.serverProcess = process;
    }
    delegate.applicationWillTerminate();
    EXPECT_EQ(p.events.count("process.terminate"), c.terminations) << c.name;
  }
}

}  // namespace
}  // namespace vonel
