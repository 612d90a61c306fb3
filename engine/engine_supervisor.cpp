/*
 * Keeps the start-up path to one live run: begin() raises a counter that makes answers from older
 * runs stale and cancels the one queued step. A start requested while an exited engine's tree is
 * being stopped is parked, and the last treeStopEnded() releases it unless quit() dropped it
 * first.
 */
#include "engine/engine_supervisor.h"

#include <utility>

namespace vonel {

EngineSupervisor::EngineSupervisor(platform::MainQueue& queue, platform::Clock& clock)
    : queue_(queue), clock_(clock) {}

EngineSupervisor::~EngineSupervisor() {
  cancelPendingStep();
}

EngineSupervisor::Attempt EngineSupervisor::begin() {
  cancelPendingStep();
  return ++attempt_;
}

void EngineSupervisor::scheduleStep(double delaySeconds, std::function<void()> step) {
  // A cancelled item never runs: calling the step off is all that superseding it takes.
  cancelPendingStep();
  pendingStep_ = queue_.asyncAfter(delaySeconds, std::move(step));
}

void EngineSupervisor::quit() {
  quitting_ = true;
  startAfterStop_ = nullptr;
  begin();
}

void EngineSupervisor::treeStopEnded() {
  if (treeStops_ > 0) --treeStops_;
  if (treeStops_ > 0) return;
  // The slot is emptied before the call, so a start that parks another one does not lose it.
  if (auto start = std::exchange(startAfterStop_, nullptr)) start();
}

void EngineSupervisor::startAfterTreeStop(std::function<void()> start) {
  if (treeStops_ == 0) {
    start();
    return;
  }
  begin();
  startAfterStop_ = std::move(start);
}

void EngineSupervisor::cancelPendingStep() {
  if (pendingStep_) pendingStep_->cancel();
  pendingStep_.reset();
}

std::optional<double> EngineSupervisor::takeRestartDelay() {
  const TimePoint now = clock_.monotonicNow();
  while (!restarts_.empty() && now - restarts_.front() >= kRestartWindow) restarts_.pop_front();
  if (restarts_.size() >= kMaxAutomaticRestarts) return std::nullopt;
  restarts_.push_back(now);
  // Restarts at 0, 300 and 601 s: the first has left the window, so the third is second in the
  // queue and waits 2 s.
  return kRestartBackoff.after(restarts_.size() - 1);
}

}  // namespace vonel
