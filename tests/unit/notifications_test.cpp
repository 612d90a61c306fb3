// Notification set-up: authorisation answer, the queue timer and activation on click.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/banner_layout.h"
#include "alerts/delivery_route.h"
#include "alerts/queue_file.h"
#include "alerts/queue_relay.h"
#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel::testing {
namespace {

namespace fs = std::filesystem;

// Each case feeds one route a series of timed answers and reads it after every step. Silence holds
// alerts until the first-answer wait is over. A first answer of false gives the banner at once,
// while a false that follows a true starts the outage hold.
TEST(DeliveryRoute, WaitsForTheFirstAnswerAndForAServiceThatLeft) {
  using alerts::Route;
  // An empty answer means that only time passes. That differs from false, which reports that no
  // service is there.
  struct Step {
    double at;
    std::optional<bool> answer;  // given at `at`, before the route is read
    Route route;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const double wait = alerts::kFirstAnswerWaitSeconds;
  const double hold = alerts::kOutageHoldSeconds;
  // The steps sit on both sides of each limit, and the limit itself counts as over: Hold at wait -
  // 0.01, Banner at exactly wait. In the last case the service leaves at 10 and is reported gone
  // again at 12, yet the banner takes over at 10 + hold, not 12 + hold.
  const std::vector<Case> cases = {
      {"no answer yet", {{0, {}, Route::Hold}, {wait - 0.01, {}, Route::Hold}}},
      {"no answer in time", {{0, {}, Route::Hold}, {wait, {}, Route::Banner}}},
      {"a late answer still counts", {{0, {}, Route::Hold}, {wait + 2, true, Route::Post}}},
      {"first answer: none there", {{0, {}, Route::Hold}, {1, false, Route::Banner}}},
      {"first answer: there", {{0, {}, Route::Hold}, {1, true, Route::Post}}},
      {"left, back within the hold",
       {{0, true, Route::Post},
        {10, false, Route::Hold},
        {10 + hold - 0.01, {}, Route::Hold},
        {10 + hold - 0.01, true, Route::Post}}},
      {"left for good",
       {{0, true, Route::Post}, {10, false, Route::Hold}, {10 + hold, {}, Route::Banner}}},
      {"a second 'gone' does not restart the hold",
       {{0, true, Route::Post},
        {10, false, Route::Hold},
        {12, false, Route::Hold},
        {10 + hold, {}, Route::Banner}}},
  };
  for (const auto& c : cases) {
    alerts::DeliveryRoute route;
    // The first-answer wait is counted from this start time, so it must be set before any step is
    // read.
    route.start(c.steps.front().at);
    for (const auto& step : c.steps) {
      // This tests whether an answer is present, not its value, so a false answer is passed on
      // too. It goes in before the read at the same instant, which is how a late true at wait + 2
      // can give Post at once.
      if (step.answer) route.answered(*step.answer, step.at);
      EXPECT_EQ(route.at(step.at), step.route) << c.name << " at " << step.at;
    }
  }
}

// Drives a real AppDelegate against a recording platform whose queue moves only when a test
// advances it. Tests act as the service by calling the handlers that set-up stored in
// p.notifications, and as the writing program through append().
class Notifications : public ::testing::Test {
 protected:
  // Set-up of the notifications is left to each test, so that it can first change the platform,
  // such as p.directories.notifies, or put alerts in the queue. The data directory is not created
  // here; append() does that when needed.
  void SetUp() override {
    p.bundleImpl.userData = temp.path() + "/data";
    app = std::make_shared<AppDelegate>(p, logPath());
  }
  std::string logPath() const { return temp.path() + "/vonel.log"; }
  std::string queue() const { return temp.path() + "/data/Vonel/notify_queue.jsonl"; }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next step. Opening by path each time also creates a new queue file if the relay has
  // renamed the last one away.
  void append(const std::string& text) {
    fs::create_directories(fs::path(queue()).parent_path());
    std::ofstream(queue(), std::ios::app) << text;
  }
  // Cuts each line after its first "] ", so that comparisons don't depend on what stands before
  // it. A later "] " inside the message stays. Lines without that mark are left out, and a log
  // that does not exist gives an empty list.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    std::ifstream in(logPath());
    for (std::string line; std::getline(in, line);) {
      const auto end = line.find("] ");
      if (end != std::string::npos) messages.push_back(line.substr(end + 2));
    }
    return messages;
  }

  // What set-up logs where the data directory's watch would only poll (the recording
  // platform's default).
  static std::string noWatchLine(const std::string& dataDir) {
    // The interval is spelled out in the logged text. A change of the tick length must change this
    // line as well as the 0.35 steps by which the tests advance the clock.
    return "notify queue: no change notification for " + dataDir +
           "; the queue is read every 0.35 s";
  }
  std::string noWatchLine() const { return noWatchLine(temp.path() + "/data/Vonel"); }

  // Members are destroyed in reverse order, so the application object goes first, then the
  // platform it was built on, and the directory with the log and queue last.
  TempDir temp;
  FakePlatform p;
  std::shared_ptr<AppDelegate> app;
};

// The whole event list is compared, so an extra call or another order fails. Both handlers are in
// place before availability is watched, the timer exists without waiting for an answer, and the
// granted flag stays false until one comes.
TEST_F(Notifications, SetUpOrderActivationHandlerThenAuthorisationRequest) {
  app->setupNativeNotifications();
  EXPECT_EQ(p.events.all(), (std::vector<std::string>{"notifications.setActivationHandler",
                                                      "notifications.setClosedHandler",
                                                      "notifications.watchAvailability"}));
  EXPECT_TRUE(app->notifyTimer);
  EXPECT_FALSE(app->unGranted());
}

// The flag follows the granted value alone: true with an error text still counts as granted, and
// the error is only logged. Without an error the line says err=none.
TEST_F(Notifications, TheAnswerSetsTheFlagAndLogsOneLine) {
  struct Case {
    bool granted;
    std::optional<std::string> error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, "UNUserNotificationCenter auth granted=true err=none"},
      {false, std::nullopt, "UNUserNotificationCenter auth granted=false err=none"},
      {false,
       std::string("The name org.freedesktop.Notifications was not provided by any .service files"),
       "UNUserNotificationCenter auth granted=false err=The name org.freedesktop.Notifications was "
       "not provided by any .service files"},
      {true, std::string("odd"), "UNUserNotificationCenter auth granted=true err=odd"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    // The log path is shared by all cases, and the check below compares the complete log, so the
    // lines of the case before must go first.
    fs::remove(logPath());
    auto delegate = std::make_shared<AppDelegate>(platform, logPath());
    delegate->setupNativeNotifications();
    // The answer comes on the notification centre's own thread.
    std::thread answer(platform.notifications.authorizationCompletion, c.granted, c.error);
    // Joining orders the thread's writes before the checks. The platform's queue is not run in
    // between, so the flag and the log line must both be set within the answer call itself.
    answer.join();
    EXPECT_EQ(delegate->unGranted(), c.granted);
    EXPECT_EQ(logMessages(), (std::vector<std::string>{
                                 noWatchLine(platform.bundleImpl.userData + "/Vonel"), c.line}));
  }
}

// Ticks are due at 0.35 and 0.70 after set-up. The steps add up to 0.34, 0.36 and 0.70, so the
// second alert is shown only if the period keeps counting from set-up; counted from 0.36, the next
// tick would be due at 0.71.
TEST_F(Notifications, FirstDrainComesOneIntervalAfterSetUpThenEveryInterval) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  append("{\"title\":\"a\"}\n");
  p.queue.advance(0.34);
  EXPECT_EQ(readFile(queue()), "{\"title\":\"a\"}\n") << "drained at once";
  p.queue.advance(0.02);  // 0.36: the first tick claims the queue and shows the alert
  EXPECT_EQ(readFile(queue()), "");
  // A fatal check, because the next line indexes the vector and must not run if nothing was
  // posted.
  ASSERT_EQ(p.notifications.posted.size(), 1u);
  EXPECT_EQ(p.notifications.posted[0].content.title, "a");

