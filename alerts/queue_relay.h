// The relay's memory between drains, in three parts it owns: the queue files (claimed, read,
// recorded, retired: queue_files.h), the ledger of every line read until its alert is delivered
// (delivery_ledger.h) and what the notification service's answers say about it
// (service_backoff.h).
//
// Each tick claims the queue (when the relay has caught up), reads a bounded amount of the
// claimed files and hands alerts on; a claimed file records in its name how far its alerts were
// delivered, and goes only once it is delivered to its end and no writer can still be appending
// to it. What was not delivered when Vonel stops stays on record and is delivered at the next
// start, in order and once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "alerts/delivery_ledger.h"
#include "alerts/delivery_route.h"
#include "alerts/queue_file.h"
#include "alerts/queue_files.h"
#include "alerts/queue_lines.h"
#include "alerts/service_backoff.h"
#include "platform/platform.h"

namespace vonel::alerts {

// Alerts read ahead of delivery, and alerts handed to the notification service and not answered
// (the platform sends each posting at once, and buses cap the replies one connection awaits:
// dbus-daemon's built-in limit is 128).
inline constexpr std::size_t kReadAheadAlerts = 512;
inline constexpr std::size_t kMaxPostsInFlight = 32;
// A service at its limit has room made by closing notifications of ours that have been up this
// long: a bubble with a desktop's usual expiry has gone by then.
inline constexpr double kRoomAfterShownSeconds = 10.0;

// Where alerts go; the relay calls these on the main thread.
struct RelayOutlets {
  // Whether alerts go to the notification service, to the banner, or wait, at `now`.
  std::function<Route(double now)> route;
  // Hands one alert to the notification service; its outcome comes back through delivered() or
  // failed() with the same ticket.
  std::function<void(const Alert&, std::uint64_t ticket)> post;
  // Shows `newest` as the banner for `count` alerts; delivered() follows once it was shown.
  std::function<void(const Alert& newest, std::size_t count, std::uint64_t ticket)> banner;
  std::function<void(const std::string&)> log;
  // Closes up to `count` of ours the service still counts as open, shown at least `seconds`;
  // how many it closed. May be empty.
  std::function<std::size_t(std::size_t count, double seconds)> makeRoom;
};

class QueueRelay {
 public:
  explicit QueueRelay(RelayOutlets outlets);

  // One drain of `dataDirectory` at `now` (seconds on the shell's clock).
  void tick(const std::string& dataDirectory, double now);
  // The alert of `ticket` reached the notification service or was shown as the banner. A service
  // that took it with a reply of another type than the protocol's (`unexpectedReply`, its type)
  // took it all the same; that is logged once until a reply of the right type comes.
  void delivered(std::uint64_t ticket, double now, const std::string& unexpectedReply = {});
  // The alert of `ticket` did not reach the screen. One the service refused, or did not answer in
  // time, goes to the next banner; one refused for lack of room, or that got no answer at all,
  // is posted again. While stopping it stays on record for the next start instead.
  void failed(std::uint64_t ticket, const platform::PostingError& error, double now);
  // One of our notifications closed: a service at its limit has room again.
  void roomMade(double now);
  // Quitting: nothing new is handed on; answers still count.
  void stop();
  bool stopped() const { return stopped_; }
  std::size_t awaitingAnswers() const { return ledger_.awaitingAnswers(); }
  // Whether the next tick has work to do without news from the directory: alerts read or in
  // flight, a backlog, a claimed file in its grace, a claim to try again.
  bool workPending() const;

 private:
  void fill(std::size_t budget, double now);
  void takeLine(std::uint64_t serial, const QueueLine& line, std::uint64_t end);
  void dispatch(bool tick, double now);
  void showBanner(bool takeEverything);
  void record();
  void reportLines();

  RelayOutlets outlets_;
  QueueFiles files_;
  DeliveryLedger ledger_;
  ServiceBackoff service_;
  LineSink sink_;
  bool behind_ = false;          // the last fill stopped on its limits, not at the end of the files
  std::size_t linesMended_ = 0;  // since the last tick's report
  std::size_t linesDropped_ = 0;  // lines that are not blank and carry no alert
  bool stopped_ = false;
};

}  // namespace vonel::alerts
