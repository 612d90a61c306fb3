// Recovery of the engine: Ctrl+R on a status page, restarts of an engine that exits, quitting,
// and which engine answering on the port is trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "app/app_delegate.h"
#include "platform/posix/proc_net_listeners.h"
#include "tests/unit/fake_platform.h"
#include "web/status_page.h"

namespace vonel {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using platform::ProcessExit;
using testing::FakePlatform;

constexpr const char* kHome = "http://127.0.0.1:18765";
constexpr const char* kStarting = "正在启动 Vonel 本地行情引擎...";
constexpr const char* kTimeout = "本地行情服务启动超时，请按 Ctrl+R 重试。";
constexpr const char* kRestarting = "本地行情引擎已退出，正在重新启动...";
constexpr const char* kKeepsExiting =
    "本地行情引擎反复退出，已停止自动重启。请按 Ctrl+R 重新启动。";
// Time enough for any start-up wait to end, answered or timed out.
constexpr double kWholeWait = 60;

// One shell on the recording platform; the engine answers probes while `engineAnswers` is set.
struct Shell {
  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  FakePlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);
  bool engineAnswers = false;
  size_t probes = 0;

  Shell() {
    // The alert relay works on the real data directory; it must find one to keep quiet.
    platform.bundleImpl.userData = dir.path() + "/data";
    std::filesystem::create_directories(platform.bundleImpl.userData + "/Vonel");
  }

  void launch(bool answering) {
    engineAnswers = answering;
    platform.http.responder = [this](const HttpRequest&) {
      ++probes;
      return engineAnswers ? HttpResponse{true, 200, std::nullopt}
                           : HttpResponse{false, 0, std::string("Connection refused")};
    };
    app->applicationDidFinishLaunching();
  }

  testing::FakeWebView& view() { return *platform.windows.lastWebView; }
  std::shared_ptr<testing::FakeChildProcess> engine() { return platform.processes.lastProcess; }
  size_t launches() const { return platform.processes.launched.size(); }
  std::string lastStatusPage() { return view().htmlLoads.empty() ? "" : view().htmlLoads.back(); }

  // The engine's page has finished loading in the window.
  void homeFinished() {
    view().currentURL = std::string(kHome) + "/";
    app->webViewDidFinishNavigation(view().lastLoad);
  }

  // Without the status pages' own finishes: these tests follow the engine.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    std::istringstream lines(testing::readFile(logPath));
    for (std::string line; std::getline(lines, line);) {
      const std::string message = line.substr(line.find("] ") + 2);
      if (message != testing::kStatusPageFinished) messages.push_back(message);
    }
    return messages;
  }
  // Log messages written from now on.
  size_t logMark() const { return logMessages().size(); }
  std::vector<std::string> logSince(size_t mark) const {
    const auto all = logMessages();
    return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
  }

  // Start-up without an answer: one engine launched and the wait timed out.
  void timedOutWithOwnEngine() {
    platform.queue.advance(kWholeWait);
    ASSERT_EQ(launches(), 1u);
    ASSERT_EQ(lastStatusPage(), statusPageHTML(kTimeout));
  }
  // Start-up found an engine running and showed its page; then that engine stopped answering.
  void foundEngineFailed() {
    platform.queue.advance(1);
    homeFinished();
    engineAnswers = false;
    app->webViewDidFailProvisionalNavigation(view().lastLoad, {"Connection refused"});
  }
};

// Launched with no engine answering: the bundled engine has been started and is waited for.
struct RecoveryFixture : ::testing::Test, Shell {
  void SetUp() override {
    launch(/*answering=*/false);
    platform.queue.advance(0.05);
  }
  // The engine exits and its automatic restart (at most 4 s later) has started a new one.
  void exitAndRestart() {
    const size_t before = launches();
    engine()->exit({false, 1});
    platform.queue.advance(4.05);
    ASSERT_EQ(launches(), before + 1);
  }
};