  append("{\"title\":\"b\"}\n");
  p.queue.advance(0.34);  // 0.70: the second tick shows what came since
  ASSERT_EQ(p.notifications.posted.size(), 2u);
  EXPECT_EQ(p.notifications.posted[1].content.title, "b");
}

TEST_F(Notifications, AlertsWaitingBeforeTheFirstAnswerGoToTheServiceWhenItAnswers) {
  app->setupNativeNotifications();
  append("{\"title\":\"early\"}\n{\"title\":\"early too\"}\n");
  // Eight intervals of 0.35 s pass here. The time must stay below kFirstAnswerWaitSeconds, or the
  // banner would take the alerts before the answer comes.
  p.queue.advance(2.8);  // a busy login: the answer is slow
  EXPECT_TRUE(p.notifications.posted.empty());
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u) << "bannered before the answer";
  p.notifications.authorizationCompletion(true, std::nullopt);
  p.queue.advance(0.35);
  EXPECT_EQ(p.notifications.posted.size(), 2u);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u);
}

TEST_F(Notifications, WithNoAnswerAtAllTheBannerTakesOverAfterTheBoundedWait) {
  app->setupNativeNotifications();
  append("{\"title\":\"a\"}\n{\"title\":\"b\"}\n");
  p.queue.advance(alerts::kFirstAnswerWaitSeconds - 0.1);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u);
  // Takes the clock to 0.4 s past the limit. That is longer than one 0.35 s interval, so at least
  // one tick falls after the limit wherever the ticks happen to lie. Both waiting alerts then
  // share a single banner.
  p.queue.advance(0.5);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 1u);
  EXPECT_TRUE(p.notifications.posted.empty());
  // A late answer: what comes next goes to the service.
  p.notifications.authorizationCompletion(true, std::nullopt);
  append("{\"title\":\"c\"}\n");
  p.queue.advance(0.35);
  ASSERT_EQ(p.notifications.posted.size(), 1u);
  EXPECT_EQ(p.notifications.posted[0].content.title, "c");
}

