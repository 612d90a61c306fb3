// The relay's three parts on their own: the service's back-off, the delivery ledger and the
// queue files.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/delivery_ledger.h"
#include "alerts/queue_file.h"
#include "alerts/queue_files.h"
#include "alerts/service_backoff.h"
#include "tests/unit/fake_platform.h"

namespace vonel::testing {
namespace {

using alerts::Alert;
using alerts::Route;
using platform::PostingFailure;
using State = alerts::ServiceBackoff::State;

// --- the service's back-off ---------------------------------------------------------------------

TEST(ServiceBackoff, StatesFollowTheServicesAnswers) {
  // One event and what must hold straight after it. Times are seconds on a clock the test
  // supplies, so waits are checked without sleeping.
  struct Step {
    double at;
    std::optional<PostingFailure> failure;  // none: the service took an alert
    State state;
    bool mayPost;  // on the post route, just after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each row starts from a fresh service at time 0. Where a row only needs time to pass, its step
  // is a Refused, since a refusal alone changes no state; a taken alert would not do, as it ends a
  // rest. The steps 0.01 s before a limit and exactly on it pin the edge: at
  // kTimedOutServiceRestSeconds itself the rest is already over.
  const std::vector<Case> cases = {
      {"taking", {{0, std::nullopt, State::Taking, true}}},
      {"a refusal alone changes nothing", {{0, PostingFailure::Refused, State::Taking, true}}},
      {"no room: 1 s, then doubling",
       {{0, PostingFailure::AtCapacity, State::NoRoom, false},
        {0.99, std::nullopt, State::Taking, false},  // taken, but the round's wait stands
        {1, PostingFailure::AtCapacity, State::NoRoom, false},
        {1.5, PostingFailure::AtCapacity, State::NoRoom, false}}},
      {"no room for 30 s: rest",
       {{0, PostingFailure::AtCapacity, State::NoRoom, false},
        {alerts::kMaxCapacityWaitSeconds, PostingFailure::AtCapacity, State::Resting, false}}},
      {"a time-out rests for 10 s",
       {{0, PostingFailure::TimedOut, State::Resting, false},
        {alerts::kTimedOutServiceRestSeconds - 0.01, PostingFailure::Refused, State::Resting,
         false},
        {alerts::kTimedOutServiceRestSeconds, PostingFailure::Refused, State::Taking, true}}},
      {"taking ends a rest",
       {{0, PostingFailure::TimedOut, State::Resting, false},
        {1, std::nullopt, State::Taking, true}}},
      {"no answer holds one tick back",
       {{0, PostingFailure::NoAnswer, State::Taking, false},
        {alerts::kNoAnswerRetrySeconds, PostingFailure::Refused, State::Taking, true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> logs;
    alerts::ServiceBackoff service([&](const std::string& line) { logs.push_back(line); });
    for (const auto& step : c.steps) {
      if (step.failure)
        service.failed({*step.failure, "x"}, step.at);
      else
        service.taken("", false);
      // Asked at the step's own time, so the answer includes the wait that this very step began.
      // State and permission are checked apart because they can differ: after NoAnswer the state
      // stays Taking while mayPost is false.
      const auto round = service.round(Route::Post, step.at);
      EXPECT_EQ(service.state(step.at), step.state) << c.name << " at " << step.at;
      EXPECT_EQ(round.mayPost, step.mayPost) << c.name << " at " << step.at;
      // Only a rest sends alerts to the banner. In NoRoom both flags are false, so alerts wait for
      // the service instead.
      EXPECT_EQ(round.toBanner, step.state == State::Resting) << c.name << " at " << step.at;
    }
  }
}

TEST(ServiceBackoff, RoomMadeAsksAgainAtOnceAndTheRouteDecidesFirst) {
  std::vector<std::string> logs;
  alerts::ServiceBackoff service([&](const std::string& line) { logs.push_back(line); });
  // The refusal at 0 starts a 1 s wait, so 0.1 falls inside it. The same question at the same time
  // succeeds after roomMade(), which shows that the call, not the clock, lifted the wait.
  service.failed({PostingFailure::AtCapacity, "full"}, 0);
  EXPECT_FALSE(service.round(Route::Post, 0.1).mayPost);
  service.roomMade();
  EXPECT_TRUE(service.round(Route::Post, 0.1).mayPost);
  EXPECT_TRUE(service.round(Route::Hold, 0.1).held);
  EXPECT_TRUE(service.round(Route::Banner, 0.1).toBanner);
  // A second spell of trouble is logged again only after the service took an alert.
  service.failed({PostingFailure::AtCapacity, "full"}, 0.2);
  // Taken twice with the same text, yet the expected log holds one line about it. These calls also
  // end the first spell of trouble, which is why the failure at 5 is logged and the one at 0.2 is
  // not.
  service.taken("(s)", false);
  service.taken("(s)", false);
  service.failed({PostingFailure::AtCapacity, "full"}, 5);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "notify queue: the notification service is at its limit (full); alerts "
                      "wait for room",
                      "notify queue: the notification service answers with (s) instead of a "
                      "notification id; its alerts count as shown",
                      "notify queue: the notification service is at its limit (full); alerts "
                      "wait for room"}));
}

// --- the delivery ledger ----------------------------------------------------------------------

Alert titled(const std::string& title) {
  // Only the title matters here: the ledger tests tell alerts apart by it.
  return {title, "", ""};
}

TEST(DeliveryLedger, StagesFromReadToDoneKeepTheRecordInFileOrder) {
  alerts::DeliveryLedger ledger;
  std::vector<std::pair<std::string, uint64_t>> posted;
  // The ticket passed along with the alert is the key for answering later: delivered() and
  // failed() take it, not the alert.
  const auto post = [&](const Alert& alert, uint64_t ticket) {
    posted.push_back({alert.title, ticket});
  };
  std::vector<uint64_t> ends;
  // Returns only the ends released since the last call, because the list is cleared first and
  // popDone gives up each finished entry once.
  const auto popped = [&] {
    ends.clear();
    ledger.popDone([&](uint64_t, uint64_t end) { ends.push_back(end); });
    return ends;
  };
  // Four entries of file 1, ending at 10, 15, 25 and 35. The one at 15 has no alert, so it needs
  // no delivery, but it still waits its turn behind a.
  ledger.read(1, 10, titled("a"));
  ledger.readWithoutAlert(1, 15);
  ledger.read(1, 25, titled("b"));
  ledger.read(1, 35, titled("c"));
  EXPECT_EQ(ledger.alertsRead(), 3u);

  // Read -> handed, at most two awaiting an answer.
  ledger.post(2, post);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(ledger.awaitingAnswers(), 2u);
  // b is answered first: the record still waits for a.
  EXPECT_TRUE(ledger.delivered(posted[1].second));
  EXPECT_TRUE(popped().empty());
  // a is refused for lack of room: posted again, before c.
  ledger.failed(posted[0].second, true);
  EXPECT_TRUE(ledger.anyToPostAgain());
  // Nothing awaits an answer now, b being delivered and a refused, so the limit of two leaves room
  // for both a and c.
  ledger.post(2, post);
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[2].first, "a");
  EXPECT_EQ(posted[3].first, "c");
  EXPECT_TRUE(ledger.delivered(posted[2].second));
  // Delivering a releases three entries at once: its own 10, the alertless 15 and b's 25, which
  // was answered earlier. c at 35 is still unanswered and stays.
  EXPECT_EQ(popped(), (std::vector<uint64_t>{10, 15, 25}));
  // c times out: it goes to the banner, which stands for it alone.
  ledger.failed(posted[3].second, false);
  const auto banner = ledger.takeForBanner(false);
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->newest.title, "c");
  EXPECT_EQ(banner->count, 1u);
  // The return value is false, yet the call does settle the banner's alerts: the next pop releases
  // 35.
  EXPECT_FALSE(ledger.delivered(banner->ticket)) << "a banner is not the service";
  EXPECT_EQ(popped(), (std::vector<uint64_t>{35}));
  EXPECT_TRUE(ledger.empty());
}

TEST(DeliveryLedger, ABannerForEverythingTakesWhatWaitsAndWhatIsToGoAgain) {
  alerts::DeliveryLedger ledger;
  std::vector<uint64_t> tickets;
  ledger.read(1, 10, titled("a"));
  ledger.read(1, 20, titled("b"));
  ledger.post(1, [&](const Alert&, uint64_t ticket) { tickets.push_back(ticket); });
  // With true, a is to be posted again rather than shown in the banner, so takeForBanner(false)
  // below finds nothing.
  ledger.failed(tickets[0], true);
  ledger.readWithoutAlert(1, 25);
  ledger.read(2, 5, titled("c"));
  EXPECT_FALSE(ledger.takeForBanner(false)) << "nothing meant for the banner yet";
  // With true it takes all three: a, which was to go again, and b and c, which were never handed
  // over. c is the newest because it was read last.
  const auto banner = ledger.takeForBanner(true);
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->newest.title, "c");
  EXPECT_EQ(banner->count, 3u);
  EXPECT_EQ(ledger.alertsRead(), 0u);
  ledger.delivered(banner->ticket);
  std::vector<std::pair<uint64_t, uint64_t>> done;
  ledger.popDone([&](uint64_t serial, uint64_t end) { done.push_back({serial, end}); });
  // Order follows the file serial first and then the end within that file. Ends start afresh in
  // each file, so 5 in file 2 comes after 25 in file 1.
  EXPECT_EQ(done, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {1, 20}, {1, 25}, {2, 5}}));
}