TEST(RecoveryTest, RetryOnAStatusPageTakesThePathTheEngineStateCallsFor) {
  struct Case {
    const char* name;
    bool answeringAtLaunch;
    std::function<void(Shell&)> arrange;  // ends with a status page showing
    bool answersOnRetry;
    size_t launchesAfter;
    std::vector<std::string> log;  // after "retrying backend start-up"
  };
  const Case cases[] = {
      {"own engine late but ready: loads at once",
       false,
       [](Shell& s) { s.timedOutWithOwnEngine(); },
       true,
       1,
       {"backend ready!", "loading http://127.0.0.1:18765"}},
      {"own engine still silent: waits again, no second engine",
       false,
       [](Shell& s) { s.timedOutWithOwnEngine(); },
       false,
       1,
       {"waitForServer timed out"}},
      {"own engine exited, restarts spent: launches again",
       false,
       [](Shell& s) {
         s.timedOutWithOwnEngine();
         for (int i = 0; i < 4; ++i) {
           s.engine()->exit({false, 1});
           s.platform.queue.advance(4.05);  // the longest back-off
         }
         s.platform.queue.advance(kWholeWait);
       },
       false,
       5,
       {"started bundled server pid=4715", "waitForServer timed out"}},
      {"found engine answering again: used as at start-up",
       true,
       [](Shell& s) { s.foundEngineFailed(); },
       true,
       0,
       {"backend already running on 18765", "loading http://127.0.0.1:18765"}},
      {"found engine gone: launches and waits",
       true,
       [](Shell& s) { s.foundEngineFailed(); },
       false,
       1,
       {"started bundled server pid=4711", "waitForServer timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.launch(c.answeringAtLaunch);
    c.arrange(s);
    s.engineAnswers = c.answersOnRetry;
    const size_t mark = s.logMark();
    s.app->reloadPage();
    EXPECT_EQ(s.lastStatusPage(), statusPageHTML(kStarting)) << "the start-up page, as at launch";
    s.platform.queue.advance(kWholeWait);

    auto log = s.logSince(mark);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "retrying backend start-up");
    log.erase(log.begin());
    for (auto& line : log)  // the started line's directories are not the point here
      if (line.rfind("started bundled server", 0) == 0) line = line.substr(0, line.find(" dir="));
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(s.launches(), c.launchesAfter);
    EXPECT_EQ(s.platform.events.count("webView.reloadBypassingCache"), 0u);
    EXPECT_EQ(s.platform.queue.pendingDelayed(), 0u);
  }
}

// Ctrl+R while the tree of an engine that exited is still being stopped (a real one takes up to
// 3 s): nothing starts before that tree is gone, then one engine starts and its page is shown.
TEST(RecoveryTest, CtrlRWhileATreeIsStoppingStartsOneEngineOnceTheTreeIsGone) {
  constexpr double kTreeStop = 2.5;
  for (const int presses : {1, 2}) {
    SCOPED_TRACE(std::to_string(presses) + " press(es)");
    Shell s;
    s.platform.processes.stopSeconds = kTreeStop;
    s.launch(/*answering=*/false);
    s.platform.queue.advance(0.5);
    ASSERT_EQ(s.launches(), 1u);
    const auto first = s.engine();
    first->exit({false, 1});  // during start-up: the starting page still shows
    ASSERT_TRUE(first->stopping());
    for (int press = 0; press < presses; ++press) {
      s.platform.queue.advance(0.5);
      s.app->reloadPage();
      EXPECT_EQ(s.lastStatusPage(), statusPageHTML(kStarting));
    }
    s.platform.queue.advance(kTreeStop - 0.5 * presses - 0.01);
    EXPECT_TRUE(first->stopping());
    EXPECT_EQ(s.launches(), 1u) << "no second engine beside a tree still stopping";
    s.platform.queue.advance(0.02);
    EXPECT_FALSE(first->stopping());
    s.platform.queue.advance(0.1);
    EXPECT_EQ(s.launches(), 2u) << "started once the tree is gone";
    s.engineAnswers = true;
    s.platform.queue.advance(kWholeWait);
    EXPECT_EQ(s.launches(), 2u);
    EXPECT_EQ(s.platform.events.count("process.terminate 4711"), 1u);
    ASSERT_FALSE(s.view().requestLoads.empty());
    EXPECT_EQ(s.view().requestLoads.back().url, kHome) << "ends on the engine's page";
    EXPECT_EQ(s.platform.queue.pendingDelayed(), 0u) << "nothing left waiting";
    const auto log = s.logMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "restarting bundled server"), 0)
        << "the user's retry, not an automatic restart";
  }
}