// No service was ever there, so the refusal starts no outage hold and the first alert is bannered
// within its own 0.7 s. The alerts are appended in separate rounds because alerts of one read
// would share a banner, giving a count of 1 instead of 2.
TEST_F(Notifications, ARefusalSendsEveryAlertToTheBanner) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(false, std::string("no server"));
  append("{\"title\":\"a\"}\n");
  p.queue.advance(0.7);
  append("{\"title\":\"b\"}\n");
  p.queue.advance(0.7);
  EXPECT_TRUE(p.notifications.posted.empty());
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 2u);
}

TEST_F(Notifications, AServiceThatComesAndGoesMovesAlertsBetweenNotificationsAndBanner) {
  app->setupNativeNotifications();
  // A copy of the callback, called once for every change of the service and again after the
  // application object is gone. It must therefore bear repeated calls and not be used up by the
  // first.
  const auto answer = p.notifications.authorizationCompletion;
  // One round: append an alert, let one interval pass so that a tick reads it, then run whatever
  // that tick put on the queue.
  const auto drain = [&](const std::string& title) {
    append("{\"title\":\"" + title + "\"}\n");
    p.queue.advance(0.35);
    p.queue.runUntilIdle();
  };
  answer(false, std::string("no service yet"));
  drain("a");
  answer(true, std::nullopt);  // a service started after Vonel
  drain("b");
  answer(false, std::string("the notification service left the session bus"));
  drain("c");  // held for a moment: the service (or another) may come back
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 1u);
  answer(true, std::nullopt);
  drain("d");

  std::vector<std::string> posted;
  for (const auto& notification : p.notifications.posted)
    posted.push_back(notification.content.title);
  // "a" went to the banner. "c" was read while the route was on hold, so it was neither posted nor
  // bannered; it goes out ahead of "d" once the service is back. This needs kOutageHoldSeconds to
  // be longer than the one interval spent on "c".
  EXPECT_EQ(posted, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 1u);
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                noWatchLine(), "UNUserNotificationCenter auth granted=false err=no service yet",
                "notify queue: no notification service; alerts go to the banner",
                "notify queue: a banner shows 1 alert; the banner on screen stands for 1",
                "UNUserNotificationCenter auth granted=true err=none",
                "notify queue: alerts go to the notification service",
                "UNUserNotificationCenter auth granted=false err=the notification service left "
                "the session bus",
                "notify queue: alerts wait for a notification service",
                "UNUserNotificationCenter auth granted=true err=none",
                "notify queue: alerts go to the notification service"}));

  // The answer outlives the application object harmlessly.
  p.notifications.posted.clear();  // unanswered postings hold the object until they complete
  std::weak_ptr<AppDelegate> weak = app;
  app.reset();
  EXPECT_TRUE(weak.expired()) << "the answer must hold the application object weakly";
  const size_t lines = logMessages().size();
  // With the object gone the call must find nothing to act on; a new log line would show that it
  // still reached the application.
  answer(false, std::nullopt);
  EXPECT_EQ(logMessages().size(), lines);
}

