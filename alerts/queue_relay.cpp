#include "alerts/queue_relay.h"

#include <utility>

namespace vonel::alerts {

QueueRelay::QueueRelay(RelayOutlets outlets)
    : outlets_(std::move(outlets)), files_(outlets_.log), service_(outlets_.log) {
  sink_.room = [this] { return ledger_.alertsRead() < kReadAheadAlerts; };
  sink_.line = [this](std::uint64_t serial, const QueueLine& line, std::uint64_t end) {
    takeLine(serial, line, end);
  };
  sink_.skipped = [this](std::uint64_t serial, std::uint64_t end) {
    ledger_.readWithoutAlert(serial, end);
  };
}

void QueueRelay::tick(const std::string& dataDirectory, double now) {
  if (stopped_) return;
  if (!files_.open(dataDirectory, now)) return;
  if (!behind_) files_.claim(now);
  fill(kTickReadBytes, now);
  dispatch(true, now);
  record();
  files_.retire(now);
  reportLines();
}

bool QueueRelay::workPending() const {
  if (stopped_) return false;
  return files_.busy() || !ledger_.empty() || behind_;
}

void QueueRelay::fill(std::size_t budget, double now) {
  behind_ = files_.read(budget, now, sink_);
}

// Blank lines are nothing; a line that is no alert even once mended is dropped.
void QueueRelay::takeLine(std::uint64_t serial, const QueueLine& line, std::uint64_t end) {
  if (isBlankLine(line)) {
    ledger_.readWithoutAlert(serial, end);
    return;
  }
  LineReading reading = readAlertLine(line);
  if (!reading.alert) {
    ++linesDropped_;
    ledger_.readWithoutAlert(serial, end);
    return;
  }
  if (reading.mended) ++linesMended_;
  ledger_.read(serial, end, std::move(*reading.alert));
}

// Bad lines cost one log line a tick, however many there were.
void QueueRelay::reportLines() {
  if (linesMended_ == 0 && linesDropped_ == 0) return;
  outlets_.log("notify queue: " + std::to_string(linesMended_) +
               " lines mended (U+FFFD for bytes that are not UTF-8 and lone surrogates), " +
               std::to_string(linesDropped_) + " dropped (not an alert)");
  linesMended_ = linesDropped_ = 0;
}

void QueueRelay::delivered(std::uint64_t ticket, double now, const std::string& unexpectedReply) {
  if (ledger_.delivered(ticket)) service_.taken(unexpectedReply, ledger_.anyToPostAgain());
  record();
  if (stopped_) return;
  // An answer makes room: the next alerts go at once rather than at the next tick.
  fill(kMaxLineBytes, now);
  dispatch(false, now);
  record();
}

void QueueRelay::failed(std::uint64_t ticket, const platform::PostingError& error, double now) {
  if (stopped_) {
    ledger_.failed(ticket, true);  // stays on record: shown at the next start
    return;
  }
  const bool again = error.failure == platform::PostingFailure::AtCapacity ||
                     error.failure == platform::PostingFailure::NoAnswer;
  ledger_.failed(ticket, again);
  service_.failed(error, now);
  fill(kMaxLineBytes, now);
  dispatch(false, now);
  record();
}

void QueueRelay::roomMade(double now) {
  if (stopped_) return;
  service_.roomMade();
  dispatch(false, now);
  record();
}

void QueueRelay::stop() {
  stopped_ = true;
}

void QueueRelay::dispatch(bool tick, double now) {
  if (stopped_) return;
  const Route route = outlets_.route(now);
  service_.noteRoute(route, ledger_.alertsRead() > 0 || ledger_.anyHanded());
  const ServiceBackoff::Round round = service_.round(route, now);
  if (round.held) return;
  if (tick) showBanner(round.toBanner);
  if (!round.mayPost) return;
  // A service that counts our notifications as open long after they went, and never says when
  // one closes, would stay at its limit: the oldest of ours make room for those to go again.
  const std::size_t again = ledger_.toPostAgain();
  if (again > 0 && service_.state(now) == ServiceBackoff::State::NoRoom && outlets_.makeRoom) {
    const std::size_t closed = outlets_.makeRoom(again, kRoomAfterShownSeconds);
    if (closed > 0)
      outlets_.log("notify queue: closed " + std::to_string(closed) +
                   " of Vonel's notifications the service still counted, to make room");
  }
  ledger_.post(kMaxPostsInFlight, outlets_.post);
}

void QueueRelay::showBanner(bool takeEverything) {
  if (auto banner = ledger_.takeForBanner(takeEverything))
    outlets_.banner(banner->newest, banner->count, banner->ticket);
}

// Moves each file's record past the alerts delivered in order; one that is not delivered yet
// holds back the record of everything after it.
void QueueRelay::record() {
  ledger_.popDone(
      [this](std::uint64_t serial, std::uint64_t end) { files_.delivered(serial, end); });
  files_.record();
}

}  // namespace vonel::alerts
