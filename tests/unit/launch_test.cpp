#include <gtest/gtest.h>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using testing::FakePlatform;

struct LaunchFixture : ::testing::Test {
  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  FakePlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);
};

TEST_F(LaunchFixture, StartsWithItsFixedState) {
  EXPECT_EQ(app->baseURL(), "http://127.0.0.1:18765");
  EXPECT_EQ(app->port, "18765");
  EXPECT_FALSE(app->unGranted);
  EXPECT_FALSE(app->window || app->webView || app->serverProcess || app->notifyTimer ||
               app->activeBanner || app->bannerDismissWork);
  EXPECT_TRUE(app->applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(platform.events.all().empty());  // nothing is touched before launching
}

TEST_F(LaunchFixture, LaunchLogsFirstAndShowsTheStatusPageBeforeTheFirstProbe) {
  app->applicationDidFinishLaunching();
  EXPECT_EQ(testing::readFile(logPath).substr(0, 50),
            "[2025-03-07 09:15:02 +0000] Vonel.app launching...");
  const auto events = platform.events.all();
  auto position = [&](const std::string& prefix) {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].rfind(prefix, 0) == 0) return i;
    return events.size();
  };
  ASSERT_LT(position("windowFactory.createWindow"), events.size());
  EXPECT_LT(position("windowFactory.createWindow"), position("webView.showHTML"));
  EXPECT_NE(platform.windows.lastWebView->htmlLoads.at(0).find("正在启动 Vonel 本地行情引擎..."),
            std::string::npos);
  EXPECT_LT(position("webView.showHTML"), position("http.get"));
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
      delegate.serverProcess = process;
    }
    delegate.applicationWillTerminate();
    EXPECT_EQ(p.events.count("process.terminate"), c.terminations) << c.name;
  }
}

}  // namespace
}  // namespace vonel