TEST_F(Notifications, AnOutageLongerThanTheHoldHandsTheWaitingAlertsToOneCountingBanner) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  // A true followed by a false is what makes this an outage and not a first refusal. No time
  // passes between them, so the hold runs from the clock's present value.
  p.notifications.authorizationCompletion(false, std::string("the service left"));
  append("{\"title\":\"a\"}\n{\"title\":\"b\"}\n{\"title\":\"c\"}\n");
  p.queue.advance(alerts::kOutageHoldSeconds - 0.4);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u);
  // From 0.4 s before the end of the hold to 0.4 s after it, which is more than one interval, so a
  // tick is sure to fall past the end. The three waiting alerts then make one banner and one
  // sound.
  p.queue.advance(0.8);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 1u);
  EXPECT_EQ(p.events.count("sound.play"), 1u);
  EXPECT_TRUE(p.notifications.posted.empty());
}

TEST_F(Notifications, ARefusedPostingIsLoggedWithTheServicesErrorAndShownAsTheBanner) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  append("{\"title\":\"a\"}\n{\"title\":\"b\"}\n{\"title\":\"c\"}\n");
  p.queue.advance(0.35);
  ASSERT_EQ(p.notifications.posted.size(), 3u);
  // Answers may come from another thread and in any order.
  std::thread first(p.notifications.posted[2].completion,
                    platform::PostingError{platform::PostingFailure::Refused, "Not allowed"});
  // Joined before the other two answers are given, which fixes the order of the log lines: the
  // refusal of the third posting comes before the time-out of the second. The first is answered
  // with success, so the banner stands for 2 alerts and its label counts 1 besides the one shown.
  first.join();
  p.notifications.posted[0].completion(std::nullopt);
  p.notifications.posted[1].completion(
      platform::PostingError{platform::PostingFailure::TimedOut, "Timeout was reached"});
  p.queue.runUntilIdle();
  // Refused alerts of one tick come back as one banner, the newest, at the next tick.
  p.queue.advance(0.35);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 1u);
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{
                noWatchLine(), "UNUserNotificationCenter auth granted=true err=none",
                "UNUserNotificationCenter add failed err=Not allowed",
                "notify queue: the notification service did not answer in time (Timeout was "
                "reached); its alerts go to the banner",
                "notify queue: a banner shows 2 alerts; the banner on screen stands for 2 (另有 1 "
                "条新预警)"}));
}

// The body label of the newest banner: the alert's body and the count line.
std::string lastBannerBody(const FakePlatform& p) {
  // Needs at least one panel, since back() on an empty vector is undefined. The body is read as
  // the last label, whatever stands before it. An empty result can mean a panel without content as
  // well as an empty body.
  const auto& panel = p.banners.panels.back();
  return panel->content ? panel->content->labels.back().text : "";
}

