/*
 * Chooses the route from the time of the first call, the service's last answer and the moment it
 * was lost, all guarded by one mutex.
 */
#include "alerts/delivery_route.h"

namespace vonel::alerts {

void DeliveryRoute::startOnce(double now) {
  if (!startedAt_) startedAt_ = now;
}

void DeliveryRoute::start(double now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  startOnce(now);
}

void DeliveryRoute::answered(bool available, double now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  startOnce(now);
  if (available) {
    // Only a change from available to unavailable sets lostAt_, so repeated refusals do not
    // prolong the hold.
    lostAt_.reset();
  } else if (available_.value_or(false)) {
    lostAt_ = now;
  }
  available_ = available;
}

bool DeliveryRoute::available() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return available_.value_or(false);
}

Route DeliveryRoute::at(double now) {
  const std::lock_guard<std::mutex> lock(mutex_);
  startOnce(now);
  // Started at 10 with no answer, alerts hold until 13.5, then go to the banner.
  if (!available_) return now - *startedAt_ < kFirstAnswerWaitSeconds ? Route::Hold : Route::Banner;
  if (*available_) return Route::Post;
  if (lostAt_ && now - *lostAt_ < kOutageHoldSeconds) return Route::Hold;
  return Route::Banner;
}

}  // namespace vonel::alerts
