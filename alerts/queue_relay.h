// The relay's memory between drains: which claimed files are being read, how far, and which of
// their alerts are still on their way to the desktop.
//
// Each tick claims the queue (when the relay has caught up), reads a bounded amount of the
// claimed files and hands alerts on; a claimed file records in its name how far its alerts were
// delivered, and goes only once it is delivered to its end and no writer can still be appending
// to it. What was not delivered when Vonel stops stays on record and is delivered at the next
// start, in order and once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alerts/delivery_route.h"
#include "alerts/queue_file.h"
#include "alerts/queue_lines.h"
#include "platform/platform.h"
#include "platform/posix/exclusive_file_lock.h"

namespace vonel::alerts {

// A writer that opened the queue just before a claim appends to the claimed file; it is read
// again on every tick until this long after the claim and after its last growth.
inline constexpr double kClaimGraceSeconds = 10.0;
// A last line without a line break is taken once it has not grown for this long (one tick).
inline constexpr double kSettledTailSeconds = 0.3;
// Bytes read from the claimed files in one tick at most, and for one line at most: a longer
// line is skipped in pieces and dropped.
inline constexpr std::size_t kTickReadBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// Alerts read ahead of delivery, and alerts handed to the notification service and not answered
// (the platform sends each posting at once, and buses cap the replies one connection awaits:
// dbus-daemon's built-in limit is 128).
inline constexpr std::size_t kReadAheadAlerts = 512;
inline constexpr std::size_t kMaxPostsInFlight = 32;
// After a failed claim the next one waits this long, doubling up to the maximum.
inline constexpr double kFirstClaimRetrySeconds = 1.0;
inline constexpr double kMaxClaimRetrySeconds = 30.0;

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
  // Whether the next tick has work to do without news from the directory: alerts read or in
  // flight, a backlog, a claimed file in its grace, a claim to try again.
  bool workPending() const;
  std::size_t awaitingAnswers() const { return awaiting_; }

 private:
  // Read and waiting; handed on and awaiting its answer; to be posted again; for the next
  // banner; delivered (or a line without an alert).
  enum class Stage { Read, Handed, Retry, ForBanner, Done };
  struct Entry {
    std::uint64_t serial = 0;
    std::uint64_t end = 0;       // the offset just past this entry's line
    std::optional<Alert> alert;  // kept until delivered: it may have to go again
    std::uint64_t ticket = 0;
    Stage stage = Stage::Read;
    bool bannered = false;
  };
  struct Claimed {
    std::uint64_t serial = 0;
    std::string name;
    FileDescriptor fd;
    std::uint64_t size = 0;
    std::uint64_t read = 0;       // taken into entries (or skipped)
    std::uint64_t delivered = 0;  // every entry up to here is done
    std::uint64_t recorded = 0;   // what the name says
    double claimedAt = 0;
    double grewAt = 0;
    bool skipping = false;  // inside a line that is too long
  };

  bool holdDrainLock();
  bool adoptLeftovers(double now);
  void adopt(const std::string& name, std::uint64_t serial, std::uint64_t delivered, double now);
  void claimQueue(double now);
  void claimFailed(const std::string& why, double now);
  void fill(std::size_t budget, double now);
  std::size_t readPiece(Claimed& file, double now);
  std::size_t skipOverlongLine(Claimed& file, const std::string& text, bool final);
  void pushLine(Claimed& file, const QueueLine& line, std::uint64_t end);
  void reportLines();
  void pushDone(std::deque<Entry>& entries, std::uint64_t serial, std::uint64_t end);
  void dispatch(bool tick, double now);
  void noteRoute(Route route);
  void postEntry(Entry& entry);
  void showBanner(bool takeEverything);
  void noteFailure(const platform::PostingError& error, double now);
  void noteReply(const std::string& unexpectedReply);
  void record();
  void retire(double now);
  bool pastGrace(const Claimed& file, double now) const;
  Claimed* fileOf(std::uint64_t serial);
  std::string pathOf(const std::string& name) const { return dataDirectory_ + "/" + name; }
  void logOnce(const std::string& key, const std::string& line);

  RelayOutlets outlets_;
  std::string dataDirectory_;
  platform::ExclusiveFileLock drainLock_;
  bool lockRefusalLogged_ = false;
  bool listed_ = false;
  std::uint64_t nextSerial_ = 1;
  std::vector<Claimed> files_;     // in claim order
  std::deque<Entry> pending_;      // read, not yet handed on
  std::deque<Entry> outstanding_;  // handed on, in file order
  std::size_t pendingAlerts_ = 0;
  std::optional<Route> route_;  // as the last dispatch found it
  double retryAt_ = 0;          // no posting before this
  double capacityRetryDelay_ = 0;
  std::optional<double> atCapacitySince_;  // the first refusal for lack of room of this spell
  double bannerUntil_ = 0;  // a posting timed out: the banner takes alerts until then
  std::set<platform::PostingFailure> failureLogged_;  // since the last alert the service took
  bool unexpectedReplyLogged_ = false;                // since the last reply of the right type
  std::size_t awaiting_ = 0;
  std::uint64_t nextTicket_ = 0;
  bool behind_ = false;  // the last fill stopped on its limits, not at the end of the files
  double claimRetryAt_ = 0;
  double claimRetryDelay_ = 0;
  bool claimFailureLogged_ = false;
  std::set<std::string> logged_;
  std::size_t linesMended_ = 0;   // since the last tick's report
  std::size_t linesDropped_ = 0;  // lines that are not blank and carry no alert
  bool stopped_ = false;
};

}  // namespace vonel::alerts
