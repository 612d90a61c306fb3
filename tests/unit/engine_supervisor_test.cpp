// The engine supervisor on its own: what calls off its pending step, and how the restart
// back-off counts. The shell-level rules (restarts, retries, quitting) are in
// engine_recovery_test.cpp and engine_health_test.cpp.
#include "engine/engine_supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tests/unit/fake_platform.h"

namespace vonel {
namespace {

using testing::FakeClock;
using testing::FakeMainQueue;

TEST(EngineSupervisorTest, APendingStepRunsOnlyWhileNothingHasSupersededIt) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<EngineSupervisor>&)> then;
    bool runs;
    bool attemptStillCurrent;  // whether answers of the first attempt are still taken
  };
  const Case cases[] = {
      {"left alone", [](auto&) {}, true, true},
      {"a newer step of the same attempt", [](auto& s) { s->scheduleStep(5, [] {}); }, false, true},
      {"a newer attempt", [](auto& s) { s->begin(); }, false, false},
      {"quitting", [](auto& s) { s->quit(); }, false, false},
      {"the supervisor gone", [](auto& s) { s.reset(); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainQueue queue;
    FakeClock clock{queue};
    auto supervisor = std::make_unique<EngineSupervisor>(queue, clock);
    const auto attempt = supervisor->begin();
    bool ran = false;
    supervisor->scheduleStep(1, [&ran] { ran = true; });
    queue.advance(0.5);
    c.then(supervisor);
    queue.advance(10);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(supervisor && supervisor->isCurrent(attempt), c.attemptStillCurrent);
  }
}

// The back-off counts the restarts still inside the 10-minute window; a refused restart is not
// counted, and the user's retry starts the count again.
TEST(EngineSupervisorTest, RestartDelaysFollowTheRestartsInsideTheWindow) {
  struct Step {
    double at;  // seconds since the first restart
    bool clearFirst;
    std::optional<double> delay;
  };
  const Step steps[] = {
      {0, false, 1},    {300, false, 2},  {300, false, 4},
      {300, false, {}}, {599, false, {}}, {600, false, 4},  // the first has aged out
      {600, false, {}}, {900, false, 2},                    // only the one at 600 is left
      {900, true, 1},   {900, false, 2},
  };
  FakeMainQueue queue;
  FakeClock clock{queue};
  EngineSupervisor supervisor(queue, clock);
  for (const auto& step : steps) {
    queue.advance(step.at - queue.now());
    SCOPED_TRACE(step.at);
    if (step.clearFirst) supervisor.clearRestarts();
    EXPECT_EQ(supervisor.takeRestartDelay(), step.delay);
  }
}

}  // namespace
}  // namespace vonel