// The count carries over from banner to banner until one fades or is clicked, then starts afresh.
// The label gives the total less the one alert shown, and is left out when that is zero. These
// alerts have no message, so the body is the count line alone.
TEST_F(Notifications, TheBannerOnScreenStandsForEveryAlertNotYetSeen) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(false, std::string("no service"));
  // Writes the whole burst with one append, so that the relay finds all its lines waiting at the
  // next tick.
  const auto burst = [&](const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "{\"title\":\"" + prefix + std::to_string(i) + "\"}\n";
    append(text);
  };
  const auto logged = [&](const std::string& line) {
    const auto lines = logMessages();
    return std::count(lines.begin(), lines.end(), line);
  };
  // More than one read takes: each banner replaces the last and takes over its count.
  burst("b", 1100);
  // Three ticks take the 1100 alerts and the fourth finds nothing. The last banner brings 76, so
  // the first two brought 1024 between them; it stands for all 1100 and its label says 1099.
  p.queue.advance(0.35 * 4);
  EXPECT_EQ(p.banners.panels.size(), 3u);
  EXPECT_EQ(lastBannerBody(p), "另有 1099 条新预警");
  EXPECT_EQ(logged("notify queue: a banner shows 76 alerts; the banner on screen stands for 1100 "
                   "(另有 1099 条新预警)"),
            1);
  // A second later one more: it stands for the burst too.
  p.queue.advance(1.0);
  burst("c", 1);
  // The one-second pause must be shorter than the banner's time on screen. The total is then 1100
  // + 1 = 1101, and the label says 1100.
  p.queue.advance(0.35);
  EXPECT_EQ(lastBannerBody(p), "另有 1100 条新预警");

  // Faded: the next alert is the only one not yet seen.
  p.queue.advance(banner::kDismissAfterSeconds + banner::kFadeSeconds);
  burst("d", 1);
  p.queue.advance(0.35);
  EXPECT_EQ(lastBannerBody(p), "");
  EXPECT_EQ(logged("notify queue: a banner shows 1 alert; the banner on screen stands for 1"), 1);
  // The banner for "d" is still on screen, so the total is 1 + 2 = 3 and the label says 2.
  burst("e", 2);
  p.queue.advance(0.35);
  EXPECT_EQ(lastBannerBody(p), "另有 2 条新预警");
  // Clicked: seen as well.
  p.banners.panels.back()->click(platform::UserActivation{});
  burst("f", 1);
  p.queue.advance(0.35);
  EXPECT_EQ(lastBannerBody(p), "");
}

// An odd reply is still an answer, so the alert counts as shown and must not come again as a
// banner. Traced over the four postings: the first odd reply is logged, the second is silent, the
// normal one ends the spell, and the last is logged again, which makes 2 lines.
TEST_F(Notifications, AReplyOfAnotherTypeIsAnAnswerLoggedOncePerSpell) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  append("{\"title\":\"a\"}\n{\"title\":\"b\"}\n{\"title\":\"c\"}\n{\"title\":\"d\"}\n");
  p.queue.advance(0.35);
  ASSERT_EQ(p.notifications.posted.size(), 4u);
  // Builds an answer that carries no error but names the type of the reply, which sets it apart
  // from both a success and a failed posting.
  const auto odd = [] {
    platform::PostingAnswer answer(std::nullopt);
    answer.unexpectedReply = "(s)";
    return answer;
  };
  p.notifications.posted[0].completion(odd());
  p.notifications.posted[1].completion(odd());
  p.notifications.posted[2].completion(std::nullopt);  // a reply of the right type ends the spell
  p.notifications.posted[3].completion(odd());
  // Failed postings come back as a banner at a later tick, so three intervals are given for a
  // wrong banner to appear before the check.
  p.queue.advance(0.35 * 3);
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u) << "an answered alert shown twice";
  const std::string line =
      "notify queue: the notification service answers with (s) instead of a notification id; its "
      "alerts count as shown";
  const auto lines = logMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("add failed") != l.npos; }),
            0);
}