// Quitting while such a retry waits: once the tree is gone, nothing is probed or started.
TEST(RecoveryTest, QuittingWhileARetryWaitsForATreeStartsNothing) {
  Shell s;
  s.platform.processes.stopSeconds = 2.5;
  s.launch(/*answering=*/false);
  s.platform.queue.advance(0.5);
  s.engine()->exit({false, 1});
  s.platform.queue.advance(0.5);
  s.app->reloadPage();
  s.app->applicationWillTerminate();
  const size_t probes = s.probes;
  s.platform.queue.advance(kWholeWait);
  EXPECT_FALSE(s.engine()->stopping());
  EXPECT_EQ(s.launches(), 1u);
  EXPECT_EQ(s.probes, probes);
}

TEST_F(RecoveryFixture, RetryGivesASilentOwnEngineAFreshBudgetOf35Probes) {
  timedOutWithOwnEngine();
  const size_t before = probes;
  app->reloadPage();
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(probes - before, 36u) << "one probe, then 35 wait probes";
  EXPECT_EQ(launches(), 1u);
}

TEST_F(RecoveryFixture, RetryDuringAWaitReplacesItInsteadOfRunningBeside) {
  platform.queue.advance(2);  // the start-up wait is under way
  ASSERT_EQ(launches(), 1u);
  app->reloadPage();
  platform.queue.advance(kWholeWait);
  // One start-up probe, then the retry's probe and its 35 wait probes; the first wait is gone.
  const auto log = logMessages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "waitForServer timed out"), 1);
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(platform.queue.pendingDelayed(), 0u);
}

TEST_F(RecoveryFixture, CtrlROnTheEnginePageReloadsItFromOrigin) {
  engineAnswers = true;
  platform.queue.advance(kWholeWait);
  homeFinished();
  const size_t before = probes;
  app->reloadPage();
  platform.queue.advance(1);
  EXPECT_EQ(platform.events.count("webView.reloadBypassingCache"), 1u);
  EXPECT_EQ(probes, before);
}

TEST_F(RecoveryFixture, ExitedEngineIsRestartedAndItsExitLogged) {
  engineAnswers = true;
  platform.queue.advance(1);
  homeFinished();
  const size_t mark = logMark();

  engine()->exit({true, 9});
  EXPECT_EQ(lastStatusPage(), statusPageHTML(kRestarting));
  EXPECT_EQ(platform.events.count("process.terminate 4711"), 1u) << "its group goes too";
  platform.queue.advance(kWholeWait);
  auto log = logSince(mark);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "bundled server pid=4711 killed by signal 9");
  EXPECT_EQ(log[1], "restarting bundled server");
  EXPECT_EQ(log[2].rfind("started bundled server pid=4712 ", 0), 0u);
  EXPECT_EQ(log[3], "backend ready!");
  EXPECT_EQ(log[4], "loading http://127.0.0.1:18765");
  EXPECT_EQ(view().requestLoads.back().url, kHome);

  engine()->exit({false, 3});
  EXPECT_EQ(logSince(mark)[5], "bundled server pid=4712 exited with status 3");
}

TEST_F(RecoveryFixture, AutomaticRestartsBackOffOneTwoFourSeconds) {
  for (const double delay : {1.0, 2.0, 4.0}) {
    const size_t before = launches();
    engine()->exit({false, 1});
    EXPECT_EQ(lastStatusPage(), statusPageHTML(kRestarting));
    platform.queue.advance(delay - 0.01);
    EXPECT_EQ(launches(), before) << "not before " << delay << " s";
    platform.queue.advance(0.02);
    EXPECT_EQ(launches(), before + 1) << "after " << delay << " s";
  }
}

