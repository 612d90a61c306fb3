#include "alerts/service_backoff.h"

#include <algorithm>
#include <utility>

namespace vonel::alerts {

ServiceBackoff::ServiceBackoff(std::function<void(const std::string&)> log)
    : log_(std::move(log)) {}

ServiceBackoff::State ServiceBackoff::state(double now) const {
  if (now < bannerUntil_) return State::Resting;
  if (atCapacitySince_) return State::NoRoom;
  return State::Taking;
}

ServiceBackoff::Round ServiceBackoff::round(Route route, double now) {
  Round round;
  // Until it is known where alerts can go, none goes anywhere or counts as shown.
  if (route == Route::Hold) return round;
  round.held = false;
  if (atCapacitySince_ && now - *atCapacitySince_ >= kMaxCapacityWaitSeconds) {
    log_("notify queue: the notification service has had no room for " +
         std::to_string(static_cast<int>(kMaxCapacityWaitSeconds)) +
         " s; waiting alerts go to the banner");
    atCapacitySince_.reset();
    bannerUntil_ = now + kTimedOutServiceRestSeconds;
  }
  round.toBanner = route == Route::Banner || state(now) == State::Resting;
  round.mayPost = !round.toBanner && now >= retryAt_;
  return round;
}

void ServiceBackoff::noteRoute(Route route, bool matters) {
  // Said in the log only when it matters to an alert.
  if (!matters) return;
  const std::optional<Route> before = std::exchange(route_, route);
  if (before == route) return;
  // The start is quiet: waiting for the first answer, or going where it says.
  if (!before && route != Route::Banner) return;
  switch (route) {
    case Route::Hold:
      log_("notify queue: alerts wait for a notification service");
      break;
    case Route::Post:
      log_("notify queue: alerts go to the notification service");
      break;
    case Route::Banner:
      log_("notify queue: no notification service; alerts go to the banner");
      break;
  }
}

void ServiceBackoff::taken(const std::string& unexpectedReply, bool stillWaitingForRoom) {
  // A reply of another type is an answer all the same: one line per spell of them.
  if (unexpectedReply.empty()) {
    unexpectedReplyLogged_ = false;
  } else if (!std::exchange(unexpectedReplyLogged_, true)) {
    log_("notify queue: the notification service answers with " + unexpectedReply +
         " instead of a notification id; its alerts count as shown");
  }
  // The service works again: the next trouble is worth a line of its own, and once nothing
  // waits for room the back-off starts afresh.
  failureLogged_.clear();
  bannerUntil_ = 0;
  atCapacitySince_.reset();
  if (!stillWaitingForRoom) capacityRetry_.reset();
}

// One line per kind of trouble until the service takes an alert again.
void ServiceBackoff::failed(const platform::PostingError& error, double now) {
  using platform::PostingFailure;
  const bool first = failureLogged_.insert(error.failure).second;
  switch (error.failure) {
    case PostingFailure::AtCapacity:
      if (!atCapacitySince_) atCapacitySince_ = now;
      // Refusals of one round of postings make one step of the back-off.
      if (now >= retryAt_) {
        retryAt_ = now + capacityRetry_.next();
      }
      if (first)
        log_("notify queue: the notification service is at its limit (" + error.text +
             "); alerts wait for room");
      break;
    case PostingFailure::NoAnswer:
      retryAt_ = std::max(retryAt_, now + kNoAnswerRetrySeconds);
      if (first)
        log_("notify queue: no answer from the notification service (" + error.text +
             "); those alerts are posted again");
      break;
    case PostingFailure::TimedOut:
      bannerUntil_ = now + kTimedOutServiceRestSeconds;
      if (first)
        log_("notify queue: the notification service did not answer in time (" + error.text +
             "); its alerts go to the banner");
      break;
    case PostingFailure::Refused:
      break;  // each refusal is logged by the caller with the service's words
  }
}

}  // namespace vonel::alerts