TEST_F(Notifications, WithAWatchTheQueueIsReadWhenItChangesAndTicksOnlyWhileWorkIsPending) {
  // Must be set before set-up, which starts the watch and chooses between waiting for changes and
  // reading at every tick.
  p.directories.notifies = true;
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  // Each posting is answered as it is made, so no open answer keeps the relay ticking and
  // pendingDelayed() shows only the timer's own state.
  p.notifications.answerAtOnce = platform::PostingAnswer(std::nullopt);
  const std::string dir = temp.path() + "/data/Vonel";
  const auto fire = [&](const std::string& name, platform::FileChange change) {
    p.directories.fire(dir, name, change);
    p.queue.runUntilIdle();
  };
  // The first drain comes as the first tick would; it finds nothing and leaves nothing pending.
  EXPECT_EQ(p.queue.pendingDelayed(), 1u);
  p.queue.advance(0.35);
  EXPECT_EQ(p.queue.pendingDelayed(), 0u);
  append("{\"title\":\"a\"}\n");
  p.queue.advance(2.0);
  EXPECT_TRUE(p.notifications.posted.empty()) << "read on a timer while nothing was pending";
  // Changes reported together make one drain.
  p.directories.fire(dir, alerts::kQueueFileName, platform::FileChange::Written);
  p.directories.fire(dir, alerts::kQueueFileName, platform::FileChange::Written);
  // The drain is queued to run at once and not as delayed work, so the count of delayed items
  // stays 0 until the queue is run.
  EXPECT_EQ(p.queue.pendingDelayed(), 0u);
  p.queue.runUntilIdle();
  ASSERT_EQ(p.notifications.posted.size(), 1u);
  // The claimed file is in its grace: the relay reads on, then sleeps.
  EXPECT_EQ(p.queue.pendingDelayed(), 1u);
  // A writer that opened the queue before the claim may still append to the renamed file, so it is
  // read on ticks until its grace is over. Only then may the timer rest.
  p.queue.advance(alerts::kClaimGraceSeconds + 1);
  EXPECT_EQ(p.queue.pendingDelayed(), 0u);

  // The relay's own renames and other files are no news; the queue renamed into place is.
  append("{\"title\":\"b\"}\n");
  // "b" is already in the queue at this point. That it stays unposted after these two reports
  // shows that neither a claimed file's name nor a foreign one starts a drain.
  fire(alerts::claimedFileName(9, 0), platform::FileChange::Arrived);
  fire("engine.db", platform::FileChange::Written);
  EXPECT_EQ(p.notifications.posted.size(), 1u);
  fire(alerts::kQueueFileName, platform::FileChange::Arrived);
  EXPECT_EQ(p.notifications.posted.size(), 2u);

  // What a watch missed, the safety tick finds.
  p.queue.advance(alerts::kClaimGraceSeconds + 1);
  append("{\"title\":\"c\"}\n");
  // No change is reported for "c", and the wait before it let the relay go back to sleep, so only
  // the safety tick can find it. That tick has to come within these 5 seconds.
  p.queue.advance(5.0);
  EXPECT_EQ(p.notifications.posted.size(), 3u);
  const auto lines = logMessages();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("no change notification") != l.npos; }),
            0);
}

TEST_F(Notifications, WithAWatchAlertsWaitingBeforeTheStartAreReadAtTheFirstTick) {
  p.directories.notifies = true;
  // Written before the watch exists, so no change will ever be reported for it. Only the drain one
  // interval after set-up can pick it up.
  append("{\"title\":\"early\"}\n");
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  p.queue.advance(0.35);
  ASSERT_EQ(p.notifications.posted.size(), 1u);
  EXPECT_EQ(p.notifications.posted[0].content.title, "early");
}