TEST_F(RecoveryFixture, AtMostThreeAutomaticRestartsInTenMinutesThenAStatusPageStays) {
  for (int restart = 1; restart <= 3; ++restart) exitAndRestart();
  EXPECT_EQ(launches(), 4u);
  const size_t mark = logMark();
  engine()->exit({false, 1});
  EXPECT_EQ(launches(), 4u);
  EXPECT_EQ(lastStatusPage(), statusPageHTML(kKeepsExiting));
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(lastStatusPage(), statusPageHTML(kKeepsExiting)) << "no wait runs on and times out";
  EXPECT_EQ(logSince(mark),
            (std::vector<std::string>{"bundled server pid=4714 exited with status 1",
                                      "bundled server keeps exiting: 3 restarts within 10 "
                                      "minutes, not restarted"}));

  // A manual retry starts the engine and clears the count: three more restarts are allowed.
  app->reloadPage();
  platform.queue.advance(1);
  EXPECT_EQ(launches(), 5u);
  for (int restart = 1; restart <= 3; ++restart) exitAndRestart();
  EXPECT_EQ(launches(), 8u);
  engine()->exit({false, 1});
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(launches(), 8u);
}

TEST_F(RecoveryFixture, RestartsOlderThanTenMinutesNoLongerCount) {
  exitAndRestart();
  platform.queue.advance(300);
  exitAndRestart();
  exitAndRestart();
  EXPECT_EQ(launches(), 4u);
  platform.queue.advance(301);  // the first restart is now more than 10 minutes old
  exitAndRestart();
  EXPECT_EQ(launches(), 5u);
  engine()->exit({false, 1});
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(launches(), 5u);
}

TEST_F(RecoveryFixture, QuittingStopsTheLastStartedEngineAndNothingRestartsAfterwards) {
  exitAndRestart();
  ASSERT_EQ(launches(), 2u);
  platform.queue.advance(0.1);  // the restarted engine's wait is under way
  const auto last = engine();
  const size_t probesBeforeQuit = probes;
  platform.events.clear();
  app->applicationWillTerminate();
  EXPECT_EQ(platform.events.all(), std::vector<std::string>{"process.terminate 4712"});

  const size_t mark = logMark();
  last->exit({false, 0});  // it exits because of the quit
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(probes, probesBeforeQuit) << "the pending wait step was called off";
  EXPECT_TRUE(logSince(mark).empty());
  app->reloadPage();  // a late key press does nothing that starts an engine either
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(launches(), 2u);
}

TEST_F(RecoveryFixture, ExitOfAnEngineAlreadyReplacedIsIgnored) {
  const auto first = engine();
  exitAndRestart();
  ASSERT_EQ(launches(), 2u);
  const size_t mark = logMark();
  first->exitHandler = nullptr;
  // The first engine's exit report arriving again, e.g. from a stale watch, changes nothing.
  app->engineExited(*first, {false, 1});
  EXPECT_TRUE(logSince(mark).empty());
  EXPECT_EQ(launches(), 2u);
}

