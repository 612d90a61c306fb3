// The engine's supervision: which run of the start-up path is current, the one step it has
// pending, the budget of automatic restarts, and quitting. AppDelegate's steps (engine/health.cpp,
// engine/recovery.cpp, app/launch.cpp) probe, launch and show pages; they ask this object first.
// Main thread only.
//
// state            held as                     entered by                 left by
// idle             attempt 0                   construction               begin()
// attempt n        attempt n, nothing pending: begin(): start-up, Ctrl+R, begin() (n's answers
//                  a probe, a launch or the    an engine's exit; n's      still to come are
//                  exited tree's stop awaited, step running               dropped), scheduleStep,
//                  or n has settled                                       quit()
// step pending     n's next wait probe (0.2 s) scheduleStep()             the step runs; begin()
//                  or restart (1, 2 or 4 s)                               or quit() call it off
// restarts spent   3 taken in the last 10 min  takeRestartDelay(): none   clearRestarts (Ctrl+R)
// tree stopping    an exited engine's tree is  treeStopBegan()            treeStopEnded(): a start
//                  stopped; a start waits                                 that waited runs then
// quitting (final) quitting()                  quit()                     never: nothing starts
//
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/platform.h"

namespace vonel {

class EngineSupervisor {
 public:
  using Attempt = uint64_t;
  // At most this many automatic restarts within the window; a manual retry clears the count.
  static constexpr size_t kMaxAutomaticRestarts = 3;
  static constexpr std::chrono::minutes kRestartWindow{10};
  // The first automatic restart waits 1 s, each further one twice as long as the last.
  static constexpr platform::Backoff kRestartBackoff{1, 4};

  EngineSupervisor(platform::MainQueue& queue, platform::Clock& clock);
  // A pending step never outlives the supervisor it belongs to.
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // A new run of the start-up path: the step an earlier run had pending is called off, and the
  // answers it still has coming are to be dropped (isCurrent answers false for it).
  Attempt begin();
  Attempt current() const { return attempt_; }
  bool isCurrent(Attempt attempt) const { return attempt == attempt_; }

  // The current attempt's one pending step (it replaces any earlier one), run `delaySeconds` from
  // now unless a newer attempt begins first (quit() begins one).
  void scheduleStep(double delaySeconds, std::function<void()> step);
  // The back-off before the next automatic restart (1, 2, 4 s), counted as taken; none when the
  // restarts of the window are spent.
  std::optional<double> takeRestartDelay();
  // The user asked for a start: automatic restarts are counted from zero again.
  void clearRestarts() { restarts_.clear(); }

  // An exited engine's tree is being stopped. Until it is gone nothing starts: what is left of it
  // may still hold the port.
  void treeStopBegan() { ++treeStops_; }
  // That tree is gone: a start that waited for it runs now (quit() calls such a start off).
  void treeStopEnded();
  // Runs `start` now, or once the tree being stopped is gone; waiting, it calls off what the
  // current attempt had coming (the stop's own restart) and replaces a start that waited before.
  void startAfterTreeStop(std::function<void()> start);

  // Quitting has begun: whatever is pending is called off; no engine is started after this.
  void quit();
  bool quitting() const { return quitting_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  void cancelPendingStep();

  platform::MainQueue& queue_;
  platform::Clock& clock_;
  Attempt attempt_ = 0;
  std::shared_ptr<platform::WorkItem> pendingStep_;
  std::deque<TimePoint> restarts_;  // when each automatic restart within the window was taken
  size_t treeStops_ = 0;            // stops of exited engines' trees under way
  std::function<void()> startAfterStop_;
  bool quitting_ = false;
};

}  // namespace vonel
