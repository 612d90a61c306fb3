// Where alerts go right now: to the notification service, to the banner, or nowhere yet.
//
// Until the service has answered once, alerts wait (a bounded time) rather than fall to the
// banner of the first moments; when a service that was there leaves, alerts wait a little for it
// (or a new one) before the banner takes over.
#pragma once

#include <mutex>
#include <optional>

namespace vonel::alerts {

// How long alerts wait for the service's first answer, and for a service that left to return.
// The first question itself times out after 3 s; this also bounds a slow connection to the bus.
inline constexpr double kFirstAnswerWaitSeconds = 3.5;
inline constexpr double kOutageHoldSeconds = 5.0;

enum class Route { Hold, Post, Banner };

// Callable from any thread: answers may come on the notification centre's own.
class DeliveryRoute {
 public:
  // The wait for the first answer starts here (or at the first question, if that comes earlier).
  void start(double now);
  void answered(bool available, double now);
  Route at(double now);
  // The service's last answer: false until one said it is there.
  bool available() const;

 private:
  void startOnce(double now);

  mutable std::mutex mutex_;
  std::optional<double> startedAt_;
  std::optional<bool> available_;
  std::optional<double> lostAt_;  // when a service that was there left
};

}  // namespace vonel::alerts