TEST_F(RecoveryFixture, OnlyAnEngineOfTheSameUserIsUsed) {
  struct Case {
    const char* name;
    std::vector<uint32_t> listenerUids;
    bool used;
    std::string logLine;
  };
  const Case cases[] = {
      {"own", {1000}, true, "backend already running on 18765"},
      {"own on IPv4 and IPv6", {1000, 1000}, true, "backend already running on 18765"},
      {"another user's",
       {65534},
       false,
       "backend on 18765 is not ours (listener uid=65534, ours=1000), not used"},
      {"ours beside another user's",
       {1000, 0},
       false,
       "backend on 18765 is not ours (listener uid=1000,0, ours=1000), not used"},
      {"no listener found",
       {},
       false,
       "backend on 18765 is not ours (listener uid=none, ours=1000), not used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir caseDir;
    FakePlatform p{caseDir.path()};
    p.http.responder = [](const HttpRequest&) { return HttpResponse{true, 200, std::nullopt}; };
    p.listeners.uids = c.listenerUids;
    const std::string caseLog = caseDir.path() + "/log";
    auto delegate = std::make_shared<AppDelegate>(p, caseLog);
    delegate->applicationDidFinishLaunching();
    p.queue.advance(kWholeWait);
    const std::string log = testing::readFile(caseLog);
    EXPECT_NE(log.find("] " + c.logLine + "\n"), std::string::npos) << log;
    EXPECT_EQ(p.windows.lastWebView->requestLoads.size(), c.used ? 1u : 0u);
    EXPECT_TRUE(p.processes.launched.empty()) << "a taken port is never fought over";
    if (!c.used) {
      EXPECT_EQ(p.windows.lastWebView->htmlLoads.back(),
                statusPageHTML("本地行情服务端口 18765 已被其他用户的程序占用，请关闭该程序后按 "
                               "Ctrl+R 重试。"));
    }
  }
}

// A listener that does not answer: nothing is started against it, its page names it, and a
// retry after it has gone starts the engine.
TEST(HeldPortTest, ASilentListenerIsNamedAndNotRestartedAgainst) {
  struct Case {
    const char* name;
    std::vector<platform::PortHolder> holders;
    std::string page;
    std::string logLine;
  };
  const Case cases[] = {
      // Arguments can carry secrets: the page names the program, the log has the command line.
      {"own program, seen",
       {{1000, 4242, "python3 -m http.server 18765 --token=s3cret", "python3.11"}},
       "本地行情服务端口 18765 已被其他程序占用（进程 4242：python3.11），请关闭该程序后按 "
       "Ctrl+R 重试。",
       "port 18765 is held by pid=4242 (python3 -m http.server 18765 --token=s3cret) and does "
       "not answer"},
      {"own program, its name not readable",
       {{1000, 4243, "", ""}},
       "本地行情服务端口 18765 已被其他程序占用（进程 4243），请关闭该程序后按 Ctrl+R 重试。",
       "port 18765 is held by pid=4243 () and does not answer"},
      {"another user's, not seen",
       {{65534, std::nullopt, "", ""}},
       "本地行情服务端口 18765 已被其他用户的程序占用，请关闭该程序后按 Ctrl+R 重试。",
       "port 18765 is held by uid=65534 and does not answer"},
      {"own, its process not seen",
       {{1000, std::nullopt, "", ""}},
       "本地行情服务端口 18765 已被其他程序占用，请关闭该程序后按 Ctrl+R 重试。",
       "port 18765 is held by uid=1000 and does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.platform.listeners.held = c.holders;
    s.launch(/*answering=*/false);
    s.platform.queue.advance(kWholeWait);
    EXPECT_EQ(s.launches(), 0u);
    EXPECT_EQ(s.lastStatusPage(), statusPageHTML(c.page));
    EXPECT_EQ(s.logMessages().back(), c.logLine);

    s.platform.listeners.held.clear();
    s.app->reloadPage();
    s.platform.queue.advance(0.5);
    EXPECT_EQ(s.launches(), 1u) << "Ctrl+R after it has gone starts the engine";
  }
}

// The held-port page looks at the port again by itself, 1, 2, 4 ... s apart up to 16 s, and
// starts the engine without Ctrl+R once the program has gone.
TEST(HeldPortTest, ThePageClearsByItselfWithABackOff) {
  Shell s;
  s.platform.listeners.held = {{1000, 4242, "nc -l 18765", "nc.openbsd"}};
  std::vector<double> probeTimes;
  s.launch(/*answering=*/false);
  s.platform.http.responder = [&](const HttpRequest&) {
    probeTimes.push_back(s.platform.queue.now());
    return HttpResponse{false, 0, std::string("timed out")};
  };
  s.platform.queue.advance(60);
  ASSERT_GE(probeTimes.size(), 7u);
  std::vector<long> gaps;
  for (size_t i = 1; i < probeTimes.size(); ++i)
    gaps.push_back(std::lround(probeTimes[i] - probeTimes[i - 1]));
  // From the second look (the start-up probe went before the recording began): the retries.
  EXPECT_EQ(std::vector<long>(gaps.begin(), gaps.begin() + 6),
            (std::vector<long>{1, 2, 4, 8, 16, 16}));
  EXPECT_EQ(gaps.back(), 16);
  EXPECT_EQ(s.launches(), 0u);
  EXPECT_EQ(s.view().htmlLoads.size(), 1u) << "the same holder: the page is not shown again";
  EXPECT_EQ(s.logMessages().back(),
            "port 18765 is held by pid=4242 (nc -l 18765) and does not answer");

  // Ctrl+R with the program still there: the starting page, then the held-port page again.
  s.app->reloadPage();
  s.platform.queue.advance(0.5);
  EXPECT_EQ(s.view().htmlLoads.size(), 3u);
  EXPECT_EQ(s.lastStatusPage(), s.view().htmlLoads.front());

  s.platform.listeners.held.clear();
  s.platform.queue.advance(16.5);
  EXPECT_EQ(s.launches(), 1u);
  EXPECT_EQ(s.view().htmlLoads.at(3), statusPageHTML(kStarting)) << "the starting page replaces it";
}

// An engine of the user's own that answers a moment late, or a process of the tree this run
// started, is never described as another program.
TEST(HeldPortTest, TheUsersOwnEngineIsNeverTheHeldPortPage) {
  {
    SCOPED_TRACE("answers the second look");
    Shell s;
    s.platform.listeners.held = {{1000, 4242, "python3 server.py", "python3.11"}};
    s.launch(/*answering=*/false);
    s.platform.http.responder = [&](const HttpRequest&) {
      return ++s.probes == 1 ? HttpResponse{false, 0, std::string("timed out")}
                             : HttpResponse{true, 200, std::nullopt};
    };
    s.platform.queue.advance(5);
    EXPECT_EQ(s.probes, 2u);
    EXPECT_EQ(s.view().requestLoads.size(), 1u);
    EXPECT_TRUE(s.view().htmlLoads.empty()) << "no status page at all";
    EXPECT_EQ(s.logMessages().back(), "loading http://127.0.0.1:18765");
  }
  {
    SCOPED_TRACE("held by a process of the engine's tree");
    Shell s;
    s.launch(/*answering=*/false);
    s.timedOutWithOwnEngine();
    s.engine()->running = false;  // its first process has gone; a worker it started listens
    s.engine()->tree = {4800};
    s.platform.listeners.held = {{1000, 4800, "python3 worker.py", "python3.11"}};
    const size_t mark = s.logMark();
    s.app->reloadPage();
    s.platform.queue.advance(kWholeWait);
    EXPECT_EQ(s.launches(), 1u);
    EXPECT_EQ(s.logSince(mark),
              (std::vector<std::string>{"retrying backend start-up", "waitForServer timed out"}));
  }
}

// The started process exits: only an exit 0 that leaves its tree running is a daemonising
// engine, which is then watched as the engine; anything else is restarted as before.
TEST(DaemonisingEngineTest, AnExitZeroThatLeavesItsTreeIsTheEngine) {
  struct Case {
    const char* name;
    ProcessExit exit;
    bool adopted;
  };
  const Case cases[] = {
      {"exit 0, tree running", {false, 0, true}, true},
      {"exit 0, nothing left", {false, 0, false}, false},
      {"exit 3, tree running", {false, 3, true}, false},
      {"SIGTERM, tree running", {true, 15, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.launch(/*answering=*/false);
    s.platform.queue.advance(0.5);
    s.engine()->exit(c.exit);
    s.engineAnswers = true;
    s.platform.queue.advance(5);
    EXPECT_EQ(s.launches(), c.adopted ? 1u : 2u);
    EXPECT_EQ(s.platform.events.count("process.watchTree 4711"), c.adopted ? 1u : 0u);
    EXPECT_EQ(s.platform.events.count("process.terminate 4711"), c.adopted ? 0u : 1u);
    EXPECT_EQ(s.view().requestLoads.size(), 1u) << "the engine's page, once";
  }

  Shell s;
  s.launch(/*answering=*/false);
  s.platform.queue.advance(0.5);
  s.engine()->exit({false, 0, true});
  s.engineAnswers = true;
  s.platform.queue.advance(1);
  const size_t mark = s.logMark();
  // The daemon goes: that is the engine's exit, restarted after the back-off.
  s.engineAnswers = false;
  s.engine()->endTree();
  s.platform.queue.advance(1.5);
  EXPECT_EQ(s.launches(), 2u);
  const auto log = s.logSince(mark);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "bundled server pid=4711: the last process it left exited");
  EXPECT_EQ(log[1], "restarting bundled server");
}

TEST(RecordFolderTest, AFolderThatIsNotUsedIsLoggedAtStart) {
  Shell s;
  s.platform.processes.recordProblem = "/tmp/x/vonel-engine is owned by uid 65534, mode 0777";
  s.launch(/*answering=*/true);
  s.platform.queue.advance(1);
  // Other start-up lines (the alert queue's watch) may come first.
  const auto log = s.logMessages();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "engine record folder /tmp/x/vonel-engine is owned by uid 65534, mode 0777: "
                      "not used"),
            log.end());
}

TEST_F(RecoveryFixture, AnEngineThatExitsBecauseThePortIsHeldIsNotRestarted) {
  platform.listeners.held = {{1000, 777, "nc -l 18765", "nc.openbsd"}};
  engine()->exit({false, 1});
  platform.queue.advance(kWholeWait);
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(lastStatusPage(),
            statusPageHTML(
                "本地行情服务端口 18765 已被其他程序占用（进程 777：nc.openbsd），请关闭该程序后按 "
                "Ctrl+R 重试。"));
}

TEST(ProcNetListeners, CommandLinesAreJoinedAndCut) {
  using namespace std::string_literals;
  EXPECT_EQ(platform::commandLineText("python3\0-m\0http.server\0"s), "python3 -m http.server");
  EXPECT_EQ(platform::commandLineText(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(platform::commandLineText(std::string(5000, 'x')), std::string(4096, 'x') + "...");
  EXPECT_EQ(platform::commandLineText(""), "");
}

TEST(ProcNetListeners, ProgramNamesComeFromTheExecutableElseFromComm) {
  struct Case {
    std::string_view exe, comm, expected;
  };
  const Case cases[] = {
      {"/usr/bin/python3.11", "python3\n", "python3.11"},
      {"/opt/tool/bin/nc (deleted)", "nc\n", "nc"},
      {"", "server-worker\n", "server-worker"},  // exe unreadable (another user's, root not)
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::executableName(c.exe, c.comm), c.expected) << c.exe << " / " << c.comm;
}

TEST(ProcNetListeners, FindsTheOwnersOfSocketsListeningWhere127001Reaches) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:494D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "11 1 0 100 0 0 10 0\n"
      "   1: 00000000:494D 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 "
      "12 1 0 100 0 0 10 0\n"
      // Established connections and other addresses and ports are not listeners of interest.
      "   2: 0100007F:494D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     7        0 "
      "13 1 0 100 0 0 10 0\n"
      "   3: 0200007F:494D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     8        0 "
      "14 1 0 100 0 0 10 0\n"
      "   4: 0100007F:494E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     9        0 "
      "15 1 0 100 0 0 10 0\n"
      "garbage line\n";
  EXPECT_EQ(platform::loopbackListenerUids(tcp, 18765), (std::vector<uint32_t>{1000, 65534}));
  // The inode names the socket among the descriptors of the process that holds it.
  const auto sockets = platform::loopbackListenerSockets(tcp, 18765);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].inode, 11u);
  EXPECT_EQ(sockets[1].inode, 12u);

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:494D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000   101        0 21 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:494D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000   102        0 22 1 0 100 0 0 10 0\n"
      // ::1 never receives a connection to 127.0.0.1.
      "   2: 00000000000000000000000001000000:494D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000   103        0 23 1 0 100 0 0 10 0\n";
  EXPECT_EQ(platform::loopbackListenerUids(tcp6, 18765), (std::vector<uint32_t>{101, 102}));
  EXPECT_TRUE(platform::loopbackListenerUids("", 18765).empty());
}

}  // namespace
}  // namespace vonel
