// The notification service as its answers describe it: whether alerts may be posted now, must
// wait, or go to the banner for a while, and what of it is worth a line in the log.
//
//   state    | reached by                                  | leaves for
//   ---------+---------------------------------------------+-----------------------------------
//   taking   | the start; the service took an alert; a     | no room: a refusal for lack of
//            | rest is over                                | room; resting: a posting timed out
//   no room  | a refusal for lack of room. Postings wait:  | taking: it took an alert; resting:
//            | 1 s after the first round of refusals,      | it has had no room for 30 s (one
//            | doubling up to 8 s, or until one of our     | of ours never closes)
//            | notifications closes                        |
//   resting  | a posting timed out, or 30 s without room:  | taking: 10 s passed, or the
//            | for 10 s alerts go to the banner, so a hung | service took an alert
//            | service costs one time-out per spell        |
//
// In every state a posting that got no answer at all (the service left mid-call) holds the next
// round back by one tick. The route (wait, post, banner) comes from outside; this object only
// remembers the last one to log its changes. A clock set back shortens every wait, never
// stretches one.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "alerts/delivery_route.h"
#include "platform/platform.h"

namespace vonel::alerts {

// A service at its limit is asked again after this long, doubling up to the maximum, unless one
// of our notifications closes first; postings that got no answer go again after a tick.
inline constexpr double kFirstCapacityRetrySeconds = 1.0;
inline constexpr double kMaxCapacityRetrySeconds = 8.0;
inline constexpr double kNoAnswerRetrySeconds = 0.3;
// After a posting timed out, alerts go to the banner for this long before the service is tried
// again, so a hung service costs one time-out per spell, not one per round of postings.
inline constexpr double kTimedOutServiceRestSeconds = 10.0;
// A service that has stayed at its limit this long (one of our notifications never closes) has
// the waiting alerts shown as the banner, and is tried again after the same rest.
inline constexpr double kMaxCapacityWaitSeconds = 30.0;

class ServiceBackoff {
 public:
  enum class State { Taking, NoRoom, Resting };

  explicit ServiceBackoff(std::function<void(const std::string&)> log);

  State state(double now) const;
  // What the next round does at `now` on `route`: the banner takes the alerts, or postings may go.
  struct Round {
    bool held = true;  // the route waits: nothing goes anywhere or counts as shown
    bool toBanner = false;
    bool mayPost = false;
  };
  Round round(Route route, double now);
  // Logs the route when it changes; `matters` is false while no alert is there to be routed.
  void noteRoute(Route route, bool matters);

  // The service took an alert; `unexpectedReply` is the type of a reply that was not the id.
  // `stillWaitingForRoom`: alerts it refused for lack of room are still to go again.
  void taken(const std::string& unexpectedReply, bool stillWaitingForRoom);
  void failed(const platform::PostingError& error, double now);
  // One of our notifications closed: a service at its limit is asked again at once.
  void roomMade() { retryAt_ = 0; }

 private:
  std::function<void(const std::string&)> log_;
  std::optional<Route> route_;  // as the last round found it
  double retryAt_ = 0;          // no posting before this
  platform::Backoff capacityRetry_{kFirstCapacityRetrySeconds, kMaxCapacityRetrySeconds};
  std::optional<double> atCapacitySince_;  // the first refusal for lack of room of this spell
  double bannerUntil_ = 0;                 // resting until then
  std::set<platform::PostingFailure> failureLogged_;  // since the last alert the service took
  bool unexpectedReplyLogged_ = false;                // since the last reply of the right type
};

}  // namespace vonel::alerts