// --- the queue files --------------------------------------------------------------------------

TEST(QueueFiles, AClaimedFileGoesFromReadingToDeliveredAndWaitsOutBothHalvesOfItsGrace) {
  using FileState = alerts::QueueFiles::State;
  TempDir dir;
  std::vector<std::string> logs;
  alerts::QueueFiles files([&](const std::string& line) { logs.push_back(line); });
  std::vector<std::pair<uint64_t, uint64_t>> lines;  // serial, end
  alerts::LineSink sink;
  // Room for two lines only, so the first read must stop with the third line still unread;
  // clearing the list makes room again.
  sink.room = [&] { return lines.size() < 2; };
  sink.line = [&](uint64_t serial, const alerts::QueueLine&, uint64_t end) {
    lines.push_back({serial, end});
  };
  sink.skipped = [](uint64_t, uint64_t) {};
  const std::string queue = alerts::queueFilePath(dir.path());
  // Three lines of 3 bytes each, ending at 3, 6 and 9. The temporary stream closes at the end of
  // the statement, so the bytes are in the file before it is opened and claimed.
  std::ofstream(queue, std::ios::app) << "{}\n{}\n{}\n";
  double now = 100;
  ASSERT_TRUE(files.open(dir.path(), now));
  files.claim(now);
  EXPECT_EQ(files.states(), std::vector<FileState>{FileState::Reading});
  EXPECT_TRUE(files.read(1 << 20, now, sink)) << "stopped by the sink's room";
  lines.clear();
  // Takes up the third line and returns false, as nothing is left. Read does not yet mean
  // delivered: that state needs delivered() up to end 9 and then record().
  EXPECT_FALSE(files.read(1 << 20, now, sink));
  EXPECT_EQ(files.states(), std::vector<FileState>{FileState::Read});
  files.delivered(1, 9);
  files.record();
  EXPECT_EQ(files.states(), std::vector<FileState>{FileState::Delivered});
  EXPECT_TRUE(std::ifstream(dir.path() + "/" + alerts::claimedFileName(1, 9)).good());

  // It grows late in its grace: read again, and kept until it has been quiet as long.
  now += alerts::kClaimGraceSeconds - 1;
  std::ofstream(dir.path() + "/" + alerts::claimedFileName(1, 9), std::ios::app) << "{}\n";
  files.retire(now);
  lines.clear();
  files.read(1 << 20, now, sink);
  // One line, not four: reading goes on from 9, and the appended line ends at 12.
  ASSERT_EQ(lines.size(), 1u);
  files.delivered(1, 12);
  files.record();
  now += 2;  // past the claim's grace
  // Now the claim's grace has passed by 1 s, but the file grew only 2 s ago, so it must stay. A
  // further full grace without growth lets the next retire() drop it.
  files.retire(now);
  EXPECT_EQ(files.states(), std::vector<FileState>{FileState::Delivered});
  now += alerts::kClaimGraceSeconds;
  files.retire(now);
  EXPECT_TRUE(files.states().empty());
  EXPECT_FALSE(files.busy());
}

}  // namespace
}  // namespace vonel::testing
