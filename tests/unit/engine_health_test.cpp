/*
 * Follows AppDelegate as it finds or starts the local engine. One health probe goes out first; a
 * 200 loads the home page at once, and otherwise the engine is launched and probed up to 35 more
 * times, until it answers or the timeout page is shown. A scripted responder plays the engine, and
 * the fixture's tests move a virtual clock and then read the probes, page loads and log. Some
 * tests drop the application object midway, to show which pending steps keep it alive.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"
#include "web/status_page.h"

namespace vonel {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;
using testing::FakePlatform;

constexpr const char* kHealthURL = "http://127.0.0.1:18765/api/health";
constexpr const char* kTimeoutMessage = "本地行情服务启动超时，请按 Ctrl+R 重试。";

HttpResponse status(int code) {
  return {true, code, std::nullopt};
}
// Nothing answered: there is no status code, only an error text.
HttpResponse refused() {
  return {false, 0, std::string("Could not connect: Connection refused")};
}

// The members are initialized in this order, and each of the later ones needs the directory or the
// platform declared above it.
struct SupervisorFixture : ::testing::Test {
  testing::TempDir dir;
  std::string logPath = dir.path() + "/vonel_app.log";
  FakePlatform platform{dir.path()};
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>(platform, logPath);
  std::vector<double> probeTimes;  // virtual time at which each probe was sent

  // The window has to exist before a test starts the engine, because webView() dereferences the
  // last web view made.
  void SetUp() override { app->setupWindow(); }

  // The engine answers 200 from the `readyAt`-th probe on (1 = the initial one); 0 = never.
  void engineReadyAt(size_t readyAt) {
    // The time is recorded before the count is compared, so the current probe is included: with 1
    // the very first gets 200. From then on every answer is 200.
    platform.http.responder = [this, readyAt](const HttpRequest&) {
      probeTimes.push_back(platform.queue.now());
      return readyAt != 0 && probeTimes.size() >= readyAt ? status(200) : refused();
    };
  }
  testing::FakeWebView& webView() { return *platform.windows.lastWebView; }
  // Log messages without their timestamps, and without the status pages' own finishes: these
  // tests follow the engine.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    std::string text = testing::readFile(logPath);
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // Drops everything up to and including the first "] ", which ends the timestamp.
      const std::string message = line.substr(line.find("] ") + 2);
      if (message != testing::kStatusPageFinished) messages.push_back(message);
      start = end + 1;
    }
    return messages;
  }
};

TEST_F(SupervisorFixture, AnsweringEngineIsReusedAndItsHomePageLoaded) {
  engineReadyAt(1);
  app->ensureBackendAndLoad();
  // A minute is far longer than the whole wait would take, so a stray launch or a second probe
  // would show up below.
  platform.queue.advance(60);

  EXPECT_EQ(logMessages(), (std::vector<std::string>{"backend already running on 18765",
                                                     "loading http://127.0.0.1:18765"}));
  EXPECT_TRUE(platform.processes.launched.empty());
  EXPECT_FALSE(app->serverProcess);
  ASSERT_EQ(platform.http.requests.size(), 1u);
  EXPECT_EQ(platform.http.requests[0].url, kHealthURL);
  EXPECT_DOUBLE_EQ(platform.http.requests[0].timeoutSeconds, 1.2);
  EXPECT_TRUE(platform.http.requests[0].ignoreLocalCache);
  ASSERT_EQ(webView().requestLoads.size(), 1u);
  EXPECT_EQ(webView().requestLoads[0].url, "http://127.0.0.1:18765");
  EXPECT_DOUBLE_EQ(webView().requestLoads[0].timeoutSeconds, 15);
  EXPECT_TRUE(webView().requestLoads[0].ignoreLocalCache);
  EXPECT_TRUE(webView().htmlLoads.empty());
}

TEST_F(SupervisorFixture, EngineReadyOnTheKthWaitProbe) {
  // The first, a middle and the last permitted wait probe. Each gets its own directory, platform
  // and delegate, so no state carries over.
  for (size_t k : {1u, 17u, 35u}) {
    testing::TempDir caseDir;
    FakePlatform p{caseDir.path()};
    const std::string caseLog = caseDir.path() + "/log";
    auto delegate = std::make_shared<AppDelegate>(p, caseLog);
    delegate->setupWindow();
    size_t probes = 0;
    p.http.responder = [&probes, k](const HttpRequest&) {
      // The count goes up first: for k = 1 probe 1 is refused and probe 2 gets 200, hence k + 1
      // probes in all.
      return ++probes > k ? status(200) : refused();  // the initial probe is number 1
    };

    delegate->ensureBackendAndLoad();
    p.queue.advance(120);

    EXPECT_EQ(probes, k + 1) << "k=" << k;
    EXPECT_EQ(p.processes.launched.size(), 1u) << "k=" << k;
    const std::string log = testing::readFile(caseLog);
    const size_t ready = log.find("] backend ready!\n");
    ASSERT_NE(ready, std::string::npos) << "k=" << k;
    // The search starts at the ready message, which proves that loading comes after it.
    EXPECT_NE(log.find("] loading http://127.0.0.1:18765\n", ready), std::string::npos);
    EXPECT_EQ(log.find("timed out"), std::string::npos);
    EXPECT_EQ(p.windows.lastWebView->requestLoads.size(), 1u);
    EXPECT_TRUE(p.windows.lastWebView->htmlLoads.empty());
    // No delayed step is left, so the wait ended with the answer.
    EXPECT_EQ(p.queue.pendingDelayed(), 0u);
  }
}

TEST_F(SupervisorFixture, EachWaitProbeFollowsThePreviousResultBy200Milliseconds) {
  engineReadyAt(4);
  platform.http.latencySeconds = 0.05;
  app->ensureBackendAndLoad();
  platform.queue.advance(10);

  // Initial probe at 0, answered at 0.05; launch; then 0.2 s after each answer.
  const std::vector<double> expected = {0.0, 0.25, 0.5, 0.75};
  ASSERT_EQ(probeTimes.size(), expected.size());
  // The times are sums of decimal fractions, so they are compared with a small tolerance.
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(probeTimes[i], expected[i], 1e-9) << i;
}

TEST_F(SupervisorFixture, EngineThatNeverAnswersTimesOutAfterExactly35WaitProbes) {
  engineReadyAt(0);
  app->ensureBackendAndLoad();
  // Wait probe i goes out at 0.21 * i: 0.2 s after the previous answer, which takes 0.01 s.
  platform.queue.advance(35 * 0.21 + 0.005);  // the 35th probe is out, its answer not yet in
  // One initial probe and 35 wait probes.
  EXPECT_EQ(probeTimes.size(), 36u);
  EXPECT_TRUE(webView().htmlLoads.empty());

  // The last probe went out at 7.35 s and is answered at 7.36 s; the clock now stands at 7.365 s.
  platform.queue.advance(0.01);
  EXPECT_EQ(webView().htmlLoads, std::vector<std::string>{statusPageHTML(kTimeoutMessage)});
  EXPECT_EQ(logMessages().back(), "waitForServer timed out");

  platform.queue.advance(600);
  EXPECT_EQ(probeTimes.size(), 36u) << "no probe after the timeout";
  EXPECT_EQ(platform.queue.pendingDelayed(), 0u);
  EXPECT_TRUE(webView().requestLoads.empty());
  const auto messages = logMessages();
  ASSERT_EQ(messages.size(), 2u);
  // Searching backwards from position 0 matches only at the start of the message, so what follows
  // the pid is left open.
  EXPECT_EQ(messages[0].rfind("started bundled server pid=4711 ", 0), 0u);
  EXPECT_EQ(messages[1], "waitForServer timed out");
}

TEST_F(SupervisorFixture, ProbesThatTimeOutStretchTheWaitToAbout49Seconds) {
  engineReadyAt(0);
  platform.http.latencySeconds = 1.2;
  app->ensureBackendAndLoad();
  // The initial probe's 1.2 s, then 35 times 0.2 s of delay and 1.2 s of probe.
  platform.queue.advance(1.2 + 35 * 1.4 - 0.1);
  EXPECT_TRUE(webView().htmlLoads.empty());
  // The wait ends at 1.2 + 49 = 50.2 s; the two checks stand at 50.1 and 50.3 s.
  platform.queue.advance(0.2);
  EXPECT_EQ(webView().htmlLoads.size(), 1u);
  EXPECT_EQ(probeTimes.size(), 36u);
}

TEST_F(SupervisorFixture, FailedLaunchShowsItsPageThenTheTimeoutPage) {
  engineReadyAt(0);
  platform.processes.failure =
      "Failed to execute child process “/usr/bin/python3” (Permission denied)";
  app->ensureBackendAndLoad();
  // The refusal arrives at 0.01 s and the first wait probe is due at 0.21 s, so only the launch
  // failure can have put a page up by now.
  platform.queue.advance(0.05);
  EXPECT_EQ(webView().htmlLoads, std::vector<std::string>{statusPageHTML(
                                     "启动本地行情引擎失败：" + *platform.processes.failure)});

  platform.queue.advance(60);
  ASSERT_EQ(webView().htmlLoads.size(), 2u);
  EXPECT_EQ(webView().htmlLoads[1], statusPageHTML(kTimeoutMessage));
  // The failed launch does not end the wait: all 35 wait probes still go out, and the timeout page
  // then replaces the first one.
  EXPECT_EQ(probeTimes.size(), 36u);
  EXPECT_FALSE(app->serverProcess);
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"startLocalServer failed: " + *platform.processes.failure,
                                      "waitForServer timed out"}));
}

// Both parts have to hold: another 2xx code such as 204 is not ready, and neither is a 200 that
// comes with an error.
TEST_F(SupervisorFixture, OnlyStatus200WithoutErrorIsReady) {
  struct Case {
    const char* name;
    HttpResponse response;
    bool ready;
  };
  const Case cases[] = {
      {"200", status(200), true},
      {"404", status(404), false},
      {"500", status(500), false},
      {"503", status(503), false},
      {"204", status(204), false},
      {"302", status(302), false},
      {"connection refused", refused(), false},
      {"200 but the transfer failed", {true, 200, std::string("Connection terminated")}, false},
      {"time-out", {false, 0, std::string("The request timed out.")}, false},
  };
  for (const auto& c : cases) {
    platform.http.responder = [&c](const HttpRequest&) { return c.response; };
    // Collecting the results in a list also catches a completion that runs twice or not at all.
    std::vector<bool> results;
    app->checkHealth([&results](bool ready) { results.push_back(ready); });
    platform.queue.advance(1);
    EXPECT_EQ(results, std::vector<bool>{c.ready}) << c.name;
  }
}

// A client that answers on a thread of its own, as a real network stack may.
class ThreadedHttpClient : public platform::HttpClient {
 public:
  // The thread has to be joined before this object is destroyed or get is called again, as a
  // std::thread that is still joinable ends the program in both cases.
  void get(const HttpRequest&, std::function<void(HttpResponse)> completion) override {
    worker = std::thread([completion = std::move(completion)] { completion(status(200)); });
  }
  std::thread worker;
};

class ThreadedHttpPlatform : public FakePlatform {
 public:
  using FakePlatform::FakePlatform;
  // Replaces the fake client, so the responder of the base class plays no part here.
  platform::HttpClient& httpClient() override { return threaded; }
  ThreadedHttpClient threaded;
};

TEST(HealthProbeTest, CompletionRunsOnTheMainThreadWhateverThreadTheClientAnswersOn) {
  testing::TempDir dir;
  ThreadedHttpPlatform p{dir.path()};
  auto app = std::make_shared<AppDelegate>(p, dir.path() + "/log");
  std::optional<std::thread::id> ranOn;
  app->checkHealth([&ranOn](bool) { ranOn = std::this_thread::get_id(); });
  // After the join the client has surely delivered its answer, so an empty ranOn means that the
  // result is waiting in the queue, not that it is late.
  p.threaded.worker.join();
  EXPECT_FALSE(ranOn) << "not called from the client's thread";
  p.queue.runUntilIdle();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(SupervisorFixture, ProbeAnswerAfterTheApplicationObjectIsGoneDoesNothing) {
  engineReadyAt(0);
  app->ensureBackendAndLoad();
  // The initial probe is out but not answered. It does not keep the object alive, so its refusal
  // leads to no launch.
  app.reset();
  platform.queue.advance(60);
  EXPECT_TRUE(platform.processes.launched.empty());
  EXPECT_EQ(probeTimes.size(), 1u);
  EXPECT_TRUE(logMessages().empty());
}

TEST_F(SupervisorFixture, PendingWaitStepDoesNothingOnceTheApplicationObjectIsGone) {
  engineReadyAt(0);
  app->ensureBackendAndLoad();
  // The refusal came at 0.01 s and the next probe is due at 0.21 s, so only the delay is running.
  platform.queue.advance(0.1);  // launched; the first wait step is pending
  ASSERT_EQ(platform.processes.launched.size(), 1u);
  app.reset();
  platform.queue.advance(60);
  EXPECT_EQ(probeTimes.size(), 1u);
  EXPECT_TRUE(webView().htmlLoads.empty());
}

TEST_F(SupervisorFixture, WaitProbeInFlightKeepsTheApplicationObjectUntilItsAnswer) {
  engineReadyAt(2);
  app->ensureBackendAndLoad();
  platform.queue.advance(0.215);  // the first wait probe is out, its answer due at 0.22
  ASSERT_EQ(probeTimes.size(), 2u);
  // Unlike the initial probe and the delay, a wait probe in flight holds the object. The weak
  // pointer watches this without adding an owner.
  std::weak_ptr<AppDelegate> weak = app;
  app.reset();
  EXPECT_FALSE(weak.expired());

  platform.queue.advance(1);
  // The answer is still handled in full and the home page loads; after that nothing holds the
  // object any more.
  EXPECT_EQ(logMessages().back(), "loading http://127.0.0.1:18765");
  EXPECT_EQ(webView().requestLoads.size(), 1u);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vonel