TEST_F(Notifications, WhereNoWatchWorksTheQueueIsReadEveryTickAndThatIsLogged) {
  // Covers both ways to be without a watch: one that starts but only polls, and one that fails.
  // Each round has its own data directory but writes to the same log, so the expected line is
  // looked up by directory instead of comparing the complete log.
  for (const bool fails : {false, true}) {
    FakePlatform q;
    q.bundleImpl.userData = temp.path() + "/data" + (fails ? "2" : "1");
    q.directories.fails = fails;  // else the watch only polls
    auto other = std::make_shared<AppDelegate>(q, logPath());
    other->setupNativeNotifications();
    q.notifications.authorizationCompletion(true, std::nullopt);
    const std::string dir = q.bundleImpl.userData + "/Vonel";
    fs::create_directories(dir);
    std::ofstream(dir + "/notify_queue.jsonl") << "{\"title\":\"a\"}\n";
    q.queue.advance(0.35);
    EXPECT_EQ(q.notifications.posted.size(), 1u) << fails;
    const auto lines = logMessages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), noWatchLine(dir)), lines.end()) << fails;
  }
}

TEST_F(Notifications, AClosedNotificationMakesRoomForAlertsTheServiceHadNoRoomFor) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  append("{\"title\":\"a\"}\n{\"title\":\"b\"}\n");
  p.queue.advance(0.35);
  ASSERT_EQ(p.notifications.posted.size(), 2u);
  p.notifications.posted[0].completion(std::nullopt);
  p.notifications.posted[1].completion(
      platform::PostingError{platform::PostingFailure::AtCapacity, "MaxNotificationsExceeded"});
  // A full service is not a refusal: "b" is neither posted again at the next tick nor sent to the
  // banner, but waits for room.
  p.queue.advance(0.35);
  EXPECT_EQ(p.notifications.posted.size(), 2u);
  p.notifications.closedHandler();
  // No time passes here, so the close itself must bring the new posting, without the help of a
  // tick.
  p.queue.runUntilIdle();
  ASSERT_EQ(p.notifications.posted.size(), 3u);
  EXPECT_EQ(p.notifications.posted[2].content.title, "b");
  EXPECT_EQ(p.events.count("banner.showWithoutFocus"), 0u);
}

TEST_F(Notifications, ATickAfterTheApplicationObjectIsGoneDoesNothing) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  p.notifications.authorizationCompletion = nullptr;  // it held the object until it ran
  auto timer = app->notifyTimer;                      // keep the timer ticking
  append("{\"title\":\"a\"}\n");
  std::weak_ptr<AppDelegate> weak = app;
  app.reset();
  ASSERT_TRUE(weak.expired()) << "the timer must hold the application object weakly";
  // Several ticks of the surviving timer. They must leave the queue file as it was, so that its
  // alert is still there for a later start.
  p.queue.advance(2.0);
  EXPECT_EQ(readFile(queue()), "{\"title\":\"a\"}\n");
  EXPECT_TRUE(p.notifications.posted.empty());
}

TEST_F(Notifications, AClickOnANotificationBringsTheWindowToTheFrontWithItsToken) {
  app->setupNativeNotifications();
  p.events.clear();
  // Without a window there is nothing to bring forward, and the click must pass without any
  // recorded event.
  p.notifications.activationHandler({});  // before the window exists
  EXPECT_TRUE(p.events.all().empty());

  const auto window = std::make_shared<FakeWindow>(p.events, platform::Rect{});
  app->window = window;
  p.events.clear();
  const platform::UserActivation click{0, "token-of-the-click"};
  p.notifications.activationHandler(click);
  EXPECT_EQ(p.events.all(), std::vector<std::string>{"window.present"});
  // The activation must arrive at the window unchanged, token included, and exactly once; the
  // click made before the window existed is not made up for later.
  EXPECT_EQ(window->presentedFor, (std::vector<std::optional<platform::UserActivation>>{click}));

  p.notifications.authorizationCompletion = nullptr;
  auto handler = p.notifications.activationHandler;
  app.reset();
  p.events.clear();
  handler({});  // the handler outlives the application object harmlessly
  EXPECT_TRUE(p.events.all().empty());
}

}  // namespace
}  // namespace vonel::testing
