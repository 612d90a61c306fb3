/*
 * Decides whether a navigation may leave for the desktop, and gathers the refusals into few log
 * lines. `claim` spends the armed press or passes the refusal to `refuse`, which counts it and
 * schedules one delayed `report`. Replacing the page reports at once and starts the counts afresh.
 */
#include "web/hand_over_gate.h"

namespace vonel::web {

namespace {
// Long enough to gather what one page load does at once (its frames, a refresh, a timer).
constexpr double kReportDelaySeconds = 2.0;
constexpr const char* kWithoutPressLine = "hand-over without a click or key press dropped: ";
constexpr const char* kPressUsedLine = "hand-over beyond one per click or key press dropped: ";
constexpr size_t kLoggedURLLength = 200;

std::string forLog(const std::string& url) {
  if (url.size() <= kLoggedURLLength) return url;
  return url.substr(0, kLoggedURLLength) + "...";
}
}  // namespace

Claim HandOverGate::claim(bool marked, const std::string& url) {
  if (!marked) {
    refuse(withoutPress_, url);
    return Claim::NoGesture;
  }
  if (state_ != GateState::Armed) {
    refuse(pressUsed_, url);
    return Claim::GestureUsed;
  }
  state_ = GateState::Idle;
  return Claim::Allowed;
}

void HandOverGate::refuse(Refusals& refusals, const std::string& url) {
  // True for the first refusal since the last report, so `first` names an address not yet covered
  // by a log line.
  if (refusals.count++ == refusals.logged) refusals.first = url;
  if (pendingReport_) return;
  std::weak_ptr<HandOverGate> weakSelf = weak_from_this();
  pendingReport_ = mainQueue_.asyncAfter(kReportDelaySeconds, [weakSelf] {
    if (const auto self = weakSelf.lock()) {
      // Cleared so that a later refusal can schedule another report.
      self->pendingReport_.reset();
      self->report();
    }
  });
}

void HandOverGate::report() {
  for (auto* refusals : {&withoutPress_, &pressUsed_}) {
    // After 50 refusals are logged, 3 further ones give "3 more".
    const size_t fresh = refusals->count - refusals->logged;
    if (fresh == 0) continue;
    const char* line = refusals == &withoutPress_ ? kWithoutPressLine : kPressUsedLine;
    log_(line + std::to_string(fresh) + (refusals->logged ? " more" : "") +
         " on this page, first: " + forLog(refusals->first));
    refusals->logged = refusals->count;
  }
}

void HandOverGate::pageReplaced() {
  // Cancelled first, so the old page's timer cannot report early on the new page's refusals.
  if (pendingReport_) pendingReport_->cancel();
  pendingReport_.reset();
  report();
  withoutPress_ = {};
  pressUsed_ = {};
}

}  // namespace vonel::web
